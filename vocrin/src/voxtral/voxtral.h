#pragma once
// The Voxtral family: an audio encoder over fixed windows (two 1-D convolutions, a transformer),
// an adapter stacking consecutive frames into audio tokens, and a causal decoder with its own
// output projection that reads an instruction prompt around the audio and writes the transcript
// or a translation.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/causal_lm/causal_lm.h"
#include "core/causal_lm/decoder_table.h"
#include "core/causal_lm/session.h"
#include "core/family_load.h"
#include "core/graph/blocks/audio_encoder_weights.h"
#include "core/key_table.h"
#include "core/mel_frontend_file.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::voxtral {

struct Hparams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, num_mel_bins = 0,
        max_source_positions = 0;
    std::string activation;
  } enc;
  struct Projector {
    int downsample = 0, input_dim = 0;
    std::string hidden_act;
  } proj;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 1e-5f, rope_theta = 1e6f;
    int max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    int vocab_size = 0;
  } dec;
  int audio_token_id = -1;
  FrontendHParams fe;
};

// The encoder's weights, the adapter and the decoder.
struct Tensors : audio_encoder::EncoderWeights {
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<causal_lm::LayerWeights> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

struct ControlTokens {
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

class VoxtralModel : public causal_lm::DecoderModel<Hparams, Tensors> {
 public:
  ControlTokens ctl;
  std::unique_ptr<MelFrontend> mel;
};

class VoxtralSession : public causal_lm::Session {
 public:
  std::vector<float> mel;
  std::vector<float> audio;  // h floats per audio token
};

extern const vocrin_arch_ops arch_ops;

const NameTable<Tensors>& weight_table();
Widths table_widths(const Hparams& hp);

// The family's keys: sizes, activations, token ids and the front end.
const KeyTable<Hparams>& key_table();
vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status validate_hparams(const Hparams& hp);
int64_t max_audio_ms(const Hparams& hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// Window samples W, frames per window F and audio tokens per window Q.
struct Windows {
  int32_t samples = 0, frames = 0, tokens = 0;
};
Windows windows_of(const Hparams& hp);
int32_t window_count(int32_t n_samples, const Windows& w);

struct EncoderGraph {
  ggml_tensor* mel = nullptr;  // [mels, T] (batched: [mels, T, N])
  ggml_tensor* out = nullptr;  // [h, Q] (batched: [h, Q, N])
  ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& w, const Hparams& hp, int32_t T, bool flash);
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& w, const Hparams& hp, int32_t T,
                                         int32_t N, bool flash);

const char* language_name(const char* code);
// The clip's features and every window of it through the encoder and adapter into s->audio; the
// audio-token count.
vocrin_status encode(VoxtralSession* s, const VoxtralModel* m, const float* pcm, int32_t n_samples, int32_t* n_audio);
vocrin_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t A,
                                      std::vector<int32_t>* out, int32_t* P, int32_t* S);
vocrin_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int32_t A,
                                     std::vector<int32_t>* out, int32_t* P, int32_t* S);
// min(max(A, 448), n_ctx - T_prompt).
int32_t generation_budget(int32_t A, int32_t n_ctx, int32_t T_prompt);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::voxtral
