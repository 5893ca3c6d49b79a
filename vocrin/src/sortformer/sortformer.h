#pragma once
// The Sortformer speaker diarizer: a conformer encoder shared with Parakeet, a projection, a
// post-norm transformer and a sigmoid head giving one activity probability per speaker and
// encoder frame. Every run goes through the chunked pass with a speaker cache and a FIFO.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/blocks/conformer_weights.h"
#include "core/key_table.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/name_table.h"
#include "vocrin.h"

namespace vocrin::sortformer {

struct Hparams {
  int max_speakers = 0, frame_hop = 0;
  int enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int enc_subsampling_factor = 0, enc_subsampling_channels = 0, enc_feat_in = 0, enc_pos_emb_max_len = 0;
  std::string enc_conv_norm_type;
  int tf_n_layers = 0, tf_d_model = 0, tf_n_heads = 0, tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f;
  int stream_chunk_len = 0, stream_spkcache_len = 0, stream_fifo_len = 0, stream_spkcache_update_period = 0;
};

struct TransformerBlock {
  ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr,
              *norm_2_w = nullptr, *norm_2_b = nullptr, *ff_in_w = nullptr, *ff_in_b = nullptr,
              *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct HeadWeights {
  ggml_tensor *encoder_proj_w = nullptr, *encoder_proj_b = nullptr;
  std::vector<TransformerBlock> blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
  ggml_tensor *single_spk_head_w = nullptr, *single_spk_head_b = nullptr;
  ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr;  // checked, unused
};

// The encoder's tensors and the head's, bound through one table.
struct DiarizerWeights : vocrin::conformer::EncoderWeights, HeadWeights {};

struct Diarizer {
  Hparams hparams;
  vocrin::conformer::EncoderHParams encoder;  // the encoder configuration
  DiarizerWeights weights;
};

namespace width {
using namespace vocrin::conformer::width;  // the encoder's, first
enum : int8_t { kTfLayers = kEncoderCount, kTf, kTfFfn, kTf2, kSpeakers, kCount };
}  // namespace width

// Every tensor of a diarizer with these hyperparameters, each name behind `prefix`.
NameTable<DiarizerWeights> weight_table(const std::string& prefix = "");
Widths table_widths(const Hparams& hp);

class SortformerModel : public vocrin_model {
 public:
  ~SortformerModel() override;
  const vocrin::Tokenizer* tokenizer() const override { return nullptr; }

  Diarizer diarizer;
  vocrin::FamilyWeights held;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::unique_ptr<vocrin::MelFrontend> mel;
};

struct StreamConfig {
  int32_t chunk_len = 188, left_context = 1, right_context = 1, fifo_len = 0, spkcache_len = 188,
          update_period = 188;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f, score_floor = 0.25f, newest_boost = 0.05f, strong_boost_rate = 0.75f,
        weak_boost_rate = 1.5f, min_pos_rate = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_len = 0, aligned_left_context = 0, aligned_drop = 0;
};

struct StreamState {
  std::vector<float> pos_table, inv_freq;
  std::vector<float> cache_emb, cache_probs;
  int32_t cache_rows = 0;
  bool cache_probs_valid = false;
  std::vector<float> fifo_emb, fifo_probs;
  int32_t fifo_rows = 0;
  std::vector<float> silence_mean;
  int64_t silence_count = 0;
  std::vector<float> probs;
  int32_t rows = 0;
  int32_t compressions = 0;
  std::vector<float> chunk_features, chunk_emb, concat, step_probs;
};

class SortformerSession : public vocrin_session {
 public:
  ~SortformerSession() override;
  std::vector<float> features;
  std::vector<float> unused;
  StreamState stream;
  bool encoder_use_flash = true, decoder_use_flash = true;
};

extern const vocrin_arch_ops arch_ops;

// ---- load ----
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
// The family's keys: the speakers, the encoder and transformer sizes, the front end and the stream.
const KeyTable<Hparams>& key_table();
vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
void fill_encoder_config(const Hparams& hp, vocrin::conformer::EncoderHParams* enc);
vocrin::MelFrontendConfig mel_config(const Hparams& hp);
// The tensors behind `prefix` in `ctx` into `d` (type and shape checked); 0 or 4.
vocrin_status bind_tensors(ggml_context* ctx, const std::string& prefix, Diarizer* d);
// Keys, encoder configuration and tensors of a diarizer in `g` / `ctx`; no front end, no folding.
vocrin_status load_diarizer(const gguf_context* g, ggml_context* ctx, const char* prefix, Diarizer* d);
// Folded batch-norm scale and shift of every conformer block, on `backend`.
vocrin_status prepare_batch_norm(Diarizer* d, ggml_backend_t backend, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer);

// ---- graphs ----
// Inverse frequencies and 2L - 1 rows of relative positions L - 1 .. -(L - 1), sin/cos interleaved.
void fill_rel_pos_table(std::vector<float>* table, std::vector<float>* inv_freq, int D, int L);
ggml_tensor* transformer_block(ggml_context* ctx, const TransformerBlock& b, ggml_tensor* x, int G, int H, int64_t T);
// Encoder output E (D x T) to probabilities (S x T).
ggml_tensor* head(ggml_context* ctx, const HeadWeights& h, const std::vector<TransformerBlock>& blocks,
                  ggml_tensor* enc, const Hparams& hp, ggml_tensor** proj_out = nullptr, ggml_tensor** tf_out = nullptr);

// ---- session and run ----
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag);
vocrin_status run_prepare(vocrin_session* session, const vocrin_run_params* params, int32_t n_samples);
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);

