#pragma once
// The Moonshine streaming family: a frame embedder over raw 16 kHz audio, a sliding-window
// encoder, an adapter with absolute frame positions, and a rotary decoder with cross-attention
// and a SwiGLU feed-forward, decoded greedily. It streams: frames are committed as their
// look-ahead arrives and the transcript is re-decoded at an interval.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <deque>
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

namespace vocrin::moonshine_streaming {

struct MoonshineStreamingHParams {
  struct Encoder : vocrin::StackHParams {
    int head_dim = 0;
    float frame_ms = 0.0f;
    int frame_len = 0;
    std::vector<int32_t> windows;  // (left, right) per layer
  } enc;
  struct Decoder : vocrin::StackHParams {
    int head_dim = 0, vocab_size = 0, max_position_embeddings = 0;
  } dec;
  bool tie_word_embeddings = false;
  int bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int pad_head_dim_to_multiple_of = 0;
  float cmvn_eps = 1e-6f;
  int encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  struct Frontend {
    std::string type;
    int sample_rate = 0;
  } fe;
  bool lang_detect = false, translate = false, timestamps = false, streaming = true;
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

struct MoonshineStreamingWeights {
  ggml_tensor* log_k = nullptr;
  ggml_tensor* linear_w = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* enc_norm_w = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* proj = nullptr;  // null without adapter projection
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_norm_w = nullptr;
  ggml_tensor* lm_head = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

class MoonshineStreamingModel : public vocrin::FamilyModel<MoonshineStreamingHParams, MoonshineStreamingWeights> {};

// Self rows: layer l from element l * n_batch * n_self * D, utterance b at b * n_self * D inside;
// cross rows the same with n_cross.
struct KvCache : vocrin::KvTensors {
  int n_self = 0;
  int used_self = 0, used_cross = 0;
  int n_cross = 0;
  int n_batch = 1;
  bool filled = false;
  void release();
};

class MoonshineStreamingSession : public vocrin_session {
 public:
  ~MoonshineStreamingSession() override;

