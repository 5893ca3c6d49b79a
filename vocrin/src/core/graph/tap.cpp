/*
 * Names tensors while a graph is built and writes chosen ones out after it has run. A tap made by
 * a TapList passes each named tensor back to that list through record; dump_taps later walks the
 * entries in order and looks up a file name for each.
 */
#include "core/graph/tap.h"

#include <cstdio>
#include <cstring>

#include "core/debug_dump.h"

namespace vocrin::graph {

ggml_tensor* set_name(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* input(ggml_context* ctx, ggml_type t, int64_t n0, int64_t n1, int64_t n2, int64_t n3, const char* name) {
  ggml_tensor* x = ggml_new_tensor_4d(ctx, t, n0, n1, n2, n3);
  set_name(x, name);
  ggml_set_input(x);
  return x;
}

ggml_tensor* Tap::operator()(ggml_tensor* t, const char* name) const {
  if (t == nullptr) return t;
  if (scope.empty()) {
    ggml_set_name(t, name);
  } else {
    const std::string full = scope + "." + name;
    ggml_set_name(t, full.c_str());
  }
  if (keep) vocrin::debug::keep_for_dump(t);
  // Passes the name as ggml stored it, so a name too long for GGML_MAX_NAME arrives cut short, and
  // find() must be given that form.
  if (fn != nullptr) fn(user, ggml_get_name(t), t);
  return t;
}

ggml_tensor* Tap::operator()(ggml_tensor* t, const char* pattern, int index) const {
  char name[GGML_MAX_NAME];
  std::snprintf(name, sizeof name, pattern, index);
  return (*this)(t, name);
}

Tap Tap::within(const std::string& inner) const {
  Tap t = *this;
  // Scopes nest: "enc" and then "block" give "enc.block".
  t.scope = scope.empty() ? inner : scope + "." + inner;
  return t;
}

Tap TapList::tap(bool keep) {
  Tap t;
  t.fn = &TapList::record;
  // The tap points at this list, which must stay in place while the tap is in use.
  t.user = this;
  t.keep = keep;
  return t;
}

void TapList::record(void* user, const char* name, ggml_tensor* t) {
  static_cast<TapList*>(user)->entries_.emplace_back(name, t);
}

ggml_tensor* TapList::find(const std::string& name) const {
  for (const auto& [n, t] : entries_)
    if (n == name) return t;
  return nullptr;
}

namespace {

// The file name of a tapped name, or empty.
std::string file_name(const std::string& name, const std::vector<DumpName>& names) {
  for (const DumpName& d : names) {
    const size_t n = std::strlen(d.tap);
    if (n > 0 && d.tap[n - 1] == '.') {
      // The name must be longer than the prefix, so "enc.block." alone does not match. The first
      // matching row wins.
      if (name.size() > n && name.compare(0, n, d.tap) == 0) {
        return std::string(d.file) + name.substr(n);
      }
    } else if (name == d.tap) {
      return d.file;
    }
  }
  return {};
}

}  // namespace

void dump_taps(const TapList& taps, const std::vector<DumpName>& names) {
  if (!vocrin::debug::dump_active()) return;
  for (const auto& [name, t] : taps.entries()) {
    const std::string file = file_name(name, names);
    if (!file.empty()) vocrin::debug::dump_tensor(file.c_str(), t);
  }
}

}  // namespace vocrin::graph
