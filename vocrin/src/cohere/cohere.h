#pragma once
// The Cohere ASR family: a conformer encoder over 128 log-mel features with 8-fold subsampling,
// a projection to the decoder width, and a pre-norm transformer decoder whose head is the token
// embedding, steered by a fixed ten-piece prompt.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/encdec_cache.h"
#include "core/family_load.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::cohere {

struct CohereHParams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
    int subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
    bool use_bias = true;
  } enc;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, n_heads = 0, inner_size = 0, max_seq_len = 0;
    std::string activation;
  } dec;
  int decoder_start_token_id = 0;
  bool log_softmax = true, tied_weights = true;
  struct Frontend {
    std::string type, window, normalize, pad_mode = "reflect";
    int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  } fe;
  int vocab = 0;    // pieces of the tokenizer
  int32_t eos = -1;  // the tokenizer's end-of-stream id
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

struct CohereWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr,
              *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the head
  ggml_tensor* pos_enc = nullptr;
  ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor* head_b = nullptr;
};

class CohereModel : public vocrin::FamilyModel<CohereHParams, CohereWeights> {
 public:
  ~CohereModel() override;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;
  ggml_backend_buffer_t pw_buffer = nullptr;
  std::optional<vocrin::MelFrontend> mel_frontend;
  int q_bias_folded = 0;  // encoder layers whose query bias went into the position biases
};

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

class CohereSession : public vocrin_session {
 public:
  ~CohereSession() override;
  KvCache kv;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> encoder_out;  // H x T_enc of the last encoder run
  bool encoder_use_flash = true, decoder_use_flash = true;
  int kv_allocations = 0;  // caches made by this session
};

extern const vocrin_arch_ops arch_ops;

inline constexpr int kPromptLength = 10;
inline constexpr int kMinBudget = 512;

// ---- model ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
vocrin_status load_hparams(const gguf_context* g, CohereHParams* hp);
vocrin_status bind_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights* w);
vocrin_status fuse_batch_norm(CohereModel* m);
void fuse_q_bias(CohereModel* m);
vocrin_status promote_pointwise(CohereModel* m);
int64_t max_audio_ms(const CohereHParams& hp);
int encoder_frames(int n_mel_frames, int factor);
// Encoder frame duration in ms; 0 when a size is missing.
double frame_ms(const CohereHParams& hp);

bool kv_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int H, int n_layers, int type);
bool kv_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int H, int n_layers, int n_batch,
                     int type);

// ---- graphs ----
// Relative positions T - 1 down to -(T - 1): 2T - 1 rows of d values, sin at even columns.
void relative_position_table(int T, int d, std::vector<float>* inv_freq, std::vector<float>* out);

// Direct (im2col-free) convolution choices for a backend.
bool direct_depthwise(const char* backend_name);

struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor *layer0 = nullptr, *layer_mid = nullptr, *layer_last = nullptr;
  ggml_tensor* final = nullptr;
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
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_frames,
                                 int kv_code, bool flash, const char* backend_name);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const KvCache& kv, int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const KvCache& kv, int n_tokens, int n_past, int T_enc, bool with_argmax,
                                    bool flash);
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, const DecoderLayer& L,
                             const CohereHParams& hp, int layer, int T_enc, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, const KvCache& kv,
                           int n_kv, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const KvCache& kv, int T_enc, int n_batch);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const KvCache& kv, int n_kv, int T_enc, int n_batch, bool flash);

// ---- runs ----
// The ten prompt pieces for a language code (null: "en").
std::vector<std::string> prompt_pieces(const char* language);
// Tokens decoded within the budget: 12 a second of audio, at least 512, at most `room`.
int decode_budget(double frame_ms, int T_enc, int room);
// The self-attention capacity of a session: its n_ctx when 1 <= n_ctx < S, else S (1024 without S).
int session_capacity(int n_ctx, int S);
// The step graph width on GPU-class backends: 1024 doubled while below budget + prompt, at most n_ctx.
int step_width(int budget, int prompt, int n_ctx);
// The first width of the batched decode for a cap C.
int first_batch_width(int C);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::cohere
