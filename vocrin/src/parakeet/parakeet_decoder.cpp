// The Parakeet greedy decoders: the LSTM predictor and the joint network as small F32 graphs on a
// private CPU backend (TDT, RNN-T and chunked RNN-T), and the CTC head's product and collapse.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"
#include "parakeet/parakeet_names.h"

namespace vocrin::parakeet {

// Frees the tensor buffer, the headers and the backend, then nulls the handles. The builders call
// this when a build fails and the decoder's destructor calls it again, so without the nulling the
// same handles would be freed twice.
void HostGraphWeights::release() noexcept {
  vocrin::contained_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  vocrin::contained_backend_free(backend);
  buffer = nullptr;
  ctx = nullptr;
  backend = nullptr;
  ready = false;
}

// The weight tensors are owned here and StepGraphs only points at them, so a decoder has to
// outlive every decode call made with it.
ParakeetDecoder::~ParakeetDecoder() {
  joint.release();
  pred.release();
}

// Copies a tensor of any stored type into host floats. A null or empty tensor, or a type with no
// float conversion, gives false and a log line; in the last case *out has already been resized, so
// its contents mean nothing after a failure.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out) {
  if (t == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t nbytes = ggml_nbytes(t);
  const int64_t n = ggml_nelements(t);
  if (nbytes == 0) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  if (n < 1) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
    return false;
  }
  out->resize(size_t(n));
  if (t->type == GGML_TYPE_F32) {
    // ggml_nbytes follows the strides, so a tensor with gaps between rows counts more bytes than
    // its elements need. Six packed floats must give exactly 24 bytes, or the plain copy below
    // would not line up with the elements.
    if (nbytes != size_t(n) * sizeof(float)) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                 nbytes, size_t(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(t, out->data(), 0, nbytes);
    return true;
  }
  const ggml_type_traits* tr = ggml_get_type_traits(t->type);
  if (tr == nullptr || tr->to_float == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
    return false;
  }
  // The stored bytes go through a host buffer because the tensor's data may not be directly
  // addressable; to_float then expands them to n floats, which for quantized types is more bytes
  // than were read.
  std::vector<uint8_t> raw(nbytes);
  ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
  tr->to_float(raw.data(), out->data(), n);
  return true;
}

namespace {

struct Timer {
  int64_t t0 = ggml_time_us();
  double ms() const { return double(ggml_time_us() - t0) / 1000.0; }
};

// A context of `n` tensor headers and `graphs` graphs without data.
ggml_context* meta_context(size_t n, int graphs) {
  // The last field turns off data allocation, so the context holds headers only and the data comes
  // later from ggml_backend_alloc_ctx_tensors. n has to cover operation results and views as well
  // as inputs, since each takes a header.
  ggml_init_params ip{n * ggml_tensor_overhead() + size_t(graphs) * ggml_graph_overhead() + 1024, nullptr, true};
  return ggml_init(ip);
}

ggml_tensor* f32_tensor(ggml_context* ctx, int64_t n0, int64_t n1 = 1) {
  return n1 > 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n0);
}

// The byte count is taken from the vector, so its length must match the tensor's. The host copy is
// given up afterwards, which means size checks on it have to come before the upload.
void upload(ggml_tensor* t, std::vector<float>* host) {
  ggml_backend_tensor_set(t, host->data(), 0, host->size() * sizeof(float));
  host->clear();
  host->shrink_to_fit();
}

// Puts the LSTM weights into tensors that the later step graphs use as leaves. H and the layers'
// host vectors must be filled first; on failure everything is released and ready stays false,
// which StepGraphs tests before it touches the tensors.
bool build_predictor_weights(ParakeetDecoder* dec) {
  HostGraphWeights& w = dec->pred;
  w.backend = ggml_backend_cpu_init();
  if (w.backend == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
    return false;
  }
  // Three headers per layer (input weight, recurrent weight, bias) and one to spare.
  w.ctx = meta_context(3 * dec->layers.size() + 1, 0);
  bool ok = w.ctx != nullptr;
  for (PredictorLayer& l : dec->layers) {
    if (!ok) break;
    // ggml puts the input width first, so [H, 4H] times a vector of H gives 4H values: the inputs
    // of all four LSTM gates in one product. With H = 2 that is 2 x 8 = 16 floats, the 4*H*H that
    // decoder_init checks for.
    l.t_wx = f32_tensor(w.ctx, dec->H, 4 * int64_t(dec->H));
    l.t_wh = f32_tensor(w.ctx, dec->H, 4 * int64_t(dec->H));
    l.t_bias = f32_tensor(w.ctx, 4 * int64_t(dec->H));
    ok = l.t_wx != nullptr && l.t_wh != nullptr && l.t_bias != nullptr;
  }
  if (ok) w.buffer = ggml_backend_alloc_ctx_tensors(w.ctx, w.backend);
  ok = ok && w.buffer != nullptr;
  if (!ok) {
    w.release();
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
    return false;
  }
  // Uploading empties the host vectors, so it starts only once every tensor has memory; a failed
  // build leaves them untouched.
  for (PredictorLayer& l : dec->layers) {
    upload(l.t_wx, &l.wx);
    upload(l.t_wh, &l.wh);
    upload(l.t_bias, &l.bias);
  }
  w.ready = true;
  return true;
}

}  // namespace

