/*
 * Reads typed keys from a model file, checks the sizes they give against fixed bounds and the
 * file's own tensor table, and then places the weights on a backend. Each step returns a status
 * and the first failure ends the work. KeyReader chains the single-key readers through then(), so
 * a failed key turns the later reads into no-ops. The range checks run on plain numbers and the
 * tensor check on table entries, so both can reject a file before weight memory is allocated.
 * release_weights undoes the placement.
 */
#include "core/family_load.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/backend_select.h"
#include "core/key_table.h"
#include "core/model_loader.h"
#include "core/names.h"
#include "core/tensor_load.h"
#include "core/weight_binder.h"

namespace vocrin {

namespace {

// A norm's epsilon (a key ending in "eps") is added under a square root: it must lie in (0, 1].
vocrin_status check_float_key(const char* key, const char* who, float v) {
  // This test comes first so that an infinity or NaN gets the finite-number message, whatever the
  // key is called.
  if (!std::isfinite(v)) return load_error("%s: KV %s=%g is not a finite number", who, key, static_cast<double>(v));
  const std::string_view k = key;
  // The suffix of the key name picks the rule: a key ending in "layer_norm_eps" with value 1e-5
  // passes, while 0 or 2 is refused.
  if ((k.ends_with("eps") || k.ends_with("epsilon")) && !(v > 0.0f && v <= 1.0f))
    return load_error("%s: KV %s=%g is outside (0, 1]", who, key, static_cast<double>(v));
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status read_required_int(const gguf_context* g, const char* key, const char* who, int* out) {
  // The value lands in a local first, so a failed read leaves the caller's field untouched. A u32
  // above the int range turns negative in the cast, which a later range check with a lower bound
  // of 1 refuses.
  uint32_t v = 0;
  if (vocrin_status st = gguf_require_u32(g, key, who, &v); st != 0) return st;
  *out = static_cast<int>(v);
  return VOCRIN_STATUS_OK;
}

vocrin_status read_optional_int(const gguf_context* g, const char* key, const char* who, int def, int* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  uint32_t v = 0;
  // The lookup has three outcomes: a wrong type is an error even for an optional key, and an
  // absent key falls back to the default.
  const int r = gguf_get_u32(g, key, &v);
  if (r == kKeyWrongType) return load_error("%s: KV %s has wrong type", who, key);
  *out = r == kKeyFound ? static_cast<int>(v) : def;
  return VOCRIN_STATUS_OK;
}

vocrin_status read_optional_float(const gguf_context* g, const char* key, const char* who, float def, float* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  float v = 0.0f;
  const int r = gguf_get_f32(g, key, &v);
  if (r == kKeyWrongType) return load_error("%s: KV %s has wrong type", who, key);
  // A value from the file is checked, but the caller's default is stored as given.
  if (r == kKeyFound)
    if (vocrin_status st = check_float_key(key, who, v); st != VOCRIN_STATUS_OK) return st;
  *out = r == kKeyFound ? v : def;
  return VOCRIN_STATUS_OK;
}

vocrin_status read_required_float(const gguf_context* g, const char* key, const char* who, float* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  float v = 0.0f;
  if (vocrin_status st = gguf_require_f32(g, key, who, &v); st != 0) return st;
  if (vocrin_status st = check_float_key(key, who, v); st != VOCRIN_STATUS_OK) return st;
  *out = v;
  return VOCRIN_STATUS_OK;
}

// Each typed overload wraps its reader in a lambda, so then() can skip the call entirely once a
// key has failed.
KeyReader& KeyReader::required(const char* key, float* out) {
  return then([&] { return read_required_float(g_, key, who_, out); });
}

KeyReader& KeyReader::required(const char* key, int* out) {
  return then([&] { return read_required_int(g_, key, who_, out); });
}

KeyReader& KeyReader::required(const char* key, std::string* out) {
  return then([&] { return gguf_require_string(g_, key, who_, out); });
}

KeyReader& KeyReader::optional(const char* key, int def, int* out) {
  return then([&] { return read_optional_int(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, float def, float* out) {
  return then([&] { return read_optional_float(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, bool def, bool* out) {
  return then([&] { return gguf_optional_bool(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, const char* def, std::string* out) {
  return then([&] { return gguf_optional_string(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional_i32(const char* key, int def, int* out) {
  return then([&] { return gguf_optional_i32(g_, key, who_, def, out); });
}

// The joined key is a temporary that lives until the end of its statement, which is long enough
// because then() runs the read at once rather than storing it.
KeyReader& KeyReader::stack(const std::string& prefix, StackHParams* out, std::initializer_list<StackExtra> extra) {
  auto k = [&](const char* name) { return prefix + name; };
  required(k(key::kStackNLayers).c_str(), &out->n_layers);
  required(k(key::kStackDModel).c_str(), &out->d_model);
  required(k(key::kStackNHeads).c_str(), &out->n_heads);
  // The default is read from the field the line above has just filled, so this must stay after
  // n_heads. With 8 heads and no key for the key/value heads, the result is 8.
  optional(k(key::kStackNKvHeads).c_str(), out->n_heads, &out->n_kv_heads);
  required(k(key::kStackFfnDim).c_str(), &out->ffn_dim);
  // These keys are passed as they are, without the prefix.
  for (const StackExtra& e : extra) required(e.key, e.out);
  return required(k(key::kStackActivation).c_str(), &out->activation);
}

vocrin_status read_stack(const gguf_context* g, const char* prefix, const char* who, StackHParams* out) {
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return KeyReader(g, who).stack(prefix, out).status();
}

namespace keys {

// Reads one key whose destination type is known at run time. The type must match what `out` points
// to: int for u32 and i32, float, bool or std::string for the others. The destination must already
// hold the default, since an absent optional key keeps that value.
vocrin_status read_value(const gguf_context* g, const char* who, const char* key, KeyType type, bool required,
                         void* out) {
  switch (type) {
    case KeyType::u32: {
      int* v = static_cast<int*>(out);
      return required ? read_required_int(g, key, who, v) : read_optional_int(g, key, who, *v, v);
    }
    case KeyType::i32: {
      // The int is copied through an int32_t and back, because the reader writes to that type.
      int32_t v = *static_cast<int*>(out);
      const vocrin_status st = gguf_optional_i32(g, key, who, v, &v);
      *static_cast<int*>(out) = v;
      return st;
    }
    case KeyType::f32: {
      float* v = static_cast<float*>(out);
      return required ? read_required_float(g, key, who, v) : read_optional_float(g, key, who, *v, v);
    }
    case KeyType::boolean: {
      bool* v = static_cast<bool*>(out);
      return gguf_optional_bool(g, key, who, *v, v);
    }
    case KeyType::string: {
      std::string* v = static_cast<std::string*>(out);
      // The default is passed as a copy because the same string is also the output.
      return required ? gguf_require_string(g, key, who, v) : gguf_optional_string(g, key, who, std::string(*v), v);
    }
  }
  // Reached when the type is none of the enumerators handled above.
  return VOCRIN_STATUS_INVALID_ARGUMENT;
}

vocrin_status check_int(const char* who, const char* key, int64_t v, int64_t lo, int64_t hi) {
  return check_ranges(who, {{key, v, lo, hi}});
}

vocrin_status check_token(const char* who, const char* key, int64_t id, const char* vocab_key, int64_t V) {
  return check_token_ids(who, vocab_key, V, {{key, id}});
}

vocrin_status check_float(const char* who, const char* key, double v, double lo, double hi) {
  // Written as a positive test so that NaN, which fails every comparison, falls through to the
  // error.
  if (v >= lo && v <= hi) return VOCRIN_STATUS_OK;
  return load_error("%s: %s=%g is outside [%g, %g]", who, key, v, lo, hi);
}

// Counts the layers of a block from the tensor names, as the highest index plus one. With
// "enc.blocks.%d." the name "enc.blocks.11.attn" has head "enc.blocks.", digits "11" and a tail
// starting with ".", giving 12. Gaps in the numbering do not lower the result, and a pattern
// without "%d" or a file with no match gives 0.
int64_t file_layers(const gguf_context* g, const std::string& block) {
  const size_t at = block.find("%d");
  if (g == nullptr || at == std::string::npos) return 0;
  const std::string head = block.substr(0, at), tail = block.substr(at + 2);
  int64_t layers = 0;
  const int64_t n = gguf_get_n_tensors(g);
  for (int64_t i = 0; i < n; ++i) {
    const std::string_view name = gguf_get_tensor_name(g, i);
    if (!name.starts_with(head)) continue;
    // At most nine digits are taken, which keeps the parsed index well within range. A longer
    // number leaves a digit where the tail should begin, so a tail of "." does not match.
    size_t end = head.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9' && end - head.size() < 9) ++end;
    // The name must have at least one digit, and the text after the digits must match the tail, so
    // other tensors that share the head are not counted.
    if (end == head.size() || !name.substr(end).starts_with(tail)) continue;
    layers = std::max<int64_t>(layers, std::atoll(std::string(name.substr(head.size(), end - head.size())).c_str()) + 1);
  }
  return layers;
}

vocrin_status check_layers(const gguf_context* g, const char* who, const char* key, int64_t n,
                           const std::string& block) {
  const int64_t held = file_layers(g, block);
  // A key that states fewer layers than the file holds would leave tensors unused, so it is
  // refused. A key that states more passes here, and check_file_tensors reports the missing
  // tensors if the list covers them.
  if (n >= held) return VOCRIN_STATUS_OK;
  return load_error("%s: %s=%" PRId64 " is below the %" PRId64 " layers the file holds (%s)", who, key, n, held,
                    block.c_str());
}

}  // namespace keys

vocrin_status check_stack_sizes(const char* who, const char* stack, const char* label, const StackHParams& s,
                                bool rest_positive) {
  // Positivity is tested first because the next check divides by n_heads. n_kv_heads is not looked
  // at here; check_stack_ranges covers it.
  if (s.n_layers < 1 || s.d_model < 1 || s.n_heads < 1 || s.ffn_dim < 1 || !rest_positive)
    return load_error("%s: %s hparams must be positive", who, stack);
  // The heads split the width evenly: 512 over 8 heads gives 64 each, while 512 over 7 is refused.
  if (s.d_model % s.n_heads != 0)
    return load_error("%s: %s d_model (%d) not divisible by n_heads (%d)", who, label, s.d_model, s.n_heads);
  return VOCRIN_STATUS_OK;
}

vocrin_status check_ranges(const char* who, std::initializer_list<KeyRange> ranges) {
  for (const KeyRange& r : ranges)
    if (r.value < r.lo || r.value > r.hi)
      return load_error("%s: %s=%lld is outside [%lld, %lld]", who, r.key, static_cast<long long>(r.value),
                        static_cast<long long>(r.lo), static_cast<long long>(r.hi));
  return VOCRIN_STATUS_OK;
}

vocrin_status check_stack_ranges(const gguf_context* g, const char* who, const std::string& prefix,
                                 const StackHParams& s, const char* block) {
  if (g == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const std::string layers = prefix + key::kStackNLayers, model = prefix + key::kStackDModel,
                    heads = prefix + key::kStackNHeads, kv_heads = prefix + key::kStackNKvHeads,
                    ffn = prefix + key::kStackFfnDim;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // The order matters for the messages, since the first bad entry is reported: d_model is checked
  // before it serves as the upper bound for n_heads, and n_heads before it bounds n_kv_heads.
  vocrin_status st = check_ranges(who, {{layers.c_str(), s.n_layers, 1, n_tensors},
                                        {model.c_str(), s.d_model, 1, kMaxWidth},
                                        {heads.c_str(), s.n_heads, 1, s.d_model},
                                        {kv_heads.c_str(), s.n_kv_heads, 1, s.n_heads},
                                        {ffn.c_str(), s.ffn_dim, 1, kMaxWidth}});
  // The status test guards the division, because a passed range check means n_kv_heads is at least
  // 1. For example, 8 heads with 2 key/value heads pass and 8 with 3 fail.
  if (st == VOCRIN_STATUS_OK && s.n_heads % s.n_kv_heads != 0)
    return load_error("%s: %sn_heads (%d) not divisible by n_kv_heads (%d)", who, prefix.c_str(), s.n_heads,
                      s.n_kv_heads);
  if (st == VOCRIN_STATUS_OK && block != nullptr) st = keys::check_layers(g, who, layers.c_str(), s.n_layers, block);
  return st;
}

vocrin_status check_token_ids(const char* who, const char* vocab_key, int64_t V, std::initializer_list<TokenKey> ids) {
  // The upper bound is exclusive: with V = 100, id 99 passes and id 100 fails.
  for (const TokenKey& t : ids)
    if (t.id < 0 || t.id >= V)
      return load_error("%s: %s=%lld is outside the vocabulary of %lld tokens (%s)", who, t.key,
                        static_cast<long long>(t.id), static_cast<long long>(V), vocab_key);
  return VOCRIN_STATUS_OK;
}

vocrin_status check_token_list(const char* who, const char* vocab_key, int64_t V, const Tokenizer& tok) {
  // Extra tokens are accepted; a list shorter than V would leave some ids without text.
  if (int64_t(tok.tokens.size()) >= V) return VOCRIN_STATUS_OK;
  return load_error("%s: the token list holds %zu tokens, fewer than %s=%lld", who, tok.tokens.size(), vocab_key,
                    static_cast<long long>(V));
}

namespace {

// The bytes a tensor of `type` and shape `ne` takes; false when a row is not whole blocks or the
// count overflows.
bool tensor_bytes(ggml_type type, const std::vector<int64_t>& ne, size_t* out) {
  if (ne.empty() || ggml_blck_size(type) < 1) return false;
  for (int64_t n : ne)
    if (n < 1) return false;
  // Quantized types store a row as whole blocks, so a row length that is not a multiple of the
  // block size has no valid byte count.
  if (ne[0] % ggml_blck_size(type) != 0) return false;
  size_t bytes = ggml_row_size(type, ne[0]);
  // Only the first dimension is packed by type; the others multiply the row size. An F32 shape of
  // [80, 4] gives 320 * 4 = 1280 bytes.
  for (size_t i = 1; i < ne.size(); ++i)
    if (__builtin_mul_overflow(bytes, static_cast<size_t>(ne[i]), &bytes)) return false;
  *out = bytes;
  return true;
}

std::string shape_text(const std::vector<int64_t>& ne) {
  std::string s;
  for (int64_t n : ne) s += (s.empty() ? "" : ", ") + std::to_string(n);
  return s;
}

}  // namespace

vocrin_status check_file_tensors(const gguf_context* g, const std::vector<TableTensor>& list, const char* who) {
  if (g == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  for (const TableTensor& t : list) {
    const int64_t id = gguf_find_tensor(g, t.name.c_str());
    if (id < 0) {
      // An optional tensor may be absent, but once present it faces the same type and size checks
      // as the others.
      if (t.optional) continue;
      return load_error("%s: missing tensor \"%s\"", who, t.name.c_str());
    }
    const ggml_type type = gguf_get_tensor_type(g, id);
    size_t n = 0;
    const ggml_type* types = allowed_types(t.kind, &n);
    bool allowed = false;
    for (size_t i = 0; i < n; ++i) allowed = allowed || types[i] == type;
    if (!allowed)
      return load_error("%s: tensor \"%s\" type mismatch: %s is not allowed for it", who, t.name.c_str(),
                        ggml_type_name(type));
    // Comparing byte counts ties the hyperparameters to the stored data. Shapes with equal
    // products, such as [80, 4] and [4, 80] in F32, are not told apart here.
    const size_t held = gguf_get_tensor_size(g, id);
    size_t expected = 0;
    // When the shape has no valid byte count, `expected` stays 0 and the message shows 0 bytes.
    if (!tensor_bytes(type, t.ne, &expected) || expected != held)
      return load_error("%s: tensor \"%s\" holds %zu bytes, the hyperparameters give [%s] %s (%zu bytes)", who,
                        t.name.c_str(), held, shape_text(t.ne).c_str(), ggml_type_name(type), expected);
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status read_file_capabilities(const gguf_context* g, vocrin_model* model) {
  if (model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Cleared before reading, so languages from the family's defaults do not mix with those of the
  // file.
  model->set_languages({});
  vocrin_status st = read_capability_flags(g, &model->caps);
  if (st == VOCRIN_STATUS_OK) st = read_language_tables(g, model);
  return st;
}

vocrin_status place_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                            const char* who, const gguf_context* reader, ggml_context* weights,
                            ggml_backend_buffer_t* buffer) {
  // Placement must come first, because it chooses the primary backend that receives the tensor
  // data.
  vocrin_status st = model->place_on_backend(params, who);
  if (st == VOCRIN_STATUS_OK) st = place_tensor_data(path, reader, weights, model->placement.primary, who, buffer);
  return st;
}

// The buffer is released before the placement, since it was allocated on a backend the placement
// holds. The pointers are cleared along the way, so neither the context nor the buffer is left
// dangling in `held`.
void release_weights(vocrin_model* model, FamilyWeights* held) noexcept {
  if (held->ctx != nullptr) ggml_free(held->ctx);
  held->ctx = nullptr;
  contained_buffer_free(held->buffer);
  held->buffer = nullptr;
  release_placement(&model->placement);
  model->backend = nullptr;
}

}  // namespace vocrin
