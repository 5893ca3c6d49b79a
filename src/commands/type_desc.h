#pragma once
// Type descriptions of what crosses the interface, in the notation of the command table:
// primitives, "optional T", "list of T", "map of K to V", "[T1, T2]", "nothing" and named types.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tivok {

struct TypeDesc {
  enum class Kind { Primitive, Optional, List, Map, Tuple, Named };
  Kind kind = Kind::Tuple;  // the empty tuple is "nothing"
  std::string name;         // the primitive's or the named type's name
  std::vector<TypeDesc> items;

  bool is_nothing() const { return kind == Kind::Tuple && items.empty(); }
  // Back to the notation: parse(t.notation()) == t.
  std::string notation() const;
  bool operator==(const TypeDesc&) const = default;
};

bool is_primitive(std::string_view name);

fw::Result<TypeDesc> parse_type(std::string_view notation);

// Every named type `t` refers to, depth first, in order of appearance.
void named_types(const TypeDesc& t, std::vector<std::string>& out);

}  // namespace tivok