// Builds the encoder, predictor and output weights of the joint. d_enc, H, J and n_out and the
// host vectors must already be set in the decoder; the output matrix is instead read here into a
// temporary, so no lasting host copy of it is made.
bool build_joint_weights(ParakeetDecoder* dec, const ggml_tensor* out_w) {
  HostGraphWeights& w = dec->joint;
  w.backend = ggml_backend_cpu_init();
  if (w.backend == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  std::vector<float> out_host;
  bool ok = read_tensor_to_f32(out_w, &out_host);
  // A failed read leaves the context null and falls through to the shared release below, so the
  // backend made above is not leaked.
  w.ctx = ok ? meta_context(8, 0) : nullptr;
  ok = ok && w.ctx != nullptr;
  if (ok) {
    dec->t_enc_w = f32_tensor(w.ctx, dec->d_enc, dec->J);
    dec->t_enc_b = f32_tensor(w.ctx, dec->J);
    dec->t_pred_w = f32_tensor(w.ctx, dec->H, dec->J);
    dec->t_pred_b = f32_tensor(w.ctx, dec->J);
    dec->t_out_w = f32_tensor(w.ctx, dec->J, dec->n_out);
    dec->t_out_b = f32_tensor(w.ctx, dec->n_out);
    w.buffer = ggml_backend_alloc_ctx_tensors(w.ctx, w.backend);
    ok = w.buffer != nullptr;
  }
  if (!ok) {
    w.release();
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
    return false;
  }
  upload(dec->t_out_w, &out_host);
  upload(dec->t_enc_w, &dec->enc_w);
  upload(dec->t_enc_b, &dec->enc_b);
  upload(dec->t_pred_w, &dec->pred_w);
  upload(dec->t_pred_b, &dec->pred_b);
  upload(dec->t_out_b, &dec->out_b);
  w.ready = true;
  return true;
}

// Fills the decoder from a loaded model along one of two paths. A CTC head needs just its weight
// and bias, which stay in host vectors; the other heads load the predictor, then the joint, whose
// build depends on H being set by the predictor part.
vocrin_status decoder_init(const ParakeetModel& model, ParakeetDecoder* dec) {
  const ParakeetHParams& hp = model.hparams;
  const ParakeetWeights& w = model.weights;
  dec->head_kind = hp.head_kind;
  if (hp.head_kind == ParakeetHeadKind::ctc) {
    dec->n_classes = hp.n_classes;
    // The blank is the last class: with 1025 classes it is 1024.
    dec->ctc_blank = hp.n_classes - 1;
    dec->d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, &dec->ctc_w) || !read_tensor_to_f32(w.ctc_b, &dec->ctc_b))
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    const size_t want = size_t(dec->n_classes) * size_t(dec->d_enc);
    if (dec->ctc_w.size() != want)
      return load_error("parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", dec->ctc_w.size(), want);
    if (dec->ctc_b.size() != size_t(dec->n_classes))
      return load_error("parakeet decoder: head.ctc.bias size %zu != n_classes %d", dec->ctc_b.size(), dec->n_classes);
    // A CTC head has neither durations nor a limit on symbols per frame; decode_ctc advances
    // exactly one frame at a time.
    dec->durations.clear();
    dec->max_symbols = 0;
    dec->blank = dec->last_class = dec->ctc_blank;
    return VOCRIN_STATUS_OK;
  }
  dec->H = hp.pred_hidden;
  dec->V = hp.pred_vocab;
  const size_t H = size_t(dec->H);
  if (!read_tensor_to_f32(w.pred_embed, &dec->embed)) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // One row of H floats per vocabulary entry. predictor_step copies rows out by offset without a
  // further size check, so the table has to be complete here.
  if (dec->embed.size() != size_t(dec->V) * H)
    return load_error("parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", dec->embed.size(),
                      size_t(dec->V) * H);
  dec->layers.assign(w.pred_layers.size(), PredictorLayer{});
  for (size_t l = 0; l < w.pred_layers.size(); ++l) {
    PredictorLayer& pl = dec->layers[l];
    if (!read_tensor_to_f32(w.pred_layers[l].wx, &pl.wx) || !read_tensor_to_f32(w.pred_layers[l].wh, &pl.wh))
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    // Four gates of H outputs, each reading H inputs: with H = 640 both matrices hold 4 * 640 *
    // 640 = 1,638,400 floats.
    if (pl.wx.size() != 4 * H * H || pl.wh.size() != 4 * H * H)
      return load_error("parakeet decoder: pred.lstm.%d Wx/Wh wrong size", int(l));
    if (!read_tensor_to_f32(w.pred_layers[l].bias, &pl.bias)) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (pl.bias.size() != 4 * H) return load_error("parakeet decoder: pred.lstm.%d bias wrong size", int(l));
  }
  // This moves the layer vectors into tensors and empties them, so it must follow the size checks
  // above.
  if (!build_predictor_weights(dec)) return VOCRIN_STATUS_BACKEND_ERROR;
  dec->d_enc = hp.d_model;
  dec->J = hp.joint_hidden;
  // The joint's output is the vocabulary logits followed by the extra ones, which decode_tdt reads
  // as duration logits. With V = 1025 and 5 extras, n_out is 1030 and the durations sit at indices
  // 1025 to 1029.
  dec->n_out = hp.pred_vocab + hp.joint_extra_outputs;
  dec->activation = hp.joint_activation;
  if (!read_tensor_to_f32(w.joint_enc_w, &dec->enc_w) || !read_tensor_to_f32(w.joint_enc_b, &dec->enc_b) ||
      !read_tensor_to_f32(w.joint_pred_w, &dec->pred_w) || !read_tensor_to_f32(w.joint_pred_b, &dec->pred_b) ||
      !read_tensor_to_f32(w.joint_out_b, &dec->out_b))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The null test has to come before the shape test, which reads through the pointer.
  if (w.joint_out_w == nullptr) return load_error("parakeet decoder: joint out_w missing");
  if (w.joint_out_w->ne[0] != dec->J || w.joint_out_w->ne[1] != dec->n_out)
    return load_error("parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]", int(w.joint_out_w->ne[0]),
                      int(w.joint_out_w->ne[1]), dec->J, dec->n_out);
  if (!build_joint_weights(dec, w.joint_out_w)) return VOCRIN_STATUS_BACKEND_ERROR;
  dec->durations = hp.durations;
  dec->max_symbols = hp.max_symbols;
  // The blank takes the last vocabulary index. The decode loops never feed it back to the
  // predictor, because they update the last token on non-blank results only.
  dec->blank = dec->last_class = dec->V - 1;
  return VOCRIN_STATUS_OK;
}

