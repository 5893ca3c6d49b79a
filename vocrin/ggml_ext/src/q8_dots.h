#pragma once
// Q8_0 products through integer dot products (vpdpbusd with AVX-512 VNNI, vpmaddwd on pairs of
// 16-bit values with AVX2): the kept panels of 32 rows hold the weights' bytes laid out for the
// machine's dot product, the activations are quantised per block of 32 values along k (with
// VNNI to 8 bits, as the tensor library quantises them for its own Q8_0 product; with AVX2 to
// 16 bits), and each block's int32 sums (exact) are scaled by both scales into F32 sums.
#include <ggml.h>

#include <cstdint>

#include "ggml_ext/linear.h"
#include "linear_rows.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
#define VOCRIN_Q8_DOTS 1
#define VOCRIN_Q8_VNNI 1
#elif defined(__AVX2__) && defined(__F16C__) && !defined(__AVX512F__)
#define VOCRIN_Q8_DOTS 1
#endif

namespace vocrin::ggml_ext {

#ifdef VOCRIN_Q8_DOTS
// A panel is 32 rows; per block of 32 values of k: the 32 rows' scales as floats, then the
// weights. With VNNI as [k / 4][row][k % 4] bytes, each value + 128 (unsigned), so that one
// 64-byte line holds four values of k of 16 rows: one operand of vpdpbusd. With AVX2 as
// [k / 2][row][k % 2] signed bytes: 16 bytes hold two values of k of 8 rows, widened to 16 bits
// they are one operand of vpmaddwd. As many bytes as the widened layout's panels.
constexpr int64_t kDotRows = 32;
constexpr int64_t kDotBlock = 32;
constexpr int64_t kDotPanelBlockBytes = kDotRows * int64_t(sizeof(float)) + kDotBlock * kDotRows;

// Panels p0 .. p1 of the Q8_0 weights w [K, M] into `out`.
void pack_dot_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1);

#ifndef VOCRIN_Q8_VNNI
// The K-quants (Q4_K, Q5_K, Q6_K) in the same form, with AVX2: per block of 32 values of k, the
// 32 rows' first floats, their second floats, then the values as the Q8_0 panels hold them. Q4_K
// and Q5_K (packed as I16): a weight is first * q - second, q its 4- or 5-bit value; Q6_K
// (packed as I32): first * q for the block's first 16 values and second * q for the rest, q its
// 6-bit value - 32 (the block's two scales of 16 values).
#define VOCRIN_K_DOTS 1
constexpr int64_t kKPanelBlockBytes = 2 * kDotRows * int64_t(sizeof(float)) + kDotBlock * kDotRows;
bool k_panels(ggml_type t);              // Q4_K, Q5_K and Q6_K
ggml_type k_panel_type(ggml_type t);     // the packed copy's type: I16 or I32
void pack_k_panels(const ggml_tensor* w, uint8_t* out, int64_t p0, int64_t p1);
#endif

// Thread ith's share of dst [M, N] = w x + b and the epilogue, as linear_rows(), from packed
// panels of pack_dot_panels() (I8) or pack_k_panels() (I16, I32). Each output is the same sum at every thread count and in every
// split of the tokens.
void dot_rows(const ActivationRows& x, int64_t N, const ggml_tensor* packed, const ggml_tensor* b, ggml_tensor* dst,
              int nth, const Epilogue& e);
#endif

}  // namespace vocrin::ggml_ext
