// One chunk of the chunked pass in one graph, kept across chunks of the same shapes.
#include "sortformer/sortformer_chunk.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/backend_select.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"

namespace vocrin::sortformer {
namespace {

// Runs the pre-encoder, conformer and head over one chunk of mel frames placed behind cached
// embeddings. ChunkStep::run drives a step: it projects positions when asked to, rebuilds the
// graph if the shapes changed, allocates it once, uploads inputs, computes, and copies embeddings
// and probabilities into the StreamState. The streaming step, the whole-recording graph and the
// packing of weights at load get their nodes from chunk_nodes, so their layouts agree. Projected
// positions have their own context and buffer and outlive graphs, but a graph holds views into
// them and must be dropped before they are replaced.
constexpr size_t kGraphNodes = 16384;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// With contexts of 1 and 1, a chunk of 6 and sub 8, frames is 64; behind a speaker cache of 188
// and no FIFO that gives 188 + 0 + 8 + 1 = 197 rows. The extra row allows for subsampling that
// rounds up.
int max_chunk_rows(const StreamConfig& c, int sub) {
  sub = std::max(sub, 1);
  int64_t frames = int64_t(c.left_context + c.chunk_len + c.right_context) * sub;
  if (c.first_chunk_len > 0)
    frames = std::max<int64_t>(c.first_chunk_len, c.aligned_left_context + int64_t(c.chunk_len) * sub);
  const int64_t rows = int64_t(std::max(c.spkcache_len, 0)) + std::max(c.fifo_len, 0) + frames / sub + 1;
  // The 64-bit sum is capped at 1048576 before the cast, so the result fits an int.
  return int(std::min<int64_t>(rows, 1 << 20));
}

conformer::Config chunk_conformer_config(const vocrin::conformer::EncoderHParams& enc, const std::string& backend) {
  bool flash = true, unused = true;
  // The call sets two flags, and only the first reaches the configuration.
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
  // chunk_nodes and project_positions both multiply through this pointer, so subsampled frames and
  // position tables go through the same product as the blocks.
  cc.project = vocrin::graph::chosen_linear;
  return cc;
}

namespace {

struct ChunkNodes {
  ggml_tensor *mel = nullptr, *cached = nullptr, *pos = nullptr, *pre = nullptr, *probs = nullptr;
  ggml_tensor *enc = nullptr, *proj = nullptr, *tf = nullptr;  // the encoder's, projection's and transformer's
  int rows = 0;  // pre-encoded frames less the drop
};

// The chunk's nodes in `ctx`; no probabilities when the drop takes every pre-encoded frame.
vocrin_status chunk_nodes(ggml_context* ctx, const Hparams& hp, const vocrin::conformer::EncoderHParams& enc,
                          const DiarizerWeights& w, const conformer::PreEncodeWeights& pre_w,
                          const conformer::PreEncodeOptions& pre_opt, const conformer::Config& cfg, int T, int drop,
                          int C, int n_mels, const std::vector<ggml_tensor*>* positions, int capacity,
                          ChunkNodes* out) {
  const int D = enc.d_model;
  out->mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, n_mels, 1, 1);
  ggml_set_name(out->mel, "chunk.mel.in");
  ggml_set_input(out->mel);
  // The subsampled frames' projection through the chosen product (the block's own is the stock one).
  conformer::PreEncodeWeights convs = pre_w;
  // Cleared on a local copy, so pre_encode stops at the flattened features and the projection is
  // added below.
  convs.out_w = convs.out_b = nullptr;
  ggml_tensor* flat = conformer::pre_encode(ctx, convs, out->mel, pre_opt, "chunk.pre_encode", "sortformer", nullptr);
  // Checked before the product is built, so weights of the wrong width end in a load error with
  // both sizes logged.
  if (flat == nullptr || pre_w.out_w == nullptr || flat->ne[0] != pre_w.out_w->ne[0]) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               flat != nullptr ? static_cast<long long>(flat->ne[0]) : -1LL,
               pre_w.out_w != nullptr ? static_cast<long long>(pre_w.out_w->ne[0]) : -1LL);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  out->pre = cfg.project(ctx, ggml_reshape_2d(ctx, flat, flat->ne[0], flat->ne[1] * flat->ne[2]), pre_w.out_w,
                         pre_w.out_b);
  // Marked as an output so that the allocator does not reuse its memory: run reads it back after
  // the later nodes have been computed.
  ggml_set_output(out->pre);
  // Ten pre-encoded frames with a drop of 2 leave 8 rows; a drop of 12 leaves 0, not a negative
  // count. The early return below is a success with null probs, so callers must test for it.
  out->rows = std::max(int(out->pre->ne[1]) - drop, 0);
  if (out->rows == 0) return VOCRIN_STATUS_OK;
  const int L = C + out->rows;
  // A view that skips the first `drop` rows by byte offset; the dropped frames are still
  // pre-encoded, but do not enter the conformer.
  ggml_tensor* seq = ggml_view_2d(ctx, out->pre, D, out->rows, out->pre->nb[1], size_t(drop) * out->pre->nb[1]);
  // With nothing cached there is no input tensor, and run skips its upload on seeing the null.
  if (C > 0) {
    out->cached = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, C);
    ggml_set_name(out->cached, "stream.cached.in");
    ggml_set_input(out->cached);
    seq = ggml_concat(ctx, out->cached, seq, 1);
  }
  // The shared table serves only if it covers all L rows; otherwise the graph gets its own
  // position input, which must be filled before computing.
  const bool projected = positions != nullptr && capacity >= L;
  if (!projected) {
    out->pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * int64_t(L) - 1);
    ggml_set_name(out->pos, "stream.pos_emb.in");
    ggml_set_input(out->pos);
  }
  // Scaling follows the join, so cached rows have to be stored unscaled. The rows run reads back
  // from `pre` are.
  ggml_tensor* x = ggml_scale(ctx, ggml_reshape_3d(ctx, seq, D, L, 1), std::sqrt(float(D)));
  // The encoder and the head each have a member called blocks; the cast selects the encoder's.
  const auto& blocks = static_cast<const conformer::EncoderWeights&>(w).blocks;
  for (int i = 0; i < enc.n_layers && size_t(i) < blocks.size(); ++i) {
    conformer::Config c = cfg;
    if (projected) {
      // Positions L - 1 .. -(L - 1): the rows from capacity - L of the projected table.
      ggml_tensor* p = (*positions)[size_t(i)];
      // With capacity 200 and L 150 the view starts at row 50 and spans 299 rows. Row 0 stands for
      // position 199, so row 50 is 149 and the last is -149. This works because a table row
      // depends on its position alone, not on the table's length.
      c.pos_proj = ggml_view_2d(ctx, p, D, 2 * int64_t(L) - 1, p->nb[1], size_t(capacity - L) * p->nb[1]);
    }
    x = conformer::block(ctx, x, out->pos, conformer::layer_weights(blocks[size_t(i)]), c);
    if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const HeadWeights& hw = w;
  out->enc = x;
  out->probs = head(ctx, hw, hw.blocks, x, hp, &out->proj, &out->tf);
  ggml_set_output(out->probs);
  return VOCRIN_STATUS_OK;
}