// An explicit request of 1 or more is used as it is, with no upper limit; otherwise the second
// value is held to 1..8. So (0, 12) gives 8, while (12, 4) gives 12.
int decoder_threads(int requested, int beside_others) {
  if (requested >= 1) return requested;
  return std::clamp(beside_others, 1, 8);
}

// Shapes h and c to one vector of H floats per layer and drops any saved predictor step, which
// would belong to the earlier shape. Null is ignored and negative sizes count as zero.
void init_stream_state(LstmState* state, int layers, int H) {
  if (state == nullptr) return;
  state->has_step = false;
  state->h.resize(size_t(std::max(layers, 0)));
  state->c.resize(size_t(std::max(layers, 0)));
  for (auto* v : {&state->h, &state->c})
    for (auto& x : *v) x.resize(size_t(std::max(H, 0)), 0.0f);
}

namespace {

// The per-call CPU backend, its thread pool, and the predictor and joint graphs on it.
class StepGraphs {
 public:
  // Each decode call builds one of these, so the backend, pool, inputs and results belong to that
  // call, while the weights are shared with the decoder. Any failure leaves ready_ false, and
  // callers must test ready() before using the other methods.
  StepGraphs(const ParakeetDecoder& dec, int n_threads) : dec_(dec) {
    const int threads = n_threads < 2 ? 1 : n_threads;
    backend_ = ggml_backend_cpu_init();
    if (backend_ == nullptr) return;
    ggml_backend_cpu_set_n_threads(backend_, threads);
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    tp.prio = GGML_SCHED_PRIO_NORMAL;
    // The steps are many and short, so the pool's workers poll for a while between graph runs
    // before they sleep.
    tp.poll = 50;
    tp.strict_cpu = false;
    tp.paused = false;
    pool_ = ggml_threadpool_new(&tp);
    // A missing pool is not an error: the backend then computes without one.
    if (pool_ != nullptr) ggml_backend_cpu_set_threadpool(backend_, pool_);
    ready_ = build_predictor() && build_joint();
  }
  // Also handles a constructor that stopped half way, since the handles start out null. The pool
  // goes last because the backend keeps a pointer to it until it is freed.
  ~StepGraphs() {
    for (ggml_backend_buffer_t b : {pred_buf_, joint_buf_}) vocrin::contained_buffer_free(b);
    for (ggml_context* c : {pred_ctx_, joint_ctx_})
      if (c != nullptr) ggml_free(c);
    vocrin::contained_backend_free(backend_);
    if (pool_ != nullptr) ggml_threadpool_free(pool_);
  }
  // The raw handles are freed in the destructor, so a copy would free them a second time.
  StepGraphs(const StepGraphs&) = delete;
  StepGraphs& operator=(const StepGraphs&) = delete;

  bool ready() const { return ready_; }
  ggml_backend_t backend() const { return backend_; }

  // One LSTM step from `last` (-1: a zero input) and state `in` into `out`, and the joint's
  // predictor side of its output (J floats); null on failure.
  const std::vector<float>* predictor_step(int32_t last, const LstmState& in, LstmState* out) {
    const size_t H = size_t(dec_.H);
    // -1, or any index outside the vocabulary, selects the zero input, which the loops use at the
    // start of an utterance.
    const bool token = last >= 0 && last < dec_.V;
    x_host_.assign(H, 0.0f);
    if (token) std::copy_n(dec_.embed.begin() + ptrdiff_t(size_t(last) * H), H, x_host_.begin());
    // Row 0 of the product table stands for the zero input and token k uses row k + 1, so last =
    // -1 looks up row 0 and last = 7 looks up row 8.
    if (!input_product(token ? size_t(last) + 1 : 0)) return nullptr;
    ggml_backend_tensor_set(x0_in_, x0_host_.data(), 0, x0_host_.size() * sizeof(float));
    // The state vectors must have H floats for every layer; zero_state or the shape check in
    // decode_rnnt_stream sees to that.
    for (size_t l = 0; l < h_in_.size(); ++l) {
      ggml_backend_tensor_set(h_in_[l], in.h[l].data(), 0, H * sizeof(float));
      ggml_backend_tensor_set(c_in_[l], in.c[l].data(), 0, H * sizeof(float));
    }
    const ggml_status st = ggml_backend_graph_compute(backend_, pred_graph_);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", int(st));
      return nullptr;
    }
    // The new state goes to `out` and `in` stays as it was, so a caller can drop the step when the
    // joint answers blank.
    for (size_t l = 0; l < h_out_.size(); ++l) {
      ggml_backend_tensor_get(h_out_[l], out->h[l].data(), 0, H * sizeof(float));
      ggml_backend_tensor_get(c_out_[l], out->c[l].data(), 0, H * sizeof(float));
    }
    // The returned pointer refers to this member, so the next predictor_step overwrites what it
    // points to.
    pred_side_.resize(size_t(dec_.J));
    ggml_backend_tensor_get(pred_side_out_, pred_side_.data(), 0, pred_side_.size() * sizeof(float));
    return &pred_side_;
  }

