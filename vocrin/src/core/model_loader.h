#pragma once
// Opening model files: the loader's view of a GGUF file and the key readers that the families'
// load operations use.
#include <gguf.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vocrin.h"

namespace vocrin {

// An opened GGUF file (metadata only), handed to a family's load.
struct LoadContext {
  LoadContext() = default;
  LoadContext(const LoadContext&) = delete;
  LoadContext& operator=(const LoadContext&) = delete;
  ~LoadContext();

  std::string path;
  std::string architecture;                       // general.architecture
  std::string variant;                            // stt.variant, empty when absent
  std::map<std::string, std::string> kv_strings;  // every string-typed key and its value
  gguf_context* gguf = nullptr;                   // opened without tensor data
};

// The tensor library's one-time process set-up, shared by vocrin_init_backends_default and the
// loader.
void process_init_once();

// 0, 1 for a null path, 3 for a missing file, 4 when the file is no GGUF file or lacks a string
// general.architecture, or has a non-string stt.variant.
vocrin_status gguf_open_model(LoadContext* ctx, const char* path);

// Key readers: 0 absent (out untouched), 1 found (out set), 2 present with another type.
enum KeyLookup : int { kKeyAbsent = 0, kKeyFound = 1, kKeyWrongType = 2 };
int gguf_get_string(const gguf_context* g, const char* key, std::string* out);
int gguf_get_u32(const gguf_context* g, const char* key, uint32_t* out);
int gguf_get_f32(const gguf_context* g, const char* key, float* out);
int gguf_get_int(const gguf_context* g, const char* key, int32_t* out);  // int32 or uint32
int gguf_get_string_array(const gguf_context* g, const char* key, std::vector<std::string>* out);
int gguf_get_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>* out);

// 0, or 4 after "<who>: required KV "<key>" missing or wrong type".
vocrin_status gguf_require_u32(const gguf_context* g, const char* key, const char* who, uint32_t* out);
vocrin_status gguf_require_f32(const gguf_context* g, const char* key, const char* who, float* out);
vocrin_status gguf_require_string(const gguf_context* g, const char* key, const char* who, std::string* out);

// 0 with the default when absent, 0 with the value, or 4 after "<who>: optional KV "<key>" has
// wrong type".
vocrin_status gguf_optional_bool(const gguf_context* g, const char* key, const char* who, bool def, bool* out);
vocrin_status gguf_optional_string(const gguf_context* g, const char* key, const char* who, const std::string& def,
                                   std::string* out);
vocrin_status gguf_optional_i32(const gguf_context* g, const char* key, const char* who, int32_t def, int32_t* out);

// stt.capability.translate / lang_detect / streaming into `caps`: 1 for a null handle, 4 at the
// first non-bool value, else 0.
vocrin_status read_capability_flags(const gguf_context* g, vocrin_capabilities* caps);

// general.languages, stt.translation.target_languages, stt.translation.pairs into `model`: 1 for
// a null handle, 4 at the first list of another type (earlier lists stay applied), else 0.
vocrin_status read_language_tables(const gguf_context* g, vocrin_model* model);

}  // namespace vocrin
