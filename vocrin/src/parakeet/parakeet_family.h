#pragma once
// The Parakeet family: a conformer encoder over log-mel features with a token-and-duration
// transducer, a plain RNN transducer or a CTC head, decoded greedily on the host.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/blocks/conformer_weights.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::sortformer {
class SortformerModel;
class SortformerSession;
}

namespace vocrin::parakeet {

enum class ParakeetHeadKind : int32_t { tdt = 0, rnnt = 1, ctc = 2 };
enum class AttContextStyle : int32_t { regular = 0, chunked_limited = 1, chunked_limited_with_rc = 2 };
enum class ConvNormType : int32_t { batch_norm = 0, layer_norm = 1 };

// The encoder's sizes and context (the conformer's), then the family's own.
struct ParakeetHParams : vocrin::conformer::EncoderHParams {
  ParakeetHeadKind head_kind = ParakeetHeadKind::tdt;
  std::vector<std::pair<int, int>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices, att_chunk_chunk_choices, att_chunk_right_choices;
  AttContextStyle att_context_style = AttContextStyle::regular;
  ConvNormType conv_norm_type = ConvNormType::batch_norm;
  int pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
  int pred_hidden = 0, pred_layers = 0, pred_vocab = 0;
  int joint_hidden = 0, joint_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> durations;
  int max_symbols = 10;
  std::string frontend_type;
  int sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  int n_classes = 0;
  bool prompt_enabled = false;
  int num_prompts = 0, prompt_hidden = 0;
  std::string prompt_field, prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int prompt_auto_id = -1;
  bool spk_kernels_enabled = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// Frequency bins left of `mels` after the three stride-2 convolutions of the pre-encode.
int frequency_bins_after_subsampling(int mels, AttContextStyle style);
// Frames left of `n` feature frames after the same convolutions.
int frames_after_subsampling(int n, AttContextStyle style);

struct SpeakerKernel {
  int layer = 0;
  bool background = false;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct PredictorLayerWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

// The encoder's weights (the conformer's), then the heads' and the prompt's.
struct ParakeetWeights : vocrin::conformer::EncoderWeights {
  ggml_tensor* pred_embed = nullptr;
  std::vector<PredictorLayerWeights> pred_layers;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr,
              *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernel> spk_kernels;  // the table binds the layer-0 kernel into spk_kernels[0]
};

// ---- decoders ----

struct ParakeetToken {
  int32_t id = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 0;
};

struct LstmState {
  std::vector<std::vector<float>> h, c;
  // The predictor's step from h and c with token `step_token` that a chunk's decode made and did
  // not use (it ended on a blank): the state after it and the joint's predictor side. The next
  // chunk starts from it.
  bool has_step = false;
  int32_t step_token = -1;
  std::vector<std::vector<float>> step_h, step_c;
  std::vector<float> step_side;
};

// Weights of one small F32 graph on a CPU backend of its own.
struct HostGraphWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  bool ready = false;
  void release() noexcept;
};

struct PredictorLayer {
  std::vector<float> wx, wh, bias;  // emptied after upload
  ggml_tensor *t_wx = nullptr, *t_wh = nullptr, *t_bias = nullptr;
};

struct ParakeetDecoder {
  ParakeetHeadKind head_kind = ParakeetHeadKind::tdt;
  // predictor
  int H = 0, V = 0;
  std::vector<float> embed;  // V rows of H
  std::vector<PredictorLayer> layers;
  HostGraphWeights pred;
  // joint
  int d_enc = 0, J = 0, n_out = 0;  // n_out = V + E
  std::string activation;
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // emptied after upload
  ggml_tensor *t_enc_w = nullptr, *t_enc_b = nullptr, *t_pred_w = nullptr, *t_pred_b = nullptr, *t_out_w = nullptr,
              *t_out_b = nullptr;
  HostGraphWeights joint;
  // ctc
  int n_classes = 0, ctc_blank = 0;
  std::vector<float> ctc_w, ctc_b;  // n_classes rows of d_enc, n_classes
  std::vector<int32_t> durations;
  int max_symbols = 0;
  int blank = 0, last_class = 0;
  // The first LSTM layer's input product Wx·embed(token) by token (row token + 1; row 0 the zero
  // input), filled as decodes meet the tokens; shared by the model's sessions.
  struct InputProducts {
    std::mutex mu;
    std::vector<std::vector<float>> rows;
  };
  mutable InputProducts input_products;

