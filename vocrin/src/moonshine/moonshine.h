#pragma once
// The Moonshine family: an encoder over raw 16 kHz audio (convolution stem, rotary transformer)
// and a rotary decoder with cross-attention and a gated feed-forward, decoded greedily.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/encdec_cache.h"
#include "core/family_load.h"
#include "core/graph/tap.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::moonshine {

struct MoonshineHParams {
  vocrin::StackHParams enc;
  struct Decoder : vocrin::StackHParams {
    int max_position_embeddings = 0, vocab_size = 0;
  } dec;
  bool tie_word_embeddings = true;
  int bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> channels, kernel_sizes, strides;
  int groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  struct Frontend {
    std::string type;
    int sample_rate = 0;
  } fe;
  bool lang_detect = false, translate = false, timestamps = false;
};

struct EncoderLayer {
  ggml_tensor *attn_norm_w = nullptr, *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *self_norm_w = nullptr, *self_q_w = nullptr, *self_k_w = nullptr, *self_v_w = nullptr,
              *self_out_w = nullptr;
  ggml_tensor *cross_norm_w = nullptr, *cross_q_w = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
              *cross_out_w = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *gn_w = nullptr, *gn_b = nullptr;
  ggml_tensor* enc_norm_w = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_norm_w = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

class MoonshineModel : public vocrin::FamilyModel<MoonshineHParams, MoonshineWeights> {};

// Self rows: layer l from element l * n_ctx * D (batched: l * B * n_ctx * D, utterance b at
// b * n_ctx * D inside); cross rows the same with T in place of n_ctx. The four tensors, their
// context and buffer are the shared cache's (core/encdec_cache.h).
struct KvCache : vocrin::KvTensors {
  int n_ctx = 0;
  int used = 0;
  int n_past = 0;
  int T = 0;
  int B = 1;
  bool cross_ready = false;
  void release();
  void reset_counters() { used = n_past = 0, cross_ready = false; }
};

class MoonshineSession : public vocrin_session {
 public:
  ~MoonshineSession() override;

  KvCache kv;
  bool encoder_use_flash = true, decoder_use_flash = true;
  std::vector<float> encoder_out;  // D x T_enc of the last encoder run
  int T_enc = 0;
};

extern const vocrin_arch_ops arch_ops;

// ---- hyperparameters and weights ----
vocrin_status read_int_array(const gguf_context* g, const char* key, std::vector<int32_t>* out);
vocrin_status read_hparams(const gguf_context* g, MoonshineHParams* hp);
vocrin_status validate_hparams(const MoonshineHParams& hp);
// The sizes against the file before anything is allocated: the stacks' ranges, the positions and
// head padding, rope_theta above 0, the token list against the vocabulary and every tensor of the
// weight table. 0 or 4.
vocrin_status check_against_file(const gguf_context* g, const MoonshineHParams& hp, const vocrin::Tokenizer& tok);
vocrin_status bind_tensors(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights* w);
void set_model_capabilities(vocrin_model* model);

// ---- model and session ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type);
bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type, int B);
bool reset_compute_context(MoonshineSession* s, size_t bytes);

// ---- graphs ----
// Attention sizes shared by every builder.
struct AttentionDims {
  int64_t H = 1, hd = 1, P = 1;  // heads, head width, padded head width
  int rot = 0;                    // rotary dimensions
  float scale = 1.0f;             // 1 / sqrt(hd)
};
AttentionDims attention_dims(int d_model, int n_heads, const MoonshineHParams& hp);
// Rotated dimensions of a head: floor(factor * hd) with the lowest bit cleared. The file holds the
// factor as a float; the product is taken on the decimal it was written from (0.9f is 0.9), in
// double, so that 0.9 x 40 gives 36 and not 35.
int rotary_dims(float factor, int hd);

// Stem lengths without padding; false when an input of n samples is too short.
bool stem_lengths(const MoonshineHParams& hp, int n, int* L1, int* L2, int* T_enc);

struct EncoderGraph {
  ggml_tensor *audio = nullptr, *pos_ids = nullptr, *out = nullptr;
  ggml_tensor *tap_audio = nullptr, *tap_conv1 = nullptr, *tap_groupnorm = nullptr, *tap_conv2 = nullptr,
              *tap_conv3 = nullptr, *tap_final = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
  int T_enc = 0;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct DecoderKvGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor *tap_token_emb = nullptr, *tap_embed_sum = nullptr, *tap_before_head = nullptr,
              *tap_logits_raw = nullptr, *tap_logits = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr, *self_mask = nullptr,
              *cross_mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int max_n_kv = 0;
  int B = 0;
  ggml_cgraph* graph = nullptr;
};

// The builders name their stages through `tap` ("enc.conv1.out", "enc.block.%d.out", "dec.logits", ...).
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                         int n_samples, bool flash, const vocrin::graph::Tap& tap = {});
void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                          const KvCache& kv, int T_enc);
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const MoonshineWeights& w,
                            const MoonshineHParams& hp, const KvCache& kv, int n_tokens, int n_past, int T_enc,
                            bool argmax, bool flash, const vocrin::graph::Tap& tap = {});
void build_step_graph(StepGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const KvCache& kv, int T, int B);
void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const MoonshineWeights& w,
                              const MoonshineHParams& hp, const KvCache& kv, int max_n_kv, int T, int B, bool flash);
// One layer's cross-attention of x [D, n] over the T_enc cached rows of layer l.
ggml_tensor* cache_cross_attention(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv,
                                   int l, int T_enc, const AttentionDims& dims, bool flash);
// fc2(SiLU(gate) * value) with fc1(x) = [value | gate].
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L);

// ---- run ----
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);
// One greedy step through the cached decoder at n_past; the next token goes to *next and n_past
// advances by one.
vocrin_status decode_token(MoonshineSession* s, int* n_past, int32_t token, bool first, int32_t* next,
                           const std::vector<vocrin::graph::DumpName>* dumps = nullptr);

}  // namespace vocrin::moonshine
