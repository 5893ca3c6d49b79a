#pragma once
// Load steps that the families share: the load preamble (parameters, the model, its operation
// table and variant, the load time), a key reader that names the family in its errors and stops at
// the first failing key, the keys and size checks every stack has, the capability keys, the weight
// table's set-up and release. The key/value cache mechanics are core/encdec_cache.h.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/backend_select.h"
#include "core/encdec_cache.h"
#include "core/logging.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/names.h"
#include "core/tokenizer.h"
#include "vocrin.h"

namespace vocrin {

// Required u32 `key` as an int: 0, or 4 after "<who>: required KV "<key>" missing or wrong type".
vocrin_status read_required_int(const gguf_context* g, const char* key, const char* who, int* out);

// Optional u32 / f32 `key`: 0 with `def` when absent, 0 with the value, or 4 after
// "<who>: KV <key> has wrong type" (a float that is not finite: "<who>: KV <key>=<v> is not a
// finite number"; a norm epsilon, a key ending in "eps", outside (0, 1]: "<who>: KV <key>=<v> is
// outside (0, 1]"); 1 for a null handle.
vocrin_status read_optional_int(const gguf_context* g, const char* key, const char* who, int def, int* out);
vocrin_status read_optional_float(const gguf_context* g, const char* key, const char* who, float def, float* out);

// Required f32 `key`: 0, or 4 after "<who>: required KV "<key>" missing or wrong type" (a value
// that is not finite or an epsilon out of range, as read_optional_float).
vocrin_status read_required_float(const gguf_context* g, const char* key, const char* who, float* out);

// The keys every encoder or decoder stack has.
struct StackHParams {
  int n_layers = 0, d_model = 0, n_heads = 0, n_kv_heads = 0, ffn_dim = 0;
  std::string activation;
};

// A family's own integer key of a stack (the full key), read after the stack's sizes.
struct StackExtra {
  const char* key;
  int* out;
};

// Reads keys in order until one fails; later reads do nothing and the first failure's status
// stays. Required keys log "<who>: required KV "<key>" missing or wrong type"; optional integers
// and floats "<who>: KV <key> has wrong type"; optional bools and strings "<who>: optional KV
// "<key>" has wrong type".
class KeyReader {
 public:
  KeyReader(const gguf_context* g, const char* who)
      : g_(g), who_(who), st_(g == nullptr ? VOCRIN_STATUS_INVALID_ARGUMENT : VOCRIN_STATUS_OK) {}

  KeyReader& required(const char* key, int* out);  // u32
  KeyReader& required(const char* key, std::string* out);
  KeyReader& required(const char* key, float* out);  // f32
  KeyReader& optional(const char* key, int def, int* out);  // u32
  KeyReader& optional(const char* key, float def, float* out);
  KeyReader& optional(const char* key, bool def, bool* out);
  KeyReader& optional(const char* key, const char* def, std::string* out);
  KeyReader& optional_i32(const char* key, int def, int* out);  // i32
  // `prefix` + n_layers, d_model, n_heads, n_kv_heads (absent: n_heads), ffn_dim, then each
  // `extra` key (required u32), then `prefix` + activation.
  KeyReader& stack(const std::string& prefix, StackHParams* out, std::initializer_list<StackExtra> extra = {});
  // A reader of the family's own (arrays and the like), called while no key has failed.
  template <class Read>
  KeyReader& then(Read&& read) {
    if (st_ == VOCRIN_STATUS_OK) st_ = read();
    return *this;
  }

  bool ok() const { return st_ == VOCRIN_STATUS_OK; }
  vocrin_status status() const { return st_; }
  const gguf_context* gguf() const { return g_; }

