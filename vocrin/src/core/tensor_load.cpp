/*
 * Looks up model tensors and moves their bytes from a GGUF file to backend or host memory.
 * get_tensor_checked validates the tensors a model expects, load_tensor_data fills already
 * allocated weights through a staging buffer, and read_tensor_f32 fetches one small table without
 * a ggml context. widen_to_f32 builds converted copies and redirects the caller's slots to them;
 * promote_conv_pw_to_f32 applies it to F16 weights when the primary backend is the CPU. Failures
 * are logged with `who` in front, except for absent F32 tables and some out-of-memory returns.
 */
#include "core/tensor_load.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/logging.h"

namespace vocrin {
namespace {

// unique_ptr skips the deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_read(const char* path) { return File(path != nullptr ? std::fopen(path, "rb") : nullptr); }

// Takes off_t instead of the long of fseek, so where off_t has 64 bits, weights beyond 2 GiB can
// be reached.
bool seek_to(FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace

// Checks run from existence to type to shape, and the first failure is the only one logged.
// expected_ne follows ggml order, where ne[0] is the dimension contiguous in memory.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const ggml_type* types, size_t n_types,
                                const int64_t* expected_ne, size_t n_expected, const char* who) {
  ggml_tensor* t = ctx != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
  if (t == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: missing tensor \"%s\"", who, name);
    return nullptr;
  }
  bool type_ok = false;
  for (size_t i = 0; i < n_types; ++i) type_ok = type_ok || types[i] == t->type;
  if (!type_ok) {
    char list[192] = {0};
    size_t used = 0;
    for (size_t i = 0; i < n_types; ++i) {
      const int w = std::snprintf(list + used, sizeof list - used, "%s%s", i > 0 ? "," : "", ggml_type_name(types[i]));
      // snprintf returns the length it wanted to write. With 188 bytes used and 5 more wanted, 193
      // does not fit in 192, so used stays at 188 and the terminator below drops the partial name.
      if (w < 0 || used + static_cast<size_t>(w) >= sizeof list) break;  // cut where it would overflow
      used += static_cast<size_t>(w);
    }
    list[used] = '\0';
    log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", who, name, list,
               ggml_type_name(t->type));
    return nullptr;
  }
  // A ggml tensor has four dimensions; a larger count would read past t->ne in the loops below.
  if (n_expected < 1 || n_expected > 4) {
    log_printf(VOCRIN_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", who, n_expected, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_expected; ++i)
    if (t->ne[i] != expected_ne[i]) {
      log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", who, name, i,
                 static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  // With {512, 80} expected, a tensor of {512, 80, 3, 1} passes the loop above and fails here at
  // ne[2]=3.
  for (size_t i = n_expected; i < 4; ++i)
    if (t->ne[i] != 1) {
      log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", who, name, i,
                 static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  return t;
}

// The tensors must already have backend memory, since this only copies bytes into them. A failure
// midway leaves the earlier tensors filled and the later ones not.
vocrin_status load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights, const char* who) {
  File f = open_read(path);
  if (!f) {
    log_printf(VOCRIN_LOG_ERROR, "%s: failed to reopen %s for tensor data", who, path != nullptr ? path : "(null)");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  std::vector<uint8_t> staging;
  const size_t data_offset = gguf_get_data_offset(gguf);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) {
      log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", who, t->name);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // Tensor offsets in GGUF count from the start of the data section, so the section's own file
    // offset is added.
    if (!seek_to(f.get(), data_offset + gguf_get_tensor_offset(gguf, id))) {
      log_printf(VOCRIN_LOG_ERROR, "%s: seek failed for tensor \"%s\"", who, t->name);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = ggml_nbytes(t);
    // The buffer only grows: tensors of 4, 1 and 8 MB resize it twice, and its final size is that
    // of the largest tensor.
    if (staging.size() < n) staging.resize(n);
    if (std::fread(staging.data(), 1, n, f.get()) != n) {
      log_printf(VOCRIN_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", who, t->name, n);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // Goes through the backend interface because the tensor's memory may not be addressable by the
    // host.
    ggml_backend_tensor_set(t, staging.data(), 0, n);
  }
  return VOCRIN_STATUS_OK;
}

// All checks on the tensor's description come before the file is opened. `out` holds values only
// when the result is kReadF32Ok, and then at least one, because an empty tensor is refused. An
// absent tensor stays silent so that a caller can treat it as optional.
int32_t read_tensor_f32(const gguf_context* gguf, const char* path, const char* name, size_t expected,
                        const char* who, std::vector<float>* out) {
  out->clear();
  const int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) return kReadF32Absent;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", who, name, static_cast<int>(type),
               static_cast<int>(GGML_TYPE_F32));
    return kReadF32WrongType;
  }
  const size_t size = gguf_get_tensor_size(gguf, id);
  if (size == 0 || size % sizeof(float) != 0) {
    log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", who, name, size,
               sizeof(float));
    return kReadF32WrongSize;
  }
  // For example, 320 bytes are 80 floats and pass when `expected` is 80 or 0.
  if (expected != 0 && size / sizeof(float) != expected) {
    log_printf(VOCRIN_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", who, name, size / sizeof(float),
               expected);
    return kReadF32WrongSize;
  }
  File f = open_read(path);
  if (!f) {
    log_printf(VOCRIN_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", who, path != nullptr ? path : "(null)",
               name);
    return kReadF32Io;
  }
  if (!seek_to(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
    log_printf(VOCRIN_LOG_ERROR, "%s: seek failed for tensor \"%s\"", who, name);
    return kReadF32Io;
  }
  out->resize(size / sizeof(float));
  const size_t got = std::fread(out->data(), 1, size, f.get());
  if (got != size) {
    log_printf(VOCRIN_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", who, name, got, size);
    // The vector was resized before the read, so without this a caller would see a partly filled
    // table.
    out->clear();
    return kReadF32Io;
  }
  return kReadF32Ok;
}

// Slots are redirected only after every copy, the buffer and the conversion function exist, so an
// early return leaves the model on its source tensors. The two out parameters are written only
// when copies were made; a caller that frees them later must set them to null beforehand, because
// OK is also returned when nothing was done.
vocrin_status widen_to_f32(ggml_backend_t backend, const std::vector<PromoteEntry>& entries, ggml_type from,
                           const char* who, const WidenMessages& say, ggml_context** out_ctx,
                           ggml_backend_buffer_t* out_buffer) {
  if (backend == nullptr || entries.empty()) return VOCRIN_STATUS_OK;
  // With no_alloc the context holds only tensor headers, one overhead per entry plus some slack;
  // the values go into the backend buffer allocated below.
  ggml_init_params params{entries.size() * ggml_tensor_overhead() + 256, nullptr, /*no_alloc=*/true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> copies;
  copies.reserve(entries.size());
  for (const PromoteEntry& e : entries) {
    ggml_tensor* c = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(e.source), e.source->ne);
    if (c == nullptr) {
      ggml_free(ctx);
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    ggml_set_name(c, e.source->name);
    copies.push_back(c);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, say.alloc_failed, who);
    ggml_free(ctx);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  // A missing conversion is no error: both allocations are released and the slots keep pointing at
  // the sources.
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(VOCRIN_LOG_WARN, say.no_trait, who);
    contained_buffer_free(buf);
    ggml_free(ctx);
    return VOCRIN_STATUS_OK;
  }
  std::vector<uint8_t> raw;
  std::vector<float> values;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PromoteEntry& e = entries[i];
    // A 3 by 4 F16 tensor gives 24 raw bytes and 12 elements, which become 48 bytes in the copy.
    const size_t nbytes = ggml_nbytes(e.source);
    const int64_t n = ggml_nelements(e.source);
    if (raw.size() < nbytes) raw.resize(nbytes);
    if (values.size() < static_cast<size_t>(n)) values.resize(static_cast<size_t>(n));
    // Source and copy are reached through host vectors, so neither has to be in host memory.
    ggml_backend_tensor_get(e.source, raw.data(), 0, nbytes);
    traits->to_float(raw.data(), values.data(), n);
    ggml_backend_tensor_set(copies[i], values.data(), 0, static_cast<size_t>(n) * sizeof(float));
    *e.slot = copies[i];
  }
  *out_ctx = ctx;
  *out_buffer = buf;
  // The texts in `say` serve as format strings: `done` must take a string and then a size_t, the
  // other two a string alone.
  log_printf(VOCRIN_LOG_INFO, say.done, who, entries.size());
  return VOCRIN_STATUS_OK;
}

vocrin_status promote_conv_pw_to_f32(const BackendPlacement& placement, const std::vector<PromoteEntry>& entries,
                                     const char* who, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  if (placement.primary_kind != kBackendCpu || placement.primary == nullptr || entries.empty())
    return VOCRIN_STATUS_OK;
  static const WidenMessages say{"%s: conv_pw f32 promotion buffer alloc failed",
                                 "%s: no f16 to_float trait — skipping conv pw promotion",
                                 "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend"};
  return widen_to_f32(placement.primary, entries, GGML_TYPE_F16, who, say, out_ctx, out_buffer);
}

}  // namespace vocrin