  KvCache kv;
  bool encoder_use_flash = true, decoder_use_flash = true;
  // Stream state.
  std::vector<float> pcm;  // samples from pcm_start on
  int64_t pcm_start = 0;
  std::vector<float> adapted;                 // D values per committed frame
  std::vector<std::vector<float>> host_k, host_v;  // per decoder layer, D values per committed frame
  int committed = 0, decoded = 0;
  std::deque<std::vector<int32_t>> hypotheses;
  int L = 0, R = 0, M = 4, spf = 0, I = 12;
  bool position_limit_warned = false;
  std::vector<int> batch_windows;  // the step windows of the last batched decode, in order
};

extern const vocrin_arch_ops arch_ops;

// ---- hyperparameters and weights ----
vocrin_status read_hparams(const gguf_context* g, MoonshineStreamingHParams* hp);
vocrin_status validate_hparams(const MoonshineStreamingHParams& hp);
// Sizes against the file before anything is allocated. 0 or 4.
vocrin_status check_against_file(const gguf_context* g, const MoonshineStreamingHParams& hp,
                                 const vocrin::Tokenizer& tok);
vocrin_status bind_tensors(ggml_context* ctx, const MoonshineStreamingHParams& hp, MoonshineStreamingWeights* w);
void set_model_capabilities(vocrin_model* model);

// Totals of the encoder windows: look-back L = sum(max(left, 1) - 1), look-ahead R likewise.
int total_lookback(const MoonshineStreamingHParams& hp);
int total_lookahead(const MoonshineStreamingHParams& hp);
// The decode interval in encoder frames for `ms` (-1: 240) at `spf` samples per frame.
int interval_frames(int ms, int spf);
// Encoder frames of a stretch that the adapter's position table can hold, and its length in ms.
int64_t position_limit_ms(const MoonshineStreamingHParams& hp);

// ---- model and session ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_self, int n_cross, int D, int n_layers, int type);
bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_self, int n_cross, int D, int n_layers, int type,
                           int n_batch);

// ---- graphs ----
struct AttentionDims {
  int64_t H = 1, hd = 1, P = 1;
  int rot = 0;
  float scale = 1.0f;
};
AttentionDims attention_dims(int head_dim, int n_heads, const MoonshineStreamingHParams& hp);
// Rotated dimensions of a head: floor(factor * hd) with the lowest bit cleared, the product taken
// in double on the decimal the float factor was written from (0.9f is 0.9).
int rotary_dims(float factor, int hd);

// Encoder length of c embedder frames: ((c + 1) / 2 + 1) / 2.
int encoder_frames(int c);
// The additive mask of one layer, T x T row-major (query rows).
void fill_sliding_window_mask(int T, int left, int right, float* out);
bool is_dump_layer(int layer, int n_layers);

struct EncoderGraph {
  ggml_tensor* audio = nullptr;
  std::vector<ggml_tensor*> masks;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int T = 0;
};

struct AdapterGraph {
  ggml_tensor *encoder_in = nullptr, *pos_ids = nullptr, *pos_emb = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* in = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvProjGraph {
  ggml_tensor* in = nullptr;
  std::vector<ggml_tensor*> k, v;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvCommitGraph {
  std::vector<ggml_tensor*> k_in, v_in;
  ggml_cgraph* graph = nullptr;
};

struct DecoderKvGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr;
  ggml_tensor *logits_raw = nullptr, *logits = nullptr, *argmax = nullptr;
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

void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                         const MoonshineStreamingHParams& hp, int n_samples, bool flash,
                         const vocrin::graph::Tap& tap = {});
void build_adapter_graph(AdapterGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                         const MoonshineStreamingHParams& hp, int T, const vocrin::graph::Tap& tap = {});
void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                          const MoonshineStreamingHParams& hp, const KvCache& kv, int T);
void build_cross_kv_proj_graph(CrossKvProjGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                               const MoonshineStreamingHParams& hp, int n_frames);
void build_cross_kv_commit_graph(CrossKvCommitGraph* g, ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                 const KvCache& kv, int T);
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                            const MoonshineStreamingHParams& hp, const KvCache& kv, int n_past, int T_cross,
                            bool argmax, bool flash, const vocrin::graph::Tap& tap = {});
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp, const KvCache& kv, int T_max, int n);
void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const MoonshineStreamingWeights& w,
                              const MoonshineStreamingHParams& hp, const KvCache& kv, int W, int T_max, int n,
                              bool flash);
ggml_tensor* swiglu_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L);

// ---- runs ----
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);
vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params* params,
                             const vocrin_stream_params* stream_params);
vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params* params,
                           const vocrin_stream_params* stream_params);
vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n_samples, vocrin_stream_update* update);
vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update);
void stream_reset(vocrin_session* session);
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag);

// Pieces the runs share (moonshine_streaming_run.cpp).
std::vector<float> pad_to_frames(const float* pcm, int n, int frame_len);
vocrin_status encode_window(MoonshineStreamingSession* s, const float* pcm, int n, bool dump, std::vector<float>* out,
                            int* T);
vocrin_status adapter(MoonshineStreamingSession* s, const float* frames, int T, int first, bool dump,
                      std::vector<float>* out);
vocrin_status ensure_kv_cache(MoonshineStreamingSession* s, int T_cross);
vocrin_status greedy_decode(MoonshineStreamingSession* s, int T_cross, bool dump);
// The budget of a decode over T_cross frames: floor(T * 4 * frame_len * 13 / 32000) + 24, capped.
int generation_budget(const MoonshineStreamingHParams& hp, int T_cross);
// Agreement of the last hypotheses (pushed onto the session's history): the stable token count.
int stable_token_count(MoonshineStreamingSession* s, const std::vector<int32_t>& ids);
std::vector<int32_t> token_ids(const vocrin_session* s);
// The session result from decoded tokens (nothing for none).
void fill_result(MoonshineStreamingSession* s, const std::vector<int32_t>& tokens);

}  // namespace vocrin::moonshine_streaming
