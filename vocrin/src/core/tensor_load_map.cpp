// Weights mapped from the model file: one CPU buffer over the whole mapping, each tensor at its
// payload's place. The mapping is private (copy-on-write), so a write into a weight never reaches
// the file; pages stay file-backed until written.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include <map>
#include <mutex>

#include "core/logging.h"
#include "core/tensor_load.h"

namespace vocrin {
namespace {

constexpr size_t kTensorAlignment = 32;  // what the CPU buffer asks of tensor addresses

// What munmap needs later; the ggml buffer made from this memory does not own it.
struct Mapping {
  void* addr;
  size_t size;
};

// A function-local static is built on first use, so the registry works even when called during
// static initialisation elsewhere.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<ggml_backend_buffer_t, Mapping>& registry() {
  static std::map<ggml_backend_buffer_t, Mapping> r;
  return r;
}

// Only a CPU device with host buffers can use file pages directly as tensor memory.
bool maps_host_memory(ggml_backend_t backend) {
  ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
  return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU &&
         ggml_backend_buft_is_host(ggml_backend_get_default_buffer_type(backend));
}

// Every tensor's payload inside the file and aligned for the CPU buffer.
bool payloads_fit(const gguf_context* gguf, ggml_context* weights, size_t file_size) {
  const size_t base = gguf_get_data_offset(gguf);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) return false;
    const size_t at = base + gguf_get_tensor_offset(gguf, id);
    // Testing the start first keeps the subtraction from wrapping. In a 1000-byte file, a payload
    // at 960 is aligned, but 64 bytes exceed the 40 left. File offsets suffice for the alignment
    // test because mmap returns a page-aligned address.
    if (at % kTensorAlignment != 0 || at > file_size || ggml_nbytes(t) > file_size - at) return false;
  }
  return true;
}

// Returns null on any failure without logging, and place_tensor_data then takes the allocating
// path.
ggml_backend_buffer_t map_file(const char* path, const gguf_context* gguf, ggml_context* weights) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* addr = MAP_FAILED;
  size_t size = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    size = static_cast<size_t>(st.st_size);
    // The fit is checked before mapping, so no tensor is ever pointed past the end of the file.
    // PROT_WRITE works on the read-only descriptor because the mapping is private.
    if (payloads_fit(gguf, weights, size)) addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  }
  // A mapping stays valid after its descriptor is closed.
  close(fd);
  if (addr == MAP_FAILED) return nullptr;
  ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(addr, size);
  if (buf == nullptr) {
    munmap(addr, size);
    return nullptr;
  }
  const size_t base = gguf_get_data_offset(gguf);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    char* at = static_cast<char*>(addr) + base + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, t->name));
    if (ggml_backend_tensor_alloc(buf, t, at) != GGML_STATUS_SUCCESS) {
      ggml_backend_buffer_free(buf);
      munmap(addr, size);
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Recorded only once every tensor is bound, so the registry never lists a mapping that was
  // undone above.
  registry()[buf] = Mapping{addr, size};
  return buf;
}

}  // namespace

vocrin_status place_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                ggml_backend_t backend, const char* who, ggml_backend_buffer_t* out) {
  *out = nullptr;
  if (path != nullptr && maps_host_memory(backend)) *out = map_file(path, gguf, weights);
  if (*out != nullptr) {
    ggml_backend_buffer_set_usage(*out, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return VOCRIN_STATUS_OK;
  }
  *out = ggml_backend_alloc_ctx_tensors(weights, backend);
  if (*out == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", who);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(*out, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // When loading fails, the allocated buffer is still in *out and remains the caller's to free.
  return load_tensor_data(path, gguf, weights, who);
}

// The handle serves only as a lookup key and is not dereferenced, which is why it may already be
// freed. Buffers that were allocated instead of mapped are not found and return at once, so
// callers need not tell the two apart.
void release_tensor_mapping(ggml_backend_buffer_t buffer) noexcept {
  Mapping m{nullptr, 0};
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(buffer);
    if (it == registry().end()) return;
    m = it->second;
    registry().erase(it);
  }
  munmap(m.addr, m.size);
}

}  // namespace vocrin
