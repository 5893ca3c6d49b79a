#pragma once
// A family's GGUF keys as one table: each row names a key, the hyperparameter field it fills,
// whether it is required (or its default) and the range its value must lie in. The table reads a
// file's keys in row order, stopping at the first that fails, then checks every range in row
// order, each refusal naming its key. Test models write their keys from the same rows.
#include <gguf.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vocrin.h"

namespace vocrin {

enum class KeyType : uint8_t { u32, i32, f32, boolean, string };

// A bound that is the file's tensor count (a layer count: every layer has tensors).
struct FileTensors {};
inline constexpr FileTensors kFileTensors{};

// One end of an integer key's range: a constant, the file's tensor count, or a value of the
// hyperparameters (`of`, given the record with every key of the table read).
template <class H>
class Bound {
 public:
  Bound(int64_t v) : value_(v) {}  // NOLINT: a constant bound
  Bound(FileTensors) : tensors_(true) {}  // NOLINT
  template <class F, std::enable_if_t<std::is_invocable_r_v<int64_t, F, const H&> &&
                                          !std::is_convertible_v<F, int64_t>, int> = 0>
  Bound(F of) : of_(std::move(of)) {}  // NOLINT

  int64_t at(const H& h, int64_t n_tensors) const { return tensors_ ? n_tensors : of_ ? of_(h) : value_; }
  // The bound when it is a constant.
  std::optional<int64_t> fixed() const { return tensors_ || of_ ? std::nullopt : std::optional<int64_t>(value_); }
  bool file_tensors() const { return tensors_; }

  // This bound over the part of a larger record that `part` gives.
  template <class Outer, class Part>
  Bound<Outer> over(Part part) const {
    if (tensors_) return Bound<Outer>(kFileTensors);
    if (!of_) return Bound<Outer>(value_);
    return Bound<Outer>([of = of_, part](const Outer& o) { return of(part(o)); });
  }

 private:
  int64_t value_ = 0;
  bool tensors_ = false;
  std::function<int64_t(const H&)> of_;
};

// What a row reads: its field's place in the record and its type; for an optional row its default
// (an integer default may come from a value read before it); for an integer row its range, for a
// float row a closed range when it has one; for a layer count the block pattern of its layers in
// the file ("dec.blocks.%d."), all of which it must cover.
template <class H>
struct KeyRow {
  std::string key;
  KeyType type = KeyType::u32;
  std::function<void*(H&)> field;
  bool required = true;
  std::function<int64_t(const H&)> int_default;
  float float_default = 0.0f;
  bool bool_default = false;
  std::string text_default;
  Bound<H> lo = Bound<H>(int64_t(INT32_MIN)), hi = Bound<H>(int64_t(INT32_MAX));
  std::optional<std::pair<double, double>> float_range;
  std::string layer_block;
  std::string vocab_key;  // a token id: the key of the vocabulary size (hi + 1)
};

// A row as a test sees it: the key, its type, whether it is required, and its range's constant
// ends (none when an end is a value of the record or the file's tensor count).
struct KeySpec {
  std::string key;
  KeyType type;
  bool required;
  std::optional<int64_t> lo, hi;
};

namespace keys {

// The reader of one value, logged with `who`: required keys "<who>: required KV "<key>" missing
// or wrong type"; optional integers and floats "<who>: KV <key> has wrong type"; optional bools
// and strings "<who>: optional KV "<key>" has wrong type"; floats must be finite (an epsilon in
// (0, 1]). `out` points to an int, float, bool or std::string by `type`.
vocrin_status read_value(const gguf_context* g, const char* who, const char* key, KeyType type, bool required,
                         void* out);
// 0, or 4 after "<who>: <key>=<v> is outside [<lo>, <hi>]".
vocrin_status check_int(const char* who, const char* key, int64_t v, int64_t lo, int64_t hi);
// 0, or 4 after "<who>: <key>=<id> is outside the vocabulary of <V> tokens (<vocab_key>)".
vocrin_status check_token(const char* who, const char* key, int64_t id, const char* vocab_key, int64_t V);
vocrin_status check_float(const char* who, const char* key, double v, double lo, double hi);
// The layers of `block` ("dec.blocks.%d.") the file names: one past the highest index, 0 for none.
int64_t file_layers(const gguf_context* g, const std::string& block);
// 0, or 4 after "<who>: <key>=<n> is below the <L> layers the file holds (<block>)".
vocrin_status check_layers(const gguf_context* g, const char* who, const char* key, int64_t n,
                           const std::string& block);

}  // namespace keys

template <class H>
class KeyTable {
 public:
  explicit KeyTable(const char* who) : who_(who) {}

