/*
 * Writes float tensors to disk as a raw .f32 file with a .json description beside it, when
 * VOCRIN_DUMP_DIR names a directory. dump_dir_enabled reads that variable and switches dumping on;
 * until it has run, the other entry points see dumping as off and do nothing. Tensors and host
 * arrays are checked separately, then share one writer, which builds the file name from the
 * innermost scope and the dump's name. Problems go to standard error as one line and the caller
 * gets no status, so a failed dump does not stop a run.
 */
#include "core/debug_dump.h"

#include <ggml-backend.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace vocrin::debug {
namespace {

// One scope stack serves the whole process, so a scope pushed on one thread also prefixes dumps
// made on another. `scope_lock` guards `scopes` only; `dir` is written once, before `enabled`
// turns true.
struct State {
  std::once_flag once;
  std::atomic<bool> enabled{false};
  std::string dir;
  std::mutex scope_lock;
  std::vector<std::string> scopes;
};

// Allocated once and never freed, so it can still be used while other static objects are being
// destroyed at exit.
State& state() {
  static State* s = new State;
  return *s;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 bytes is cut off by vsnprintf.
void say(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::fprintf(stderr, "vocrin-debug: %s\n", buf);
}

const char* shown(const char* name) { return name ? name : "(null)"; }

// The name becomes part of a file path, so path separators, control bytes and empty names are
// refused: "dec.block.0.out" passes, "dec/out" does not.
bool unsafe(const char* name) {
  if (name == nullptr || *name == '\0') return true;
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c >= 0x01 && c <= 0x1F) || c == '/' || c == '\\') return true;
  }
  return false;
}

std::string stem_of(const char* name) {
  State& s = state();
  std::lock_guard lock(s.scope_lock);
  // Only the innermost scope counts and no separator is added: scopes "a." then "b." with the name
  // "out" give "b.out".
  return s.scopes.empty() ? std::string(name) : s.scopes.back() + name;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because a UTF-8 byte above 0x7F could be negative as a plain char and would then
  // fall under the 0x20 test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string number(double v) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  std::ostringstream os;
  // Nine significant digits are enough to tell any two 32-bit floats apart.
  os.precision(9);
  os << v;
  return os.str();
}

// Writes <stem>.f32 and <stem>.json; a failure is one line on standard error.
void write_dump(const char* fn, const char* name, const std::string& stem, const std::string& json_name,
                const float* data, size_t count, const std::vector<int64_t>& shape, const char* stage) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double v = data[i];
    // NaN is left out of the range but still reaches the sum: 1, NaN, 3 gives min 1, max 3 and a
    // null mean. With nothing but NaN the bounds stay infinite and are written as null too.
    if (!std::isnan(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    sum += v;
  }
  const std::string base = state().dir + "/" + stem;
  const std::string bin_path = base + ".f32";
  {
    std::ofstream f(bin_path, std::ios::binary | std::ios::trunc);
    if (!f) return say("%s(\"%s\"): cannot open %s for write", fn, shown(name), bin_path.c_str());
    f.write(reinterpret_cast<const char*>(data), std::streamsize(count * sizeof(float)));
    if (!f) return say("%s(\"%s\"): write failed for %s", fn, shown(name), bin_path.c_str());
  }
  const std::string json_path = base + ".json";
  std::ofstream f(json_path, std::ios::trunc);
  if (!f) return say("%s(\"%s\"): cannot open %s for write", fn, shown(name), json_path.c_str());
  f << "{\n";
  f << "  \"name\": " << json_string(json_name) << ",\n";
  if (stage != nullptr && *stage != '\0') f << "  \"stage\": " << json_string(stage) << ",\n";
  f << "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) f << (i ? ", " : "") << shape[i];
  f << "],\n";
  f << "  \"dtype\": \"f32\",\n";
  f << "  \"layout\": \"row-major\",\n";
  f << "  \"min\": " << number(lo) << ",\n";
  f << "  \"max\": " << number(hi) << ",\n";
  // `count` is above zero here, since both callers turn away empty input.
  f << "  \"mean\": " << number(sum / double(count)) << ",\n";
  f << "  \"source\": { \"kind\": \"vocrin\" }\n";
  f << "}\n";
  // Pushes buffered text out now, so that a write error shows in the check that follows.
  f.flush();
  if (!f) say("%s(\"%s\"): write failed for %s", fn, shown(name), json_path.c_str());
}

}  // namespace

