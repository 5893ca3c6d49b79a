#pragma once
// The MedASR family: a dense / convolution / convolution / dense subsampler over log-mel frames,
// conformer blocks with weighted residuals, rotary attention and a batch-normalised convolution
// module, and a CTC projection decoded greedily on the host.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/tap.h"
#include "core/mel_frontend.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::medasr {

struct Hparams {
  int n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int conv_kernel = 0;
  float conv_residual_w0 = 1, conv_residual_w1 = 1, ff_residual_w0 = 1, ff_residual_w1 = 1;
  float layer_norm_eps = 1e-5f;
  int max_pos_emb = 0;
  float batch_norm_momentum = 0, rope_theta = 10000;
  std::string rope_type;
  int num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  int sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0, mel_lower_hz = 0, mel_upper_hz = 0;
};

struct BlockTensors {
  ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
  ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
  ggml_tensor *norm_conv = nullptr, *conv_pw1 = nullptr, *conv_dw = nullptr, *conv_pw2 = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;  // folded at load
  ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr, *norm_post = nullptr;
};

struct Tensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr, *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *dense1_w = nullptr, *dense1_b = nullptr;
  std::vector<BlockTensors> blocks;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  std::vector<std::vector<float>> bn_scale, bn_shift;  // host, one vector of h per block
};

class MedAsrModel : public vocrin::FamilyModel<Hparams, Tensors> {
 public:
  std::optional<vocrin::MelFrontend> frontend;
};

class MedAsrSession : public vocrin_session {
 public:
  void forget_encoder_output() override { encoder_out = nullptr; }
  bool encoder_use_flash = true, decoder_use_flash = true;
  ggml_tensor* encoder_out = nullptr;
  std::vector<float> features;  // frame-major
  std::vector<float> norm_out;
  std::vector<float> logits;
};

extern const vocrin_arch_ops arch_ops;

vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// One encoder frame in whole milliseconds; the longest audio the rotary range covers.
int64_t frame_ms(const Hparams& hp);
int64_t max_audio_ms(const Hparams& hp);
// Encoder frames of F mel frames.
int encoder_length(const Hparams& hp, int F);
struct EncoderGraph {
  ggml_tensor *mel = nullptr, *positions = nullptr;
  std::vector<ggml_tensor*> bn_scale, bn_shift;
  ggml_tensor *attn_mask = nullptr, *conv_mask = nullptr;
  ggml_tensor *logits_raw = nullptr, *out_norm = nullptr;
  ggml_cgraph* graph = nullptr;
  int T_enc = 0;
};

void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Tensors& t, const Hparams& hp, int T,
                         const char* backend_name, int B, bool masked, bool flash, const vocrin::graph::Tap& tap = {});

// Greedy CTC: per frame the first maximum; blank resets, a repeat waits for a blank, ids 1-3 are
// never emitted.
void ctc_greedy(const float* logits, int V, int T, int blank, std::vector<int32_t>* ids, std::vector<int32_t>* frames);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);

}  // namespace vocrin::medasr
