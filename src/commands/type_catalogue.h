#pragma once
// The named records and enumerations that cross the interface. A type is registered the first
// time something refers to it; the types it refers to are registered before its own description
// is complete, so each named type is described once however many commands use it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/type_desc.h"

namespace tivok {

struct FieldDesc {
  std::string name;  // snake_case, the JSON key
  TypeDesc type;
  bool may_be_absent = false;
  std::string doc;
};

// A variant that carries nothing travels as the string of its name; one with fields as an object
// with its name as the only key.
struct VariantDesc {
  std::string name;
  std::string doc;
  std::vector<FieldDesc> fields;
};

struct NamedTypeDesc {
  enum class Shape { Placeholder, Record, Enumeration, Map };
  std::string name;
  uint64_t identity = 0;  // hash of the name
  std::string doc;
  Shape shape = Shape::Placeholder;
  std::vector<FieldDesc> fields;      // records
  std::vector<std::string> variants;  // enumerations: the variant names, in order
  std::vector<VariantDesc> variant_descs;  // the same variants with their docs and fields
  // Named types an owner-described record reaches whose fields its owner describes.
  std::vector<std::string> reaches;
};

class TypeCollection {
 public:
  // Registers `name` on first use (depth first) and answers a reference to it. Unknown names
  // are a programming error: they abort.
  TypeDesc refer(std::string_view name);
  // Registers every named type inside `t`.
  void refer_all(const TypeDesc& t);

  const NamedTypeDesc* find(std::string_view name) const;
  size_t size() const { return order_.size(); }
  // Names in registration order.
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::unordered_map<std::string, NamedTypeDesc> types_;
  std::vector<std::string> order_;
};

// True when the catalogue knows how to describe `name`.
bool is_catalogue_type(std::string_view name);

}  // namespace tivok
