/*
 * Builds compact JSON text by appending to one string as the calls arrive. Before a key or value
 * is written, `separate` decides whether a comma is due, using a stack with one flag per open
 * container and a flag set after a key. The writer does not check the structure: callers must pair
 * each begin with its end and follow each key with one value.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

namespace fw {
namespace {

// JSON has no NaN or infinity, so these become null. A template keeps float at its own precision:
// 0.1f gives "0.1", where a cast to double would give a longer number.
template <class F>
std::string shortest(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string shortest_f32(float v) { return shortest(v); }
std::string shortest_f64(double v) { return shortest(v); }

// Bytes from 0x80 up are copied as they are, so the output is valid UTF-8 only if `s` is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, or a signed char from 0x80 up would be negative and land in the control character
    // branch.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// After {"a": the value needs no comma and only clears the key flag; the next key finds the
// container's first flag already false and gets one. At top level nothing is added.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Needs an open container, as it pops the stack. The parent's flag was already updated at the
// begin call.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::uint(uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::sint(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::f32(float v) {
  separate();
  out_ += shortest_f32(v);
  return *this;
}
JsonWriter& JsonWriter::f64(double v) {
  separate();
  out_ += shortest_f64(v);
  return *this;
}
JsonWriter& JsonWriter::string(std::string_view v) {
  separate();
  append_json_string(out_, v);
  return *this;
}
// `json` goes in unescaped and unchecked, so it must be one complete value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace fw