bool dump_dir_enabled() {
  State& s = state();
  // The environment is read once per process; a later change to the variable has no effect.
  std::call_once(s.once, [&] {
    const char* dir = std::getenv("VOCRIN_DUMP_DIR");
    if (dir != nullptr && *dir != '\0') {
      s.dir = dir;
      // The release store pairs with the acquire loads, so a thread that sees true also sees the
      // finished `dir`.
      s.enabled.store(true, std::memory_order_release);
      std::fprintf(stderr, "vocrin-debug: dumping tensors to %s\n", dir);
    }
  });
  return s.enabled.load(std::memory_order_acquire);
}

bool dump_active() { return state().enabled.load(std::memory_order_acquire); }

// Hands `name` back in every case, null included. The text is copied onto the stack, so the
// caller's string need not outlive the call.
const char* push_scope(const char* name) {
  if (dump_active() && name != nullptr) {
    State& s = state();
    std::lock_guard lock(s.scope_lock);
    s.scopes.emplace_back(name);
  }
  return name;
}

void pop_scope() {
  if (!dump_active()) return;
  State& s = state();
  std::lock_guard lock(s.scope_lock);
  if (!s.scopes.empty()) s.scopes.pop_back();
}

ggml_tensor* keep_for_dump(ggml_tensor* tensor) {
  if (!dump_active()) return tensor;
  // A view has no memory of its own, so its sources are marked as well; the output flag keeps
  // ggml's graph allocator from reusing their memory for later nodes. It has to be set before the
  // graph is allocated.
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
  return tensor;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!dump_active()) return;
  if (tensor == nullptr) return say("dump_tensor(\"%s\"): null tensor", shown(name));
  if (unsafe(name)) return say("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
  if (tensor->type != GGML_TYPE_F32)
    return say("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
  const size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) return say("dump_tensor(\"%s\"): tensor has 0 bytes", name);
  if (bytes % sizeof(float) != 0)
    return say("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
  std::vector<float> host;
  try {
    host.resize(bytes / sizeof(float));
  } catch (const std::bad_alloc&) {
    return say("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
  }
  // A tensor with a backend buffer may live in device memory, so it is copied through the backend;
  // without one, `data` is read directly as host memory.
  if (tensor->buffer != nullptr) ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
  else std::memcpy(host.data(), tensor->data, bytes);
  int dims = 1;
  // Trailing dimensions of 1 are dropped but inner ones stay: ne {5, 1, 3, 1} counts as three
  // dimensions.
  if (tensor->ne[3] != 1) dims = 4;
  else if (tensor->ne[2] != 1) dims = 3;
  else if (tensor->ne[1] != 1) dims = 2;
  std::vector<int64_t> shape;
  // ggml lists the fastest-varying dimension first and row-major shapes list it last, hence the
  // reversal: ne {80, 100, 1, 1} becomes [100, 80].
  for (int d = dims - 1; d >= 0; --d) shape.push_back(tensor->ne[d]);
  write_dump("dump_tensor", name, stem_of(name), name, host.data(), host.size(), shape, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elements, const int64_t* shape, int n_dims,
                   const char* stage) {
  if (!dump_active()) return;
  if (data == nullptr || n_elements <= 0)
    return say("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
  if (unsafe(name)) return say("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
  if (shape == nullptr || n_dims <= 0) return say("dump_host_f32(\"%s\"): missing shape", name);
  long long product = 1;
  for (int i = 0; i < n_dims; ++i) {
    // Checked for each dimension, because two negative ones could multiply to a matching count, as
    // -2 by -3 does for 6 elements.
    if (shape[i] < 1)
      return say("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
    product *= shape[i];
  }
  if (product != n_elements)
    return say("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
               static_cast<long long>(n_elements));
  const std::string stem = stem_of(name);
  // The JSON name carries the scope prefix here, whereas dump_tensor records the bare name and
  // shows the scope only in the file name.
  write_dump("dump_host_f32", name, stem, stem, data, size_t(n_elements), std::vector<int64_t>(shape, shape + n_dims),
             stage);
}

}  // namespace vocrin::debug
