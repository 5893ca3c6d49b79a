#pragma once
// The Voxtral realtime family: a causal audio encoder (a causal two-convolution front, transformer
// layers with sliding-window attention), a projector stacking R encoder frames into one audio
// embedding per decoder position, and a causal decoder whose input at every position is the token
// embedding plus that position's audio embedding, with its feed-forward norm scaled by a time
// conditioning of the delay-token count.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/causal_lm/causal_lm.h"
#include "core/causal_lm/decoder.h"
#include "core/causal_lm/decoder_table.h"
#include "core/causal_lm/session.h"
#include "core/family_load.h"
#include "core/graph/blocks/audio_encoder_weights.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/key_table.h"
#include "core/mel_frontend_file.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::voxtral_realtime {

struct Hparams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, ffn_dim = 0, num_mel_bins = 0,
        max_position_embeddings = 0, sliding_window = 0;
    float rope_theta = 0.0f, rms_norm_eps = 1e-5f;
    std::string hidden_act;
  } enc;
  struct Projector {
    int downsample_factor = 0, input_dim = 0, audio_length_per_tok = 0;
    std::string hidden_act;
  } proj;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 1e-5f, rope_theta = 0.0f;
    int sliding_window = 0, max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int vocab_size = 0;
  } dec;
  struct Time {
    int default_num_delay_tokens = 0;
    float embed_theta = 0.0f;
    int embed_dim = 0, ada_hidden = 0;
  } time;
  int streaming_pad_token_id = 32;
  FrontendHParams fe;
  int32_t n_vocab = 0, bos = -1, eos = -1;  // copied from the tokenizer
};

struct EncoderLayer {
  ggml_tensor *norm_attn = nullptr, *q = nullptr, *q_b = nullptr, *k = nullptr, *v = nullptr, *v_b = nullptr,
              *out = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr,
              *down_b = nullptr;
};

// The kit's decoder layer and its time-conditioning MLP.
struct DecoderLayer : causal_lm::LayerWeights {
  ggml_tensor *ada1 = nullptr, *ada2 = nullptr;
};

// The encoder's convolution front, its final norm and layers, the projector and the decoder.
struct Weights : audio_encoder::ConvWeights {
  ggml_tensor* final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* inv_freq = nullptr;
};

inline constexpr int32_t kLeftPadTokens = 32;
inline constexpr int32_t kOfflineDelay = 30;
inline constexpr uint32_t kStreamTag = 0x54535256;  // "VRST"

// The decoder holds the file's feed-forward norms; the session's ada rows replace them.
class Model : public causal_lm::DecoderModel<Hparams, Weights> {
 public:
  std::unique_ptr<MelFrontend> mel;
  int32_t bos = -1, pad = -1, eos = -1;
  int32_t left_pad_tokens = kLeftPadTokens;
};

class Session : public causal_lm::Session {
 public:
  ~Session() override;
  // The time conditioning: "ada.scale_all" [H, L] for `ada_delay` delay tokens (-1: none).
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada = nullptr;
  int32_t ada_delay = -1;
  std::vector<float> mel, audio;

  // The native stream.
  struct Stream {
    std::vector<float> pcm;  // retained samples
    int64_t dropped = 0;     // samples dropped from the front
    int64_t fed = 0;         // every sample fed
    int32_t n_delay = -1, interval_ms = 1000;
    size_t retained_at_pass = 0;
    causal_lm::KvCache enc_kv;  // 1536 slots, F32
    int32_t enc_used = 0;
    int64_t slot_base = 0, frames_made = 0;
    std::vector<float> conv0, conv1;  // 2 mel frames (frame-major), one first-convolution frame
    int64_t mel_used = 0;
    std::vector<float> embeds;  // H floats per audio token from embed_base on
    int64_t embed_base = 0, n_tokens = 0, total_tokens = -1;
    bool prefilled = false, done = false;
    int32_t next_pos = 0, last = 0;
    std::vector<int32_t> generated;
    bool dump = false;
    int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
  } stream;
};

