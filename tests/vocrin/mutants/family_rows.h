#pragma once
// The tiny model of every built-in family that the mutant and key-refusal sweeps spoil.
#include <functional>
#include <string>

#include "canary/tiny_canary.h"
#include "canary_qwen/tiny_canary_qwen.h"
#include "cohere_asr/tiny_cohere.h"
#include "funasr_nano/tiny_funasr_nano.h"
#include "gigaam/tiny_gigaam.h"
#include "granite_speech/tiny_granite.h"
#include "granite_speech5_ctc/tiny_granite5_ctc.h"
#include "granite_speech_nar/tiny_granite_nar.h"
#include "medasr/tiny_medasr.h"
#include "moonshine/tiny_moonshine.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "moss/tiny_moss.h"
#include "parakeet/tiny_parakeet.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "sensevoice/tiny_sensevoice.h"
#include "sortformer/tiny_sortformer.h"
#include "voxtral/tiny_voxtral.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"
#include "whisper/tiny_whisper.h"

namespace vocrin_mutants {

struct Row {
  const char* arch;
  std::function<std::string()> write;
};

inline const Row kRows[] = {
    {"whisper", [] { return whisper_test::write_model("mutant_whisper.gguf", {}, 8); }},
    {"moonshine", [] { return moonshine_test::write_model("mutant_moonshine.gguf", {}, 27); }},
    {"moonshine_streaming",
     [] { return moonshine_streaming_test::write_model("mutant_moonshine_streaming.gguf", {}, 1); }},
    {"qwen3_asr", [] { return qwen3_asr_test::write_model("mutant_qwen3_asr.gguf", {}, 11); }},
    {"cohere_asr", [] { return cohere_test::write_model("mutant_cohere.gguf", {}, 11); }},
    {"canary", [] { return canary_test::write_model("mutant_canary.gguf", {}, 9); }},
    {"parakeet", [] { return parakeet_test::write_model("mutant_parakeet.gguf", {}, 23); }},
    {"sensevoice", [] { return sensevoice_test::write_model("mutant_sensevoice.gguf", {}, 7); }},
    {"medasr", [] { return medasr_test::write_model("mutant_medasr.gguf", {}, 8); }},
    {"gigaam", [] { return gigaam_test::write_model("mutant_gigaam.gguf", {}, 8); }},
    {"granite_speech5_ctc", [] { return granite5_ctc_test::write_model("mutant_granite5_ctc.gguf", {}, 8); }},
    {"granite_speech", [] { return granite_test::write_model("mutant_granite.gguf", {}, 11); }},
    {"granite_speech_nar", [] { return granite_nar_test::write_model("mutant_granite_nar.gguf", {}, 8); }},
    {"voxtral", [] { return voxtral_test::write_model("mutant_voxtral.gguf", {}, 11); }},
    {"voxtral_realtime", [] { return voxtral_realtime_test::write_model("mutant_voxtral_realtime.gguf", {}, 11); }},
    {"canary_qwen", [] { return canary_qwen_test::write_model("mutant_canary_qwen.gguf", {}, 11); }},
    {"funasr_nano", [] { return funasr_nano_test::write_model("mutant_funasr_nano.gguf", {}, 11); }},
    {"sortformer", [] { return sortformer_test::write_model("mutant_sortformer.gguf", {}, 5); }},
    {"moss", [] { return moss_test::write_model("mutant_moss.gguf", moss_test::short_windows(), 11); }},
};

}  // namespace vocrin_mutants
