// One chunk of the chunked pass in one graph, kept across chunks of the same shapes.
#include "sortformer/sortformer_chunk.h"

#include <algorithm>
#include <cmath>

#include "core/backend_select.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"

namespace vocrin::sortformer {
namespace {

constexpr size_t kGraphNodes = 16384;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

conformer::LayerWeights layer_weights(const vocrin::parakeet::ParakeetBlockWeights& b) {
  conformer::LayerWeights w;
  w.ff1_norm_w = b.norm_ff1_w, w.ff1_norm_b = b.norm_ff1_b;
  w.ff1_up_w = b.ff1_l1_w, w.ff1_up_b = b.ff1_l1_b, w.ff1_down_w = b.ff1_l2_w, w.ff1_down_b = b.ff1_l2_b;
  w.attn_norm_w = b.norm_attn_w, w.attn_norm_b = b.norm_attn_b;
  w.q_w = b.q_w, w.q_b = b.q_b, w.k_w = b.k_w, w.k_b = b.k_b, w.v_w = b.v_w, w.v_b = b.v_b;
  w.out_w = b.out_w, w.out_b = b.out_b, w.pos_w = b.pos_w, w.pos_bias_u = b.pos_bias_u, w.pos_bias_v = b.pos_bias_v;
  w.conv_norm_w = b.norm_conv_w, w.conv_norm_b = b.norm_conv_b;
  w.pw1_w = b.pw1_w, w.pw1_b = b.pw1_b, w.dw_w = b.dw_w, w.dw_b = b.dw_b, w.pw2_w = b.pw2_w, w.pw2_b = b.pw2_b;
  w.bn_scale = b.bn_scale, w.bn_shift = b.bn_shift;
  w.ff2_norm_w = b.norm_ff2_w, w.ff2_norm_b = b.norm_ff2_b;
  w.ff2_up_w = b.ff2_l1_w, w.ff2_up_b = b.ff2_l1_b, w.ff2_down_w = b.ff2_l2_w, w.ff2_down_b = b.ff2_l2_b;
  w.final_norm_w = b.norm_out_w, w.final_norm_b = b.norm_out_b;
  return w;
}

conformer::Config chunk_conformer_config(const vocrin::parakeet::ParakeetHParams& enc, const std::string& backend) {
  bool flash = true, unused = true;
  vocrin::apply_flash_env(flash, unused);
  conformer::Config cc;
  cc.d_model = enc.d_model;
  cc.n_heads = enc.n_heads;
  cc.kernel = enc.conv_kernel;
  cc.use_flash = flash;
  cc.direct_pw = vocrin::use_direct_pointwise_conv(backend.c_str());
  cc.direct_dw = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", true);
  cc.row_dw = vocrin::use_row_depthwise(backend.c_str());
  cc.att_left = cc.att_right = -1;
  cc.project = vocrin::graph::chosen_linear;
  return cc;
}

namespace {

struct ChunkNodes {
  ggml_tensor *mel = nullptr, *cached = nullptr, *pos = nullptr, *pre = nullptr, *probs = nullptr;
  int rows = 0;  // pre-encoded frames less the drop
};

// The chunk's nodes in `ctx`; no probabilities when the drop takes every pre-encoded frame.
vocrin_status chunk_nodes(ggml_context* ctx, const Hparams& hp, const vocrin::parakeet::ParakeetHParams& enc,
                          const DiarizerWeights& w, const conformer::PreEncodeWeights& pre_w,
                          const conformer::PreEncodeOptions& pre_opt, const conformer::Config& cfg, int T, int drop,
                          int C, int n_mels, ChunkNodes* out) {
  const int D = enc.d_model;
  out->mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, n_mels, 1, 1);
  ggml_set_name(out->mel, "chunk.mel.in");
  ggml_set_input(out->mel);
  out->pre = conformer::pre_encode(ctx, pre_w, out->mel, pre_opt, "chunk.pre_encode", "sortformer", nullptr);
  if (out->pre == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_set_output(out->pre);
  out->rows = std::max(int(out->pre->ne[1]) - drop, 0);
  if (out->rows == 0) return VOCRIN_STATUS_OK;
  const int L = C + out->rows;
  ggml_tensor* seq = ggml_view_2d(ctx, out->pre, D, out->rows, out->pre->nb[1], size_t(drop) * out->pre->nb[1]);
  if (C > 0) {
    out->cached = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, C);
    ggml_set_name(out->cached, "stream.cached.in");
    ggml_set_input(out->cached);
    seq = ggml_concat(ctx, out->cached, seq, 1);
  }
  out->pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * int64_t(L) - 1);
  ggml_set_name(out->pos, "stream.pos_emb.in");
  ggml_set_input(out->pos);
  ggml_tensor* x = ggml_scale(ctx, ggml_reshape_3d(ctx, seq, D, L, 1), std::sqrt(float(D)));
  const auto& blocks = static_cast<const vocrin::parakeet::ParakeetWeights&>(w).blocks;
  for (int i = 0; i < enc.n_layers && size_t(i) < blocks.size(); ++i) {
    x = conformer::block(ctx, x, out->pos, layer_weights(blocks[size_t(i)]), cfg);
    if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const HeadWeights& hw = w;
  out->probs = head(ctx, hw, hw.blocks, x, hp);
  ggml_set_output(out->probs);
  return VOCRIN_STATUS_OK;
}

conformer::PreEncodeWeights pre_encode_weights(const DiarizerWeights& w) {
  conformer::PreEncodeWeights p;
  p.conv0_w = w.conv0_w, p.conv0_b = w.conv0_b, p.conv2_w = w.conv2_w, p.conv2_b = w.conv2_b;
  p.conv3_w = w.conv3_w, p.conv3_b = w.conv3_b, p.conv5_w = w.conv5_w, p.conv5_b = w.conv5_b;
  p.conv6_w = w.conv6_w, p.conv6_b = w.conv6_b, p.out_w = w.pre_out_w, p.out_b = w.pre_out_b;
  return p;
}

conformer::PreEncodeOptions pre_encode_options(const std::string& backend) {
  conformer::PreEncodeOptions o;
  const bool metal = contains(backend, "Metal") || contains(backend, "metal");
  o.pw_direct = vocrin::use_direct_pointwise_conv(backend.c_str());
  o.conv0_direct = false;
  o.dw_direct = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", !metal);
  o.causal = false;
  return o;
}

}  // namespace

struct ChunkStep::Graph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *mel = nullptr, *cached = nullptr, *pos = nullptr, *pre = nullptr, *probs = nullptr;
  int T = 0, drop = 0, cached_rows = 0, n_mels = 0;
  int rows = 0;  // pre-encoded frames less the drop
  bool allocated = false;
  ~Graph() {
    if (ctx != nullptr) ggml_free(ctx);
  }
};

