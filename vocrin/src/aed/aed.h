#pragma once
// What the conformer attention encoder-decoder families (Cohere ASR, Canary) share: the sizes, the
// weight records, the key/value cache, the session, the graphs (a conformer encoder over 128 mels
// with 8-fold subsampling, the cross-attention cache, a pre-norm decoder through the cache, the
// step graphs) and the greedy runs around a family's prompt.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "core/encdec_cache.h"
#include "core/mel_frontend.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::aed {

struct Geometry {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    int subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
    bool use_bias = true;
  } enc;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, n_heads = 0, inner_size = 0, max_seq_len = 0;
    std::string activation;
  } dec;
  struct Frontend {
    std::string type, window, normalize, pad_mode = "reflect";
    int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  } fe;
  bool log_softmax = true;  // log-probabilities of a decoder graph without arg-max
  int vocab = 0;            // pieces of the tokenizer
  int32_t eos = -1;         // decoding stops on it
  // The family's choices.
  const char* who = "";
  int mid_layer_shift = 0;          // the named middle layer: n_layers / 2 + this
  bool pre_encode_dw_direct = true;  // the subsampling's depthwise convolutions follow the depthwise choice
  bool dw_direct_everywhere = false;  // the depthwise default: every backend, else Vulkan and CUDA only
  bool projection = true;             // the encoder output goes through the projection
  const char* native_name = "enc.final";          // the last layer's output
  const char* projected_name = "enc_dec_proj.out";  // the projection's
};

struct EncoderLayer {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr,
              *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *pos_w = nullptr,
              *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr,
              *dw_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded at load
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr,
              *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr,
              *self_v_w = nullptr, *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr,
              *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr,
              *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* pos_enc = nullptr;
  ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor *head_w = nullptr, *head_b = nullptr;  // the head; a tied head is the token embedding
};

// The two load-time rewrites' buffers, freed with the model.
struct DerivedWeights {
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;
  ggml_backend_buffer_t pw_buffer = nullptr;
  void release() noexcept;
};

// Folded batch norm of every encoder layer on the placement's last (CPU) backend. 0 or 7.
vocrin_status fuse_batch_norm(const BackendPlacement& placement, int d, Weights* w, DerivedWeights* held);
// F32 copies of F16 pointwise-convolution weights on a CPU placement.
vocrin_status promote_pointwise(const BackendPlacement& placement, const char* who, Weights* w, DerivedWeights* held);
// The pointwise weights as matrices, then one encoder graph built and dropped, so that its
// products' weights are packed at load rather than by the first run.
void pack_at_load(Weights* w, const Geometry& g, const char* backend_name);
// Mel front-end settings from the sizes (the window and normalisation are the families' own).
MelFrontendConfig mel_config(const Geometry& g);

int encoder_frames(int n_mel_frames, int factor);
int64_t max_audio_ms(const Geometry& g);
double frame_ms(const Geometry& g);

// Self rows: layer l from row l * n_batch * n_ctx (utterance b at b * n_ctx inside); cross rows
// likewise with T_enc.
struct KvCache : vocrin::KvTensors {
  int n_ctx = 0;
  int n_past = 0;
  int T_enc = 0;
  int n_batch = 1;
  bool cross_filled = false;
  void release();
};

// Makes the cache for a batch of n_batch (1: one utterance); element type 0 F32, 1 F16.
bool kv_init(KvCache* c, const char* who, ggml_backend_t backend, int n_ctx, int T_enc, int width, int n_layers,
             int n_batch, int type);

class Session : public vocrin_session {
 public:
  ~Session() override;
  KvCache kv;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> encoder_out;  // width x T_enc of the last encoder run
  bool encoder_use_flash = true, decoder_use_flash = true;
  int kv_allocations = 0;  // caches made by this session
};

// ---- graphs ----
void relative_position_table(int T, int d, std::vector<float>* inv_freq, std::vector<float>* out);
bool direct_depthwise(const char* backend_name, bool everywhere);

struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor *layer0 = nullptr, *layer_mid = nullptr, *layer_last = nullptr;
  ggml_tensor* native = nullptr;  // before the projection
  ggml_cgraph* graph = nullptr;
};

inline constexpr int kMaxDecoderLayers = 64;

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *encoder_out = nullptr, *causal_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_norm = nullptr;
  ggml_tensor* layers[kMaxDecoderLayers] = {};
  ggml_tensor *before_head = nullptr, *logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int n_kv = 0;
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

// kv_code: 0 F32, 1 F16, 43 automatic.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Geometry& g, int n_frames, int kv_code,
                                 bool flash, const char* backend_name);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Geometry& g, const KvCache& kv,
                                  int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Geometry& g, const KvCache& kv,
                                    int n_tokens, int n_past, int T_enc, bool with_argmax, bool flash);
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, const DecoderLayer& L,
                             const Geometry& g, int layer, int T_enc, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Geometry& g, const KvCache& kv, int n_kv,
                           int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Geometry& g, const KvCache& kv,
                                          int T_enc, int n_batch);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Geometry& g, const KvCache& kv,
                                          int n_kv, int T_enc, int n_batch, bool flash);

// ---- runs ----
int decode_budget(double frame_ms, int T_enc, int room);
int session_capacity(int n_ctx, int S);
int step_width(int budget, int prompt, int n_ctx);
int first_batch_width(int C);

// What a run needs of a family's model.
struct ModelView {
  const Tokenizer& tok;
  const Geometry& g;
  const Weights& w;
  const MelFrontend* mel;
  const BackendPlacement& placement;
  const std::string& backend_name;
  int64_t max_audio_ms;
};

// The family's part of a run: its prompt (after the encoder, so refusals come in the family's
// order) and the tokens its text keeps.
struct RunHooks {
  std::function<vocrin_status(std::vector<int32_t>* prompt)> prompt;
  std::function<bool(int32_t token)> keep = [](int32_t) { return true; };
  std::function<void(size_t n_tokens, int n_ctx)> warn_truncated;
};

vocrin_status run(Session* s, const ModelView& m, const float* pcm, int32_t n_samples, const RunHooks& hooks);
// The batched path: features in parallel, encoders one by one, one decode for all.
vocrin_status run_batched(Session* s, const ModelView& m, const float* const* pcm, const int32_t* counts, int32_t n,
                          const RunHooks& hooks);
// The batched path is taken for more than one utterance on a GPU-class placement with the
// decoder's flash attention, while not dumping.
bool batched_path(const Session* s, const ModelView& m, int32_t n);

}  // namespace vocrin::aed