  // Integer keys (u32 in the file): required, or with a default (a constant, or a value of the
  // record read before it).
  KeyTable& u32(std::string key, std::function<int&(H&)> at, Bound<H> lo, Bound<H> hi) {
    return add_int(std::move(key), KeyType::u32, std::move(at), true, {}, std::move(lo), std::move(hi));
  }
  KeyTable& u32(std::string key, std::function<int&(H&)> at, int def, Bound<H> lo, Bound<H> hi) {
    return add_int(std::move(key), KeyType::u32, std::move(at), false, [def](const H&) { return int64_t(def); },
                   std::move(lo), std::move(hi));
  }
  KeyTable& u32_or(std::string key, std::function<int&(H&)> at, std::function<int64_t(const H&)> def, Bound<H> lo,
                   Bound<H> hi) {
    return add_int(std::move(key), KeyType::u32, std::move(at), false, std::move(def), std::move(lo), std::move(hi));
  }
  // An optional signed key (i32 in the file).
  KeyTable& i32(std::string key, std::function<int&(H&)> at, int def, Bound<H> lo, Bound<H> hi) {
    return add_int(std::move(key), KeyType::i32, std::move(at), false, [def](const H&) { return int64_t(def); },
                   std::move(lo), std::move(hi));
  }
  // A required layer count: from 1 to the file's tensors, and no fewer than the layers of `block`
  // in the file.
  KeyTable& layers(std::string key, std::function<int&(H&)> at, std::string block) {
    u32(std::move(key), std::move(at), 1, kFileTensors);
    rows_.back().layer_block = std::move(block);
    return *this;
  }

  // A required token id inside the vocabulary of `vocab` tokens (the value of key `vocab_key`).
  KeyTable& token(std::string key, std::function<int&(H&)> at, std::string vocab_key,
                  std::function<int64_t(const H&)> vocab) {
    u32(std::move(key), std::move(at), 0, [vocab](const H& h) { return vocab(h) - 1; });
    rows_.back().vocab_key = std::move(vocab_key);
    return *this;
  }
  KeyTable& token(std::string key, std::function<int&(H&)> at, int def, std::string vocab_key,
                  std::function<int64_t(const H&)> vocab) {
    u32(std::move(key), std::move(at), def, 0, [vocab](const H& h) { return vocab(h) - 1; });
    rows_.back().vocab_key = std::move(vocab_key);
    return *this;
  }

  // Float keys (f32, finite; an epsilon in (0, 1]), in a closed range when one is given.
  KeyTable& f32(std::string key, std::function<float&(H&)> at,
                std::optional<std::pair<double, double>> range = std::nullopt) {
    return add_float(std::move(key), std::move(at), true, 0.0f, range);
  }
  KeyTable& f32(std::string key, std::function<float&(H&)> at, float def,
                std::optional<std::pair<double, double>> range = std::nullopt) {
    return add_float(std::move(key), std::move(at), false, def, range);
  }

  KeyTable& flag(std::string key, std::function<bool&(H&)> at, bool def) {
    KeyRow<H> r = row(std::move(key), KeyType::boolean, erase(std::move(at)), false);
    r.bool_default = def;
    rows_.push_back(std::move(r));
    return *this;
  }

  KeyTable& text(std::string key, std::function<std::string&(H&)> at) {
    rows_.push_back(row(std::move(key), KeyType::string, erase(std::move(at)), true));
    return *this;
  }
  KeyTable& text(std::string key, std::function<std::string&(H&)> at, std::string def) {
    KeyRow<H> r = row(std::move(key), KeyType::string, erase(std::move(at)), false);
    r.text_default = std::move(def);
    rows_.push_back(std::move(r));
    return *this;
  }

  // The rows of `sub` over the part of the record that `at` gives.
  template <class S>
  KeyTable& include(const KeyTable<S>& sub, std::type_identity_t<std::function<S&(H&)>> at) {
    auto part = [at](const H& h) -> const S& { return at(const_cast<H&>(h)); };
    for (const KeyRow<S>& s : sub.rows()) {
      KeyRow<H> r = row(s.key, s.type, [f = s.field, at](H& h) { return f(at(h)); }, s.required);
      if (s.int_default) r.int_default = [d = s.int_default, part](const H& h) { return d(part(h)); };
      r.float_default = s.float_default;
      r.bool_default = s.bool_default;
      r.text_default = s.text_default;
      r.lo = s.lo.template over<H>(part);
      r.hi = s.hi.template over<H>(part);
      r.float_range = s.float_range;
      r.layer_block = s.layer_block;
      r.vocab_key = s.vocab_key;
      rows_.push_back(std::move(r));
    }
    return *this;
  }

