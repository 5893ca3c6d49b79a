#pragma once
// The MOSS transcribe-and-diarize family: a Whisper-style audio encoder over fixed windows, an
// adaptor that merges consecutive encoder frames into one audio token at the decoder's width, and
// a causal decoder with a tied head that writes the transcript with inline speaker tags ("[S1]")
// and timestamps ("[1.50]").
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
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/key_table.h"
#include "core/mel_frontend_file.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::moss {

struct HParams {
  struct Encoder {
    int n_layers = 0, d_model = 0, n_heads = 0, ffn_dim = 0, num_mel_bins = 0, max_source_positions = 0;
    std::string activation;
  } enc;
  int adaptor_input_dim = 0, audio_merge_size = 0;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 1e-6f, rope_theta = 1e6f;
    int max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int vocab_size = 0;
  } dec;
  int audio_token_id = -1;
  float audio_tokens_per_second = 0.0f;
  int time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix, prompt_suffix, digit_tokens;
  FrontendHParams fe;
};

// The encoder's weights (post norm "enc.final_norm"), the adaptor and the decoder.
struct Weights : audio_encoder::EncoderWeights {
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<causal_lm::LayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

class MossModel : public causal_lm::DecoderModel<HParams, Weights> {
 public:
  int32_t bos = -1, eos = -1, vocab = 0;
  std::unique_ptr<MelFrontend> mel;
  std::string chat_template;
};

class MossSession : public causal_lm::Session {
 public:
  std::vector<float> mel;
  std::vector<float> audio;  // audio tokens x hidden_size
};

extern const vocrin_arch_ops arch_ops;

// ---- names ----
namespace key {
using namespace vocrin::key;
inline constexpr char kPrefix[] = "stt.moss.";
}  // namespace key
const NameTable<Weights>& weight_table();
Widths table_widths(const HParams& hp);

// ---- load ----
// The family's keys: sizes, activations, the audio id, the time markers and the front end (the
// prompt and digit id arrays are read beside them).
const KeyTable<HParams>& key_table();
vocrin_status read_hparams(const gguf_context* g, HParams* hp);
vocrin_status validate_hparams(const HParams& hp);
vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// ceil(n / (2 x hop x merge)) for n > 0 and a positive product, else 0.
int32_t audio_token_count(int64_t n_samples, const HParams& hp);

// ---- audio path ----
struct EncoderGraph {
  ggml_tensor* in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};
// One window of M mel frames ([M, mels], time fastest) -> encoder frames [d, M / 2].
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t M, bool flash);
// T_trim encoder frames [d, T_trim] -> audio tokens [hidden, T_trim / merge].
EncoderGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_trim);
// n samples in windows of n_samples (30 s when 0) into s->audio; *A the audio tokens.
vocrin_status encode(MossSession* s, const MossModel* m, const float* pcm, int32_t n, int32_t* A);

// ---- prompt ----
// The audio span of A audio tokens: placeholders with the digits of k x E seconds after each k x P
// placeholders while k x E <= A / tps (P = tps x E), when markers are on.
std::vector<int32_t> build_audio_span(int32_t A, const HParams& hp);
// Prefix, span, suffix; `audio_positions` the placeholders' rows in the whole prompt.
void build_prompt(const HParams& hp, int32_t A, std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions);
// Tokens generated at most: max(2A + 128, 256), capped at `room`, at least 0.
int32_t generation_budget(int32_t A, int32_t room);

// ---- output ----
struct SpeakerSpan {
  int64_t start_ms = -1, end_ms = -1;
  int32_t speaker = 0;
  std::string text;
};
// "[<digits>[.<digits>]]" at `p`: true with its milliseconds and the index after "]".
bool parse_timestamp(const std::string& s, size_t p, int64_t* ms, size_t* end);
// "[S<1..2147483647>]" at `p`: true with the speaker and the index after "]".
bool parse_speaker_tag(const std::string& s, size_t p, int32_t* speaker, size_t* end);
std::string trim_copy(const std::string& s);

// The parsed text: the text before the first tag, the spans with their times settled, and the
// full text the spans give.
struct ParsedOutput {
  std::string outside;
  std::vector<SpeakerSpan> spans;
};
ParsedOutput parse_spans(const std::string& text, int64_t duration_ms);

// What a run returns from its generated text.
struct Transcript {
  std::string full_text;
  std::vector<ResultSegment> segments;
  std::vector<ResultSpeakerSegment> speakers;
  int32_t timestamps = 0;  // the returned timestamp kind
};
// The generated text with the diarize (2: on) and timestamps controls of `params` (may be null).
Transcript assemble_transcript(const std::string& text, int64_t duration_ms, const vocrin_run_params* params);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
// All utterances in one prefill and one step graph when the decoder uses flash attention, the
// batch holds more than one and no stage is dumped; else utterance by utterance through `run`.
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

// The batched path: *serial set (and nothing run) when a prompt would need a chunked prefill.
vocrin_status run_batched(MossSession* s, const float* const* pcm, const int32_t* n, int32_t B,
                          const vocrin_run_params* params, bool* serial);

}  // namespace vocrin::moss