  // The joint's V + E logits of the predictor side g (predictor_step's) and projected encoder row e.
  bool joint_step(const float* g, const float* e, std::vector<float>* logits) {
    ggml_backend_tensor_set(pred_in_, g, 0, size_t(dec_.J) * sizeof(float));
    ggml_backend_tensor_set(enc_in_, e, 0, size_t(dec_.J) * sizeof(float));
    const ggml_status st = ggml_backend_graph_compute(backend_, joint_graph_);
    if (st != GGML_STATUS_SUCCESS) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", int(st));
      return false;
    }
    logits->resize(size_t(dec_.n_out));
    ggml_backend_tensor_get(logits_, logits->data(), 0, logits->size() * sizeof(float));
    // While dumping, the logits are turned into log-probabilities. One constant is subtracted from
    // every entry, so neither the argmax over tokens or durations nor the softmax inside
    // confidence() changes.
    if (vocrin::debug::dump_active()) {
      float mx = -INFINITY;
      for (float v : *logits) mx = std::max(mx, v);
      double sum = 0;
      // Subtracting the maximum first keeps every exponent at or below zero, so exp cannot
      // overflow.
      for (float v : *logits) sum += std::exp(double(v - mx));
      const float lse = mx + float(std::log(sum));
      for (float& v : *logits) v -= lse;
    }
    return true;
  }

  // T rows of J floats: the encoder side of the joint over every frame.
  bool project(const float* enc, int T, std::vector<float>* out) {
    // The encoder side depends only on the frame, so it is computed for all T frames in one matrix
    // product and the loops then pick row t. The context and buffer live just for this call.
    ggml_context* ctx = meta_context(6, 1);
    if (ctx == nullptr) return false;
    ggml_tensor* x = f32_tensor(ctx, dec_.d_enc, T);
    if (T == 1) x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dec_.d_enc, 1);
    // The weights were allocated through another CPU backend, but CPU buffers are plain host
    // memory, so this backend can read them in place.
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, dec_.t_enc_w, x), dec_.t_enc_b);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    // Gives memory to the tensors of this context only; the weights belong to the decoder's
    // context and already have theirs.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend_);
    bool ok = buf != nullptr;
    if (ok) {
      ggml_backend_tensor_set(x, enc, 0, size_t(dec_.d_enc) * size_t(T) * sizeof(float));
      ok = ggml_backend_graph_compute(backend_, g) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
      out->resize(size_t(dec_.J) * size_t(T));
      ggml_backend_tensor_get(y, out->data(), 0, out->size() * sizeof(float));
    }
    vocrin::contained_buffer_free(buf);
    ggml_free(ctx);
    return ok;
  }

  // The embedding row of the latest predictor_step, all zeros for the start input; kept for the
  // debug dump.
  std::vector<float> embed_input() const { return x_host_; }

 private:
  // The first layer's input product of row `row` of the decoder's table into x0_host_, made from
  // x_host_ on a miss (the product the step graph would make).
  bool input_product(size_t row) {
    // The table belongs to the decoder and is shared by all decode calls on it, hence the mutex.
    // The first layer's input product depends only on the token, so once computed it serves every
    // later step and call.
    ParakeetDecoder::InputProducts& memo = dec_.input_products;
    {
      std::lock_guard<std::mutex> lock(memo.mu);
      // A row holds 4H floats once filled, so an empty one means it has not been computed yet.
      if (row < memo.rows.size() && !memo.rows[row].empty()) {
        x0_host_ = memo.rows[row];
        return true;
      }
    }
    // The lock is not held during the computation. Two calls may miss the same row at once and
    // both compute it; they store the same product, so the order does not matter.
    ggml_backend_tensor_set(x_, x_host_.data(), 0, x_host_.size() * sizeof(float));
    if (ggml_backend_graph_compute(backend_, in_graph_) != GGML_STATUS_SUCCESS) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: predictor input compute failed");
      return false;
    }
    x0_host_.resize(size_t(ggml_nelements(x0_out_)));
    ggml_backend_tensor_get(x0_out_, x0_host_.data(), 0, x0_host_.size() * sizeof(float));
    std::lock_guard<std::mutex> lock(memo.mu);
    // Rows are created on the first miss: one for the zero input plus one per token. With H = 640
    // a filled row takes 4 * 640 * 4 = 10,240 bytes.
    if (memo.rows.size() <= row) memo.rows.resize(size_t(dec_.V) + 1);
    if (row < memo.rows.size()) memo.rows[row] = x0_host_;
    return true;
  }

  // Lays out the LSTM stack and the predictor's side of the joint as graphs that are built once
  // and rerun with new inputs. It needs the joint weights too, which is why their ready flag is
  // tested here as well.
  bool build_predictor() {
    if (!dec_.pred.ready || dec_.H == 0 || dec_.layers.empty()) return false;
    const size_t L = dec_.layers.size();
    const int64_t H = dec_.H;
    // A layer makes up to 19 tensors (inputs, products, sums, views, activations), so 32 leaves
    // room; the 24 cover the few tensors shared by all layers. Adding operations per layer means
    // checking this count again.
    pred_ctx_ = meta_context(32 * L + 24, 2);
    if (pred_ctx_ == nullptr || !dec_.joint.ready) return false;
    ggml_context* ctx = pred_ctx_;
    x_ = f32_tensor(ctx, H);
    ggml_set_input(x_);
    // This product gets a graph of its own, and the step graph starts from x0_in_ instead, so a
    // hit in the table skips the matrix product altogether.
    x0_out_ = ggml_mul_mat(ctx, dec_.layers[0].t_wx, x_);
    ggml_set_output(x0_out_);
    x0_in_ = f32_tensor(ctx, 4 * H);  // the first layer's input product, from the memo
    ggml_set_input(x0_in_);
    ggml_tensor* xl = nullptr;
    for (size_t l = 0; l < L; ++l) {
      const PredictorLayer& pl = dec_.layers[l];
      ggml_tensor* h_in = f32_tensor(ctx, H);
      ggml_tensor* c_in = f32_tensor(ctx, H);
      ggml_set_input(h_in);
      ggml_set_input(c_in);
      // Deeper layers take the hidden output of the layer below, which depends on the whole
      // history, so their product cannot be looked up and is computed every step.
      ggml_tensor* in = l == 0 ? x0_in_ : ggml_mul_mat(ctx, pl.t_wx, xl);
      ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, in, ggml_mul_mat(ctx, pl.t_wh, h_in)), pl.t_bias);
      // Block k starts k*H floats into the 4H gate values: for H = 640 and k = 2 that is 1280
      // floats, or 5120 bytes. The stored weights must keep the order input gate, forget gate,
      // candidate, output gate.
      auto part = [&](int k) { return ggml_view_1d(ctx, gates, H, size_t(k) * size_t(H) * sizeof(float)); };
      ggml_tensor* i = ggml_sigmoid(ctx, part(0));
      ggml_tensor* f = ggml_sigmoid(ctx, part(1));
      ggml_tensor* gg = ggml_tanh(ctx, part(2));
      ggml_tensor* o = ggml_sigmoid(ctx, part(3));
      // The standard LSTM update: the new cell is f*c + i*g, and the hidden output is o*tanh(new
      // cell), so h_out needs c_out first.
      ggml_tensor* c_out = ggml_add(ctx, ggml_mul(ctx, f, c_in), ggml_mul(ctx, i, gg));
      ggml_tensor* h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
      ggml_set_output(h_out);
      ggml_set_output(c_out);
      // All four lists are indexed by layer, in the order predictor_step copies the state in and
      // out.
      h_in_.push_back(h_in), c_in_.push_back(c_in), h_out_.push_back(h_out), c_out_.push_back(c_out);
      xl = h_out;
    }
    // The joint's predictor side, the same for every frame until the next token.
    pred_side_out_ = ggml_add(ctx, ggml_mul_mat(ctx, dec_.t_pred_w, xl), dec_.t_pred_b);
    ggml_set_output(pred_side_out_);
    // Allocation comes after the last tensor is defined, because it covers the tensors the context
    // holds at that moment.
    pred_buf_ = ggml_backend_alloc_ctx_tensors(ctx, backend_);
    if (pred_buf_ == nullptr) return false;
    in_graph_ = ggml_new_graph(ctx);
    ggml_build_forward_expand(in_graph_, x0_out_);
    pred_graph_ = ggml_new_graph(ctx);
    // Every layer's h and c is added as a result since each is read back after the run; nodes
    // already in the graph are not added twice.
    for (size_t l = 0; l < L; ++l) {
      ggml_build_forward_expand(pred_graph_, h_out_[l]);
      ggml_build_forward_expand(pred_graph_, c_out_[l]);
    }
    ggml_build_forward_expand(pred_graph_, pred_side_out_);
    return true;
  }

  // The joint adds two vectors of J floats, applies the activation and maps the sum to n_out
  // logits. Both sides arrive already projected, so a step costs one matrix product.
  bool build_joint() {
    if (!dec_.joint.ready) return false;
    joint_ctx_ = meta_context(16, 1);
    if (joint_ctx_ == nullptr) return false;
    ggml_context* ctx = joint_ctx_;
    pred_in_ = f32_tensor(ctx, dec_.J);
    enc_in_ = f32_tensor(ctx, dec_.J);
    ggml_set_input(pred_in_);
    ggml_set_input(enc_in_);
    ggml_tensor* h = ggml_add(ctx, enc_in_, pred_in_);
    // Any activation name other than "relu" or "sigmoid" ends up as tanh.
    ggml_tensor* a = dec_.activation == "relu"      ? ggml_relu(ctx, h)
                     : dec_.activation == "sigmoid" ? ggml_sigmoid(ctx, h)
                                                    : ggml_tanh(ctx, h);
    logits_ = ggml_add(ctx, ggml_mul_mat(ctx, dec_.t_out_w, a), dec_.t_out_b);
    ggml_set_output(logits_);
    joint_buf_ = ggml_backend_alloc_ctx_tensors(ctx, backend_);
    if (joint_buf_ == nullptr) return false;
    joint_graph_ = ggml_new_graph(ctx);
    ggml_build_forward_expand(joint_graph_, logits_);
    return true;
  }

  // Held by reference, so the decoder must stay alive as long as this object.
  const ParakeetDecoder& dec_;
  ggml_backend_t backend_ = nullptr;
  ggml_threadpool* pool_ = nullptr;
  bool ready_ = false;
  ggml_context *pred_ctx_ = nullptr, *joint_ctx_ = nullptr;
  ggml_backend_buffer_t pred_buf_ = nullptr, joint_buf_ = nullptr;
  // These live in the memory of the contexts above and are not freed on their own.
  ggml_cgraph *pred_graph_ = nullptr, *joint_graph_ = nullptr, *in_graph_ = nullptr;
  ggml_tensor *x_ = nullptr, *x0_out_ = nullptr, *x0_in_ = nullptr, *pred_side_out_ = nullptr;
  // x0_host_ is the current input product, from the table or fresh; pred_side_ backs the pointer
  // that predictor_step returns.
  std::vector<float> x0_host_, pred_side_;
  std::vector<ggml_tensor*> h_in_, c_in_, h_out_, c_out_;
  ggml_tensor *pred_in_ = nullptr, *enc_in_ = nullptr, *logits_ = nullptr;
  std::vector<float> x_host_;
};

