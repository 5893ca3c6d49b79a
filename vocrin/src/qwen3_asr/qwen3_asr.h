#pragma once
// The Qwen3-ASR family: an audio encoder (three stride-2 convolutions over chunks of log-mel
// frames, a transformer, a two-layer projector) whose rows replace audio placeholders in a chat
// prompt, and a Qwen decoder with a tied head that writes "language <name><asr_text><text>".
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

namespace vocrin::qwen3_asr {

struct HParams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, ffn_dim = 0, num_mel_bins = 0, downsample_hidden = 0,
        output_dim = 0, max_source_positions = 0, n_window = 0, n_window_infer = 0, conv_chunksize = 0;
    std::string activation;
  } enc;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 1e-6f, rope_theta = 1e6f;
    int rope_mrope_section_t = 0, rope_mrope_section_h = 0, rope_mrope_section_w = 0;
    bool rope_mrope_interleaved = true;
    int max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int vocab_size = 0;
  } dec;
  int audio_token_id = -1, audio_start_token_id = -1, audio_end_token_id = -1;
  FrontendHParams fe;
};

using EncoderBlockWeights = audio_encoder::BlockWeights;

// The encoder's weights (2-D convolutions, no learned positions) with its third convolution and
// output projection, the projector and the decoder.
struct Weights : audio_encoder::EncoderWeights {
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<causal_lm::LayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Ids of the chat pieces, each one token of the vocabulary.
struct ChatTokenIds {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

class QwenAsrModel : public causal_lm::DecoderModel<HParams, Weights> {
 public:
  ChatTokenIds chat;
  int32_t eos = -1;
  std::unique_ptr<MelFrontend> mel;
  double ms_per_audio_token = 0.0;  // 0 when the front end gives none
};

class QwenAsrSession : public causal_lm::Session {
 public:
  std::vector<float> mel;
  std::vector<float> enc_out;
};

extern const vocrin_arch_ops arch_ops;

// ---- names ----
namespace key {
using namespace vocrin::key;
inline constexpr char kPrefix[] = "stt.qwen3_asr.";
}  // namespace key
const NameTable<Weights>& weight_table();
Widths table_widths(const HParams& hp);

// ---- load ----
// The family's keys: sizes, rotary sections, activations, the audio ids and the front end.
const KeyTable<HParams>& key_table();
vocrin_status read_hparams(const gguf_context* g, HParams* hp);
vocrin_status validate_hparams(const HParams& hp);
vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w);
// hop x (P - 304) x 8000 / sr, or 0 when the context leaves no room.
int64_t max_audio_ms(const HParams& hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// ---- encoder ----
struct ChunkPlan {
  int32_t n_frames = 0, chunk_len = 0, n_chunks = 0, last_len = 0, per_chunk_tokens = 0, last_tokens = 0,
          padded_tokens = 0, n_tokens = 0;
};
ChunkPlan plan_chunks(int32_t n_frames, const HParams& hp);
// num_mels rows of n_frames values into n_chunks blocks of num_mels rows of chunk_len values.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkPlan& plan,
                     std::vector<float>* out);
// Row p: sin(p * exp(-inc * j)) then cos(...), inc = ln(max_timescale) / (width / 2 - 1).
std::vector<float> position_table(int32_t width, int32_t rows, float max_timescale = 10000.0f);

struct EncoderGraph {
  ggml_tensor *mel = nullptr, *pos = nullptr, *mask = nullptr;
  ggml_tensor* out = nullptr;  // [o, T_enc] (batched: [o, L, B])
  ggml_cgraph* graph = nullptr;
  int32_t L = 0;  // batched: tokens per utterance
};
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlockWeights& w,
                           int64_t d, int64_t heads, bool flash);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const ChunkPlan& plan,
                                 ggml_type mask_type);
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                         int32_t n_chunks_max, int32_t n_batch, ggml_type mask_type);
// Mel and encoder of one utterance into s->mel and s->enc_out; *T_enc its rows.
vocrin_status encode(QwenAsrSession* s, const QwenAsrModel* m, const float* pcm, int32_t n, int32_t* T_enc);

// ---- prompt and decoding ----
struct LanguageName {
  const char* code;
  const char* name;
};
extern const LanguageName canonical_language_names[30];

vocrin_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>* out);
void build_prompt(const HParams& hp, const ChatTokenIds& chat, int32_t T_enc, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions);
// Full text and detected language of a raw text (language detection only without a suffix).
void parse_output(const std::string& raw, bool forced, std::string* text, std::string* language);
// Tokens generated at most for T_enc audio tokens within ctx - T_prompt.
int32_t generation_budget(double ms_per_token, int32_t T_enc, int32_t room);
// The smallest of 1024, 2048, ... >= need, at most ctx.
int32_t kv_cap(int32_t need, int32_t ctx);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::qwen3_asr
