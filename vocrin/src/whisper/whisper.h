#pragma once
// The Whisper family: hyperparameters and weights, model and session, compute graphs, decoding
// rules and the transcription run.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/encdec_cache.h"
#include "core/family_load.h"
#include "core/graph/tap.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::whisper {

struct WhisperHParams {
  struct Encoder : vocrin::StackHParams {
    int num_mel_bins = 0, max_source_positions = 0;
  } enc;
  struct Decoder : vocrin::StackHParams {
    int max_target_positions = 0, vocab_size = 0;
  } dec;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int decoder_start_token_id = -1;
  int no_timestamps_token_id = -1;
  int sot_token_id = -1;
  int transcribe_token_id = -1;
  int translate_token_id = -1;
  int prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  struct Frontend {
    std::string type;
    int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 8000.0f;
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "slaney";
    int chunk_length = 0, n_samples = 0, nb_max_frames = 0;
  } fe;
  bool lang_detect = false, translate = false, timestamps = false;
};

struct EncoderLayer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *self_norm_w = nullptr, *self_norm_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_v_w = nullptr,
              *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *cross_norm_w = nullptr, *cross_norm_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
              *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *token_embd = nullptr, *dec_pos_emb = nullptr;
  ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

class WhisperModel : public vocrin::FamilyModel<WhisperHParams, WhisperWeights> {
 public:
  std::vector<std::string> language_names;
  std::vector<int32_t> language_tokens;
  std::optional<vocrin::MelFrontend> mel_frontend;
};

struct EncoderOutputBuffer {
  ggml_tensor* tensor = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int width = 0, frames = 0;
};

// The four tensors, their context and buffer are the shared cache's (core/encdec_cache.h).
struct KvCache : vocrin::KvTensors {
  int n_ctx = 0;
  int n_batch = 1;
  int n_past = 0;
  int n_kv = 0;
  int T_enc = 0;
  int T_enc_padded = 0;
  bool cross_filled = false;
  // Frees the tensors and clears the counters; n_ctx stays.
  void release();
};

struct PerfPair {
  int64_t us = 0;
  int32_t n = 0;
  void add(int64_t v) { us += v, ++n; }
};

struct PerfCounters {
  PerfPair enc_build, enc_alloc, enc_compute, enc_tget;
  PerfPair cross_build, cross_alloc, cross_compute;
  PerfPair prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
  PerfPair step_build, step_alloc, step_compute, step_tget, step_cpu;
  PerfPair prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
  PerfPair step_suppress, step_ts, step_sample, step_logprob;
  int chunks = 0;
};

class WhisperSession : public vocrin_session {
 public:
  ~WhisperSession() override;
  void forget_encoder_output() override { compute_capacity = 0; }

  EncoderOutputBuffer encoder_out;
  std::vector<float> encoder_out_host;
  int T_enc = 0;
  std::vector<float> features;
  KvCache kv;
  bool encoder_use_flash = true, decoder_use_flash = true;
  std::vector<vocrin_whisper_chunk_trace> chunk_traces;
  PerfCounters perf;
  std::vector<double> sample_scratch;
};

extern const vocrin_arch_ops arch_ops;

// ---- hyperparameters and weights ----
vocrin_status read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>* out);
vocrin_status read_hparams(const gguf_context* g, WhisperHParams* hp);
vocrin_status validate_hparams(const WhisperHParams& hp);
// Counts and token ids against the tensors the file holds, before anything is allocated for them.
vocrin_status check_against_file(const gguf_context* g, const WhisperHParams& hp);
vocrin_status make_mel_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                std::optional<vocrin::MelFrontend>* out);
vocrin_status bind_tensors(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w);
void set_model_capabilities(vocrin_model* model);

// ---- model and session ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status load_bin(const char* path, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag);
vocrin_status run_prepare(vocrin_session* session, const vocrin_run_params* params, int32_t n_samples);
bool enc_out_init(EncoderOutputBuffer* b, ggml_backend_t backend, int width, int frames);
bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers, int type);
// n_batch utterances ("kv_self_k_b" ...); 1 or less is kv_cache_init.
bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                           int n_batch, int type);
ggml_type kv_element_type(const WhisperSession* s, const WhisperModel* m);
bool ensure_compute_ctx(WhisperSession* s, size_t bytes);
bool reset_compute_ctx(WhisperSession* s, size_t bytes);
std::vector<float> hann_window_periodic(int n);

// ---- graphs ----
struct EncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor *tap_mel = nullptr, *tap_conv1 = nullptr, *tap_conv2 = nullptr, *tap_pos = nullptr,
              *tap_embed = nullptr, *tap_first = nullptr, *tap_last = nullptr, *tap_final = nullptr;
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
};

struct DecoderTaps {
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_sum = nullptr, *before_head = nullptr,
              *logits_raw = nullptr, *logits = nullptr;
};

struct DecoderGraph {
  ggml_tensor *token_ids = nullptr, *encoder_out = nullptr, *causal_mask = nullptr;
  ggml_tensor* out = nullptr;
  DecoderTaps taps;
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct DecoderKvGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *causal_mask = nullptr, *cross_mask = nullptr;
  ggml_tensor* out = nullptr;
  DecoderTaps taps;
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  int max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

// One token for each of B utterances over the batched cache.
struct BatchedStepGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr, *self_mask = nullptr,
              *cross_mask = nullptr;
  ggml_tensor* logits = nullptr;  // [V, B]
  int max_n_kv = 0, B = 0;
  ggml_cgraph* graph = nullptr;
};

