#pragma once
// Reading a record from a JSON object: members are visited in the object's (byte) order, unknown
// members are passed over, the first failing member ends the read, and after the last member a
// required field that did not occur fails with "missing field `{}`" (declaration order).
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/json_read.h"

namespace tivok {

struct FieldReader {
  std::string_view key;
  bool required;
  std::function<fw::Result<void>(const nlohmann::json&)> read;
};

fw::Result<void> read_record(const nlohmann::json& v, std::string_view struct_name,
                             std::span<const FieldReader> fields);
inline fw::Result<void> read_record(const nlohmann::json& v, std::string_view struct_name,
                                    std::initializer_list<FieldReader> fields) {
  return read_record(v, struct_name, std::span<const FieldReader>(fields.begin(), fields.size()));
}

// A field reader that stores into `out` with the typed reader of T.
template <class T>
FieldReader field(std::string_view key, T& out, bool required = true) {
  return {key, required, [&out](const nlohmann::json& v) -> fw::Result<void> {
            FW_TRY_ASSIGN(out, fw::json_read::read<T>(v));
            return {};
          }};
}

}  // namespace tivok