// ---- streaming ----
StreamConfig stream_config(const Hparams& hp, uint32_t preset);

// Feature frames [begin, end) of chunk k starting at feature frame s, the encoder frames trimmed
// on each side and dropped at the front, and the start of the next chunk.
struct ChunkBounds {
  int begin = 0, end = 0, trim_left = 0, trim_right = 0, drop = 0, next = 0;
};
ChunkBounds chunk_bounds(const StreamConfig& c, int sub, int n_frames, int start, int k);

vocrin_status stream_diarize(StreamState* st, const Hparams& hp, const vocrin::conformer::EncoderHParams& enc,
                             const DiarizerWeights& w, const std::string& backend, ggml_backend_sched_t sched,
                             int n_threads, const StreamConfig& cfg, const float* features, int n_mels, int n_frames,
                             vocrin_session* session);
// One chunk's update: `emb` T' rows of D, `probs` (cache + FIFO + T') rows of S.
void streaming_update(StreamState* st, const StreamConfig& cfg, int S, int D, const float* emb, int T,
                      const float* probs, int trim_left, int trim_right);
void compress_speaker_cache(StreamState* st, const StreamConfig& cfg, int S, int D);
// The compression's per-speaker counts from the quota K / S - Z.
struct CompressQuotas {
  int min_positive = 0, strong = 0, weak = 0;
};
CompressQuotas compress_quotas(const StreamConfig& cfg, int S);
void boost_top_scores(std::vector<float>& scores, int rows, int S, int k, float scale);
void append_speaker_segments(vocrin_session* s, const float* probs, int rows, int S, double ms_per_row,
                             float threshold);
void reset_stream_state(StreamState* st, int D);
void destroy_stream_state(StreamState* st);

// The names the Parakeet family's multitalker mode calls these operations by.
vocrin_status load_embedded(const gguf_context* g, ggml_context* ctx, const char* prefix, SortformerModel* model);
vocrin_status prepare_embedded(SortformerModel* model, ggml_backend_t backend, ggml_context** out_ctx,
                               ggml_backend_buffer_t* out_buffer);
StreamConfig stream_config_for_preset(const SortformerModel& model, uint32_t preset);
// The pass over mel-major `features` of `n_frames` frames; the probabilities stay in `session`'s state.
vocrin_status diarize_features_streaming(SortformerSession* session, const SortformerModel& model,
                                         const std::string& backend, ggml_backend_sched_t sched, int n_threads,
                                         const StreamConfig& cfg, const float* features, int n_frames, int n_mels,
                                         vocrin_session* owner);

}  // namespace vocrin::sortformer