conformer::PreEncodeOptions pre_encode_options(const std::string& backend) {
  conformer::PreEncodeOptions o;
  const bool metal = contains(backend, "Metal") || contains(backend, "metal");
  o.pw_direct = vocrin::use_direct_pointwise_conv(backend.c_str());
  o.conv0_direct = false;
  // The default passed here is off on Metal, unlike the conformer blocks' setting in
  // chunk_conformer_config, which defaults to on for every backend.
  o.dw_direct = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", !metal);
  o.causal = false;
  o.row_dw = vocrin::use_row_depthwise(backend.c_str());
  return o;
}

}  // namespace

// A built graph together with the shapes it was built for, which run compares to decide on reuse.
// The tensors and the graph live in ctx, so the destructor's single free invalidates every pointer
// here. If the drop took the whole chunk, graph and probs stay null.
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

// hp, enc and w are held by reference and must outlive the step. The backend name is used only
// here, to choose kernels; graphs and position tables wait for the first run.
ChunkStep::ChunkStep(const Hparams& hp, const vocrin::conformer::EncoderHParams& enc, const DiarizerWeights& w,
                     const std::string& backend, ggml_backend_sched_t sched, int n_threads, int max_rows)
    : hp_(hp), enc_(enc), w_(w), sched_(sched), threads_(n_threads), position_hint_(max_rows) {
  pre_w_ = conformer::pre_encode_weights(w);
  pre_opt_ = pre_encode_options(backend);
  cfg_ = chunk_conformer_config(enc, backend);
}

ChunkStep::~ChunkStep() {
  drop_graph();
  drop_positions();
}