  ParakeetDecoder() = default;
  ParakeetDecoder(const ParakeetDecoder&) = delete;
  ParakeetDecoder& operator=(const ParakeetDecoder&) = delete;
  ~ParakeetDecoder();
};

class ParakeetModel;

vocrin_status decoder_init(const ParakeetModel& model, ParakeetDecoder* dec);
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out);
bool build_joint_weights(ParakeetDecoder* dec, const ggml_tensor* out_w);
vocrin_status decode_tdt(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int n_threads,
                         std::vector<ParakeetToken>* out);
vocrin_status decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int n_threads,
                          std::vector<ParakeetToken>* out);
vocrin_status decode_ctc(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int n_threads,
                         std::vector<ParakeetToken>* out);
vocrin_status decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int d_enc, LstmState* state,
                                 int32_t* last_token, int64_t frame_offset, int n_threads,
                                 std::vector<ParakeetToken>* out);
void init_stream_state(LstmState* state, int layers, int H);
// The thread count a decode uses: the request, or below 1 the library's count for a run beside
// other work (`beside_others`, at most 8). The step graphs take a few hundred microseconds each; on
// a loaded machine every extra thread is a barrier waiting for a descheduled worker.
int decoder_threads(int requested, int beside_others);

// ---- model ----

class ParakeetModel : public vocrin::FamilyModel<ParakeetHParams, ParakeetWeights> {
 public:
  ~ParakeetModel() override;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;
  ggml_backend_buffer_t pw_buffer = nullptr;
  std::unique_ptr<vocrin::MelFrontend> mel;
  ParakeetDecoder decoder;
  bool diarizer_embedded = false;
  // The embedded speaker diarizer, its weights on the CPU backend, and its own mel front end.
  std::shared_ptr<vocrin::sortformer::SortformerModel> diarizer;
  std::unique_ptr<vocrin::MelFrontend> diarizer_mel;
};

// ---- encoder graph ----

struct ParakeetEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *chunked_mask_in = nullptr, *conv_pad_mask_in = nullptr,
              *attn_pad_mask_in = nullptr, *prompt_one_hot_in = nullptr;
  ggml_tensor *valid_mask_s1 = nullptr, *valid_mask_s2 = nullptr, *valid_mask_s3 = nullptr;
  ggml_tensor *spk_mask_in = nullptr, *bg_mask_in = nullptr, *keep_in = nullptr;
  ggml_tensor* final_out = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor *block0_ff1 = nullptr, *block0_attn = nullptr, *block0_conv = nullptr, *block0_ff2 = nullptr,
              *block0_out = nullptr;
  ggml_tensor *mid_out = nullptr, *last_out = nullptr;
  int32_t mid_index = -1, last_index = -1;
  ggml_tensor* enc_final = nullptr;  // before the prompt MLP
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* prompted = nullptr;
  ggml_cgraph* graph = nullptr;
};

// A buffered window: only its count of valid frames matters to the encoder.
struct EncoderWindow {
  int32_t valid_frames = -1;
};

constexpr size_t kGraphNodes = 8192;
// Flags of build_encoder_graph: batched masks in the low byte, the multitalker mode in the second,
// the kept frame count in the upper 32 bits.
constexpr uint64_t encoder_flags(bool batched_masks, int mode, int64_t kept) {
  return (batched_masks ? 1u : 0u) | (uint64_t(uint8_t(mode)) << 8) | (uint64_t(uint32_t(kept)) << 32);
}

// kv_choice: GGML_TYPE_F16 casts keys and values, 0 leaves them, conformer::kKvTypeAuto picks.
void build_encoder_graph(ParakeetEncoderGraph* out, ggml_context* ctx, const ParakeetWeights& w,
                         const ParakeetHParams& hp, int n_mel_frames, int32_t kv_choice, const char* backend_name,
                         const EncoderWindow* window, int batch, uint64_t flags);

