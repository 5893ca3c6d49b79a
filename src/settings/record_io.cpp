/*
 * Matches the members of a JSON object against a table of field readers and checks that the
 * required ones occurred.
 */
#include "settings/record_io.h"

#include <vector>

namespace tivok {

fw::Result<void> read_record(const nlohmann::json& v, std::string_view struct_name,
                             std::span<const FieldReader> fields) {
  if (!v.is_object()) return fw::json_read::invalid_type(v, fmt::format("struct {}", struct_name));
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    size_t i = 0;
    for (const auto& f : fields) {
      if (f.key == it.key()) {
        // A failure returns at once; fields read before it have already been stored in their
        // targets.
        FW_TRY(f.read(it.value()));
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  size_t i = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[i]) return fw::err("missing field `{}`", f.key);
    ++i;
  }
  return {};
}

}  // namespace tivok
