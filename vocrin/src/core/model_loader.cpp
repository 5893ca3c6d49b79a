/*
 * Opens a model file and hands it to the loader of its architecture. The public entry runs
 * load_file under a guard; that checks the arguments, looks at the file's magic and either calls
 * the legacy loader or opens the GGUF metadata into a LoadContext and dispatches on the
 * architecture name. The gguf_get_* readers tell an absent key from one of the wrong type, and the
 * require and optional variants turn that into a status and a log line. The context owns the
 * metadata, so whatever a model needs later must be copied out before load_file returns.
 */
#include "core/model_loader.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/arch_registry.h"
#include "core/backend_select.h"
#include "core/entry_guard.h"
#include "core/logging.h"
#include "core/model_session_base.h"
#include "core/names.h"

namespace vocrin {
namespace {

constexpr uint32_t kLegacyWhisperMagic = 0x67676d6cu;  // "lmgg" in file order

std::once_flag g_process_init;

// Uses the overload that reports through an error code instead of throwing. Other failures, such
// as a denied permission, count as not missing and surface when the file is opened.
bool path_missing(const char* path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

// A null context behaves like a file without the key, so the readers built on this need no null
// check of their own.
int64_t find_key(const gguf_context* g, const char* key) { return g != nullptr ? gguf_find_key(g, key) : -1; }

// The order matters: the element type may be asked only of an array entry.
bool is_array_of(const gguf_context* g, int64_t id, gguf_type elem) {
  return gguf_get_kv_type(g, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, id) == elem;
}

// Absent and wrongly typed keys end in the same message and status, since a required key is
// unusable either way.
vocrin_status require_result(int r, const char* key, const char* who) {
  if (r == kKeyFound) return VOCRIN_STATUS_OK;
  log_printf(VOCRIN_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", who, key);
  return VOCRIN_STATUS_GGUF_LOAD_ERROR;
}

vocrin_status optional_wrong_type(const char* key, const char* who) {
  log_printf(VOCRIN_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", who, key);
  return VOCRIN_STATUS_GGUF_LOAD_ERROR;
}

// Reads the four-byte magic; 0 when read, 4 otherwise (the short read logged).
vocrin_status read_magic(const char* path, uint32_t* magic) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The bytes are combined by shifts, lowest first, so the result does not depend on the host's
  // byte order: 'l', 'm', 'g', 'g' gives 0x67676d6c.
  unsigned char b[4];
  const size_t n = std::fread(b, 1, 4, f);
  // Closed before the count is examined, so the short-read return does not leak the handle.
  std::fclose(f);
  if (n != 4) {
    log_printf(VOCRIN_LOG_ERROR, "vocrin_model_load_file: short read on file magic for %s", path);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  *magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return VOCRIN_STATUS_OK;
}

vocrin_status load_file(const char* path, const vocrin_model_load_params* params, vocrin_model** out) {
  process_init_once();
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_model_load_params p;
  // Defaults come first, so null `params` means a load with default settings.
  vocrin_model_load_params_init(&p);
  if (params != nullptr) {
    // The size is compared before the copy: a caller with a smaller struct would otherwise have
    // memory beyond its end read.
    if (params->struct_size < sizeof(vocrin_model_load_params)) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
    p = *params;
  }
  // The cast turns a negative request into a large number, so one comparison rejects both ends: -1
  // becomes 4294967295.
  if (static_cast<uint32_t>(p.backend) > VOCRIN_BACKEND_ROCM) {
    log_printf(VOCRIN_LOG_ERROR, "vocrin_model_load_file: invalid backend request %d", p.backend);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (path_missing(path)) return VOCRIN_STATUS_FILE_NOT_FOUND;
  uint32_t magic = 0;
  if (vocrin_status st = read_magic(path, &magic); st != VOCRIN_STATUS_OK) return st;

  // Legacy files are not GGUF and must branch off before gguf_open_model, which would refuse them.
  if (magic == kLegacyWhisperMagic) {
    LegacyLoadFn legacy = legacy_whisper_loader();
    if (legacy == nullptr) return VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE;  // whisper not built in
    return legacy(path, &p, out);
  }

  // Lives until this function returns; its destructor frees the metadata on every path, including
  // failed loads.
  LoadContext ctx;
  if (vocrin_status st = gguf_open_model(&ctx, path); st != VOCRIN_STATUS_OK) return st;
  const vocrin_arch_ops* ops = find_arch_ops(ctx.architecture.c_str());
  if (ops == nullptr) return VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE;
  // A known architecture without a load function gets a status of its own, distinct from an
  // unknown name.
  if (ops->load == nullptr) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  vocrin_status st = ops->load(&ctx, &p, out);
  // Keeps the promise that success comes with a model: a loader that reports OK but sets nothing
  // is turned into an error.
  if (st == VOCRIN_STATUS_OK && *out == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "vocrin_model_load_file: %s load returned no model", ctx.architecture.c_str());
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // A copy, because ctx and its strings are gone once this function returns.
  if (st == VOCRIN_STATUS_OK) (*out)->kv_strings = ctx.kv_strings;
  return st;
}

}  // namespace

LoadContext::~LoadContext() {
  if (gguf != nullptr) gguf_free(gguf);
}

// The CPU back end's set-up writes the environment (setenv), which frees the array another
// thread's getenv may be walking: a program that calls this before starting threads is safe.
void process_init_once() {
  // Threads arriving during the first call wait until it has finished, so no one proceeds with a
  // half-initialised library.
  std::call_once(g_process_init, [] {
    ggml_time_init();
    ggml_cpu_init();
  });
}

// Fills ctx step by step. After a failure it may be partly filled, and the metadata handle, if
// opened, stays with ctx and is freed by its destructor.
vocrin_status gguf_open_model(LoadContext* ctx, const char* path) {
  if (path == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ctx->path = path;
  if (path_missing(path)) return VOCRIN_STATUS_FILE_NOT_FOUND;
  // Reads the metadata alone: no tensor data is allocated and no tensor context is requested.
  gguf_init_params ip{/*no_alloc=*/true, /*ctx=*/nullptr};
  ctx->gguf = gguf_init_from_file(path, ip);
  if (ctx->gguf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (gguf_get_string(ctx->gguf, "general.architecture", &ctx->architecture) != kKeyFound)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The variant is optional, so absence passes and leaves ctx->variant unchanged; the architecture
  // above is mandatory.
  if (gguf_get_string(ctx->gguf, key::kVariant, &ctx->variant) == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  const int64_t n = gguf_get_n_kv(ctx->gguf);
  for (int64_t i = 0; i < n; ++i) {
    // Arrays of strings have the array type and are skipped as well; they are read by key with
    // gguf_get_string_array.
    if (gguf_get_kv_type(ctx->gguf, i) != GGUF_TYPE_STRING) continue;
    const char* v = gguf_get_val_str(ctx->gguf, i);
    if (v != nullptr) ctx->kv_strings.emplace(gguf_get_key(ctx->gguf, i), v);
  }
  return VOCRIN_STATUS_OK;
}

// Like the other gguf_get_* readers here, writes *out only when it returns kKeyFound, so a
// caller's preset value survives an absent key.
int gguf_get_string(const gguf_context* g, const char* key, std::string* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return kKeyWrongType;
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return kKeyWrongType;
  *out = v;
  return kKeyFound;
}

int gguf_get_u32(const gguf_context* g, const char* key, uint32_t* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) return kKeyWrongType;
  *out = gguf_get_val_u32(g, id);
  return kKeyFound;
}

int gguf_get_f32(const gguf_context* g, const char* key, float* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32) return kKeyWrongType;
  *out = gguf_get_val_f32(g, id);
  return kKeyFound;
}

// Accepts signed and unsigned 32-bit entries, whereas gguf_get_u32 and gguf_optional_i32 each
// insist on one type.
int gguf_get_int(const gguf_context* g, const char* key, int32_t* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_INT32: *out = gguf_get_val_i32(g, id); return kKeyFound;
    case GGUF_TYPE_UINT32: *out = static_cast<int32_t>(gguf_get_val_u32(g, id)); return kKeyFound;
    default: return kKeyWrongType;
  }
}

int gguf_get_string_array(const gguf_context* g, const char* key, std::vector<std::string>* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  if (!is_array_of(g, id, GGUF_TYPE_STRING)) return kKeyWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  // Collected in a local list so that a null element halfway through leaves the caller's vector
  // untouched.
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(g, id, i);
    if (s == nullptr) return kKeyWrongType;
    list.emplace_back(s);
  }
  *out = std::move(list);
  return kKeyFound;
}

int gguf_get_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) return kKeyAbsent;
  if (!is_array_of(g, id, GGUF_TYPE_INT32)) return kKeyWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  // An empty array may come without a data pointer; it counts as found and empties the vector.
  // Null data with a non-zero count is refused.
  if (data == nullptr && n > 0) return kKeyWrongType;
  out->assign(data, data + n);
  return kKeyFound;
}

vocrin_status gguf_require_u32(const gguf_context* g, const char* key, const char* who, uint32_t* out) {
  return require_result(gguf_get_u32(g, key, out), key, who);
}

vocrin_status gguf_require_f32(const gguf_context* g, const char* key, const char* who, float* out) {
  return require_result(gguf_get_f32(g, key, out), key, who);
}

vocrin_status gguf_require_string(const gguf_context* g, const char* key, const char* who, std::string* out) {
  return require_result(gguf_get_string(g, key, out), key, who);
}

// Absence yields the default silently, while a present key of another type is logged and refused
// rather than replaced by the default.
vocrin_status gguf_optional_bool(const gguf_context* g, const char* key, const char* who, bool def, bool* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) {
    *out = def;
    return VOCRIN_STATUS_OK;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return optional_wrong_type(key, who);
  *out = gguf_get_val_bool(g, id);
  return VOCRIN_STATUS_OK;
}

vocrin_status gguf_optional_string(const gguf_context* g, const char* key, const char* who, const std::string& def,
                                   std::string* out) {
  // Read into a local first, so a wrong type leaves *out as it was.
  std::string v;
  switch (gguf_get_string(g, key, &v)) {
    case kKeyAbsent: *out = def; return VOCRIN_STATUS_OK;
    case kKeyFound: *out = std::move(v); return VOCRIN_STATUS_OK;
    default: return optional_wrong_type(key, who);
  }
}

vocrin_status gguf_optional_i32(const gguf_context* g, const char* key, const char* who, int32_t def, int32_t* out) {
  const int64_t id = find_key(g, key);
  if (id < 0) {
    *out = def;
    return VOCRIN_STATUS_OK;
  }
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_INT32) return optional_wrong_type(key, who);
  *out = gguf_get_val_i32(g, id);
  return VOCRIN_STATUS_OK;
}

vocrin_status read_capability_flags(const gguf_context* g, vocrin_capabilities* caps) {
  // Needed here because the loop calls gguf_find_key directly instead of going through find_key.
  if (g == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const struct {
    const char* key;
    uint8_t* flag;
  } keys[] = {{key::kCapabilityTranslate, &caps->translate},
              {key::kCapabilityLangDetect, &caps->lang_detect},
              {key::kCapabilityStreaming, &caps->streaming}};
  for (const auto& k : keys) {
    const int64_t id = gguf_find_key(g, k.key);
    // An absent key keeps whatever the flag already holds, so a family can set its own defaults
    // before calling this. Flags handled before a wrongly typed key stay written.
    if (id < 0) continue;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    *k.flag = gguf_get_val_bool(g, id) ? 1 : 0;
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status read_language_tables(const gguf_context* g, vocrin_model* model) {
  if (g == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<std::string> list;
  int r = gguf_get_string_array(g, "general.languages", &list);
  if (r == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The moved-from list can be reused below because a successful read replaces its whole content.
  // A table that is absent leaves the model's setting alone.
  if (r == kKeyFound) model->set_languages(std::move(list));
  r = gguf_get_string_array(g, key::kTranslationTargetLanguages, &list);
  if (r == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (r == kKeyFound) model->set_target_languages(std::move(list));
  r = gguf_get_string_array(g, key::kTranslationPairs, &list);
  if (r == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (r == kKeyFound) model->set_translation_pairs(std::move(list));
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin

extern "C" {

vocrin_status vocrin_model_load_file(const char* path, const vocrin_model_load_params* params, vocrin_model** out) {
  vocrin_status st = vocrin::guarded("vocrin_model_load_file", [&] { return vocrin::load_file(path, params, out); });
  // A loader may fail after it has already stored a model in *out. It is deleted here, so the
  // caller gets null with an error and has nothing to free.
  if (st != VOCRIN_STATUS_OK && out != nullptr && *out != nullptr) {
    delete *out;
    *out = nullptr;
  }
  return st;
}

// Accepts null, for which delete does nothing.
void vocrin_model_free(vocrin_model* model) { delete model; }

vocrin_device* vocrin_model_device(const vocrin_model* model) {
  if (model == nullptr || model->backend == nullptr) return nullptr;
  try {
    ggml_backend_dev_t dev = ggml_backend_get_device(model->backend);
    // A device outside the registry is reported as null, so a returned handle is one the registry
    // can find. The handle is the back end's own device pointer, cast and not to be freed by the
    // caller.
    if (vocrin::registry_index_of(dev) < 0) return nullptr;
    return reinterpret_cast<vocrin_device*>(dev);
  } catch (const std::exception& e) {
    // Exceptions are logged and become a null result because they must not cross the C interface.
    vocrin::log_printf(VOCRIN_LOG_ERROR, "%s: caught backend exception: %s", "vocrin_model_device", e.what());
  } catch (...) {
    vocrin::log_printf(VOCRIN_LOG_ERROR, "%s: caught unknown backend exception", "vocrin_model_device");
  }
  return nullptr;
}

}  // extern "C"
