#include "core/arch_registry.h"

#include <atomic>
#include <cstring>

// Each built-in family's table; the library is static, so only a reference from here keeps a
// family's objects in the link (a family cannot register itself from a static initialiser).
#define VOCRIN_ARCH(name)
#define VOCRIN_FAMILY(name, ns) \
  namespace vocrin::ns {            \
  extern const vocrin_arch_ops arch_ops; \
  }
#include "families.def"
#undef VOCRIN_FAMILY
#undef VOCRIN_ARCH

// The whisper family's reader of legacy files.
namespace vocrin::whisper {
vocrin_status load_bin(const char* path, const vocrin_model_load_params* params, vocrin_model** out);
}

namespace vocrin {
namespace {

struct Slot {
  const char* name;
  std::atomic<const vocrin_arch_ops*> ops;
};

Slot g_registry[] = {
#define VOCRIN_ARCH(name) {#name, nullptr},
#define VOCRIN_FAMILY(name, ns) {#name, &ns::arch_ops},
#include "families.def"
#undef VOCRIN_FAMILY
#undef VOCRIN_ARCH
};

std::atomic<LegacyLoadFn> g_legacy_loader{&whisper::load_bin};

Slot* find_slot(const char* name) {
  if (name == nullptr) return nullptr;
  for (Slot& s : g_registry)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

}  // namespace

const vocrin_arch_ops* find_arch_ops(const char* name) {
  Slot* s = find_slot(name);
  return s != nullptr ? s->ops.load(std::memory_order_acquire) : nullptr;
}

bool register_arch_ops(const char* name, const vocrin_arch_ops* ops) {
  Slot* s = find_slot(name);
  if (s == nullptr) return false;
  s->ops.store(ops, std::memory_order_release);
  return true;
}

size_t arch_count() { return sizeof g_registry / sizeof g_registry[0]; }

const char* arch_name(size_t index) { return index < arch_count() ? g_registry[index].name : nullptr; }

LegacyLoadFn legacy_whisper_loader() { return g_legacy_loader.load(std::memory_order_acquire); }

void register_legacy_whisper_loader(LegacyLoadFn fn) { g_legacy_loader.store(fn, std::memory_order_release); }

}  // namespace vocrin
