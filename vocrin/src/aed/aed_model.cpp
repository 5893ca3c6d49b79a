// The shared model pieces: sizes of the audio side, the folded batch norm, the F32 pointwise
// copies, the mel front-end settings and the key/value cache.
#include <cmath>

#include "aed/aed.h"
#include "core/logging.h"
#include "core/tensor_load.h"

namespace vocrin::aed {

// Frees the folded batch norm and the F32 pointwise copies. Weights slots that point into these
// contexts dangle afterwards, so no graph may be built or run from them. Clearing the pointers
// keeps a second call from freeing the same memory again.
void DerivedWeights::release() noexcept {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  vocrin::contained_buffer_free(bn_buffer);
  if (pw_ctx != nullptr) ggml_free(pw_ctx);
  vocrin::contained_buffer_free(pw_buffer);
  bn_ctx = pw_ctx = nullptr;
  bn_buffer = pw_buffer = nullptr;
}

// Longest audio the position table covers, rounded down to a millisecond; 0 if a size is missing.
// With 5000 positions, factor 8, hop 160 and 16000 Hz it is 400000 ms. The product is unsigned, so
// an overflow wraps instead of being undefined.
int64_t max_audio_ms(const Geometry& g) {
  const int64_t P = g.enc.pos_emb_max_len, s = g.enc.subsampling_factor, hop = g.fe.hop_length, sr = g.fe.sample_rate;
  if (P <= 0 || s <= 0 || hop <= 0 || sr <= 0) return 0;
  return int64_t(uint64_t(P) * uint64_t(s) * uint64_t(hop) * 1000u / uint64_t(sr));
}

// Duration of one encoder frame: factor 8 with hop 160 at 16000 Hz gives 80 ms.
double frame_ms(const Geometry& g) {
  const int s = g.enc.subsampling_factor, hop = g.fe.hop_length, sr = g.fe.sample_rate;
  if (s < 1 || hop < 1 || sr < 1) return 0.0;
  return double(s) * double(hop) * 1000.0 / double(sr);
}

int encoder_frames(int n, int s) {
  if (n < 1 || s < 1) return 0;
  if (s == 1) return n;
  // A power of two rounds up, like repeated halving that rounds up each time: 17 frames at factor
  // 8 go 9, 5, 3, and (16 >> 3) + 1 is 3 too. Other factors round down, so 17 at factor 6 gives 2.
  if ((s & (s - 1)) == 0) {
    int shift = 0;
    while ((1 << shift) < s) ++shift;
    return ((n - 1) >> shift) + 1;
  }
  return n / s;
}

// Folds each layer's inference-time batch norm into x * scale + shift. With weight 2, bias 1, mean
// 3 and variance 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way. On failure,
// what was made stays in held for release().
vocrin_status fuse_batch_norm(const BackendPlacement& placement, int d, Weights* w, DerivedWeights* held) {
  auto& layers = w->enc_layers;
  if (layers.empty()) return VOCRIN_STATUS_OK;
  // Room for two tensor headers per layer; the true means no data is allocated here, as that comes
  // from the backend buffer.
  ggml_init_params ip{layers.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  held->bn_ctx = ggml_init(ip);
  if (held->bn_ctx == nullptr || placement.backends.empty()) return VOCRIN_STATUS_OUT_OF_MEMORY;
  for (auto& L : layers) {
    L.bn_scale = ggml_new_tensor_1d(held->bn_ctx, GGML_TYPE_F32, d);
    L.bn_shift = ggml_new_tensor_1d(held->bn_ctx, GGML_TYPE_F32, d);
  }
  held->bn_buffer = ggml_backend_alloc_ctx_tensors(held->bn_ctx, placement.backends.back());
  if (held->bn_buffer == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const size_t nd = size_t(d);
  std::vector<float> g(nd), b(nd), mu(nd), var(nd), scale(nd), shift(nd);
  const size_t bytes = nd * sizeof(float);
  for (auto& L : layers) {
    // Read and written through the backend calls, since the tensors may live in device memory.
    ggml_backend_tensor_get(L.bn_w, g.data(), 0, bytes);
    ggml_backend_tensor_get(L.bn_b, b.data(), 0, bytes);
    ggml_backend_tensor_get(L.bn_mean, mu.data(), 0, bytes);
    ggml_backend_tensor_get(L.bn_var, var.data(), 0, bytes);
    for (size_t i = 0; i < nd; ++i) {
      scale[i] = g[i] / std::sqrt(var[i] + 1e-5f);
      shift[i] = std::fma(-mu[i], scale[i], b[i]);
    }
    ggml_backend_tensor_set(L.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(L.bn_shift, shift.data(), 0, bytes);
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status promote_pointwise(const BackendPlacement& placement, const char* who, Weights* w, DerivedWeights* held) {
  std::vector<PromoteEntry> entries;
  // Entries carry the address of each slot, so the promotion can point the layer at its F32 copy.
  // Absent kernels and types other than F16 are passed over.
  for (auto& L : w->enc_layers)
    for (ggml_tensor** slot : {&L.pw1_w, &L.pw2_w})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) entries.push_back({slot, *slot});
  return promote_conv_pw_to_f32(placement, entries, who, &held->pw_ctx, &held->pw_buffer);
}

MelFrontendConfig mel_config(const Geometry& g) {
  MelFrontendConfig mc;
  mc.sample_rate = g.fe.sample_rate;
  mc.num_mels = g.fe.num_mels;
  mc.n_fft = g.fe.n_fft;
  mc.win_length = g.fe.win_length;
  mc.hop_length = g.fe.hop_length;
  mc.pre_emphasis = g.fe.pre_emphasis;
  mc.f_min = g.fe.f_min;
  mc.f_max = g.fe.f_max;
  mc.pad_mode = g.fe.pad_mode;
  // Window and normalisation are the same for every model; the other settings come from its
  // geometry.
  mc.window = "hann_symmetric";
  mc.normalize = "per_feature";
  return mc;
}

void KvCache::release() {
  free_tensors();
  n_past = 0;
  n_batch = 1;
  cross_filled = false;
}

Session::~Session() { kv.release(); }

// Allocates the self and cross caches. On failure it returns false before changing the sizes
// below; on success those sizes are what the graph builders check against.
bool kv_init(KvCache* c, const char* who, ggml_backend_t backend, int n_ctx, int T_enc, int width, int n_layers,
             int n_batch, int type) {
  // One utterance or a batch, plain names; a batch's allocation failures go unlogged.
  const vocrin::KvCacheStyle style{who, 1, false, true, false};
  const int B = n_batch > 1 ? n_batch : 1;
  if (vocrin::init_kv_tensors(c, style, backend, type, {width, n_layers, n_ctx, T_enc, B}) == 0) return false;
  c->n_ctx = n_ctx;
  c->T_enc = T_enc;
  c->n_batch = B;
  c->n_past = 0;
  // The new cross cache holds no encoder output yet, so a cross_kv graph has to be run before
  // decoding.
  c->cross_filled = false;
  if (B == 1) {
    const size_t bytes =
        ggml_nbytes(c->k_self) + ggml_nbytes(c->v_self) + ggml_nbytes(c->k_cross) + ggml_nbytes(c->v_cross);
    log_printf(VOCRIN_LOG_INFO,
               "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", who,
               double(bytes) / double(1 << 20), ggml_type_name(c->k_self->type), n_ctx, n_layers, T_enc, n_layers);
  }
  return true;
}

}  // namespace vocrin::aed
