#pragma once
// The operation table that every model family supplies, and the registry that maps a model file's
// `general.architecture` to it.
#include <cstddef>
#include <cstdint>

#include "vocrin.h"

namespace vocrin {
struct LoadContext;
}

// One per architecture: a static, read-only table referenced by every model of the family. A null
// slot is an operation the family does not offer.
struct vocrin_arch_ops {
  const char* name;  // the architecture name
  // Builds the model (required for GGUF models). Sets ops, variant, capabilities, features,
  // placement, tensors and load time before returning 0. A model left in *out on failure is
  // destroyed by the loader.
  vocrin_status (*load)(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out);
  // Creates a session with `model` set and n_threads, n_ctx, kv_type copied.
  vocrin_status (*session_init)(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out);
  vocrin_status (*run)(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params);
  vocrin_status (*run_batch)(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                             int32_t n_utterances, const vocrin_run_params* params);
  // Called before the stream state changes; a status leaves the session untouched.
  vocrin_status (*stream_prepare)(vocrin_session* session, const vocrin_run_params* params,
                                  const vocrin_stream_params* stream_params);
  vocrin_status (*stream_begin)(vocrin_session* session, const vocrin_run_params* params,
                                const vocrin_stream_params* stream_params);
  vocrin_status (*stream_feed)(vocrin_session* session, const float* pcm, int32_t n_samples,
                               vocrin_stream_update* update);
  vocrin_status (*stream_finalize)(vocrin_session* session, vocrin_stream_update* update);
  void (*stream_reset)(vocrin_session* session);
  // Whether the family accepts an extension with `tag` for `kind` (VOCRIN_EXT_KIND_*).
  bool (*ext_validate)(const vocrin_model* model, int32_t kind, uint32_t tag);
  // Last check before a run.
  vocrin_status (*run_prepare)(vocrin_session* session, const vocrin_run_params* params, int32_t n_samples);
};

namespace vocrin {

// The table of a family without a stream: load, session, run, batch run and the optional last
// check before a run.
constexpr vocrin_arch_ops offline_arch_ops(const char* name, decltype(vocrin_arch_ops::load) load,
                                           decltype(vocrin_arch_ops::session_init) session_init,
                                           decltype(vocrin_arch_ops::run) run,
                                           decltype(vocrin_arch_ops::run_batch) run_batch,
                                           decltype(vocrin_arch_ops::run_prepare) run_prepare = nullptr) {
  vocrin_arch_ops ops{};
  ops.name = name;
  ops.load = load;
  ops.session_init = session_init;
  ops.run = run;
  ops.run_batch = run_batch;
  ops.run_prepare = run_prepare;
  return ops;
}

// The table registered under `name` (exact match), or null for a null or unknown name and for a
// known architecture whose family is not built in.
const vocrin_arch_ops* find_arch_ops(const char* name);

// Puts `ops` (null to clear) in the registry slot of one of the fixed architecture names; returns
// false for any other name. Built-in families are wired in arch_registry.cpp; this is how tests
// install their own family.
bool register_arch_ops(const char* name, const vocrin_arch_ops* ops);

// The fixed architecture names (families.def), by index; null past the end.
size_t arch_count();
const char* arch_name(size_t index);

// Loader of legacy Whisper files (first four bytes "lmgg"): the whisper family's. Same contract as
// vocrin_model_load_file; a model left in *out on failure is destroyed by the caller.
using LegacyLoadFn = vocrin_status (*)(const char* path, const vocrin_model_load_params* params, vocrin_model** out);
LegacyLoadFn legacy_whisper_loader();
void register_legacy_whisper_loader(LegacyLoadFn fn);

}  // namespace vocrin
