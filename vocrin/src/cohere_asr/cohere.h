#pragma once
// The Cohere ASR family: a conformer encoder over 128 log-mel features with 8-fold subsampling,
// a projection to the decoder width, and a pre-norm transformer decoder whose head is the token
// embedding, steered by a fixed ten-piece prompt. The network is the shared encoder-decoder's
// (aed/aed.h).
#include <ggml-backend.h>
#include <ggml.h>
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
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::cohere {

using aed::DecoderGraph;
using aed::DecoderLayer;
using aed::EncoderGraph;
using aed::EncoderLayer;
using aed::KvCache;
using aed::StepGraph;
using aed::BatchedStepGraph;
using aed::kMaxDecoderLayers;
using aed::relative_position_table;
using aed::build_encoder_graph;
using aed::build_cross_kv_graph;
using aed::build_decoder_graph_kv;
using aed::build_step_graph;
using aed::build_cross_kv_graph_batched;
using aed::build_step_graph_batched;
using aed::cross_attention;
using aed::encoder_frames;
using aed::frame_ms;
using aed::max_audio_ms;
using aed::decode_budget;
using aed::session_capacity;
using aed::step_width;
using aed::first_batch_width;

struct CohereHParams : aed::Geometry {
  int decoder_start_token_id = 0;
  bool tied_weights = true;
  CohereHParams() {
    who = "cohere";
    mid_layer_shift = -1;
  }
};

using CohereWeights = aed::Weights;

class CohereModel : public vocrin::FamilyModel<CohereHParams, CohereWeights> {
 public:
  ~CohereModel() override { derived.release(); }
  aed::DerivedWeights derived;
  std::optional<vocrin::MelFrontend> mel_frontend;
  int q_bias_folded = 0;  // encoder layers whose query bias went into the position biases
  aed::ModelView view() const {
    return {tok, hparams, weights, mel_frontend ? &*mel_frontend : nullptr, placement, backend_name,
            caps.max_audio_ms};
  }
};

class CohereSession : public aed::Session {};

extern const vocrin_arch_ops arch_ops;

inline constexpr int kPromptLength = 10;
inline constexpr int kMinBudget = 512;

vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
vocrin_status load_hparams(const gguf_context* g, CohereHParams* hp);
vocrin_status bind_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights* w);
void fuse_q_bias(CohereModel* m);

// Direct depthwise convolutions by default on Vulkan and CUDA only.
inline bool direct_depthwise(const char* backend_name) { return aed::direct_depthwise(backend_name, false); }
// One utterance's cache (element type 0 F32, 1 F16).
bool kv_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int H, int n_layers, int type);

// The ten prompt pieces for a language code (null: "en").
std::vector<std::string> prompt_pieces(const char* language);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::cohere