extern const vocrin_arch_ops arch_ops;

const NameTable<Weights>& weight_table();
Widths table_widths(const Hparams& hp);

// The family's keys: sizes, activations, the pad id and the front end.
const KeyTable<Hparams>& key_table();
vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status load(LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool ext_validate(const vocrin_model* model, int32_t kind, uint32_t tag);

// ---- graphs ----
struct EncoderGraph {
  ggml_tensor *mel = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *embedder = nullptr, *enc_out = nullptr, *proj_out = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0, T_proj = 0;
};
// The features of the clip padded for `n_delay` delay tokens into s->mel (mel-major); the frame count.
vocrin_status features(Session* s, const Model* m, const float* pcm, int32_t n_samples, int32_t n_delay,
                       int32_t* frames);
// The encoder and projector over s->mel into s->audio; the audio-embedding count.
vocrin_status encode(Session* s, const Model* m, int32_t frames, int32_t* n_audio);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool flash);
// Entry (key j, query i) of the encoder's causal sliding window: 0 when j <= i and i - j < W.
void sliding_window_mask(ggml_fp16_t* out, int32_t T, int32_t W);

// The time embedding of n delay tokens: cos(n f_i) for the E/2 frequencies, then sin(n f_i), zero
// beyond, in double precision.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t H, int32_t n);
// "ada.scale_all" of the session for n delay tokens: (1 + a_L(n)) x norm_ffn_L per layer; kept while n stays.
vocrin_status compute_ada_scales(Session* s, const Model* m, int32_t n);
// The model's decoder with the session's ada rows (views made in ctx) as the feed-forward norms.
causal_lm::Decoder conditioned_decoder(ggml_context* ctx, const Session* s, const Model* m);

// ---- runs ----
// The proposal count of the run parameters: 0 one-token steps, 1..8 proposals verified a step.
int32_t proposal_count(const vocrin_run_params* params);
// Samples of an offline run's padded buffer for n samples: S x (32 + ceil(n / S) + n_delay + 11).
int64_t padded_length(const Hparams& hp, int64_t n_samples, int32_t n_delay);
std::string detokenize(const Model* m, const std::vector<int32_t>& tokens);
vocrin_status run_offline(Session* s, const Model* m, const float* pcm, int32_t n_samples, int32_t n_delay, bool dump,
                          int32_t k, std::string* text, std::vector<int32_t>* generated);
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

// ---- native stream ----
inline constexpr int32_t kEncoderCacheSlots = 1536;
inline constexpr int32_t kEncoderPiece = 512;
inline constexpr int32_t kMelContext = 4;

struct EmbedderChunkGraph {
  ggml_tensor *mel = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr;
  ggml_tensor *conv1_next = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel);

struct EncoderChunkGraph {
  ggml_tensor *embed = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *enc_out = nullptr, *proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};
// n_new embedder frames written at cache slots write_slot.. and attending over slots 0..read_len-1
// under the mask [read_len, n_new].
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const causal_lm::KvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_len, bool flash);
// Keys and values of slots used - keep .. used - 1 moved to slots 0 .. keep - 1.
void compact_encoder_cache(Session* s, const Model* m, int32_t keep, int32_t used);

vocrin_status stream_prepare(vocrin_session* session, const vocrin_run_params* params, const vocrin_stream_params* sp);
vocrin_status stream_begin(vocrin_session* session, const vocrin_run_params* params, const vocrin_stream_params* sp);
vocrin_status stream_feed(vocrin_session* session, const float* pcm, int32_t n, vocrin_stream_update* update);
vocrin_status stream_finalize(vocrin_session* session, vocrin_stream_update* update);
void stream_reset(vocrin_session* session);
vocrin_status stream_process(Session* s, const Model* m, bool final, bool* changed);

}  // namespace vocrin::voxtral_realtime
