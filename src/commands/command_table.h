#pragma once
// The interface's commands, in registration order: name, parameters (snake_case name and type),
// result, asynchronous flag and doc text.
#include <array>
#include <cstddef>

namespace tivok {

struct CommandRow {
  const char* name;
  const char* params;  // "name type, name type"; empty without arguments
  const char* result;  // a type, "nothing", or either followed by ", or error"
  bool async;
  const char* doc;
};

inline constexpr size_t kCommandCount = 184;

extern const std::array<CommandRow, kCommandCount> kCommandTable;

}  // namespace tivok
