#pragma once
// Writes compact JSON text member by member into a growing buffer, without building a document.
// Floats are written as the shortest decimal that reads back as the same value (a whole value keeps
// one fractional digit: 1.0); non-finite floats are written as null.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& uint(uint64_t v);
  JsonWriter& sint(int64_t v);
  JsonWriter& f32(float v);
  JsonWriter& f64(double v);
  JsonWriter& string(std::string_view v);
  // Inserts text that is already JSON.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// The shortest round-trip decimal text of a float, "1.0" for whole values; "null" when not finite.
std::string shortest_f32(float v);
std::string shortest_f64(double v);
// A JSON string literal: quote, backslash and U+0000..U+001F escaped, everything else as UTF-8.
void append_json_string(std::string& out, std::string_view s);

}  // namespace fw
