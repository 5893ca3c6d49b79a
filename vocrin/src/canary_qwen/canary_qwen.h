#pragma once
// The Canary-Qwen family: the conformer encoder of the attention encoder-decoder families (8-fold
// subsampling over 128 mels, relative-position attention) and a linear projection into a Qwen
// decoder with q/k norms and a tied head, whose chat prompt carries the audio embeddings in place
// of a run of audio-locator tokens.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aed/aed.h"
#include "core/arch_registry.h"
#include "core/causal_lm/causal_lm.h"
#include "core/causal_lm/decoder.h"
#include "core/causal_lm/decoder_table.h"
#include "core/causal_lm/session.h"
#include "core/family_load.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::canary_qwen {

struct Hparams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0,
        subsampling_channels = 0, pos_emb_max_len = 0;
  } enc;
  int output_dim = 0;  // the projection's width; 0 in the file: the decoder's hidden size
  int32_t audio_locator_id = -1;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0,
        max_position_embeddings = 0, vocab_size = 0;
    float rms_norm_eps = 1e-6f, rope_theta = 1e6f;
    bool tie_word_embeddings = true;
  } dec;
  struct Frontend {
    int sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode, normalize;
  } fe;
  int32_t n_vocab = 0;  // the tokenizer's pieces
  int32_t eos = -1;     // the tokenizer's end id
};

// The encoder half is the conformer families' record (its decoder fields stay empty); the token
// embedding is the decoder's.
struct Weights : aed::Weights {
  std::vector<causal_lm::LayerWeights> layers;
  ggml_tensor* output_norm = nullptr;
};

struct ChatTokens {
  int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
};

class CanaryQwenModel : public causal_lm::DecoderModel<Hparams, Weights> {
 public:
  ~CanaryQwenModel() override;
  aed::Geometry geo;             // the encoder's sizes as the conformer graphs read them
  aed::DerivedWeights derived;   // folded batch norm, widened convolutions
  ggml_context* bf16_ctx = nullptr;
  ggml_backend_buffer_t bf16_buffer = nullptr;
  std::unique_ptr<MelFrontend> mel;
  std::vector<int32_t> prefix, suffix;  // the chat prompt around the audio span
  ChatTokens chat;
  double ms_per_audio_token = 0.0;
};

class CanaryQwenSession : public causal_lm::Session {
 public:
  std::vector<float> mel, pos_table, inv_freq, audio;
};

extern const vocrin_arch_ops arch_ops;

const NameTable<Weights>& weight_table();
Widths table_widths(const Hparams& hp);

vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
// subsampling x (max_position_embeddings - 288) x hop x 1000 / rate, 0 when there is no room.
uint64_t max_audio_ms(const Hparams& hp);
vocrin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens* out);
vocrin_status build_prompt(CanaryQwenModel* m);
vocrin_status load(LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// Row r of 2T - 1 rows of D values holds position T - 1 - r: sin(p w_k), cos(p w_k) interleaved.
void build_rel_pos_table(std::vector<float>* table, std::vector<float>* inv_freq, int32_t D, int32_t T);

// The context a run may fill: the session's n_ctx up to the model's positions, else all of them.
int32_t context_limit(const vocrin_session* s, const Hparams& hp);

// The features of one utterance and the encoder with its projection into the session's audio
// rows ([P, T_audio]), as a run makes them; T_audio.
vocrin_status encode_audio(vocrin_session* session, const float* pcm, int32_t n_samples, int32_t* T_audio);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::canary_qwen