 private:
  const gguf_context* g_;
  const char* who_;
  vocrin_status st_;
};

// The stack keys under `prefix` ("stt.whisper.encoder.") alone.
vocrin_status read_stack(const gguf_context* g, const char* prefix, const char* who, StackHParams* out);

// 0, or 4 after "<who>: <stack> hparams must be positive" when a size is below 1 or `rest_positive`
// is false, or after "<who>: <label> d_model (D) not divisible by n_heads (H)".
vocrin_status check_stack_sizes(const char* who, const char* stack, const char* label, const StackHParams& s,
                                bool rest_positive);

// Bounds on every family's sizes: a model, feed-forward or head width, and the positions a
// decoder attends (its cache rows).
inline constexpr int64_t kMaxWidth = int64_t(1) << 16;
inline constexpr int64_t kMaxPositions = int64_t(1) << 14;

// A size read from key `key` and the closed range it must lie in.
struct KeyRange {
  const char* key;
  int64_t value, lo, hi;
};

// 0, or 4 after "<who>: <key>=<value> is outside [<lo>, <hi>]" at the first value out of range.
vocrin_status check_ranges(const char* who, std::initializer_list<KeyRange> ranges);

// The sizes of the stack under `prefix` against the file `g`, once they are positive: n_layers at
// most the file's tensor count (every layer has tensors), d_model and ffn_dim at most kMaxWidth,
// n_kv_heads from 1 to n_heads, else "<who>: <prefix>n_heads (H) not divisible by n_kv_heads (K)";
// with `block` ("enc.blocks.%d."), n_layers no fewer than the layers of the block the file holds.
vocrin_status check_stack_ranges(const gguf_context* g, const char* who, const std::string& prefix,
                                 const StackHParams& s, const char* block = nullptr);

// A token id read from key `key`.
struct TokenKey {
  const char* key;
  int64_t id;
};

// 0, or 4 after "<who>: <key>=<id> is outside the vocabulary of <V> tokens (<vocab_key>)" at the
// first id outside [0, V).
vocrin_status check_token_ids(const char* who, const char* vocab_key, int64_t V, std::initializer_list<TokenKey> ids);

// The token list names every id of the vocabulary: 0, or 4 after "<who>: the token list holds <N>
// tokens, fewer than <vocab_key>=<V>".
vocrin_status check_token_list(const char* who, const char* vocab_key, int64_t V, const Tokenizer& tok);

// Every tensor of `list` against the file's tensor table, before anything is allocated for it:
// present unless optional ("<who>: missing tensor "<name>""), of a type its kind allows ("<who>:
// tensor "<name>" type mismatch: ..."), and as many bytes as its shape gives ("<who>: tensor
// "<name>" holds <B> bytes, the hyperparameters give [ne...] <type> (<E> bytes)"). 0 or 4.
vocrin_status check_file_tensors(const gguf_context* g, const std::vector<TableTensor>& list, const char* who);

// The capability keys and language tables of the file over the family's defaults: the language
// list cleared, then read_capability_flags and read_language_tables.
vocrin_status read_file_capabilities(const gguf_context* g, vocrin_model* model);

// What a family's load steps get: the opened file, its path, the load parameters (the defaults for
// none) and the family's name for messages.
struct FamilyLoad {
  const LoadContext& file;
  const gguf_context* g;
  const char* path;
  vocrin_model_load_params params;
  const char* who;
};

// The load every family makes: checks the arguments, creates a `Model` as *out (the loader
// destroys it on failure) with `ops`, the file's variant (the family's name when none) and no
// backend name, runs `steps(model, load)` and records the load time when they succeed.
template <class Model, class Steps>
vocrin_status load_family(LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out,
                          const vocrin_arch_ops& ops, Steps&& steps) {
  if (lc == nullptr || lc->gguf == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t t_start = ggml_time_us();
  FamilyLoad f{*lc, lc->gguf, lc->path.c_str(), {}, ops.name};
  vocrin_model_load_params_init(&f.params);
  if (params != nullptr) f.params = *params;
  auto* m = new Model();
  *out = m;  // the loader destroys it on failure
  m->ops = &ops;
  m->variant = lc->variant.empty() ? ops.name : lc->variant;
  m->backend_name.clear();
  const vocrin_status st = steps(*m, static_cast<const FamilyLoad&>(f));
  if (st == VOCRIN_STATUS_OK) m->load_time_us = ggml_time_us() - t_start;
  return st;
}

// Where a model's weights live: the tensor table's context and the backend buffer of their bytes.
struct FamilyWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// Frees what load_weights made in `held` and the model's placement.
void release_weights(vocrin_model* model, FamilyWeights* held) noexcept;

// A family's model: its tokenizer, hyperparameters and bound weights. The weights' tensors and the
// placement go with it.
template <class HParams, class Weights>
class FamilyModel : public vocrin_model {
 public:
  ~FamilyModel() override { release_weights(this, &held); }
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  HParams hparams;
  Weights weights;
  FamilyWeights held;
};

// The session every family makes: checks the arguments (a model loaded with `ops`), creates a
// `Session` for `model` with the parameters' thread count and cache type, lets `setup(*s)` set its
// own fields, applies the flash-attention environment overrides and returns it as *out.
template <class Session, class Setup>
vocrin_status init_family_session(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out,
                                  const vocrin_arch_ops& ops, Setup&& setup) {
  if (model == nullptr || model->ops != &ops || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto* s = new Session();
  s->model = model;
  s->n_threads = params != nullptr ? params->n_threads : 0;
  s->kv_type = params != nullptr ? params->kv_type : 0;
  setup(*s);
  apply_flash_env(s->encoder_use_flash, s->decoder_use_flash);
  *out = s;
  return VOCRIN_STATUS_OK;
}

// Places `model` on a backend, then gives the bound tensors of `weights` their bytes from `reader`
// (the file at `path`) in `*buffer`.
vocrin_status place_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                            const char* who, const gguf_context* reader, ggml_context* weights,
                            ggml_backend_buffer_t* buffer);

// Opens the tensor table of `path` into `held->ctx`, binds the family's weights through
// `bind(held->ctx)` and calls place_weights with `held->buffer`.
template <class Bind>
vocrin_status load_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                           const char* who, FamilyWeights* held, Bind&& bind) {
  gguf_init_params ip{true, &held->ctx};
  gguf_context* reader = gguf_init_from_file(path, ip);
  if (reader == nullptr || held->ctx == nullptr) {
    if (reader != nullptr) gguf_free(reader);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  vocrin_status st = bind(held->ctx);
  if (st == VOCRIN_STATUS_OK) st = place_weights(model, path, params, who, reader, held->ctx, &held->buffer);
  gguf_free(reader);
  return st;
}

// load_weights with the file, parameters and name of `f`.
template <class Bind>
vocrin_status load_weights(vocrin_model* model, const FamilyLoad& f, FamilyWeights* held, Bind&& bind) {
  return load_weights(model, f.path, &f.params, f.who, held, static_cast<Bind&&>(bind));
}

}  // namespace vocrin
