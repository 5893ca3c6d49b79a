/*
 * Appends GGUF fields to one string in call order; the appending methods return the builder, so
 * calls chain. The constructor lays down magic, version, a tensor count of zero and the pair
 * count. That pair count is written as given and not compared with the pairs added later, so a
 * head can promise more than it holds.
 */
#pragma once
// Writes GGUF metadata heads byte by byte, including ones no real writer would produce.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tivok::test {

class GgufBytes {
 public:
  // A name's position is its type code in the output, from U8 = 0 through STRING = 8 and ARRAY = 9
  // to F64 = 12, so reordering changes the bytes.
  enum Type : uint32_t { U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 };

  explicit GgufBytes(uint64_t pairs, uint32_t version = 3, const char* magic = "GGUF") {
    bytes_.append(magic, 4);
    u32(version);
    u64(0);
    u64(pairs);
  }
  GgufBytes& u8(uint8_t v) { return raw(&v, 1); }
  GgufBytes& u32(uint32_t v) { return raw(&v, 4); }
  GgufBytes& u64(uint64_t v) { return raw(&v, 8); }
  GgufBytes& f32(float v) { return raw(&v, 4); }
  GgufBytes& str(const std::string& s) {
    u64(s.size());
    bytes_ += s;
    return *this;
  }
  GgufBytes& key(const std::string& k, Type t) { return str(k).u32(t); }
  GgufBytes& kv_string(const std::string& k, const std::string& v) { return key(k, STRING).str(v); }
  GgufBytes& kv_bool(const std::string& k, bool v) { return key(k, BOOL).u8(v ? 1 : 0); }
  GgufBytes& kv_strings(const std::string& k, const std::vector<std::string>& items) {
    // Element type and count stand once, before the items: two strings give codes 9 and 8, the
    // count 2, then each length and text.
    key(k, ARRAY).u32(STRING).u64(items.size());
    for (const auto& s : items) str(s);
    return *this;
  }
  GgufBytes& pad(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  void write(const std::filesystem::path& p) const {
    std::ofstream(p, std::ios::binary).write(bytes_.data(), std::streamsize(bytes_.size()));
  }

 private:
  GgufBytes& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

}  // namespace tivok::test