// Also null after a chunk whose frames were all dropped, since no graph is made for it.
ggml_cgraph* ChunkStep::graph() const { return g_ != nullptr ? g_->graph : nullptr; }
ggml_tensor* ChunkStep::pre_encoded() const { return g_ != nullptr ? g_->pre : nullptr; }

void ChunkStep::drop_graph() {
  delete g_;
  g_ = nullptr;
}

// Pointwise weights are flattened first, so that the chunk nodes created below already see them as
// matrices.
void pack_chunk_weights(Diarizer* d, const std::string& backend) {
  auto& blocks = static_cast<conformer::EncoderWeights&>(d->weights).blocks;
  for (conformer::BlockWeights& b : blocks) {
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  if (blocks.empty() || d->weights.conv0_w == nullptr) return;
  const conformer::PreEncodeWeights pre_w = conformer::pre_encode_weights(d->weights);
  const conformer::PreEncodeOptions pre_opt = pre_encode_options(backend);
  const conformer::Config cfg = chunk_conformer_config(d->encoder, backend);
  // A chunk of 64 encoder frames behind as many cached ones: every product takes the packed kernel.
  const int sub = std::max(d->encoder.subsampling_factor, 1);
  vocrin::graph::pack_weights_at_load(ggml_tensor_overhead() * kGraphNodes, [&](ggml_context* ctx) {
    ChunkNodes n;
    // With a subsampling factor of 8 this is 512 mel frames, no drop and 64 cached rows. No
    // position table is passed, so the nodes use a position input of their own.
    chunk_nodes(ctx, d->hparams, d->encoder, d->weights, pre_w, pre_opt, cfg, 64 * sub, 0, 64, d->hparams.num_mels,
                nullptr, 0, &n);
  });
}

// The caller owns ctx, which needs room for the nodes and a graph of kGraphNodes. No projected
// positions are used, so `pos` has to be filled for the encoder's row count along with `mel`. A
// recording too short to give any row returns a load error.
vocrin_status build_whole_forward(ggml_context* ctx, const Diarizer& d, const std::string& backend, int n_frames,
                                  WholeForward* out) {
  *out = WholeForward{};
  ChunkNodes n;
  const vocrin_status st = chunk_nodes(ctx, d.hparams, d.encoder, d.weights, conformer::pre_encode_weights(d.weights),
                                       pre_encode_options(backend), chunk_conformer_config(d.encoder, backend),
                                       n_frames, 0, 0, d.hparams.num_mels, nullptr, 0, &n);
  if (st != VOCRIN_STATUS_OK) return st;
  if (n.probs == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  out->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (out->graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_build_forward_expand(out->graph, n.probs);
  out->mel = n.mel, out->pos = n.pos, out->enc = n.enc, out->proj = n.proj, out->tf = n.tf, out->probs = n.probs;
  return VOCRIN_STATUS_OK;
}

// On failure g_ is left partly filled, and run drops it. With zero rows it is kept without a
// graph, so another chunk of the same shapes is answered without building again.
vocrin_status ChunkStep::build(int T, int drop, int C, int n_mels) {
  drop_graph();
  g_ = new Graph;
  g_->T = T, g_->drop = drop, g_->cached_rows = C, g_->n_mels = n_mels;
  // Sized for tensor and graph metadata only: the last field turns off data allocation, and the
  // scheduler provides the memory later.
  ggml_init_params ip{ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr,
                      true};
  g_->ctx = ggml_init(ip);
  if (g_->ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ++built_;
  ChunkNodes n;
  const vocrin_status st = chunk_nodes(g_->ctx, hp_, enc_, w_, pre_w_, pre_opt_, cfg_, T, drop, C, n_mels,
                                       &positions_, position_rows_, &n);
  if (st != VOCRIN_STATUS_OK) return st;
  g_->mel = n.mel, g_->cached = n.cached, g_->pos = n.pos, g_->pre = n.pre, g_->probs = n.probs, g_->rows = n.rows;
  if (n.rows == 0) return VOCRIN_STATUS_OK;
  g_->graph = ggml_new_graph_custom(g_->ctx, kGraphNodes, false);
  if (g_->graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_build_forward_expand(g_->graph, g_->pre);
  ggml_build_forward_expand(g_->graph, g_->probs);
  return VOCRIN_STATUS_OK;
}

// Projects one sinusoid table through each block's position weights and keeps the results, so
// chunk graphs can take views instead of repeating the product. It returns at once while the kept
// table covers L rows.
vocrin_status ChunkStep::project_positions(StreamState* st, int L) {
  if (L <= position_rows_) return VOCRIN_STATUS_OK;
  drop_graph();  // a kept graph reads the old projections
  drop_positions();
  const auto& blocks = static_cast<const conformer::EncoderWeights&>(w_).blocks;
  const int D = enc_.d_model, n_layers = std::min(enc_.n_layers, int(blocks.size()));
  // With a hint of 200, a request for 150 rows builds 200; a later request for 230 replaces them
  // with 230.
  const int cap = std::max(L, position_hint_);
  ggml_init_params kept{ggml_tensor_overhead() * size_t(n_layers + 1), nullptr, true};
  positions_ctx_ = ggml_init(kept);
  if (positions_ctx_ == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  for (int i = 0; i < n_layers; ++i)
    positions_.push_back(ggml_new_tensor_2d(positions_ctx_, GGML_TYPE_F32, D, 2 * int64_t(cap) - 1));
  // These tensors get a buffer of their own on the scheduler's first backend, so resetting the
  // scheduler between graphs does not release them.
  positions_buffer_ = ggml_backend_alloc_ctx_tensors(positions_ctx_, ggml_backend_sched_get_backend(sched_, 0));
  if (positions_buffer_ == nullptr) {
    drop_positions();
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_init_params ip{ggml_tensor_overhead() * size_t(4 * n_layers + 8) + ggml_graph_overhead_custom(kGraphNodes, false),
                      nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) {
    drop_positions();
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_tensor* table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * int64_t(cap) - 1);
  ggml_set_name(table, "stream.pos_emb.in");
  ggml_set_input(table);
  ggml_cgraph* g = ggml_new_graph_custom(ctx, kGraphNodes, false);
  for (int i = 0; i < n_layers; ++i)
    ggml_build_forward_expand(g, ggml_cpy(ctx, cfg_.project(ctx, table, blocks[size_t(i)].pos_w, nullptr),
                                          positions_[size_t(i)]));
  // The state's host table serves as scratch space here and is left holding cap rows; run's size
  // check detects that before using it for a graph of another length.
  fill_rel_pos_table(&st->pos_table, &st->inv_freq, D, cap);
  // This discards whatever the scheduler had allocated, which is possible only because the kept
  // chunk graph was dropped above.
  ggml_backend_sched_reset(sched_);
  vocrin_status status = VOCRIN_STATUS_OK;
  if (!ggml_backend_sched_alloc_graph(sched_, g)) {
    status = VOCRIN_STATUS_OUT_OF_MEMORY;
  } else {
    ggml_backend_tensor_set(table, st->pos_table.data(), 0, st->pos_table.size() * sizeof(float));
    vocrin::set_backend_threads(sched_, threads_);
    if (ggml_backend_sched_graph_compute(sched_, g) != GGML_STATUS_SUCCESS) {
      log_printf(VOCRIN_LOG_ERROR, "sortformer streaming: position projection failed");
      status = VOCRIN_STATUS_BACKEND_ERROR;
    }
  }
  ggml_backend_sched_reset(sched_);
  ggml_free(ctx);
  if (status != VOCRIN_STATUS_OK) {
    drop_positions();
    return status;
  }
  // Set only on success; after a failure it is 0, so the next chunk that needs positions tries
  // again.
  position_rows_ = cap;
  return VOCRIN_STATUS_OK;
}

void ChunkStep::drop_positions() {
  positions_.clear();
  if (positions_buffer_ != nullptr) ggml_backend_buffer_free(positions_buffer_);
  if (positions_ctx_ != nullptr) ggml_free(positions_ctx_);
  positions_buffer_ = nullptr;
  positions_ctx_ = nullptr;
  position_rows_ = 0;
}

vocrin_status ChunkStep::run(StreamState* st, const float* features, int n_mels, int N, const ChunkBounds& b,
                             int* rows) {
  const int T = b.end - b.begin, D = enc_.d_model, S = hp_.max_speakers;
  if (st == nullptr || features == nullptr || rows == nullptr || sched_ == nullptr || T < 1 || b.begin < 0 ||
      b.end > N)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  *rows = 0;
  times_ = Times{};
  // Each call returns the milliseconds since the previous one. Position projection therefore
  // counts as build time, and gathering the host inputs as allocation time.
  auto lap = [t = Clock::now()]() mutable {
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
  };
  const int C = st->cache_rows + st->fifo_rows;
  // This precedes the reuse test because projecting may drop the kept graph. A hint of 0 skips it,
  // and each graph then projects its own positions.
  if (position_hint_ > 0 && (g_ == nullptr || g_->T != T || g_->drop != b.drop || g_->cached_rows != C)) {
    // The chunk's rows are known once its graph is built; until then, at most T / sub + 1 of them.
    const int most = C + T / std::max(enc_.subsampling_factor, 1) + 1;
    const vocrin_status projected = project_positions(st, most);
    if (projected != VOCRIN_STATUS_OK) return projected;
  }
  if (g_ == nullptr || g_->T != T || g_->drop != b.drop || g_->cached_rows != C || g_->n_mels != n_mels) {
    const vocrin_status built = build(T, b.drop, C, n_mels);
    if (built != VOCRIN_STATUS_OK) {
      drop_graph();
      return built;
    }
  }
  times_.build_ms = lap();
  const int n = g_->rows;
  if (n == 0) return VOCRIN_STATUS_OK;
  // Five rows with trims of 3 and 3 fail here, before anything is uploaded or computed.
  if (n < b.trim_left + b.trim_right) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer streaming: chunk of %d frames is shorter than its trims %d + %d", n,
               b.trim_left, b.trim_right);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const int L = C + n;

  st->chunk_features.resize(size_t(T) * size_t(n_mels));
  // Cuts the chunk's columns out of every mel row. With N 1000, begin 200 and T 64, row 2 is
  // copied from offsets 2200 to 2263 into 128 to 191, matching the input tensor's T-first layout.
  for (int m = 0; m < n_mels; ++m)
    std::copy_n(features + size_t(m) * size_t(N) + size_t(b.begin), T, st->chunk_features.data() + size_t(m) * T);
  // Speaker cache first, then FIFO, each cut to its row count, giving exactly the C * D floats the
  // cached input expects.
  st->concat.clear();
  st->concat.insert(st->concat.end(), st->cache_emb.begin(), st->cache_emb.begin() + ptrdiff_t(size_t(st->cache_rows) * D));
  st->concat.insert(st->concat.end(), st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(st->fifo_rows) * D));
  // The size is tested as well as the row count, because project_positions may have refilled the
  // table at another length.
  if (g_->pos != nullptr && (pos_rows_ != L || st->pos_table.size() != size_t(2 * L - 1) * size_t(D))) {
    fill_rel_pos_table(&st->pos_table, &st->inv_freq, D, L);
    pos_rows_ = L;
  }

  // A kept graph stays allocated in the scheduler, so later chunks of the same shapes skip this.
  // Uploads must follow it, as the input tensors have no memory before.
  if (!g_->allocated) {
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, g_->graph)) {
      drop_graph();
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    g_->allocated = true;
  }
  times_.alloc_ms = lap();
  ggml_backend_tensor_set(g_->mel, st->chunk_features.data(), 0, st->chunk_features.size() * sizeof(float));
  if (g_->cached != nullptr)
    ggml_backend_tensor_set(g_->cached, st->concat.data(), 0, st->concat.size() * sizeof(float));
  if (g_->pos != nullptr)
    ggml_backend_tensor_set(g_->pos, st->pos_table.data(), 0, st->pos_table.size() * sizeof(float));
  vocrin::set_backend_threads(sched_, threads_);
  if (ggml_backend_sched_graph_compute(sched_, g_->graph) != GGML_STATUS_SUCCESS) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer streaming: chunk compute failed");
    // Dropping the graph makes the next chunk build and allocate from scratch.
    drop_graph();
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  st->chunk_emb.resize(size_t(n) * size_t(D));
  // Skips the dropped rows in bytes: with a drop of 2 and D 512, a row is 2048 bytes and reading
  // starts at 4096.
  ggml_backend_tensor_get(g_->pre, st->chunk_emb.data(), size_t(g_->drop) * g_->pre->nb[1],
                          st->chunk_emb.size() * sizeof(float));
  // Probabilities cover the cached rows too: 150 rows and 4 speakers give 600 floats, with the
  // chunk's own starting at row C.
  st->step_probs.resize(size_t(L) * size_t(S));
  ggml_backend_tensor_get(g_->probs, st->step_probs.data(), 0, st->step_probs.size() * sizeof(float));
  times_.compute_ms = lap();
  *rows = n;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::sortformer