// The input frames each of the three causal subsampling stages still reads for its next output,
// [C][n][F] on the host: two zero frames at the start (the causal padding), later one or two.
struct PreEncodeStages {
  std::array<std::vector<float>, 3> held;
  std::array<int32_t, 3> frames{};
  void reset(int64_t mels, int64_t channels);
};

// The incremental causal subsampling of one chunk: the new mel frames continue each stage from the
// frames it holds; `flush` ends the stream (each stage's right padding frame).
struct PreEncodeStep {
  ggml_tensor* mel_in = nullptr;  // [n_new, num_mels]
  std::array<ggml_tensor*, 3> held_in{}, held_out{};
  std::array<int32_t, 3> out_frames{};  // outputs of each stage
};
// Declares the stages over `n_new` frames and the given held frames (CPU kernels); null with no new
// output frame.
ggml_tensor* build_pre_encode_step(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                   int n_new, const PreEncodeStages& held, bool flush, PreEncodeStep* out);
// Encoder frames each path gives: the window's pre-encode less `drop` in front starting at mel
// frame `start`, and the incremental one after `before` and then `after` mel frames (`flush`: the
// stream's end). Both as [first, end) in encoder frames.
std::pair<int64_t, int64_t> window_encoder_frames(int64_t start, int cols, int drop);
std::pair<int64_t, int64_t> incremental_encoder_frames(int64_t before, int64_t after, bool flush);
// Per-layer cache tensors of one streaming chunk: the inputs are the session's caches, the outputs
// are written by the builder.
struct EncoderCacheIO {
  std::vector<ggml_tensor*> channel_in, time_in, channel_out, time_out;
  std::vector<ggml_tensor*> k_in, v_in, k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;  // [d_model / n_heads, length, n_heads] per layer
  int32_t pos_proj_len = -1;
  // Where the new caches go when given for every layer with the output's shape (else the builder
  // makes outputs): the caller's spare caches, which then take the place of the inputs.
  std::vector<ggml_tensor*> channel_to, time_to, k_to, v_to;
};

// One cache-aware chunk: `n_mel_chunk_frames` mel frames (cache columns included), `drop_extra`
// pre-encoded frames dropped in front, then the blocks over the caches.
// With `held` and `pre` the chunk's pre-encode is that incremental step (n_mel_chunk_frames new frames, no
// drop) instead.
void build_stream_encoder_graph(ParakeetEncoderGraph* out, ggml_context* ctx, const ParakeetWeights& w,
                                const ParakeetHParams& hp, int n_mel_chunk_frames, int drop_extra, EncoderCacheIO* io,
                                int32_t kv_choice, const char* backend_name, bool masks,
                                const PreEncodeStages* held = nullptr, bool flush = false,
                                PreEncodeStep* pre = nullptr);
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask);
void block0_stage_hook(void* bundle, const char* stage, ggml_tensor* t);

// ---- session and run ----

struct SpeakerSupervision {
  uint8_t mode = 0;  // 1: speaker-kernel supervision, 0: masked features
  float threshold = 0.5f;
  float fill = -16.6355f;
  std::vector<float> target, background;
  std::vector<int32_t> kept;
};

// The cache-aware part of a streaming session.
struct StreamCacheState {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v;
  // A chunk writes its new caches here; they swap with the last ones once it succeeds.
  std::vector<ggml_tensor*> spare_channel, spare_time, spare_k, spare_v;
  ggml_context* pos_ctx = nullptr;
  ggml_backend_buffer_t pos_buffer = nullptr;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_len = -1;
  int32_t channel_len = 0;
  int64_t consumed = 0;  // absolute index of the first mel frame not yet encoded
  int64_t samples_dropped = 0;
  int32_t att_right = 0, att_left = 0;
  int32_t first_chunk_frames = 0, chunk_frames = 0, first_window = 0, window = 0, first_drop = 0, drop = 0;
  bool first_chunk = true;
  int32_t chunk_counter = 0;
  bool allocated = false;
  // The causal subsampling run on each chunk's new frames only, when the chunks line up with it.
  bool incremental = false;
  PreEncodeStages pre;
  void release_pos_proj() noexcept;
  void release() noexcept;
};