  // Reads every key into *out (the default for an absent optional key), then checks the ranges
  // in row order: 0, or 4 after the message of the first key that fails, naming it.
  vocrin_status read(const gguf_context* g, H* out) const {
    if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
    for (const KeyRow<H>& r : rows_) {
      void* field = r.field(*out);
      if (!r.required) set_default(r, *out, field);
      if (vocrin_status st = keys::read_value(g, who_, r.key.c_str(), r.type, r.required, field);
          st != VOCRIN_STATUS_OK)
        return st;
    }
    return check(g, *out);
  }

  // The ranges (and layer counts against the file `g`) of values already read.
  vocrin_status check(const gguf_context* g, const H& h) const {
    const int64_t n_tensors = g != nullptr ? gguf_get_n_tensors(g) : 0;
    for (const KeyRow<H>& r : rows_) {
      const void* field = r.field(const_cast<H&>(h));
      vocrin_status st = VOCRIN_STATUS_OK;
      if (r.type == KeyType::u32 || r.type == KeyType::i32) {
        const int v = *static_cast<const int*>(field);
        const int64_t lo = r.lo.at(h, n_tensors), hi = r.hi.at(h, n_tensors);
        st = r.vocab_key.empty() ? keys::check_int(who_, r.key.c_str(), v, lo, hi)
                                 : keys::check_token(who_, r.key.c_str(), v, r.vocab_key.c_str(), hi + 1);
        if (st == VOCRIN_STATUS_OK && !r.layer_block.empty() && g != nullptr)
          st = keys::check_layers(g, who_, r.key.c_str(), v, r.layer_block);
      } else if (r.type == KeyType::f32 && r.float_range) {
        st = keys::check_float(who_, r.key.c_str(), *static_cast<const float*>(field), r.float_range->first,
                               r.float_range->second);
      }
      if (st != VOCRIN_STATUS_OK) return st;
    }
    return VOCRIN_STATUS_OK;
  }

  const std::vector<KeyRow<H>>& rows() const { return rows_; }
  std::vector<KeySpec> specs() const {
    std::vector<KeySpec> out;
    for (const KeyRow<H>& r : rows_) {
      const bool ints = r.type == KeyType::u32 || r.type == KeyType::i32;
      out.push_back({r.key, r.type, r.required, ints ? r.lo.fixed() : std::nullopt, ints ? r.hi.fixed() : std::nullopt});
    }
    return out;
  }
  const char* who() const { return who_; }

 private:
  template <class T>
  static std::function<void*(H&)> erase(std::function<T&(H&)> at) {
    return [at = std::move(at)](H& h) -> void* { return &at(h); };
  }

  static KeyRow<H> row(std::string key, KeyType type, std::function<void*(H&)> field, bool required) {
    KeyRow<H> r;
    r.key = std::move(key);
    r.type = type;
    r.field = std::move(field);
    r.required = required;
    return r;
  }

  KeyTable& add_int(std::string key, KeyType type, std::function<int&(H&)> at, bool required,
                    std::function<int64_t(const H&)> def, Bound<H> lo, Bound<H> hi) {
    KeyRow<H> r = row(std::move(key), type, erase(std::move(at)), required);
    r.int_default = std::move(def);
    r.lo = std::move(lo);
    r.hi = std::move(hi);
    rows_.push_back(std::move(r));
    return *this;
  }

  KeyTable& add_float(std::string key, std::function<float&(H&)> at, bool required, float def,
                      std::optional<std::pair<double, double>> range) {
    KeyRow<H> r = row(std::move(key), KeyType::f32, erase(std::move(at)), required);
    r.float_default = def;
    r.float_range = range;
    rows_.push_back(std::move(r));
    return *this;
  }

  static void set_default(const KeyRow<H>& r, const H& h, void* field) {
    switch (r.type) {
      case KeyType::u32:
      case KeyType::i32: *static_cast<int*>(field) = int(r.int_default(h)); break;
      case KeyType::f32: *static_cast<float*>(field) = r.float_default; break;
      case KeyType::boolean: *static_cast<bool*>(field) = r.bool_default; break;
      case KeyType::string: *static_cast<std::string*>(field) = r.text_default; break;
    }
  }

  const char* who_;
  std::vector<KeyRow<H>> rows_;
};

}  // namespace vocrin

// The field `path` of a family's hyperparameter record, for a key table's row or bound.
#define VOCRIN_FIELD(path) [](auto& h_) -> auto& { return h_.path; }
