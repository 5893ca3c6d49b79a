#pragma once
// The FunASR-Nano family: Kaldi filterbank frames stacked at a low frame rate, a SAN-M encoder,
// a ReLU adaptor into the decoder's embedding space, and a Qwen decoder with a tied head that
// reads a Chinese instruction in a chat prompt with the audio rows after it.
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
#include "core/graph/blocks/sanm.h"
#include "core/graph/tap.h"
#include "core/kaldi_fbank.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/name_table.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::funasr_nano {

struct FunAsrNanoHparams {
  struct Encoder {
    int n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0,
        sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
  } enc;
  struct Adaptor {
    int n_blocks = 0, encoder_dim = 0, llm_dim = 0, pre_ffn_dim = 0, block_ffn_dim = 0, n_heads = 0, d_head = 0;
    float layer_norm_eps = 1e-5f;
    std::string activation;
    int downsample_rate = 0;
    bool use_low_frame_rate = true;
  } adaptor;
  struct Decoder {
    int n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0,
        vocab_size = 0, max_position_embeddings = 0;
    float rms_norm_eps = 1e-6f, rope_theta = 1e6f;
    bool tie_word_embeddings = true;
    std::string activation;
  } dec;
  int bos_id = -1, eos_id = -1, n_vocab = 0;
  struct Frontend {
    std::string type;
    int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true, snip_edges = true;
    int lfr_m = 0, lfr_n = 0;
    bool apply_cmvn = false;
  } fe;
};

// The adaptor's blocks are the audio encoder's pre-norm blocks.
using AdaptorBlockWeights = audio_encoder::BlockWeights;

struct FunAsrNanoWeights {
  std::vector<sanm::LayerWeights> first;  // the one layer over the input width
  std::vector<sanm::LayerWeights> encoders;
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<sanm::LayerWeights> tp_encoders;
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<AdaptorBlockWeights> adaptor_blocks;
  ggml_tensor* token_embd = nullptr;
  std::vector<causal_lm::LayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// Ids of the chat pieces, each one token of the vocabulary.
struct ChatTokenIds {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};

class FunAsrNanoModel : public causal_lm::DecoderModel<FunAsrNanoHparams, FunAsrNanoWeights> {
 public:
  std::string chat_template;
  ChatTokenIds chat;
  std::unique_ptr<KaldiFbank> fbank;
  double ms_per_audio_token = 0.0;  // 0 when the front end gives none
};

class FunAsrNanoSession : public causal_lm::Session {
 public:
  std::vector<float> features, positions, enc_out, adaptor_out;
};

extern const vocrin_arch_ops arch_ops;

// ---- names ----
namespace key {
using namespace vocrin::key;
inline constexpr char kPrefix[] = "stt.funasr_nano.";
}  // namespace key
const NameTable<FunAsrNanoWeights>& weight_table();
Widths table_widths(const FunAsrNanoHparams& hp);

// ---- load ----
vocrin_status read_hparams(const gguf_context* g, FunAsrNanoHparams* hp);
vocrin_status validate_hparams(const FunAsrNanoHparams& hp);
vocrin_status load_tensors(ggml_context* ctx, const FunAsrNanoHparams& hp, FunAsrNanoWeights* w);
// (P - 304) x frames a token x hop x lfr_n x 1000 / sr, or 0 when the context leaves no room.
uint64_t max_audio_ms(const FunAsrNanoHparams& hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// ---- graphs ----
struct EncoderGraph {
  ggml_tensor *features = nullptr, *positions = nullptr;
  ggml_tensor* out = nullptr;  // [d_model, T]
  ggml_cgraph* graph = nullptr;
};
// The SAN-M stacks over T LFR frames "frontend.in" [d_input, T] with "pe.in" [d_input, T].
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                 int32_t T, const graph::Tap& tap = {});

struct AdaptorGraph {
  ggml_tensor* in = nullptr;   // [encoder_dim, T]
  ggml_tensor* out = nullptr;  // [llm_dim, T]
  ggml_cgraph* graph = nullptr;
};
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                 int32_t T, const graph::Tap& tap = {});

// ---- prompt and decoding ----
// Audio tokens of T_lfr frames: one per 8 frames with the low frame rate, else one per frame.
int32_t audio_token_count(int32_t T_lfr, bool low_frame_rate);
// "语音转写成<language>" (none or "": "语音转写"), "，不进行文本规整" unless ITN is on, then "：".
std::string instruction_text(const char* language, bool itn);
// Appends the ids of `text`: only "<|im_start|>" and "<|im_end|>" are special.
vocrin_status tokenize_chat_text(const Tokenizer& tok, int32_t im_start, int32_t im_end, const std::string& text,
                                 std::vector<int32_t>* ids);
// The system turn, the user turn with the instruction and T_audio placeholders (0), the opened
// assistant turn; *prefix the ids before the placeholders.
vocrin_status build_prompt(const Tokenizer& tok, int32_t im_start, int32_t im_end, const char* language, bool itn,
                           int32_t T_audio, std::vector<int32_t>* ids, int32_t* prefix);
// The run's context: the session's cap when it lies inside the model's positions, else theirs.
int32_t context_length(int32_t n_ctx, int32_t max_positions);
// The decoder record of the loaded weights (after the gate/up packing).

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::funasr_nano
