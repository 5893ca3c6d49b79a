#pragma once
// Weight tensors of a GGUF model: checked lookup, payload streaming into backend buffers, small
// F32 tables read to the host, and F32 copies of F16 pointwise-convolution weights for the CPU.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "vocrin.h"

namespace vocrin {

// The tensor `name` of `ctx` when its type is one of `types` and its first `n_expected` dimensions
// are `expected_ne` (the rest 1); otherwise null after one error line.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const ggml_type* types, size_t n_types,
                                const int64_t* expected_ne, size_t n_expected, const char* who);

// Streams every tensor of `weights` (creation order) from the GGUF file at `path`. 0 or 4.
vocrin_status load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights, const char* who);

// Gives every tensor of `weights` its bytes on `backend` into *out (usage: weights). On a CPU
// backend the file is mapped copy-on-write and the tensors point into the mapping (file-backed
// pages, read on first touch); otherwise, or when the file cannot be mapped, a buffer of the
// backend is allocated and filled by load_tensor_data. 0, 4 or 7.
vocrin_status place_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                ggml_backend_t backend, const char* who, ggml_backend_buffer_t* out);

// Unmaps the file mapping behind `buffer` when it has one (after the buffer is freed).
void release_tensor_mapping(ggml_backend_buffer_t buffer) noexcept;

// Codes of read_tensor_f32.
enum ReadF32 : int32_t {
  kReadF32Ok = 0,
  kReadF32Absent = 1,  // no message
  kReadF32WrongType = 2,
  kReadF32WrongSize = 3,
  kReadF32Io = 4,
};

// Reads the F32 tensor `name` into `out` (cleared first); `expected` 0 accepts any count.
int32_t read_tensor_f32(const gguf_context* gguf, const char* path, const char* name, size_t expected,
                        const char* who, std::vector<float>* out);

// A weight-record slot and the F16 tensor it points at.
struct PromoteEntry {
  ggml_tensor** slot;
  ggml_tensor* source;
};

// The log lines of a widening, each with the family name first: a failed buffer, no conversion
// for the source type (the weights stay as they are), and the count of widened weights (%zu).
struct WidenMessages {
  const char* alloc_failed;
  const char* no_trait;
  const char* done;
};

// F32 copies of the entries' `from` sources in a new context and buffer on `backend` (handed to
// the caller, which frees them), the slots pointed at the copies; the sources stay. 0 or 7.
vocrin_status widen_to_f32(ggml_backend_t backend, const std::vector<PromoteEntry>& entries, ggml_type from,
                           const char* who, const WidenMessages& say, ggml_context** out_ctx,
                           ggml_backend_buffer_t* out_buffer);

// On a CPU primary: F32 copies of the entries' sources in a new context and buffer (handed to the
// caller, which frees them), the slots pointed at the copies. Otherwise nothing. 0 or 7.
vocrin_status promote_conv_pw_to_f32(const BackendPlacement& placement, const std::vector<PromoteEntry>& entries,
                                     const char* who, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

}  // namespace vocrin