// The buffered part of a streaming session; sample counts address the audio from its first sample.
struct BufferedStreamState {
  int32_t L = 0, C = 0, R = 0;
  int32_t L_s = 0, C_s = 0, R_s = 0;
  int64_t position = 0, left = 0, chunk = 0, pending = 0;
  int64_t window_samples = 0;  // N of the last window
  bool first_done = false;
  int32_t chunk_counter = 0;
  bool active = false;
};

// One speaker's transcript in a multitalker run.
struct SpeakerResult {
  int32_t speaker = 0;  // the diarizer's index
  std::vector<vocrin::ResultToken> tokens;
  std::vector<vocrin::ResultWord> words;
  std::vector<vocrin::ResultSegment> segments;
  std::string text, raw_text;
};

class ParakeetSession : public vocrin_session {
 public:
  ~ParakeetSession() override;
  void forget_encoder_output() override { encoder_out_tensor = nullptr; }

  ggml_tensor* encoder_out_tensor = nullptr;
  std::vector<float> features;
  std::vector<float> pos_table, inv_freq;
  std::vector<float> encoder_out;
  std::vector<ParakeetToken> decoded;
  bool encoder_use_flash = true, decoder_use_flash = true;

  // streaming
  std::vector<float> audio;  // 16 kHz mono; trimmed in front by cache.samples_dropped
  int64_t samples_fed = 0;
  vocrin_run_params stream_run_params{};
  LstmState lstm;
  int32_t last_token = -1;
  int64_t frames_decoded = 0;
  bool decoder_ready = false;
  StreamCacheState cache;
  BufferedStreamState buffered;

  // multitalker
  std::shared_ptr<vocrin::sortformer::SortformerSession> diarizer_session;
  // Tests set the speaker probabilities (rows of max_speakers floats) in place of the diarizer's.
  std::function<void(std::vector<float>* probs, int* rows)> probability_hook;
  // Tests see every speaker step of the streaming form.
  struct MultitalkerStep {
    int chunk = 0, speaker = 0;
    int64_t window_start = 0;
    int window_frames = 0, drop = 0, chunk_frames = 0;
    std::vector<float> speaker_activity, background_activity;
    int64_t decoded = 0;
    std::vector<int32_t> frame_map;  // the speaker's, after the step
  };
  std::function<void(const MultitalkerStep&)> multitalker_step_hook;
};

extern const vocrin_arch_ops arch_ops;

// ---- load ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
void set_default_capabilities(vocrin_model* model);
vocrin_status read_hparams(const gguf_context* g, ParakeetHParams* hp);
vocrin_status read_i32_array_key(const gguf_context* g, const char* key, std::vector<int32_t>* out);
vocrin_status bind_tensors(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w);
vocrin_status fold_batch_norm(ParakeetModel* model);
vocrin_status promote_pointwise_weights(ParakeetModel* model);
// The streaming capability the hyperparameters give, or `file_flag` when they give none.
bool streaming_capable(const ParakeetHParams& hp, bool file_flag);
vocrin::MelFrontendConfig mel_config(const ParakeetHParams& hp);

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);
// The valid-frame row of every utterance after `stage` subsampling steps of its mel frame count.
void fill_stage_valid_mask(ggml_tensor* mask, int stage, const std::vector<int32_t>& mel_frames, bool causal);
// Encoder frames of `mel_frames` after the three subsampling steps of the style.
int32_t subsampled_length(int32_t mel_frames, AttContextStyle style);
vocrin_status run_single(ParakeetSession* s, const ParakeetModel* m, const float* pcm, int32_t n_samples,
                         const vocrin_run_params* params, const SpeakerSupervision* sup);
vocrin_status decode_and_build(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params,
                               const float* enc, int T_enc, int d, int batch_index, const char* dump_name);
void build_result(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params);
// The result tokens of the decoded list (control tokens dropped unless kept), with the kept and
// all decoded ids.
void build_tokens(ParakeetSession* s, const ParakeetModel* m, bool keep_control, std::vector<int32_t>* kept,
                  std::vector<int32_t>* all);

// ---- multitalker ----
// True when VOCRIN_MULTITALKER_REF_BG_COMPAT is present (read once).
bool multitalker_ref_bg_compat();
vocrin_status run_multitalker(ParakeetSession* s, const ParakeetModel* m, const float* pcm, int32_t n_samples,
                              const vocrin_run_params* params);