// The builders name their stages through `tap` ("enc.conv1.out", "enc.block.%d.out", "dec.logits", ...).
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int T, bool flash, const vocrin::graph::Tap& tap = {});
void build_decoder_graph(DecoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int S, int T_enc, bool flash, const vocrin::graph::Tap& tap = {});
void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          const KvCache& kv, ggml_tensor* encoder_out, int T_enc);
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const KvCache& kv, int n, int n_past, int T_enc, int P, bool raw_logits_only, bool flash,
                            const vocrin::graph::Tap& tap = {});
void build_step_graph(StepGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash);
// The batched forms (flash attention only for the step); an empty record on invalid arguments.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const KvCache& kv, int T, int B);
void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const WhisperWeights& w,
                              const WhisperHParams& hp, const KvCache& kv, int max_n_kv, int Tc, int B, bool flash);

// ---- decoding rules ----
struct TimestampRuleInputs {
  const std::vector<int32_t>* sampled = nullptr;
  bool enabled = false;
  int32_t no_timestamps = -1;
  int32_t first_timestamp = 0;
  int32_t vocab = 0;
  int32_t eot = 0;
  int32_t max_initial_index = -1;
};

struct SegmentSplit {
  std::vector<vocrin::ResultSegment> segments;
  std::vector<std::vector<int32_t>> slices;
  int32_t advance = 0;
};

enum class Verdict { accept, no_speech, retry };

struct Thresholds {
  float logprob = -1.0f;
  float compression_ratio = 2.4f;
  float no_speech = 0.6f;
};

constexpr int32_t kLastTextToken = 50256;

std::string trim(const std::string& s);
void suppress(std::vector<float>& logits, const std::vector<int32_t>& ids);
void apply_timestamp_rules(std::vector<float>& logits, const TimestampRuleInputs& in);
std::pair<int32_t, float> argmax_logprob(const std::vector<float>& logits);
int32_t sample_token(const std::vector<float>& logits, std::mt19937& rng, std::vector<double>& scratch,
                     float temperature);
float token_logprob(const std::vector<float>& logits, int32_t index, float temperature);
float no_speech_prob(const float* logits, int32_t n, int32_t no_speech_id);
float compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab);
Verdict attempt_verdict(float avg_logprob, float compression, float no_speech, const Thresholds& th);
bool is_text_token(int32_t t, int32_t T0, int32_t V);
SegmentSplit build_segments(const std::vector<int32_t>& tokens, const vocrin::Tokenizer& tok, int64_t t0_ms,
                            int32_t n_frames, bool want_timestamps, int32_t T0, int32_t V);
std::string slice_text(const std::vector<int32_t>& tokens, size_t begin, size_t end, const vocrin::Tokenizer& tok,
                       int32_t T0, int32_t V);
std::string raw_text_with_timestamps(const std::vector<int32_t>& tokens, const vocrin::Tokenizer& tok, int32_t T0);
std::string full_text(const std::vector<int32_t>& text_tokens, const vocrin::Tokenizer& tok);

// ---- run ----
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
// The timing lines; `mode` (the variable's value) adds the host-side split with "cpu" or "all".
void log_perf(const PerfCounters& p, const char* mode);
vocrin_status encode_window(WhisperSession* s, const WhisperModel* m, const float* features, int n_mels, int frames,
                            bool first, int* out_T_enc);

// ---- helpers shared by the single and the batched run ----
// The task token and the language token (-1: to detect) of a multilingual model; 0, or the status
// the run fails with (its error line unless `quiet`).
vocrin_status resolve_task_language(const WhisperModel* m, const vocrin_run_params* params, bool quiet,
                                    int32_t* task_token, int32_t* lang_token);
// The user prompt from the extension's tokens or text (not yet shortened); 0 or the run's status.
vocrin_status user_prompt(const WhisperModel* m, const vocrin_whisper_run_ext& ext, int32_t prev, int32_t eot,
                          bool quiet, std::vector<int32_t>* user);
std::vector<float> temperature_schedule(const vocrin_whisper_run_ext& ext);
// Index of the latest allowed first timestamp, -1 for no limit.
int32_t first_timestamp_limit(float max_initial_timestamp);
// SOT, then (multilingual) language and task, then no-timestamps when timestamps are off.
void append_prompt_tail(std::vector<int32_t>* D, const WhisperModel* m, int32_t lang_token, int32_t task_token,
                        bool want_ts);
// The language of an encoder output (T_enc x width floats on the host): index into the model's
// languages with the largest SOT logit, -1 when none qualifies.
vocrin_status detect_language(WhisperSession* s, const WhisperModel* m, const std::vector<float>& enc, int T_enc,
                              std::vector<float>& logits, int* index);
// Suppression, timestamp rules and the choice of the next token from one logits row; `perf`
// (optional) books the host-side times as the prompt's (`first`) or a step's.
int32_t choose_token(std::vector<float>& logits, const WhisperHParams& hp, bool first, const TimestampRuleInputs& tri,
                     float T, std::mt19937& rng, std::vector<double>& scratch, float* logprob, PerfCounters* perf);
// Full text, raw text, the untimed segment when timestamps are off, timestamp kind, valid.
void write_texts(vocrin_session* s, const WhisperModel* m, const std::vector<int32_t>& text_tokens,
                 const std::vector<int32_t>& all_tokens, bool want_ts, int32_t T0);

// ---- batched run ----
vocrin_status whisper_run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                                int32_t n, const vocrin_run_params* params);
// Every buffer through the single run, in order.
vocrin_status run_all_serial(vocrin_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const vocrin_run_params* params);

}  // namespace vocrin::whisper
