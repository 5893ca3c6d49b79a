/*
 * Adds matrix products to a graph, choosing between the stock ggml product and the CPU kernels of
 * ggml_ext. chunk_linear and q8_linear test for a special case and otherwise defer, chosen_linear
 * decides by processor, and fused_linear decides by shapes and types. These calls only add nodes;
 * the row-copying callbacks run later, when the graph is computed. flatten_pointwise and
 * whole_panels prepare weights ahead of the graphs that use them.
 */
#include "core/graph/blocks/linear.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cstring>

#include "core/graph/blocks/conv.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  // Without this a backend may accumulate in half precision, where large sums lose digits or
  // overflow.
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

bool packed_product_pays() {
  const bool fits = ggml_cpu_has_avx512() != 0 || (ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0);
  return env_override("VOCRIN_PACKED_LINEAR", "VOCRIN_NO_PACKED_LINEAR", fits);
}

namespace {

constexpr int64_t kSpacing = 16, kSpacedMinOutputs = 256;

// Rows of x that share an L1 set, under a product wide enough for the copy to cost little.
bool conflicting_rows(const ggml_tensor* x, const ggml_tensor* w) {
  // 1024 floats make a stride of 4096 bytes and conflict; 1000 floats make 4000 and do not.
  return x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->nb[1] % 4096 == 0 && x->ne[2] == 1 &&
         x->ne[3] == 1 && w->ne[1] >= kSpacedMinOutputs;
}

void copy_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[1];
  // Each thread takes its own range of rows, without gap or overlap: 10 rows on 4 threads split as
  // 0-2, 2-5, 5-7 and 7-10, ends excluded.
  for (int64_t r = n * ith / nth; r < n * (ith + 1) / nth; ++r)
    std::memcpy(static_cast<char*>(dst->data) + r * dst->nb[1], static_cast<const char*>(x->data) + r * x->nb[1],
                size_t(x->ne[0]) * sizeof(float));
}

// dst [A + B, N]: the rows of src 0 [A, N] and src 1 [B, N] side by side.
void join_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n = dst->ne[1];
  // Widths in bytes; both sources must be F32 with contiguous elements in each row, since rows are
  // copied with memcpy.
  const size_t wa = size_t(a->ne[0]) * sizeof(float), wb = size_t(b->ne[0]) * sizeof(float);
  for (int64_t r = n * ith / nth; r < n * (ith + 1) / nth; ++r) {
    char* to = static_cast<char*>(dst->data) + r * dst->nb[1];
    std::memcpy(to, static_cast<const char*>(a->data) + r * a->nb[1], wa);
    std::memcpy(to + wa, static_cast<const char*>(b->data) + r * b->nb[1], wb);
  }
}

}  // namespace

ggml_tensor* spaced_rows(ggml_context* ctx, ggml_tensor* x) {
  ggml_tensor* args[1] = {x};
  // For 1024 floats the new stride is 1040 * 4 = 4160 bytes, so successive rows start 64 bytes
  // further on modulo 4096. The 16 extra floats are never written, and the view returned hides
  // them.
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] + kSpacing, x->ne[1], 1, 1, args, 1, copy_rows, GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(y, "spaced_rows");
  return ggml_view_2d(ctx, y, x->ne[0], x->ne[1], y->nb[1], 0);
}

ggml_tensor* product_rows(ggml_context* ctx, ggml_tensor* x, const ggml_tensor* w) {
  return conflicting_rows(x, w) ? spaced_rows(ctx, x) : x;
}