// First index of the maximum of v[from, to); `from` for an empty range.
int argmax(const std::vector<float>& v, size_t from, size_t to) {
  size_t best = from;
  for (size_t i = from + 1; i < to; ++i)
    if (v[i] > v[best]) best = i;
  // The index is relative to `from`: with V = 1025, a duration maximum at 1028 comes back as 3.
  // Ties go to the lowest index because the comparison is strict.
  return int(best - from);
}

// One minus the entropy of the token distribution divided by its maximum, ln V. With V = 4, equal
// logits give 0, two tokens at 0.5 each give 1 - 0.693/1.386 = 0.5, and a single dominant token
// approaches 1. Duration logits beyond V are left out.
float confidence(const std::vector<float>& logits, int V) {
  float mx = -INFINITY;
  for (int i = 0; i < V; ++i) mx = std::max(mx, logits[size_t(i)]);
  double sum = 0;
  for (int i = 0; i < V; ++i) sum += std::exp(double(logits[size_t(i)] - mx));
  double H = 0;
  for (int i = 0; i < V; ++i) {
    const double p = std::exp(double(logits[size_t(i)] - mx)) / sum;
    // The small constant keeps log finite when a probability underflows to zero.
    H -= p * std::log(p + 1e-10);
  }
  const double lnV = std::log(double(V));
  // A one-entry vocabulary has ln V = 0, which would divide by zero; there is no uncertainty in
  // that case, so the result is 1.
  return lnV <= 0 ? 1.0f : float(1.0 - H / lnV);
}

