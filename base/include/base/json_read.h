#pragma once
// Typed readers of JSON values whose error texts follow one fixed form:
// "invalid type: {found}, expected {what}" and "invalid value: {found}, expected {what}".
// The found value is named as null, boolean `x`, integer `x`, floating point `x`, string "x",
// sequence or map.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace fw::json_read {

using nlohmann::json;

// Names a JSON value as the error texts do.
std::string describe(const json& value);
// Shortest text that reads back as the same number ("1.5", "300.5", "1e+20").
std::string float_text(double value);

Err invalid_type(const json& found, std::string_view expected);
Err invalid_value(const json& found, std::string_view expected);

Result<bool> read_bool(const json& v);
Result<std::string> read_string(const json& v);
// Unsigned integers: floats (even whole ones) are the wrong type; negatives and values above
// `max` are invalid values. `width` names the type in the error ("u16", "u64", "usize").
Result<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view width);
Result<int64_t> read_signed(const json& v, int64_t min, int64_t max, std::string_view width);
// Any JSON number; integers widen.
Result<double> read_f64(const json& v);
Result<float> read_f32(const json& v);

// Reads a value of type T with the readers above; specialised for the primitive types.
template <class T>
struct Reader;

template <> struct Reader<bool> { static Result<bool> read(const json& v) { return read_bool(v); } };
template <> struct Reader<std::string> {
  static Result<std::string> read(const json& v) { return read_string(v); }
};
template <> struct Reader<uint8_t> {
  static Result<uint8_t> read(const json& v) {
    FW_TRY_ASSIGN(auto n, read_unsigned(v, 255, "u8"));
    return static_cast<uint8_t>(n);
  }
};
template <> struct Reader<uint16_t> {
  static Result<uint16_t> read(const json& v) {
    FW_TRY_ASSIGN(auto n, read_unsigned(v, 65535, "u16"));
    return static_cast<uint16_t>(n);
  }
};
template <> struct Reader<uint32_t> {
  static Result<uint32_t> read(const json& v) {
    FW_TRY_ASSIGN(auto n, read_unsigned(v, 4294967295ULL, "u32"));
    return static_cast<uint32_t>(n);
  }
};
template <> struct Reader<uint64_t> {
  static Result<uint64_t> read(const json& v) { return read_unsigned(v, UINT64_MAX, "u64"); }
};
template <> struct Reader<int32_t> {
  static Result<int32_t> read(const json& v) {
    FW_TRY_ASSIGN(auto n, read_signed(v, INT32_MIN, INT32_MAX, "i32"));
    return static_cast<int32_t>(n);
  }
};
template <> struct Reader<int64_t> {
  static Result<int64_t> read(const json& v) { return read_signed(v, INT64_MIN, INT64_MAX, "i64"); }
};
template <> struct Reader<double> { static Result<double> read(const json& v) { return read_f64(v); } };
template <> struct Reader<float> { static Result<float> read(const json& v) { return read_f32(v); } };
template <> struct Reader<json> { static Result<json> read(const json& v) { return v; } };

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    FW_TRY_ASSIGN(T x, Reader<T>::read(v));
    return std::optional<T>{std::move(x)};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      FW_TRY_ASSIGN(T x, Reader<T>::read(item));
      out.push_back(std::move(x));
    }
    return out;
  }
};

template <class T>
Result<T> read(const json& v) {
  return Reader<T>::read(v);
}

}  // namespace fw::json_read