ggml_tensor* fused_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (vocrin::ggml_ext::linear_supported(x, w, b)) {
    return vocrin::ggml_ext::linear(ctx, product_rows(ctx, x, w), w, b);
  }
  if (vocrin::ggml_ext::token_linear_pays(x, w, b)) return vocrin::ggml_ext::token_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* chosen_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // fused_linear has its own few-token test, so the one below serves only processors where the
  // packed kernel does not pay.
  if (packed_product_pays()) return fused_linear(ctx, x, w, b);
  // (the packed copies' few-token kernel is the packed kernel's)
  if (vocrin::ggml_ext::token_linear_pays(x, w, b) && !vocrin::ggml_ext::token_linear_kept(x, w, b))
    return vocrin::ggml_ext::token_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* chunk_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // This goes straight to the kernel, without the row spacing that fused_linear would apply.
  if (packed_product_pays() && vocrin::ggml_ext::few_tokens_copy_pays(x, w, b))
    return vocrin::ggml_ext::linear(ctx, x, w, b);
  return chosen_linear(ctx, x, w, b);
}

ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (w != nullptr && w->type == GGML_TYPE_Q8_0 && vocrin::ggml_ext::q8_activations_quantised())
    return chosen_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* chosen_rows_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // ggml can only reshape contiguous tensors, so a permuted or strided x is copied first.
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_tensor* y = chosen_linear(ctx, ggml_reshape_2d(ctx, x, x->ne[0], ggml_nrows(x)), w, b);
  // The rows return to their windows, with the two outer dimensions merged: x [512, 10, 4, 2] is
  // multiplied as 80 rows and comes back as [out, 10, 8].
  return ggml_reshape_3d(ctx, y, y->ne[0], x->ne[1], x->ne[2] * x->ne[3]);
}

ggml_tensor* pointwise_matrix(ggml_context* ctx, ggml_tensor* w) {
  return w->ne[2] == 1 && w->ne[3] == 1 ? w : ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]);
}

void flatten_pointwise(ggml_tensor* w) {
  // Quantised types are left alone, because their blocks run along ne[0], which changes here.
  if (w == nullptr || w->ne[0] != 1 || w->ne[3] != 1 || ggml_blck_size(w->type) != 1 || !ggml_is_contiguous(w)) return;
  // The order matters: each size is read before it is overwritten, and the strides are computed
  // from the new sizes. [1, 512, 1024] becomes [512, 1024, 1].
  w->ne[0] = w->ne[1];
  w->ne[1] = w->ne[2];
  w->ne[2] = 1;
  w->nb[1] = w->nb[0] * size_t(w->ne[0]);
  w->nb[2] = w->nb[1] * size_t(w->ne[1]);
  w->nb[3] = w->nb[2];
}

ggml_tensor* whole_panels(ggml_context* ctx, ggml_tensor* w) {
  constexpr int64_t kPanel = 32;
  if (ctx == nullptr || w == nullptr || w->buffer == nullptr || w->data == nullptr || w->view_src != nullptr ||
      !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] % kPanel == 0 || w->ne[1] < 2 * kPanel)
    return nullptr;
  // Rounds down to whole panels: 1025 rows give 1024, and 100 give 96. Rows lie one after another,
  // so the first ones start at w->data.
  ggml_tensor* head = ggml_new_tensor_2d(ctx, w->type, w->ne[0], w->ne[1] / kPanel * kPanel);
  if (head == nullptr) return nullptr;
  ggml_format_name(head, "%s.panels", w->name);
  // The same bytes, not a view: a tensor of the weights' buffer that our kernel takes as a model's.
  if (ggml_backend_tensor_alloc(w->buffer, head, w->data) != GGML_STATUS_SUCCESS) return nullptr;
  return head;
}

ggml_tensor* split_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* head, ggml_tensor* b) {
  const int64_t M = w->ne[1], H = head != nullptr ? head->ne[1] : 0;
  // The head is tested without the bias, which is split only further down.
  if (head == nullptr || H >= M || !packed_product_pays() || !vocrin::ggml_ext::linear_supported(x, head, nullptr))
    return chosen_linear(ctx, x, w, b);
  const size_t es = sizeof(float);
  ggml_tensor* y = fused_linear(ctx, x, head, b != nullptr ? ggml_view_1d(ctx, b, H, 0) : nullptr);
  // The remaining rows start H strides into w, and their bias H floats into b. With M = 1025 and H
  // = 1024 this is one row, whose bias lies at byte 4096.
  ggml_tensor* rest = linear(ctx, x, ggml_view_2d(ctx, w, w->ne[0], M - H, w->nb[1], size_t(H) * w->nb[1]),
                             b != nullptr ? ggml_view_1d(ctx, b, M - H, size_t(H) * es) : nullptr);
  ggml_tensor* parts[2] = {y, rest};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, M, x->ne[1], 1, 1, parts, 2, join_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
  // On success the sum may be in y's own node, so callers must use the result and no longer read y
  // as the bare product.
  ggml_tensor* fused = vocrin::ggml_ext::add_into_linear(y, x);
  return fused != nullptr ? fused : ggml_add(ctx, x, y);
}

}  // namespace vocrin::graph