ChunkStep::ChunkStep(const Hparams& hp, const vocrin::parakeet::ParakeetHParams& enc, const DiarizerWeights& w,
                     const std::string& backend, ggml_backend_sched_t sched, int n_threads)
    : hp_(hp), enc_(enc), w_(w), sched_(sched), threads_(n_threads) {
  pre_w_ = pre_encode_weights(w);
  pre_opt_ = pre_encode_options(backend);
  cfg_ = chunk_conformer_config(enc, backend);
}

ChunkStep::~ChunkStep() { drop_graph(); }

ggml_cgraph* ChunkStep::graph() const { return g_ != nullptr ? g_->graph : nullptr; }
ggml_tensor* ChunkStep::pre_encoded() const { return g_ != nullptr ? g_->pre : nullptr; }

void ChunkStep::drop_graph() {
  delete g_;
  g_ = nullptr;
}

void pack_chunk_weights(Diarizer* d, const std::string& backend) {
  auto& blocks = static_cast<vocrin::parakeet::ParakeetWeights&>(d->weights).blocks;
  for (vocrin::parakeet::ParakeetBlockWeights& b : blocks) {
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  if (blocks.empty() || d->weights.conv0_w == nullptr) return;
  const conformer::PreEncodeWeights pre_w = pre_encode_weights(d->weights);
  const conformer::PreEncodeOptions pre_opt = pre_encode_options(backend);
  const conformer::Config cfg = chunk_conformer_config(d->encoder, backend);
  // A chunk of 64 encoder frames behind as many cached ones: every product takes the packed kernel.
  const int sub = std::max(d->encoder.subsampling_factor, 1);
  vocrin::graph::pack_weights_at_load(ggml_tensor_overhead() * kGraphNodes, [&](ggml_context* ctx) {
    ChunkNodes n;
    chunk_nodes(ctx, d->hparams, d->encoder, d->weights, pre_w, pre_opt, cfg, 64 * sub, 0, 64, d->hparams.num_mels, &n);
  });
}

vocrin_status ChunkStep::build(int T, int drop, int C, int n_mels) {
  drop_graph();
  g_ = new Graph;
  g_->T = T, g_->drop = drop, g_->cached_rows = C, g_->n_mels = n_mels;
  ggml_init_params ip{ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr,
                      true};
  g_->ctx = ggml_init(ip);
  if (g_->ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ++built_;
  ChunkNodes n;
  const vocrin_status st =
      chunk_nodes(g_->ctx, hp_, enc_, w_, pre_w_, pre_opt_, cfg_, T, drop, C, n_mels, &n);
  if (st != VOCRIN_STATUS_OK) return st;
  g_->mel = n.mel, g_->cached = n.cached, g_->pos = n.pos, g_->pre = n.pre, g_->probs = n.probs, g_->rows = n.rows;
  if (n.rows == 0) return VOCRIN_STATUS_OK;
  g_->graph = ggml_new_graph_custom(g_->ctx, kGraphNodes, false);
  if (g_->graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_build_forward_expand(g_->graph, g_->pre);
  ggml_build_forward_expand(g_->graph, g_->probs);
  return VOCRIN_STATUS_OK;
}

vocrin_status ChunkStep::run(StreamState* st, const float* features, int n_mels, int N, const ChunkBounds& b,
                             int* rows) {
  const int T = b.end - b.begin, D = enc_.d_model, S = hp_.max_speakers;
  if (st == nullptr || features == nullptr || rows == nullptr || sched_ == nullptr || T < 1 || b.begin < 0 ||
      b.end > N)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  *rows = 0;
  const int C = st->cache_rows + st->fifo_rows;
  if (g_ == nullptr || g_->T != T || g_->drop != b.drop || g_->cached_rows != C || g_->n_mels != n_mels) {
    const vocrin_status built = build(T, b.drop, C, n_mels);
    if (built != VOCRIN_STATUS_OK) {
      drop_graph();
      return built;
    }
  }
  const int n = g_->rows;
  if (n == 0) return VOCRIN_STATUS_OK;
  if (n < b.trim_left + b.trim_right) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer streaming: chunk of %d frames is shorter than its trims %d + %d", n,
               b.trim_left, b.trim_right);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const int L = C + n;

  st->chunk_features.resize(size_t(T) * size_t(n_mels));
  for (int m = 0; m < n_mels; ++m)
    std::copy_n(features + size_t(m) * size_t(N) + size_t(b.begin), T, st->chunk_features.data() + size_t(m) * T);
  st->concat.clear();
  st->concat.insert(st->concat.end(), st->cache_emb.begin(), st->cache_emb.begin() + ptrdiff_t(size_t(st->cache_rows) * D));
  st->concat.insert(st->concat.end(), st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(st->fifo_rows) * D));
  if (pos_rows_ != L || st->pos_table.size() != size_t(2 * L - 1) * size_t(D)) {
    fill_rel_pos_table(&st->pos_table, &st->inv_freq, D, L);
    pos_rows_ = L;
  }

  if (!g_->allocated) {
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, g_->graph)) {
      drop_graph();
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    g_->allocated = true;
  }
  ggml_backend_tensor_set(g_->mel, st->chunk_features.data(), 0, st->chunk_features.size() * sizeof(float));
  if (g_->cached != nullptr)
    ggml_backend_tensor_set(g_->cached, st->concat.data(), 0, st->concat.size() * sizeof(float));
  ggml_backend_tensor_set(g_->pos, st->pos_table.data(), 0, st->pos_table.size() * sizeof(float));
  vocrin::set_backend_threads(sched_, threads_);
  if (ggml_backend_sched_graph_compute(sched_, g_->graph) != GGML_STATUS_SUCCESS) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer streaming: chunk compute failed");
    drop_graph();
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  st->chunk_emb.resize(size_t(n) * size_t(D));
  ggml_backend_tensor_get(g_->pre, st->chunk_emb.data(), size_t(g_->drop) * g_->pre->nb[1],
                          st->chunk_emb.size() * sizeof(float));
  st->step_probs.resize(size_t(L) * size_t(S));
  ggml_backend_tensor_get(g_->probs, st->step_probs.data(), 0, st->step_probs.size() * sizeof(float));
  *rows = n;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::sortformer
