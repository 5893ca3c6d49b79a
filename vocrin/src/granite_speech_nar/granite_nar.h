#pragma once
// The Granite Speech NAR family: a conformer encoder with a mid-depth character CTC head
// (self-conditioning) and a final BPE CTC head, a windowed query-transformer projector, and a
// bidirectional text decoder that refines the pooled CTC hypothesis in one pass.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/blocks/granite.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::granite_nar {

struct Hparams {
  std::string variant;
  // encoder
  int enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0, enc_output_dim = 0;
  int bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0, feedforward_mult = 0;
  int conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> layer_indices;
  // projector
  int prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
  int prj_num_encoder_layers = 0, block_size = 0, downsample_rate = 0, llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
  // text decoder
  int dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int vocab_size = 0;
  float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
  int bos_id = 0, eos_id = 0, pad_id = 0;
  // front end
  std::string frontend_type;
  int sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  std::vector<std::string> ctc_chars;
};

using EncoderBlock = vocrin::granite_conformer::BlockWeights;

struct ProjectorNorm {
  ggml_tensor *w = nullptr, *b = nullptr;
};

struct ProjectorBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr,
              *fc2_b = nullptr;
};

struct DecoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_ffn_w = nullptr;
  ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *o_w = nullptr;
  ggml_tensor *gate_w = nullptr, *up_w = nullptr, *down_w = nullptr;
};

struct Weights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr, *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;
  ggml_tensor* ctc_bpe_panels = nullptr;  // the BPE head's whole panels (graph::whole_panels), or null
  std::vector<EncoderBlock> enc_blocks;
  std::vector<ProjectorNorm> prj_layer_norms;
  ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr, *out_linear_w = nullptr, *out_linear_b = nullptr;
  ggml_tensor *query = nullptr, *window_positions = nullptr;
  std::vector<ProjectorBlock> prj_blocks;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* dec_output_norm = nullptr;
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;  // optional
};

// What the decoder's context allows: present when the geometry defines audio tokens per window.
struct ContextLimits {
  bool present = false;
  int32_t max_positions = 0, prompt_reserve = 0, output_reserve = 0;
  double ms_per_audio_token = 0.0;
  int64_t kv_values_per_token = 0;
};

class GraniteNarModel : public vocrin::FamilyModel<Hparams, Weights> {
 public:
  ~GraniteNarModel() override;
  ContextLimits limits;
  ggml_context* fold_ctx = nullptr;
  ggml_backend_buffer_t fold_buffer = nullptr;
  ggml_context* panels_ctx = nullptr;  // the tensors over the bytes of weights (no data of its own)
  std::optional<vocrin::MelFrontend> frontend;
};

class GraniteNarSession : public vocrin_session {
 public:
  std::vector<float> features;      // T rows of 2 x num_mels
  std::vector<float> captured;      // T rows of the captured block outputs
  std::vector<float> ctc_logits;    // T rows of the character classes
  std::vector<float> bpe_logits;    // T rows of the BPE classes
  std::vector<float> audio_embeds;  // audio tokens of llm_dim
  int32_t T = 0, n_audio = 0;
  bool encoder_use_flash = false, decoder_use_flash = false;
};

extern const vocrin_arch_ops arch_ops;

vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
uint64_t max_audio_ms(const Hparams& hp);
vocrin_status fold_batch_norm(GraniteNarModel* m);

// Stacked features: T rows of two consecutive log-mel frames (an odd last frame dropped).
vocrin_status compute_features(const vocrin::MelFrontend& fe, const float* pcm, int64_t n, int threads,
                               std::vector<float>* out, int32_t* T);
std::vector<int32_t> rel_pos_rows(int32_t c, int32_t max_pos_emb);
using vocrin::granite_conformer::last_block_mask;
// The block mask input of T frames: n_blocks matrices of c x c, the last one masked past v.
std::vector<float> block_mask_input(int32_t c, int32_t T);

struct EncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_rows = nullptr, *block_mask = nullptr, *zero_pad = nullptr;
  ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *bpe_logits = nullptr, *mid_blank_probs = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
  int32_t n_blocks = 0, v = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);

struct ProjectorGraph {
  ggml_tensor *enc_in = nullptr, *t_pad_zero = nullptr, *out = nullptr, *qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t windows = 0, n_query_tokens = 0, pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);

struct DecoderGraph {
  ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr, *text_logits = nullptr,
              *flat_embeds = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0, n_total = 0;
};
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_audio,
                                 int32_t n_text);

// `threads` share the windows.
void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int32_t V, int32_t T, int32_t window,
                    int32_t blank, std::vector<int32_t>* out, int32_t threads = 1);
void build_text_slots(const std::vector<int32_t>& hypothesis, int32_t eos, std::vector<int32_t>* out);
void collapse_slots(const float* logits, int32_t V, int32_t n_slots, int32_t eos, std::vector<int32_t>* out);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);

}  // namespace vocrin::granite_nar