// The frames of a speaker the kernel-supervised offline form keeps: windows of `g` diarizer frames
// around its activity.
std::vector<int32_t> kept_frames(const std::vector<float>& target, int T, int g);
// Maps the times of a record transcribed from the kept frames back onto the whole recording (Q ms a
// diarizer frame).
void map_kept_times(SpeakerResult* r, const std::vector<int32_t>& kept, double Q);
// Removes what a timestamp kind leaves out (0 none, 2 segments, 3 words) and records the kind.
void apply_timestamp_kind(ParakeetSession* s, int32_t kind);
void merge_speaker_results(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params,
                           std::vector<SpeakerResult>& records, const float* P, int T, int M, double Q);

// ---- streaming ----
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag);
vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params* params,
                             const vocrin_stream_params* stream_params);
vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params* params,
                           const vocrin_stream_params* stream_params);
vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n_samples, vocrin_stream_update* update);
vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update);
void stream_reset(vocrin_session* session);
vocrin_status resolve_att_context(const ParakeetModel& model, const vocrin_stream_params* sp, int32_t* left,
                                  int32_t* right);
vocrin_status init_caches(ParakeetSession* s, const ParakeetModel& model);
void reset_stream_decoder(ParakeetSession* s, const ParakeetModel& model);
// One cache-aware chunk over `window` (n_mels rows of `window_frames`, frames innermost).
vocrin_status stream_step(ParakeetSession* s, const ParakeetModel& model, const float* window, int window_frames,
                          int drop, int chunk_frames, const float* spk_activity, const float* bg_activity,
                          int n_activity);
// The same chunk from its `n_new` new mel frames (frames innermost) through the incremental
// pre-encode; the held frames advance only on success.
vocrin_status stream_step_incremental(ParakeetSession* s, const ParakeetModel& model, const float* frames, int n_new,
                                      bool flush);
// Whether the incremental pre-encode gives this stream's chunks exactly (set at stream begin).
bool incremental_pre_encode_fits(const StreamCacheState& c);
vocrin_status fill_pos_proj_cache(ParakeetSession* s, const ParakeetModel& model, int length);
void rebuild_stream_result(ParakeetSession* s, const ParakeetModel& model);
// The chunk geometry of a cache-aware stream with right context `right`.
void stream_geometry(const ParakeetHParams& hp, int32_t right, StreamCacheState* c);
// Mel frames of look-ahead a chunk needs past its last frame.
int32_t lookahead_frames(const ParakeetHParams& hp);

vocrin_status resolve_buffered_window(const ParakeetModel& model, const vocrin_stream_params* sp, int32_t* L,
                                      int32_t* C, int32_t* R);
// Whole milliseconds of one encoder frame (at least 1).
int32_t encoder_frame_ms(const ParakeetHParams& hp);
vocrin_status run_buffered(ParakeetSession* s, const ParakeetModel& model, int64_t a, bool final, int64_t extra);
void fill_buffered_attention_mask(std::vector<float>* out, int T, int L, int C, int R, int G);
// The stream update the family writes: changed flag, revision, fed, processed and pending time.
void fill_update(const ParakeetSession* s, vocrin_stream_update* u, bool changed);
// Commits every result token (words and segments none) and raises the revision.
void commit_tokens(ParakeetSession* s);
vocrin_status buffered_feed(ParakeetSession* s, const ParakeetModel& model, vocrin_stream_update* update);
vocrin_status buffered_finalize(ParakeetSession* s, const ParakeetModel& model, vocrin_stream_update* update);

int lookup_prompt_id(const ParakeetHParams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>* out, int P, int T, int B, const std::vector<int>& ids);
void fill_pos_table(std::vector<float>* out, int D, int L, int centre);
void fill_chunked_mask(std::vector<float>* out, int T, int left, int right);
void upload_speaker_mask(ggml_tensor* mask, const std::vector<float>& values, float def, int N,
                         const std::vector<int32_t>* kept);
bool is_special_token(const vocrin::Tokenizer& tok, int32_t id);
void normalize_spaces(std::string* s);
// Milliseconds of encoder frames, rounded half away from zero.
int64_t frame_ms(double ms_per_frame, int64_t frames);

}  // namespace vocrin::parakeet
