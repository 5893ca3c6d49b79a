#pragma once
// The one way a graph builder names an intermediate tensor for dumps and tests. `tap(t, name)`
// names the tensor, keeps its data past the computation while tensor dumping is on, and hands it
// to the callback, when there is one (a test collecting stages, the runner collecting dumps).
#include <ggml.h>

#include <string>
#include <utility>
#include <vector>

namespace vocrin::graph {

// Sets the name of a non-null tensor; returns it.
ggml_tensor* set_name(ggml_tensor* t, const char* name);

// A graph input of shape [n0, n1, n2, n3] and type `t` named `name`.
ggml_tensor* input(ggml_context* ctx, ggml_type t, int64_t n0, int64_t n1, int64_t n2, int64_t n3, const char* name);
// The same of shape [n0, n1].
inline ggml_tensor* input(ggml_context* ctx, ggml_type t, int64_t n0, int64_t n1, const char* name) {
  return input(ctx, t, n0, n1, 1, 1, name);
}

struct Tap {
  using Fn = void (*)(void* user, const char* name, ggml_tensor* t);
  Fn fn = nullptr;
  void* user = nullptr;
  bool keep = true;   // false: only names (graphs whose stages are never dumped)
  std::string scope;  // when set, names become "<scope>.<name>"

  ggml_tensor* operator()(ggml_tensor* t, const char* name) const;
  // The name from a printf pattern with one integer, such as "enc.block.%d.out".
  ggml_tensor* operator()(ggml_tensor* t, const char* pattern, int index) const;
  // The same callback under a (further) scope.
  Tap within(const std::string& inner) const;
};

// Tensors a graph tapped, in the order it tapped them.
class TapList {
 public:
  // A tap that records into this list.
  Tap tap(bool keep = true);
  ggml_tensor* find(const std::string& name) const;  // null when not tapped
  const std::vector<std::pair<std::string, ggml_tensor*>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  static void record(void* user, const char* name, ggml_tensor* t);
  std::vector<std::pair<std::string, ggml_tensor*>> entries_;
};

// A dump file name for tapped names: `tap` is a whole name, or a prefix when it ends in '.'
// ("enc.block." with file "encoder.block" gives "encoder.block3.out" for "enc.block.3.out").
struct DumpName {
  const char* tap;
  const char* file;
};

// Writes every tapped tensor that the table names (vocrin::debug::dump_tensor) under its file
// name; nothing while dumping is off. Tensors the table does not name are passed over.
void dump_taps(const TapList& taps, const std::vector<DumpName>& names);

}  // namespace vocrin::graph