// The state is newly made, so growing its vectors fills them with zeros.
LstmState zero_state(const ParakeetDecoder& dec) {
  LstmState s;
  init_stream_state(&s, int(dec.layers.size()), dec.H);
  return s;
}

bool check_args(const float* enc, int T, int d) { return enc != nullptr && T >= 1 && d >= 1; }

// Writes the input, state and logits of the first step when dumping is on. joint_step normalizes
// in that mode, so the logits written are log-probabilities.
void dump_first_step(const StepGraphs& g, const LstmState& s, const std::vector<float>& logits) {
  if (!vocrin::debug::dump_active()) return;
  const std::vector<float> x = g.embed_input();
  int64_t n = int64_t(x.size());
  vocrin::debug::dump_host_f32("dec.embed.0", x.data(), n, &n, 1, "decoder.embed");
  char name[64];
  for (size_t l = 0; l < s.h.size(); ++l) {
    int64_t H = int64_t(s.h[l].size());
    std::snprintf(name, sizeof name, "dec.lstm.%d.h.0", int(l));
    vocrin::debug::dump_host_f32(name, s.h[l].data(), H, &H, 1, "decoder.lstm");
    std::snprintf(name, sizeof name, "dec.lstm.%d.c.0", int(l));
    vocrin::debug::dump_host_f32(name, s.c[l].data(), H, &H, 1, "decoder.lstm");
  }
  int64_t nl = int64_t(logits.size());
  vocrin::debug::dump_host_f32("dec.joint.0", logits.data(), nl, &nl, 1, "decoder.joint");
}

}  // namespace

