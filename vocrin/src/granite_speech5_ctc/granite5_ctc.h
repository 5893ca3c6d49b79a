#pragma once
// The Granite Speech 5 CTC family: stacked log-mel frames with deltas, conformer blocks with
// block-local Shaw attention, stride-2 subsampling inside chosen blocks (pair-pooled residuals),
// one CTC self-conditioning injection, and a CTC head decoded greedily on the host.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/tap.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::granite5_ctc {

struct HParams {
  std::string variant;
  int n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, intermediate = 0, input_dim = 0, output_dim = 0;
  int conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0, self_cond_layer = 0;
  std::vector<int32_t> subsample_layers;
  int blank_id = 0;
  std::string frontend_type;
  int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float dither = 0;
  bool deltas = true;
  int delta_win_length = 0;
  float logmel_floor_db = 0;
  int stack_factor = 0;
};

struct BlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_l1_w = nullptr, *ff1_l1_b = nullptr,
              *ff1_l2_w = nullptr, *ff1_l2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *kv_w = nullptr, *out_w = nullptr,
              *out_b = nullptr, *rel_pos_emb = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded at load
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_l1_w = nullptr, *ff2_l1_b = nullptr,
              *ff2_l2_w = nullptr, *ff2_l2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct Weights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<BlockWeights> blocks;
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
};

class Granite5CtcModel : public vocrin::FamilyModel<HParams, Weights> {
 public:
  ~Granite5CtcModel() override;
  ggml_context* fusion_ctx = nullptr;
  ggml_backend_buffer_t fusion_buffer = nullptr;
  std::optional<vocrin::MelFrontend> frontend;
};

class Granite5CtcSession : public vocrin_session {
 public:
  bool encoder_use_flash = false, decoder_use_flash = false;
  std::vector<float> features;  // T_enc rows of input_dim
  std::vector<float> logits;    // T_out rows of output_dim per utterance
};

struct CtcToken {
  int32_t id;
  float p;
  int32_t frame;
};

extern const vocrin_arch_ops arch_ops;

vocrin_status read_hparams(const gguf_context* g, HParams* hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// The stacked features of one clip (T_enc rows of input_dim): 0, 1 for no samples or fewer than one
// hop, 4 when the front end's shape is not the model's.
vocrin_status compute_features(const vocrin::MelFrontend& fe, const HParams& hp, const float* pcm, int64_t n,
                               int threads, std::vector<float>* out, int* T_enc);

struct Level {
  int32_t T = 0, blocks = 0;
  ggml_tensor *pad_mask = nullptr, *zero_pad = nullptr, *frame_mask = nullptr;
  std::vector<int32_t> lengths;
};

struct EncoderGraph {
  ggml_tensor *mel = nullptr, *pos_rows = nullptr;
  std::vector<Level> levels;
  std::vector<int32_t> block_level;
  int32_t batch = 1, T_out = 0;
  std::vector<int32_t> lengths;  // final per-utterance lengths
  ggml_tensor *out = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> stages;
  void record(ggml_tensor* t, const char* name);
};

// lengths: one T_enc per utterance (empty for one clip).
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_enc,
                         const std::vector<int32_t>& lengths);

void ctc_greedy(const float* logits, int T, int V, int blank, std::vector<CtcToken>* out);
// Whitespace (space, tab, LF, CR) runs become one space; none leads or trails.
std::string normalize_whitespace(const std::string& s);
void assemble_result(vocrin_session* s, const vocrin::Tokenizer& tok, const std::vector<CtcToken>& tokens,
                     int64_t duration_ms);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::granite5_ctc
