#pragma once
// The Canary family: a conformer encoder over 128 log-mel features with 8-fold subsampling, an
// optional projection, and a pre-norm transformer decoder with its own head, steered by a prompt
// of special tokens (task, source and target language, punctuation). It transcribes and
// translates. The network is the shared encoder-decoder's (aed/aed.h).
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aed/aed.h"
#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "vocrin.h"

namespace vocrin::canary {

using aed::build_cross_kv_graph;
using aed::build_decoder_graph_kv;
using aed::build_encoder_graph;
using aed::build_step_graph;
using aed::decode_budget;
using aed::encoder_frames;
using aed::first_batch_width;
using aed::max_audio_ms;
using aed::KvCache;
using aed::session_capacity;
using aed::step_width;

// Special-token ids; -1 when the file has none.
struct SpecialTokens {
  int32_t startoftranscript = -1, endoftext = -1, pad = -1, startofcontext = -1, nospeech = -1, pnc = -1,
          nopnc = -1, itn = -1, noitn = -1, timestamp = -1, notimestamp = -1, diarize = -1, nodiarize = -1,
          spkchange = -1, audioseparator = -1, transcribe = -1, translate = -1;
};

struct CanaryHParams : aed::Geometry {
  bool pre_ln = true, learn_positional_encodings = false;
  std::string prompt_format;
  bool single_sp = false;
  SpecialTokens special;
  std::vector<std::string> lang_codes;  // the language table: codes and their token ids
  std::vector<int32_t> lang_ids;
  std::vector<std::string> pairs;  // "src>tgt"
  CanaryHParams() {
    who = "canary";
    enc.use_bias = false;
    mid_layer_shift = 0;
    dw_direct_everywhere = true;
    projection = false;
    native_name = "enc.native";
    projected_name = "enc.final";
  }
};

class CanaryModel : public vocrin::FamilyModel<CanaryHParams, aed::Weights> {
 public:
  ~CanaryModel() override { derived.release(); }
  aed::DerivedWeights derived;
  std::optional<vocrin::MelFrontend> mel_frontend;
  aed::ModelView view() const {
    return {tok, hparams, weights, mel_frontend ? &*mel_frontend : nullptr, placement, backend_name,
            caps.max_audio_ms};
  }
};

class CanarySession : public aed::Session {};

extern const vocrin_arch_ops arch_ops;

vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
vocrin_status load_hparams(const gguf_context* g, CanaryHParams* hp);
vocrin_status bind_tensors(ggml_context* ctx, const CanaryHParams& hp, aed::Weights* w);

// The code's id in the language table; -1 for a null or unknown code.
int32_t language_token(const CanaryHParams& hp, const char* code);
// True without a pair list; false for a null or empty code; else whether "src>tgt" is listed.
bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target);

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src, int32_t tgt, const char* task,
                                         bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::canary
