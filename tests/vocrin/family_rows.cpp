/*
 * Builds the table of speech model families that other tests loop over, one row per family with
 * functions that write its tiny model files. Building a row writes nothing: each file is made when
 * a test calls the stored function, either under a name fixed in the row or under one the caller
 * passes in. The small helpers supply settings that several rows share, such as scripted
 * geometries and the German translation request. A row's values are positional, so an empty pair
 * of braces keeps the place of a list that the family does not use. The table is built once, on
 * first use, and then shared read-only.
 */
#include "family_rows.h"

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
#include "vocrin.h"
#include "voxtral/tiny_voxtral.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"
#include "whisper/tiny_whisper.h"

namespace vocrin_test {
namespace {

// Greedy decoding only: the default temperature fallback samples with a fresh seed per run.
const vocrin_whisper_run_ext* greedy_whisper() {
  // The row stores only the pointer, so the options have to outlive it. A function-local static is
  // filled once and stays valid until the program ends.
  static const vocrin_whisper_run_ext ext = [] {
    vocrin_whisper_run_ext e;
    // The init call fills in the library's defaults first, so a single field can be changed
    // without leaving the others unset.
    vocrin_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;
    return e;
  }();
  return &ext;
}

// These settings and the log text below belong together. Both name German and translation, so a
// change to one needs the same change in the other.
constexpr const char* kTranslateGerman = R"({"selected_language": "de", "translate_to_english": true})";
// The language appears in the log with quotes around it, so they are escaped here, and the text
// has to match the logged line character by character.
constexpr const char* kTranslateLogged = "vocrin run: task=Translate, language=Some(\"de\")";

// A cache-aware streaming Parakeet: an RNN-T head, chunked attention and a causal convolution.
parakeet_test::Geometry parakeet_cache_aware() {
  // Starts from the default geometry and changes only what makes it streamable. It is returned by
  // value, so a row can go on to adjust its own copy without touching the others.
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.style = parakeet_test::AttContextStyle::chunked_limited;
  // The right context is kept at one frame, because a streaming encoder has to wait for each frame
  // it looks ahead.
  g.att_left = 4, g.att_right = 1;
  // The whole convolution context lies on the left. A kernel of 9, for example, would take 8
  // earlier frames and the current one, so no output depends on a later frame. Deriving it from
  // the kernel keeps the two in step if the default kernel changes.
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  return g;
}

// Works for each geometry type that can be default-constructed and has a script map from int32 to
// int32. The type appears only in the return value, so it cannot be deduced and callers have to
// name it.
template <typename Geometry>
Geometry with_script(std::map<int32_t, int32_t> script) {
  Geometry g;
  // The map was passed by value and is not used again, so moving it avoids a second copy.
  g.script = std::move(script);
  return g;
}

// The order of the values inside a row follows the declaration of FamilyRow. The mutant and sweep
// files of a family have different names, so one test's file does not replace the other's.
std::vector<FamilyRow> rows() {
  // Sweep seeds picked so that the sweep's three clips decode to three different texts.
  return {
      {"whisper",
       [] { return whisper_test::write_model("mutant_whisper.gguf", {}, 8); },
       {{[] { return whisper_test::write_model("sweep_whisper.gguf", {}, 8); },
         {VOCRIN_TIMESTAMPS_SEGMENT, 0, 0, 0, 0x0F},
         greedy_whisper()}}},
      {"moonshine",
       [] { return moonshine_test::write_model("mutant_moonshine.gguf", {}, 27); },
       {{[] {
           // Only the sweep's model leaves the ending to its random weights. The mutant file above
           // keeps the default geometry with the same seed, 27.
           moonshine_test::Geometry g;
           g.ending = moonshine_test::Ending::random;
           return moonshine_test::write_model("sweep_moonshine.gguf", g, 27);
         },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08}}}},
      {"qwen3_asr",
       [] { return qwen3_asr_test::write_model("mutant_qwen3_asr.gguf", {}, 11); },
       {{[] { return qwen3_asr_test::write_model("sweep_qwen3_asr.gguf", {}, 11); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08}}},
       {{"qwen3_asr", "kelvo-models/Qwen3-ASR-0.6B-gguf/Qwen3-ASR-0.6B-Q8_0.gguf",
         [](const std::string& name, uint32_t) {
           // The seed parameter has no name because it is not used: the script, not the random
           // weights, is meant to decide the text. Asking for another seed therefore gives the
           // same model.
           return qwen3_asr_test::write_model(name, with_script<qwen3_asr_test::Geometry>(qwen3_asr_test::hello_script()));
         }}},
       {{"qwen3_asr", "kelvo-models/Qwen3-ASR-0.6B-gguf/Qwen3-ASR-0.6B-Q8_0.gguf",
         [](const std::string& name) {
           // The scripted model and the expected "Hello" below form a pair. If the script changes,
           // the text has to change in each list that names it.
           return qwen3_asr_test::write_model(name, with_script<qwen3_asr_test::Geometry>(qwen3_asr_test::hello_script()));
         },
         "Hello"}},
       {{[] {
           // One file under a fixed name serves both catalog entries of this family, which is what
           // the 2 after the text counts.
           return qwen3_asr_test::write_model("catalog_qwen3_asr.gguf",
                                              with_script<qwen3_asr_test::Geometry>(qwen3_asr_test::hello_script()));
         },
         "Hello", 2}}},
      {"cohere_asr",
       [] { return cohere_test::write_model("mutant_cohere.gguf", {}, 11); },
       {{[] { return cohere_test::write_model("sweep_cohere.gguf", {}, 11); }, {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08}}},
       {{"cohere", "kelvo-models/cohere-transcribe-03-2026-gguf/cohere-transcribe-03-2026-Q5_K_M.gguf",
         [](const std::string& name, uint32_t seed) { return cohere_test::write_model(name, {}, 14 + seed); }}},
       {{"cohere", "kelvo-models/cohere-transcribe-03-2026-gguf/cohere-transcribe-03-2026-Q5_K_M.gguf",
         [](const std::string& name) { return cohere_test::write_model(name, {}, 15); }}}},
      {"parakeet",
       [] { return parakeet_test::write_model("mutant_parakeet.gguf", {}, 23); },
       {{[] { return parakeet_test::write_model("sweep_parakeet.gguf", {}, 23); },
         {VOCRIN_TIMESTAMPS_TOKEN, 0, 0, 0, 0x08}},
        // Cache-aware chunks over unnormalised features: the stream ends on the run's text.
        {[] {
           // The helper returns a fresh copy, so the two changes below stay in this sweep entry.
           // The mutant file and the plain sweep entry keep the default geometry.
           parakeet_test::Geometry g = parakeet_cache_aware();
           // Normalising each feature needs statistics over the whole clip, which a stream does
           // not have while audio is still arriving. With it on, the streamed features would
           // differ from those of a whole run, and so could the text.
           g.normalize = "none";
           g.blank_bias = 1.0f;
           return parakeet_test::write_model("sweep_parakeet_stream.gguf", g, 23);
         },
         {VOCRIN_TIMESTAMPS_TOKEN, 0, 0, 1, 0x08},
         nullptr,
         false,
         "parakeet_cache_aware"}},
       {{"parakeet", "kelvo-models/parakeet-tdt-0.6b-v2-gguf/parakeet-tdt-0.6b-v2-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) { return parakeet_test::write_model(name, {}, seed); }}},
       {{"parakeet", "kelvo-models/parakeet-tdt-0.6b-v2-gguf/parakeet-tdt-0.6b-v2-Q8_0.gguf",
         [](const std::string& name) { return parakeet_test::write_model(name, {}, 3); }},
        // The live preview streams it.
        {"parakeet_streaming",
         "kelvo-models/nemotron-speech-streaming-en-0.6b-gguf/nemotron-speech-streaming-en-0.6b-Q8_0.gguf",
         [](const std::string& name) { return parakeet_test::write_model(name, parakeet_cache_aware(), 3); }, nullptr,
         "Live preview: model"}},
       {},
       {{"kelvo-models/nemotron-speech-streaming-en-0.6b-gguf/nemotron-speech-streaming-en-0.6b-Q8_0.gguf",
         [](const std::string& name) {
           // Built from the same streaming geometry as the sweep's model, again without
           // normalisation, but with its own blank bias and seed: 3 and 17 here against 1 and 23
           // there. Tuning one of them does not move the other.
           parakeet_test::Geometry g = parakeet_cache_aware();
           g.normalize = "none";
           g.blank_bias = 3.0f;
           return parakeet_test::write_model(name, g, 17);
         },
         2, nullptr}}},
      // Frames of 240 samples and 28 positions: every clip is whole encoder frames, and each decode
      // stops at the position cap whether it runs alone or in a batch.
      {"moonshine_streaming",
       [] { return moonshine_streaming_test::write_model("mutant_moonshine_streaming.gguf", {}, 1); },
       {{[] {
           // The mutant file above stays on the default frame length and position count. Only the
           // sweep compares runs of the same clips, so only its model needs these two values.
           moonshine_streaming_test::Geometry g;
           g.frame_len = 240;
           g.max_pos = 28;
           return moonshine_streaming_test::write_model("sweep_moonshine_streaming.gguf", g, 1);
         },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 1, 0x08}}},
       {{"moonshine_streaming", "kelvo-models/moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) {
           // Seeds count from 1 here: 1 gives kAppSeed itself, 2 gives kAppSeed + 1. Seed 1
           // therefore writes the same weights as the last list of this row, which uses kAppSeed
           // directly.
           return moonshine_streaming_test::write_model(name, moonshine_streaming_test::app_geometry(),
                                                        moonshine_streaming_test::kAppSeed + seed - 1);
         }}},
       {},
       {},
       {{"kelvo-models/moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf",
         [](const std::string& name) {
           // The geometry and the seed are chosen as a pair, so both stay equal to what the
           // application's entry above gets for seed 1.
           return moonshine_streaming_test::write_model(name, moonshine_streaming_test::app_geometry(),
                                                        moonshine_streaming_test::kAppSeed);
         },
         2, nullptr}}},
      {"sensevoice",
       [] { return sensevoice_test::write_model("mutant_sensevoice.gguf", {}, 7); },
       {{[] { return sensevoice_test::write_model("sweep_sensevoice.gguf", {}, 7); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x28}}},
       {{"sensevoice", "kelvo-models/SenseVoiceSmall-gguf/SenseVoiceSmall-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) {
           // The sweep uses plain random weights, while the application's model is tied to one
           // word token so that its output is known in advance. The seed still varies the file.
           sensevoice_test::Geometry g;
           g.constant_token = sensevoice_test::word_token();
           return sensevoice_test::write_model(name, g, seed);
         }}},
       {{"sensevoice", "kelvo-models/SenseVoiceSmall-gguf/SenseVoiceSmall-Q8_0.gguf",
         [](const std::string& name) {
           // Same geometry as the entry above, but no seed is passed, so the writer's default
           // applies. The expected text below is the word behind this token and has to change with
           // it.
           sensevoice_test::Geometry g;
           g.constant_token = sensevoice_test::word_token();
           return sensevoice_test::write_model(name, g);
         },
         "derizur"}},
       {{[] { return sensevoice_test::write_model("catalog_sensevoice.gguf", {}, 7); }}}},
      // A custom file of the models folder in the application's tests: the catalog leaves this
      // family out.
      {"medasr",
       [] { return medasr_test::write_model("mutant_medasr.gguf", {}, 8); },
       {{[] { return medasr_test::write_model("sweep_medasr.gguf", {}, 8); }, {VOCRIN_TIMESTAMPS_TOKEN, 0, 0, 0, 0x08}}},
       {{"medasr", "tiny-medasr",
         [](const std::string& name, uint32_t seed) {
           // The plain name above, without a folder or a .gguf ending, marks a custom file and not
           // a catalog download. The token is fixed for the same reason as in the previous family:
           // the text must be predictable.
           medasr_test::Geometry g;
           g.constant_token = medasr_test::word_token();
           return medasr_test::write_model(name, g, seed);
         }}},
       {{"medasr", "tiny-medasr",
         [](const std::string& name) {
           // Built inside the function, so each call starts from a fresh geometry and calls cannot
           // influence one another.
           medasr_test::Geometry g;
           g.constant_token = medasr_test::word_token();
           return medasr_test::write_model(name, g);
         },
         "derizur"}}},
      {"gigaam",
       [] { return gigaam_test::write_model("mutant_gigaam.gguf", {}, 8); },
       {{[] {
           // The sweep names its head explicitly, while the mutant file takes whatever the default
           // geometry has. A change of that default would leave this entry as it is.
           gigaam_test::Geometry g;
           g.head = gigaam_test::HeadKind::rnnt;
           return gigaam_test::write_model("sweep_gigaam.gguf", g, 8);
         },
         {VOCRIN_TIMESTAMPS_TOKEN, 0, 0, 0, 0x08}}},
       {{"gigaam_rnnt", "kelvo-models/gigaam-v3-e2e-rnnt-gguf/gigaam-v3-e2e-rnnt-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) {
           // Each head has its own decoding path, so the family needs a separate entry for the
           // transducer and for CTC. They share one writer and differ in the head argument.
           return gigaam_test::write_word_model(name, gigaam_test::HeadKind::rnnt, seed);
         }},
        {"gigaam_ctc", "kelvo-models/gigaam-v3-ctc-gguf/gigaam-v3-ctc-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) {
           // This entry passes the seed on as the one above does, so a given seed yields one model
           // for each head.
           return gigaam_test::write_word_model(name, gigaam_test::HeadKind::ctc, seed);
         }}},
       {{"gigaam_rnnt", "kelvo-models/gigaam-v3-e2e-rnnt-gguf/gigaam-v3-e2e-rnnt-Q8_0.gguf",
         [](const std::string& name) { return gigaam_test::write_word_model(name, gigaam_test::HeadKind::rnnt); },
         "derizur"},
        {"gigaam_ctc", "kelvo-models/gigaam-v3-e2e-ctc-gguf/gigaam-v3-e2e-ctc-Q8_0.gguf",
         [](const std::string& name) { return gigaam_test::write_word_model(name, gigaam_test::HeadKind::ctc); },
         "derizur"}},
       // The four entries (two heads, two trainings) all take the one file.
       {{[] { return gigaam_test::write_word_model("catalog_gigaam.gguf", gigaam_test::HeadKind::rnnt); }, "derizur",
         4}}},
      // A custom file of the models folder in the application's tests: the catalog has no entry of
      // this family.
      {"granite_speech5_ctc",
       [] { return granite5_ctc_test::write_model("mutant_granite5_ctc.gguf", {}, 8); },
       {{[] { return granite5_ctc_test::write_model("sweep_granite5_ctc.gguf", {}, 8); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08}}},
       {{"granite5_ctc", "tiny-granite5-ctc",
         [](const std::string& name, uint32_t seed) { return granite5_ctc_test::write_word_model(name, seed); }}},
       {{"granite5_ctc", "tiny-granite5-ctc",
         [](const std::string& name) { return granite5_ctc_test::write_word_model(name); }, "derizur"}}},
      // The sweep's head is untied: the tied one of these random weights repeats the prompt's last
      // token. The interactive executable dictates German with "translate to English" on each of
      // the three catalog entries.
      {"granite_speech",
       [] { return granite_test::write_model("mutant_granite.gguf", {}, 11); },
       {{[] {
           // An untied head has a weight matrix of its own instead of sharing the token embedding.
           // The mutant file keeps the default geometry, since the sweep is the test that needs
           // varied text.
           granite_test::Geometry g;
           g.tied = false;
           return granite_test::write_model("sweep_granite_speech.gguf", g, 11);
         },
         {VOCRIN_TIMESTAMPS_NONE, 0, 1, 0, 0x08}}},
       {{"granite_speech", "kelvo-models/granite-speech-4.1-2b-gguf/granite-speech-4.1-2b-Q8_0.gguf",
         [](const std::string& name, uint32_t) { return granite_test::write_hello_model(name, "granite-speech-4.1-2b"); }}},
       {{"granite_speech_1b", "kelvo-models/granite-4.0-1b-speech-gguf/granite-4.0-1b-speech-Q8_0.gguf",
         [](const std::string& name) { return granite_test::write_hello_model(name, "granite-4.0-1b-speech"); },
         "Hello", kTranslateLogged, kTranslateGerman},
        {"granite_speech_2b", "kelvo-models/granite-speech-4.1-2b-gguf/granite-speech-4.1-2b-Q8_0.gguf",
         [](const std::string& name) { return granite_test::write_hello_model(name, "granite-speech-4.1-2b"); },
         "Hello", kTranslateLogged, kTranslateGerman},
        {"granite_speech_2b_plus", "kelvo-models/granite-speech-4.1-2b-plus-gguf/granite-speech-4.1-2b-plus-Q8_0.gguf",
         [](const std::string& name) { return granite_test::write_hello_model(name, "granite-speech-4.1-2b-plus"); },
         "Hello", kTranslateLogged, kTranslateGerman}},
       {{[] { return granite_test::write_hello_model("catalog_granite_speech.gguf"); }, "Hello", 3}}},
      {"granite_speech_nar",
       [] { return granite_nar_test::write_model("mutant_granite_nar.gguf", {}, 8); },
       {{[] { return granite_nar_test::write_model("sweep_granite_nar.gguf", {}, 8); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08},
         nullptr,
         false,
         nullptr,
         true}},
       {{"granite_nar", "kelvo-models/granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q5_K_M.gguf",
         [](const std::string& name, uint32_t seed) { return granite_nar_test::write_model(name, {}, seed); }}},
       {{"granite_nar", "kelvo-models/granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q5_K_M.gguf",
         [](const std::string& name) { return granite_nar_test::write_word_model(name); }, "derizur"}}},
      {"voxtral",
       [] { return voxtral_test::write_model("mutant_voxtral.gguf", {}, 11); },
       {{[] { return voxtral_test::write_model("sweep_voxtral.gguf", {}, 11); }, {VOCRIN_TIMESTAMPS_NONE, 0, 1, 0, 0x09}}},
       {{"voxtral", "kelvo-models/Voxtral-Mini-3B-2507-gguf/Voxtral-Mini-3B-2507-Q5_K_M.gguf",
         [](const std::string& name, uint32_t) {
           // The caller's seed is ignored, as the script fixes the output. The sweep above goes
           // without a script, because its clips are meant to give different texts.
           return voxtral_test::write_model(name, with_script<voxtral_test::Geometry>(voxtral_test::hello_script()));
         }}},
       {{"voxtral", "kelvo-models/Voxtral-Mini-3B-2507-gguf/Voxtral-Mini-3B-2507-Q5_K_M.gguf",
         [](const std::string& name) {
           // Writes the same scripted model as the entry above, this time next to the text it must
           // produce.
           return voxtral_test::write_model(name, with_script<voxtral_test::Geometry>(voxtral_test::hello_script()));
         },
         "Hello"}},
       {{[] {
           // Written under a fixed name of its own, and shared by the two catalog entries that the
           // 2 below counts.
           return voxtral_test::write_model("catalog_voxtral.gguf",
                                            with_script<voxtral_test::Geometry>(voxtral_test::hello_script()));
         },
         "Hello", 2}}},
      {"voxtral_realtime",
       [] { return voxtral_realtime_test::write_model("mutant_voxtral_realtime.gguf", {}, 11); },
       {{[] { return voxtral_realtime_test::write_model("sweep_voxtral_realtime.gguf", {}, 11); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 1, 0x08}}},
       {{"voxtral_realtime",
         "kelvo-models/Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf",
         [](const std::string& name, uint32_t) {
           // The geometry type is this family's own although its name resembles the previous one.
           // Their scripts are separate as well, so the two cannot be swapped.
           return voxtral_realtime_test::write_model(
               name, with_script<voxtral_realtime_test::Geometry>(voxtral_realtime_test::hello_script()));
         }}},
       {{"voxtral_realtime",
         "kelvo-models/Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf",
         [](const std::string& name) {
           // The expected "Hello" comes from the script. Plain random weights would give no text
           // that could be written down here.
           return voxtral_realtime_test::write_model(
               name, with_script<voxtral_realtime_test::Geometry>(voxtral_realtime_test::hello_script()));
         },
         "Hello"}},
       {{[] {
           // No count follows the text here, unlike in the rows where one file stands for several
           // catalog entries.
           return voxtral_realtime_test::write_model(
               "catalog_voxtral_realtime.gguf",
               with_script<voxtral_realtime_test::Geometry>(voxtral_realtime_test::hello_script()));
         },
         "Hello"}},
       {{"kelvo-models/Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf",
         [](const std::string& name) {
           // The streamed use of the model expects the same "Hello" as the whole runs, so the
           // script has to hold on both paths.
           return voxtral_realtime_test::write_model(
               name, with_script<voxtral_realtime_test::Geometry>(voxtral_realtime_test::hello_script()));
         },
         4, "Hello"}}},
      // The interactive executable dictates German with "translate to English": the run is a
      // translation.
      {"canary",
       [] { return canary_test::write_model("mutant_canary.gguf", {}, 9); },
       {{[] { return canary_test::write_model("sweep_canary.gguf", {}, 9); }, {VOCRIN_TIMESTAMPS_NONE, 0, 1, 0, 0x18}}},
       {{"canary", "kelvo-models/canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf",
         [](const std::string& name, uint32_t seed) { return canary_test::write_model(name, {}, 8 + seed); }}},
       {{"canary", "kelvo-models/canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf",
         [](const std::string& name) { return canary_test::write_model(name, {}, 9); }, nullptr, kTranslateLogged,
         kTranslateGerman}}},
      {"canary_qwen",
       [] { return canary_qwen_test::write_model("mutant_canary_qwen.gguf", {}, 11); },
       {{[] { return canary_qwen_test::write_model("sweep_canary_qwen.gguf", {}, 11); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x08}}},
       {{"canary_qwen", "kelvo-models/canary-qwen-2.5b-gguf/canary-qwen-2.5b-Q8_0.gguf",
         [](const std::string& name, uint32_t) {
           // The seed goes unused once more. A scripted geometry starts from the defaults and
           // changes only its script, so the model keeps the shape of the mutant and sweep files.
           return canary_qwen_test::write_model(name,
                                                with_script<canary_qwen_test::Geometry>(canary_qwen_test::hello_script()));
         }}},
       {{"canary_qwen", "kelvo-models/canary-qwen-2.5b-gguf/canary-qwen-2.5b-Q8_0.gguf",
         [](const std::string& name) {
           // The path above has to stay the same in both lists, since it is how the two entries
           // refer to one model.
           return canary_qwen_test::write_model(name,
                                                with_script<canary_qwen_test::Geometry>(canary_qwen_test::hello_script()));
         },
         "Hello"}},
       {{[] {
           // The catalog's copy is a separate file with the same script, so it may be written
           // while the application's file is still in use.
           return canary_qwen_test::write_model("catalog_canary_qwen.gguf",
                                                with_script<canary_qwen_test::Geometry>(canary_qwen_test::hello_script()));
         },
         "Hello"}}},
      // The chosen language reaches the run, which names it in the model's instruction.
      {"funasr_nano",
       [] { return funasr_nano_test::write_model("mutant_funasr_nano.gguf", {}, 11); },
       {{[] { return funasr_nano_test::write_model("sweep_funasr_nano.gguf", {}, 11); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x28}}},
       {{"funasr_nano", "kelvo-models/Fun-ASR-Nano-2512-gguf/Fun-ASR-Nano-2512-Q8_0.gguf",
         [](const std::string& name, uint32_t) {
           // The default geometry serves this first model, and the multilingual one below needs a
           // further change to it.
           return funasr_nano_test::write_model(name,
                                                with_script<funasr_nano_test::Geometry>(funasr_nano_test::hello_script()));
         }},
        {"funasr_nano_mlt", "kelvo-models/Fun-ASR-MLT-Nano-2512-gguf/Fun-ASR-MLT-Nano-2512-Q8_0.gguf",
         [](const std::string& name, uint32_t) {
           // The geometry is held in a variable here because a second field changes before the
           // file is written.
           auto g = with_script<funasr_nano_test::Geometry>(funasr_nano_test::hello_script());
           // Everything else, the script included, is the same as in the entry above, so the two
           // models differ only in their languages.
           g.languages = 5;
           return funasr_nano_test::write_model(name, g);
         }}},
       {{"funasr_nano", "kelvo-models/Fun-ASR-Nano-2512-gguf/Fun-ASR-Nano-2512-Q8_0.gguf",
         [](const std::string& name) {
           // The request for Japanese appears twice below, once in the settings and once in the
           // expected log text. Both have to name the same language, or the check fails although
           // the run was right.
           return funasr_nano_test::write_model(name,
                                                with_script<funasr_nano_test::Geometry>(funasr_nano_test::hello_script()));
         },
         "Hello world", "vocrin run: task=Transcribe, language=Some(\"ja\")", R"({"selected_language": "ja"})"},
        {"funasr_nano_mlt", "kelvo-models/Fun-ASR-MLT-Nano-2512-gguf/Fun-ASR-MLT-Nano-2512-Q8_0.gguf",
         [](const std::string& name) {
           // This entry asks for German where the one above asks for Japanese, so a language that
           // was fixed somewhere instead of taken from the settings would fail one of the two.
           auto g = with_script<funasr_nano_test::Geometry>(funasr_nano_test::hello_script());
           // Must match the value in the application's entry for this model above, so that both
           // lists write the same kind of file.
           g.languages = 5;
           return funasr_nano_test::write_model(name, g);
         },
         "Hello world", "vocrin run: task=Transcribe, language=Some(\"de\")", R"({"selected_language": "de"})"}},
       {{[] {
           // One file with the default languages stands for both catalog entries, so the catalog
           // check does not depend on the larger language list.
           return funasr_nano_test::write_model("catalog_funasr_nano.gguf",
                                                with_script<funasr_nano_test::Geometry>(funasr_nano_test::hello_script()));
         },
         "Hello world", 2}}},
      {"sortformer",
       [] { return sortformer_test::write_model("mutant_sortformer.gguf", {}, 5); },
       {{[] { return sortformer_test::write_model("sweep_sortformer.gguf", {}, 5); },
         {VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0x48},
         nullptr,
         true}}},
      {"moss",
       [] { return moss_test::write_model("mutant_moss.gguf", moss_test::short_windows(), 11); },
       {{[] { return moss_test::write_model("sweep_moss.gguf", moss_test::short_windows(), 11); },
         {VOCRIN_TIMESTAMPS_SEGMENT, 0, 0, 0, 0x48}}},
       {{"moss", "kelvo-models/moss-transcribe-diarize-gguf/MOSS-Transcribe-Diarize-Q5_K_M.gguf",
         [](const std::string& name, uint32_t) { return moss_test::write_dialogue_model(name); }}},
       {{"moss", "kelvo-models/moss-transcribe-diarize-gguf/MOSS-Transcribe-Diarize-Q5_K_M.gguf",
         [](const std::string& name) { return moss_test::write_dialogue_model(name); }, "hello world"}},
       {{[] { return moss_test::write_dialogue_model("catalog_moss.gguf"); }, "hello world"}}},
  };
}

}  // namespace

// Callers get a reference to the one shared table. It stays valid for the rest of the program, so
// they may keep references to single rows, for instance as test parameters.
const std::vector<FamilyRow>& family_rows() {
  // Built on the first call and not at program start, so it is ready even when another file's
  // static initialisation asks for it. The language makes this first call safe across threads.
  static const std::vector<FamilyRow> all = rows();
  return all;
}

}  // namespace vocrin_test
