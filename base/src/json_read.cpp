/*
 * Reads typed values out of parsed JSON, turning a mismatch into an error text instead of an
 * exception. The readers check the stored type first and the range second: a wrong type gives
 * "invalid type", a number that does not fit gives "invalid value". Both texts describe the value
 * found through the same function.
 */
#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace fw::json_read {

// Gives the shortest digits that read back as the same double. Text with an exponent, such as
// "1e+300", already reads as a float and stays as it is.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  // Whole numbers keep a fractional part so that they read as floats: 300 -> "300.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "null";
  }
  return "null";
}

Err invalid_type(const json& found, std::string_view expected) {
  return err("invalid type: {}, expected {}", describe(found), expected);
}
Err invalid_value(const json& found, std::string_view expected) {
  return err("invalid value: {}, expected {}", describe(found), expected);
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// `width` is the caller's wording for the expected type and appears only in errors. With a `max`
// of 255, 255 is returned and 256 is an invalid value.
Result<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view width) {
  // Must come before the integer test, which is also true for unsigned numbers; the branch below
  // then sees only signed storage.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return invalid_value(v, width);
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is checked before the cast, because -1 would otherwise become a huge unsigned
    // number.
    if (n < 0 || static_cast<uint64_t>(n) > max) return invalid_value(v, width);
    return static_cast<uint64_t>(n);
  }
  return invalid_type(v, width);
}

// `max` must not be negative and `min` must not be above zero: the unsigned branch casts `max` and
// does not look at `min`.
Result<int64_t> read_signed(const json& v, int64_t min, int64_t max, std::string_view width) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Compared as unsigned, so a value past the int64_t range is refused before the cast below
    // could change it.
    if (n > static_cast<uint64_t>(max)) return invalid_value(v, width);
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max) return invalid_value(v, width);
    return n;
  }
  return invalid_type(v, width);
}

// Integers are accepted too: 3 reads as 3.0, and those beyond 2^53 may be rounded.
Result<double> read_f64(const json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<float> read_f32(const json& v) {
  if (!v.is_number()) return invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

}  // namespace fw::json_read
