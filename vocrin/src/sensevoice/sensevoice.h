#pragma once
// The SenseVoice family: Kaldi filterbank features stacked to a low frame rate with CMVN, four
// prompt rows (language, event, emotion, text normalisation) before them, SAN-M encoder and tp
// stacks, and a CTC head decoded greedily.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/blocks/sanm.h"
#include "core/graph/tap.h"
#include "core/kaldi_fbank.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::sensevoice {

struct Hparams {
  int n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0, sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int vocab_size = 0;
  std::string frontend_type;
  int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true, snip_edges = true;
  int lfr_m = 0, lfr_n = 0;
  int lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int withitn = 0, woitn = 0;
};

// norm_attn, attn qkv / out / fsmn, norm_ffn, ffn fc1 / fc2.
using LayerWeights = vocrin::sanm::LayerWeights;

struct Weights {
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // the prompt rows
  std::vector<LayerWeights> first;  // one layer over d_input
  std::vector<LayerWeights> encoders;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<LayerWeights> tp_encoders;
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// The CTC head's first rows, a multiple of 32, copied into a weight buffer of their own on a
// host back end so the packed linear kernel takes them; the remaining rows stay a view.
struct HeadRows {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* main = nullptr;
};

class SenseVoiceModel : public vocrin::FamilyModel<Hparams, Weights> {
 public:
  ~SenseVoiceModel() override;
  std::unique_ptr<vocrin::KaldiFbank> fbank;
  HeadRows head;
};

class SenseVoiceSession : public vocrin_session {
 public:
  bool encoder_use_flash = true, decoder_use_flash = true;  // flash attention where no mask is needed
  std::vector<float> features;   // T rows of d_input
  std::vector<float> positions;  // d_input x (T + 4)
  std::vector<float> log_probs;  // (T + 4) rows of the vocabulary
  std::vector<int32_t> emitted;
};

extern const vocrin_arch_ops arch_ops;

// ---- load ----
vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status validate_hparams(const Hparams& hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// ---- prompt ----
// The prompt row of a language code: lang_auto for none, "", "auto" and every unknown code.
int language_id(const Hparams& hp, const char* code);
// woitn when the run's itn control is off, else withitn.
int textnorm_id(const Hparams& hp, const vocrin_run_params* params);
inline constexpr int kEventRow = 1, kEmotionRow = 2;
inline constexpr int kPromptRows = 4;

// ---- graph ----
struct EncoderGraph {
  ggml_tensor *features = nullptr, *lid = nullptr, *event_emo = nullptr, *textnorm = nullptr, *positions = nullptr;
  ggml_tensor *attn_mask = nullptr, *conv_mask = nullptr;
  ggml_tensor* out = nullptr;  // log-probabilities [V, T + 4, B]
  ggml_cgraph* graph = nullptr;
};

// T LFR frames of B utterances; masks are made only when wanted and B > 1.
// `head` (or null) holds the CTC head's leading rows for the packed kernel; `flash` lets the
// attention without masks take flash attention.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Weights& w, const Hparams& hp, int T, int B,
                         bool masks, const vocrin::graph::Tap& tap = {}, const HeadRows* head = nullptr,
                         bool flash = false);

// ---- decoding ----
// Greedy CTC over `rows` rows of V values: the first maximum of each row; blank 0; an id is
// emitted when it differs from the previous row's.
std::vector<int32_t> ctc_greedy(const float* rows, int n_rows, int V);
// The session's result from the emitted ids of a run over n_samples samples.
void fill_result(vocrin_session* s, const SenseVoiceModel& m, const vocrin_run_params* params,
                 const std::vector<int32_t>& ids, int64_t n_samples);

// ---- runs ----
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::sensevoice
