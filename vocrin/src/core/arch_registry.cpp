#include "core/arch_registry.h"

#include <atomic>
#include <cstring>

#include "whisper/whisper.h"

namespace vocrin {
namespace {

// A family joins by defining its table (in src/<family>/) and putting its address into the slot of
// its name here; the whisper family also sets g_legacy_loader to its reader of legacy files. The
// library is static: only a reference from here keeps a family's objects in the link, so a family
// cannot register itself from a static initialiser.
struct Slot {
  const char* name;
  std::atomic<const vocrin_arch_ops*> ops;
};

Slot g_registry[] = {
    {"parakeet", nullptr},        {"cohere_asr", nullptr},         {"canary", nullptr},
    {"qwen3_asr", nullptr},       {"voxtral", nullptr},            {"voxtral_realtime", nullptr},
    {"canary_qwen", nullptr},     {"whisper", &whisper::arch_ops},            {"moonshine", nullptr},
    {"moonshine_streaming", nullptr}, {"sensevoice", nullptr},     {"funasr_nano", nullptr},
    {"gigaam", nullptr},          {"granite_speech", nullptr},     {"granite_speech_nar", nullptr},
    {"medasr", nullptr},          {"moss", nullptr},               {"sortformer", nullptr},
    {"granite_speech5_ctc", nullptr},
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

LegacyLoadFn legacy_whisper_loader() { return g_legacy_loader.load(std::memory_order_acquire); }

void register_legacy_whisper_loader(LegacyLoadFn fn) { g_legacy_loader.store(fn, std::memory_order_release); }

}  // namespace vocrin