// Greedy TDT: at each frame the joint picks a token and a duration, and the duration says how far
// to jump. Tokens are appended to *out as they are found, so a late failure leaves the earlier
// ones there.
vocrin_status decode_tdt(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int n_threads,
                         std::vector<ParakeetToken>* out) {
  if (!check_args(enc, T_enc, d_enc) || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (d_enc != dec.d_enc) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", d_enc, dec.d_enc);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const Timer total;
  StepGraphs graphs(dec, decoder_threads(n_threads, vocrin::default_threads_now()));
  if (!graphs.ready()) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // S is the state after the last emitted token; S2 receives the step that follows it and replaces
  // S only when a token is emitted.
  LstmState S = zero_state(dec), S2 = zero_state(dec);
  std::vector<float> proj, logits;
  const Timer tp;
  if (!graphs.project(enc, T_enc, &proj)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const double proj_ms = tp.ms();
  double pred_ms = 0, joint_ms = 0, conf_ms = 0;
  const int V = dec.V, E = dec.n_out - dec.V;
  // Bounds the loop in case the duration stays at zero: 100 frames allow 16 * 100 + 1024 = 2624
  // iterations.
  const int cap = 16 * T_enc + 1024;
  int t = 0, iters = 0, symbols = 0;
  int32_t last = -1;
  bool need_pred = true;
  std::vector<float> g(size_t(dec.J), 0.0f);
  while (t < T_enc && iters < cap) {
    if (need_pred) {
      const Timer tt;
      const std::vector<float>* h = graphs.predictor_step(last, S, &S2);
      if (h == nullptr) return VOCRIN_STATUS_BACKEND_ERROR;
      g = *h;
      pred_ms += tt.ms();
    }
    const Timer tj;
    if (!graphs.joint_step(g.data(), proj.data() + size_t(t) * size_t(dec.J), &logits))
      return VOCRIN_STATUS_BACKEND_ERROR;
    joint_ms += tj.ms();
    const int token = argmax(logits, 0, size_t(V));
    // With fewer than two duration logits there is no choice to make and the first duration
    // applies. Otherwise the winning index selects from the list: durations {0, 1, 2, 3, 4} and
    // index 3 advance three frames. The list must have an entry for each duration logit.
    const int duration =
        E < 2 ? dec.durations[0] : dec.durations[size_t(argmax(logits, size_t(V), size_t(V + E)))];
    if (iters == 0) dump_first_step(graphs, S2, logits);
    const bool blank = token == dec.blank;
    if (!blank) {
      const Timer tc;
      // Recorded before t moves, so the token carries the frame it was found on along with its
      // duration.
      out->push_back({token, confidence(logits, V), t, duration});
      conf_ms += tc.ms();
      // Accepts the step. What S2 holds afterwards is stale and gets overwritten by the next
      // predictor_step.
      std::swap(S, S2);
      last = token;
      need_pred = true;
    } else {
      // A blank changes neither the state nor the last token, so the predictor's output in g still
      // holds for the next frame.
      need_pred = false;
    }
    iters += 1;
    // May step past T_enc, which simply ends the loop.
    t += duration;
    bool forced = false;
    if (duration > 0) {
      symbols = 0;
    } else {
      // A zero duration stays on the frame so that several tokens can share it; reaching
      // max_symbols forces a move of one frame. A limit below 1 turns this off and leaves the
      // iteration cap as the only bound.
      symbols += 1;
      if (dec.max_symbols >= 1 && symbols >= dec.max_symbols) {
        t += 1;
        symbols = 0;
        forced = true;
      }
    }
    // A zero-duration blank would repeat unchanged until the symbol limit moves the frame on.
    if (blank && duration == 0 && !forced && dec.max_symbols >= 1 && iters + (dec.max_symbols - symbols) < cap) {
      // Counts the skipped repeats as if they had run. With max_symbols = 10 and the first such
      // blank, symbols is 1, so 9 is added and t moves by one, just as nine more identical rounds
      // would end.
      iters += dec.max_symbols - symbols;
      t += 1;
      symbols = 0;
    }
  }
  const double total_ms = proj_ms + pred_ms + joint_ms + conf_ms;
  log_printf(VOCRIN_LOG_DEBUG,
             "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
             "total=%.1f ms  per_iter=%.0f us",
             iters, int(out->size()), T_enc, proj_ms, pred_ms, joint_ms, conf_ms, total_ms,
             (pred_ms + joint_ms) * 1000.0 / double(std::max(iters, 1)));
  (void)total;
  // Reaching the cap is an error even if the last frame was finished in the same iteration.
  if (iters >= cap) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug", cap);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  return VOCRIN_STATUS_OK;
}

namespace {

// The RNN-T frame loop over T frames of `proj` from state S and `last`; tokens at frame + offset.
// Returns the iterations made (the cap when it was reached), or -1 on a compute failure.
int rnnt_loop(const ParakeetDecoder& dec, StepGraphs& graphs, const std::vector<float>& proj, int T, LstmState* S,
              int32_t* last, int64_t offset, std::vector<ParakeetToken>* out, double* pred_ms, double* joint_ms,
              double* conf_ms) {
  LstmState S2 = zero_state(dec);
  std::vector<float> logits, g(size_t(dec.J), 0.0f);
  const int cap = 16 * T + 1024;
  int t = 0, iters = 0, symbols = 0;
  bool need_pred = true;
  // A chunk that ended on a blank had already run the predictor for the next token. If the last
  // token and sizes still match, that step is restored instead of computed again; S2 is needed
  // too, as it becomes the state if a token comes first.
  if (S->has_step && S->step_token == *last && S->step_h.size() == S->h.size() &&
      S->step_side.size() == size_t(dec.J)) {  // the last chunk's unused step
    S2.h = S->step_h, S2.c = S->step_c, g = S->step_side;
    need_pred = false;
  }
  // The saved step fits only the state it was made from, and the loop is about to change that
  // state.
  S->has_step = false;
  while (t < T && iters < cap) {
    if (need_pred) {
      const Timer tt;
      const std::vector<float>* h = graphs.predictor_step(*last, *S, &S2);
      if (h == nullptr) return -1;
      g = *h;
      *pred_ms += tt.ms();
    }
    const Timer tj;
    if (!graphs.joint_step(g.data(), proj.data() + size_t(t) * size_t(dec.J), &logits)) return -1;
    *joint_ms += tj.ms();
    const int token = argmax(logits, 0, size_t(dec.V));
    if (iters == 0 && offset == 0) dump_first_step(graphs, S2, logits);
    iters += 1;
    // In RNN-T only a blank, or the symbol limit below, moves to the next frame, and always by
    // one.
    if (token == dec.blank) {
      need_pred = false;
      t += 1;
      symbols = 0;
      continue;
    }
    const Timer tc;
    // t counts within the chunk and the offset makes it absolute: offset 100 and t = 3 give frame
    // 103. The duration is fixed at 1.
    out->push_back({token, confidence(logits, dec.V), int32_t(t + offset), 1});
    *conf_ms += tc.ms();
    std::swap(*S, S2);
    *last = token;
    need_pred = true;
    symbols += 1;
    // Zero or less means no limit per frame; the iteration cap then ends a run of tokens that
    // never reaches a blank.
    if (dec.max_symbols > 0 && symbols >= dec.max_symbols) {
      t += 1;
      symbols = 0;
    }
  }
  // need_pred is false exactly when the last iteration was a blank, so S2 and g hold a step nobody
  // has used yet. After a token S2 is stale and nothing is saved.
  if (!need_pred && iters < cap) {
    S->has_step = true, S->step_token = *last;
    S->step_h = std::move(S2.h), S->step_c = std::move(S2.c), S->step_side = std::move(g);
  }
  return iters;
}

}  // namespace

// Decodes a whole utterance in one go: a zero state, no last token and frame offset 0, then the
// shared RNN-T loop.
vocrin_status decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int n_threads,
                          std::vector<ParakeetToken>* out) {
  if (!check_args(enc, T_enc, d_enc) || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (d_enc != dec.d_enc) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d_enc,
               dec.d_enc);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  StepGraphs graphs(dec, decoder_threads(n_threads, vocrin::default_threads_now()));
  if (!graphs.ready()) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  std::vector<float> proj;
  const Timer tp;
  if (!graphs.project(enc, T_enc, &proj)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const double proj_ms = tp.ms();
  double pred_ms = 0, joint_ms = 0, conf_ms = 0;
  LstmState S = zero_state(dec);
  int32_t last = -1;
  const int iters = rnnt_loop(dec, graphs, proj, T_enc, &S, &last, 0, out, &pred_ms, &joint_ms, &conf_ms);
  if (iters < 0) return VOCRIN_STATUS_BACKEND_ERROR;
  log_printf(VOCRIN_LOG_DEBUG,
             "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
             "conf=%.1f ms  total=%.1f ms",
             iters, int(out->size()), T_enc, proj_ms, pred_ms, joint_ms, conf_ms,
             proj_ms + pred_ms + joint_ms + conf_ms);
  // Must stay the same formula as in rnnt_loop, which reports reaching the cap through its
  // iteration count.
  const int cap = 16 * T_enc + 1024;
  if (iters >= cap) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
               cap);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  return VOCRIN_STATUS_OK;
}

// Decodes one chunk and carries the LSTM state and last token over to the next. The caller passes
// the same state and last_token each time and advances frame_offset by the frames already decoded,
// so token positions continue across chunks.
vocrin_status decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int d_enc, LstmState* state,
                                 int32_t* last_token, int64_t frame_offset, int n_threads,
                                 std::vector<ParakeetToken>* out) {
  if (!check_args(enc, T, d_enc) || state == nullptr || last_token == nullptr || out == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (dec.head_kind != ParakeetHeadKind::rnnt) {
    log_printf(VOCRIN_LOG_ERROR,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
               "RNN-T");
    return VOCRIN_STATUS_NOT_IMPLEMENTED;
  }
  if (d_enc != dec.d_enc) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d_enc,
               dec.d_enc);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  StepGraphs graphs(dec, decoder_threads(n_threads, vocrin::default_threads_now()));
  if (!graphs.ready()) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // An empty state, as on a first chunk, does not match the layer count, so it is shaped here and
  // the last token is set to -1, the start input.
  bool fits = state->h.size() == dec.layers.size() && state->c.size() == dec.layers.size();
  for (size_t l = 0; fits && l < state->h.size(); ++l)
    fits = state->h[l].size() == size_t(dec.H) && state->c[l].size() == size_t(dec.H);
  if (!fits) {
    init_stream_state(state, int(dec.layers.size()), dec.H);
    *last_token = -1;
  }
  std::vector<float> proj;
  if (!graphs.project(enc, T, &proj)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The loop works on copies that are stored back only on success. A failed chunk therefore does
  // not advance the caller's state or last token, though tokens already appended to *out remain.
  LstmState work = *state;
  int32_t last = *last_token;
  double pred_ms = 0, joint_ms = 0, conf_ms = 0;
  const int iters = rnnt_loop(dec, graphs, proj, T, &work, &last, frame_offset, out, &pred_ms, &joint_ms, &conf_ms);
  if (iters < 0) return VOCRIN_STATUS_BACKEND_ERROR;
  const int cap = 16 * T + 1024;
  if (iters >= cap) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", cap);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  *state = std::move(work);
  *last_token = last;
  return VOCRIN_STATUS_OK;
}

namespace {

// Computes the CTC logits for all frames in one product, on a backend made for this call. The
// weights are copied in from the decoder's host vectors each time, and the thread count comes from
// default_threads_now rather than from the caller.
bool ctc_logits(const ParakeetDecoder& dec, const float* enc, int T, int d, std::vector<float>* out) {
  const int C = dec.n_classes;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  if (cpu == nullptr) return false;
  ggml_backend_cpu_set_n_threads(cpu, vocrin::default_threads_now());
  ggml_context* ctx = meta_context(8, 1);
  bool ok = ctx != nullptr;
  ggml_backend_buffer_t buf = nullptr;
  if (ok) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, C);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);  // [C, T]
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ok = buf != nullptr;
    if (ok) {
      ggml_backend_tensor_set(w, dec.ctc_w.data(), 0, dec.ctc_w.size() * sizeof(float));
      ggml_backend_tensor_set(b, dec.ctc_b.data(), 0, dec.ctc_b.size() * sizeof(float));
      ggml_backend_tensor_set(x, enc, 0, size_t(d) * size_t(T) * sizeof(float));
      ok = ggml_backend_graph_compute(cpu, g) == GGML_STATUS_SUCCESS;
    }
    if (ok) {
      out->resize(size_t(C) * size_t(T));
      ggml_backend_tensor_get(y, out->data(), 0, out->size() * sizeof(float));
    }
  }
  // Reached on success and failure alike, so whatever was created is freed on every path, the
  // backend last.
  vocrin::contained_buffer_free(buf);
  if (ctx != nullptr) ggml_free(ctx);
  vocrin::contained_backend_free(cpu);
  return ok;
}

}  // namespace

