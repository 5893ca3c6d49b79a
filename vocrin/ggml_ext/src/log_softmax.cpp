// Sixteen values at a time, the tail one by one; the threads split the rows.
#include "ggml_ext/log_softmax.h"

#include <cmath>

#include "vec.h"

namespace vocrin::ggml_ext {
namespace {

// One contiguous run of a row's values. The softmax is taken over a's row and b's row joined end
// to end, so the maximum and the sum pass through both parts before either is written out.
struct Part {
  const float* x;
  int64_t n;
};

// Takes the running maximum m in and returns it raised by this part, so calls chain across parts;
// an empty part gives m back without reading x.
float part_max(const Part& p, float m) {
  v16 mv = splat(m);
  int64_t i = 0;
  for (; i + kLanes <= p.n; i += kLanes) mv = vmax(mv, load(p.x + i));
  m = hmax(mv);
  for (; i < p.n; ++i) m = std::fmax(m, p.x[i]);
  return m;
}

// With m the maximum over both parts, each exponent is at most 0, so large inputs cannot overflow
// exp.
float part_sum(const Part& p, float m) {
  v16 sv = splat(0.0f);
  const v16 mv = splat(m);
  int64_t i = 0;
  for (; i + kLanes <= p.n; i += kLanes) sv += vexp(load(p.x + i) - mv);
  float s = hsum(sv);
  for (; i < p.n; ++i) s += std::exp(p.x[i] - m);
  return s;
}

void part_out(const Part& p, float lse, float* y) {
  const v16 l = splat(lse);
  int64_t i = 0;
  for (; i + kLanes <= p.n; i += kLanes) store(y + i, load(p.x + i) - l);
  for (; i < p.n; ++i) y[i] = p.x[i] - lse;
}

const float* row(const ggml_tensor* t, int64_t r1, int64_t r2, int64_t r3) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + r1 * t->nb[1] + r2 * t->nb[2] +
                                        r3 * t->nb[3]);
}

void compute(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n1 = dst->ne[1], n2 = dst->ne[2], rows = n1 * n2 * dst->ne[3];
  // Contiguous shares without gap or overlap: 10 rows over 4 threads start at 0, 2, 5 and 7.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t r1 = r % n1, r2 = r / n1 % n2, r3 = r / (n1 * n2);
    const Part pa{row(a, r1, r2, r3), a->ne[0]};
    const Part pb{b != nullptr ? row(b, r1, r2, r3) : nullptr, b != nullptr ? b->ne[0] : 0};
    // For a row of 1000 and 1000, m is 1000, the sum 2 and lse about 1000.693, so both outputs are
    // about -0.693.
    float m = part_max(pb, part_max(pa, -INFINITY));
    // A row of -inf alone gives NaN, as the softmax and logarithm do.
    const float lse = m + std::log(part_sum(pa, m) + part_sum(pb, m));
    float* y = const_cast<float*>(row(dst, r1, r2, r3));
    part_out(pa, lse, y);
    part_out(pb, lse, y + pa.n);
  }
}

// Values must be adjacent within a row because load() reads consecutive floats; the outer strides
// are free, as row() applies them.
bool rows_taken(const ggml_tensor* t) { return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

}  // namespace

bool log_softmax_rows_supported(const ggml_tensor* a, const ggml_tensor* b) {
  if (!rows_taken(a) || a->ne[0] < 1) return false;
  if (b == nullptr) return true;
  return rows_taken(b) && b->ne[0] >= 1 && b->ne[1] == a->ne[1] && b->ne[2] == a->ne[2] && b->ne[3] == a->ne[3];
}

// Expects inputs that log_softmax_rows_supported() accepts, since it checks nothing itself.
// Without b only one source is passed, and compute() takes the null src[1] as an empty part.
ggml_tensor* log_softmax_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* args[2] = {a, b};
  const int64_t n0 = a->ne[0] + (b != nullptr ? b->ne[0] : 0);
  return ggml_set_name(ggml_custom_4d(ctx, GGML_TYPE_F32, n0, a->ne[1], a->ne[2], a->ne[3], args, b != nullptr ? 2 : 1,
                                      compute, GGML_N_TASKS_MAX, nullptr),
                       "ext.log_softmax");
}

}  // namespace vocrin::ggml_ext
