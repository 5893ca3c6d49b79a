#pragma once
// The Granite Speech family: stacked log-mel frame pairs, a conformer encoder with block-local
// Shaw attention, a mid-depth CTC bypass and optional concatenated block outputs, a windowed
// Q-Former projector, and a Granite decoder (embedding, attention, residual and logits
// multipliers) that reads a chat or plain prompt around the audio embeddings. The decoded text may
// carry word time tags or speaker tags, which become words, segments and speaker segments.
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
#include "core/graph/blocks/granite.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::granite {

struct Hparams {
  std::string variant;
  struct Encoder {
    int n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, input_dim = 0, output_dim = 0, feedforward_mult = 0,
        conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
  } enc;
  struct Projector {
    int n_layers = 0, hidden = 0, intermediate = 0, n_heads = 0, encoder_hidden_size = 0, cross_attn_frequency = 0;
    std::string hidden_act;
    float layer_norm_eps = 1e-12f;
    int max_pos_emb = 0;
    std::string position_embedding_type;
  } proj;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 1e-5f, rope_theta = 10000.0f;
    int max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    int vocab_size = 0;
    float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f,
          residual_multiplier = 1.0f;
  } dec;
  int audio_token_id = 0, downsample_rate = 0, window_size = 0;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, n_vocab = 0;
  struct Frontend {
    std::string type;
    int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;
  } fe;
};

using EncoderBlock = vocrin::granite_conformer::BlockWeights;

struct QFormerBlock {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr, *sa_v_w = nullptr,
              *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr, *ca_v_w = nullptr,
              *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

struct Weights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr,
              *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<EncoderBlock> blocks;
  ggml_tensor* query = nullptr;
  ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<QFormerBlock> qformer;
  ggml_tensor* token_embd = nullptr;
  std::vector<causal_lm::LayerWeights> layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when the head is the token embedding
};

struct SpecialTokens {
  int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

class GraniteModel : public causal_lm::DecoderModel<Hparams, Weights> {
 public:
  ~GraniteModel() override;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;
  std::string chat_template;
  SpecialTokens special;
  double ms_per_audio_token = 0.0;
};

class GraniteSession : public causal_lm::Session {
 public:
  std::vector<float> features;  // T rows of input_dim
  std::vector<float> audio;     // n_audio rows of the decoder width
  int32_t n_audio = 0;
};

extern const vocrin_arch_ops arch_ops;

// The table of a model with a tied head, or with "dec.output.weight" when `untied`.
const NameTable<Weights>& weight_table(bool untied = false);
Widths table_widths(const Hparams& hp);

vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status resolve_special_tokens(const Tokenizer& tok, SpecialTokens* out);
// Audio embeddings per projector window: window_size / downsample_rate, 3 without a rate, 0 when
// the window holds no step.
int32_t audio_tokens_per_window(const Hparams& hp);
uint64_t max_audio_ms(const Hparams& hp);
vocrin_status load(LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
bool diarize_requested(const vocrin_model* model, const vocrin_run_params* params);
vocrin_status run_prepare(vocrin_session* session, const vocrin_run_params* params, int32_t n_samples);

// Stacked frame pairs of the samples: T rows of 2 x num_mels values.
vocrin_status compute_features(const MelFrontend& fe, const float* pcm, int64_t n, int threads,
                               std::vector<float>* out, int32_t* T);
std::vector<int32_t> rel_pos_rows(int32_t context_size, int32_t max_pos_emb);
using vocrin::granite_conformer::last_block_mask;

struct EncoderGraph {
  ggml_tensor *mel = nullptr, *pos_rows = nullptr, *mask = nullptr, *zero_pad = nullptr;
  ggml_tensor* out = nullptr;  // [R, T]
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
  int32_t blocks = 0, last_valid = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);

struct ProjectorGraph {
  ggml_tensor *enc = nullptr, *pad = nullptr;
  ggml_tensor* qformer_out = nullptr;
  ggml_tensor* out = nullptr;  // [decoder hidden, N]
  ggml_cgraph* graph = nullptr;
  int32_t windows = 0, n_audio = 0, n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T);
// softmax(k q / sqrt(width)) v per head and window: q [Q, Nq, W], k and v [Q, Nk, W] -> [Q, Nq, W].
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads,
                               int32_t head_dim);

// The prompt around the audio: prefix and suffix token lists for the run's task.
vocrin_status build_prompt(const GraniteModel* m, const vocrin_run_params* params, std::vector<int32_t>* prefix,
                           std::vector<int32_t>* suffix);
// The context a run may fill: the session's n_ctx below the model's positions, else all of them.
int32_t context_limit(const vocrin_session* s, const Hparams& hp);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

// Transcript parsing.
struct SpeakerTurn {
  int speaker = 0;
  std::string text;
};
std::string parse_word_timestamps(const std::string& text, int64_t audio_ms, std::vector<ResultWord>* words,
                                  std::vector<ResultSegment>* segments);
bool parse_speaker_turns(const std::string& text, std::vector<ResultSegment>* segments,
                         std::vector<ResultSpeakerSegment>* speakers, std::string* full_text);
void finish_result(const GraniteModel* m, const vocrin_run_params* params, const std::string& text, int64_t audio_ms,
                   vocrin_session* s);
void finish_batch_result(const GraniteModel* m, const vocrin_run_params* params, const std::string& text,
                         int64_t audio_ms, RunResult* r);

}  // namespace vocrin::granite