// Turns the logits into log-probabilities, takes the best class of each frame and collapses
// repeats. There is no state between frames besides the previous class.
vocrin_status decode_ctc(const ParakeetDecoder& dec, const float* enc, int T_enc, int d_enc, int,
                         std::vector<ParakeetToken>* out) {
  if (!check_args(enc, T_enc, d_enc) || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (d_enc != dec.d_enc) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc,
               dec.d_enc);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const Timer tp;
  const int C = dec.n_classes;
  std::vector<float> lp(size_t(T_enc) * size_t(C));
  // Rows of logits: enc [T, d] times the weight's transpose [d, C], plus the bias, by the tensor
  // library's CPU product.
  if (!ctc_logits(dec, enc, T_enc, d_enc, &lp)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet decoder (ctc): logits product failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const double proj_ms = tp.ms();
  for (int t = 0; t < T_enc; ++t) {
    float* row = lp.data() + size_t(t) * size_t(C);
    // Log-softmax per frame; taking out the row's maximum keeps exp from overflowing for large
    // logits.
    const float mx = *std::max_element(row, row + C);
    double sum = 0;
    for (int k = 0; k < C; ++k) sum += std::exp(double(row[k] - mx));
    const float lse = mx + float(std::log(sum));
    for (int k = 0; k < C; ++k) row[k] -= lse;
  }
  if (vocrin::debug::dump_active()) {
    int64_t n0 = C;
    vocrin::debug::dump_host_f32("dec.ctc.logprobs.0", lp.data(), C, &n0, 1, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {C, T_enc};
    vocrin::debug::dump_host_f32("dec.ctc.logprobs", lp.data(), int64_t(lp.size()), shape, 2, "decoder.ctc.logprobs");
  }
  // No class has index -1, so a non-blank first frame is always emitted.
  int prev = -1;
  // *out may already hold tokens, so the log line reports only those added here.
  const size_t before = out->size();
  for (int t = 0; t < T_enc; ++t) {
    const float* row = lp.data() + size_t(t) * size_t(C);
    int k = 0;
    if (C >= 2)
      for (int j = 1; j < C; ++j)
        if (row[j] > row[k]) k = j;
    // Emits a class when it differs from the previous frame's and is not the blank; exp turns its
    // log-probability back into a probability as the confidence. Best classes 5, 5, blank, 5 give
    // two tokens, at frames 0 and 3.
    if (k != prev && k != dec.ctc_blank) out->push_back({k, std::exp(row[k]), t, 1});
    // Updated on blanks too, which is what lets the same class be emitted again after one.
    prev = k;
  }
  log_printf(VOCRIN_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T_enc, proj_ms,
             int(out->size() - before));
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::parakeet
