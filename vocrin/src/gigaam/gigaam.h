#pragma once
// The GigaAM family: a two-convolution subsampler over log-mel frames of its own front end,
// conformer blocks with rotary attention on the normed input, and a CTC or transducer head
// decoded on the host.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/family_load.h"
#include "core/graph/tap.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin::gigaam {

enum class HeadKind : int32_t { rnnt = 0, ctc = 1 };

struct Hparams {
  HeadKind head_kind = HeadKind::rnnt;
  int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0;
  int subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  int pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_num_classes = 0;
  std::string joint_activation;
  int head_feat_in = 0, head_num_classes = 0;
  std::string frontend_type;
  int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;
};

struct BlockTensors {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_l1_w = nullptr, *ff1_l1_b = nullptr,
              *ff1_l2_w = nullptr, *ff1_l2_b = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr,
              *dw_b = nullptr, *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_l1_w = nullptr, *ff2_l1_b = nullptr,
              *ff2_l2_w = nullptr, *ff2_l2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct LstmTensors {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct Tensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<BlockTensors> blocks;
  ggml_tensor* embed = nullptr;
  std::vector<LstmTensors> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// The front end's fixed data: the window and the filterbank (num_mels rows of n_bins) of the file.
struct FrontEnd {
  int n_bins = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;
  std::vector<float> filterbank;
};

// The head's weights as host floats, row-major with one row per output unit.
struct HostHead {
  std::vector<float> embed;
  std::vector<std::vector<float>> wx, wh, bias;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
};

class GigaamModel : public vocrin::FamilyModel<Hparams, Tensors> {
 public:
  FrontEnd front;
  HostHead head;
};

class GigaamSession : public vocrin_session {
 public:
  void forget_encoder_output() override { encoder_out = nullptr; }
  bool encoder_use_flash = true, decoder_use_flash = true;
  ggml_tensor* encoder_out = nullptr;
  bool timed = true;  // the run asked for timestamps (not VOCRIN_TIMESTAMPS_NONE)
  std::vector<float> features;
  std::vector<float> host_encoded;
};

extern const vocrin_arch_ops arch_ops;

vocrin_status read_hparams(const gguf_context* g, Hparams* hp);
vocrin_status load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);

// One encoder frame in whole milliseconds: 4 hops.
int64_t frame_ms(const Hparams& hp);

// The tensor's values as floats: F32 as stored, other types through their conversion; false
// (after "gigaam decoder: tensor "<name>" type <type> has no to_float") for a type without one.
bool tensor_to_host(const ggml_tensor* t, std::vector<float>* out);
bool build_host_head(const Tensors& t, const Hparams& hp, HostHead* head);

// ---- front end ----
void init_front_end(FrontEnd* fe, const Hparams& hp, const Tensors& t);
// Frames of n samples: (n - win) / hop + 1, 0 below one window.
int frame_count(const FrontEnd& fe, int64_t n);
// num_mels rows of frames log-mel values; 1 for null samples or fewer than one window.
vocrin_status compute_features(const FrontEnd& fe, const float* pcm, int64_t n, std::vector<float>* out, int* frames,
                               int threads);
// Forward DFT of n real values: even lengths split in halves, odd ones summed directly.
void fft(const float* in, int n, float* re, float* im);

// ---- encoder ----
struct EncoderGraph {
  ggml_tensor *mel = nullptr, *out = nullptr, *attn_mask = nullptr, *conv_mask = nullptr;
  ggml_tensor *mask_s1 = nullptr, *mask_s2 = nullptr, *subsample = nullptr, *positions = nullptr;
  ggml_tensor *block0 = nullptr, *block_mid = nullptr, *block_last = nullptr, *graph_out = nullptr;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d, T', B]
  int mid_index = -1, last_index = -1;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor *block0_after_attn = nullptr, *block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Lengths after each stride-2 stage of the subsampler.
int stage_length(const Hparams& hp, int T, int stage);
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Tensors& t, const Hparams& hp, int T,
                         const char* backend_name, int B, bool masked, bool flash = true,
                         const vocrin::graph::Tap& tap = {});

// ---- decoding ----
vocrin_status ctc_greedy(const HostHead& h, const Hparams& hp, const float* rows, int T, std::vector<int32_t>* ids,
                         std::vector<int32_t>* frames);
vocrin_status rnnt_greedy(const HostHead& h, const Hparams& hp, const float* rows, int T, int max_symbols,
                          std::vector<int32_t>* ids, std::vector<int32_t>* frames);
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int H, float* h_out, float* c_out, float* gates);
vocrin_status decode_utterance(vocrin_session* s, const GigaamModel& m, const float* rows, int T, int d, int index);

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params);
// One pre-encode stage mask: 1 for the first valid frames of each utterance.
void fill_stage_mask(int B, const std::vector<int32_t>& frames, ggml_tensor* mask, int stage, const Hparams& hp);

}  // namespace vocrin::gigaam
