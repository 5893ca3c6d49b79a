/*
 * Parses the type notation by recursive descent into a TypeDesc tree and writes such a tree back
 * as text. parse_type takes off one leading form and calls itself on the rest until a bare name or
 * "nothing" remains; an error at any depth ends the whole parse. named_types then collects the
 * names that a caller still has to resolve.
 */
#include "commands/type_desc.h"

#include <array>
#include <cctype>

namespace tivok {
namespace {

constexpr std::array<std::string_view, 11> kPrimitives = {
    "text", "bool", "int32", "int64", "uint16", "uint32", "uint64", "size", "float32", "float64", "byte"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_identifier(std::string_view s) {
  // The cast matters: the <cctype> functions are undefined for negative values, which a plain char
  // can hold.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Splits "a, [b, c], d" at the commas outside brackets.
std::vector<std::string_view> split_top(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    if (s[i] == ']') --depth;
    if (s[i] == ',' && depth == 0) {
      parts.push_back(trim(s.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  // The last piece is added even when empty, so an empty input gives one empty part. That makes
  // "[]" an error in parse_type; the empty tuple is written "nothing".
  parts.push_back(trim(s.substr(begin)));
  return parts;
}

}  // namespace

bool is_primitive(std::string_view name) {
  for (auto p : kPrimitives)
    if (p == name) return true;
  return false;
}

fw::Result<TypeDesc> parse_type(std::string_view notation) {
  std::string_view s = trim(notation);
  TypeDesc t;
  if (s == "nothing") return t;
  if (starts_with(s, "optional ")) {
    t.kind = TypeDesc::Kind::Optional;
    FW_TRY_ASSIGN(auto inner, parse_type(s.substr(9)));
    t.items.push_back(std::move(inner));
    return t;
  }
  if (starts_with(s, "list of ")) {
    t.kind = TypeDesc::Kind::List;
    FW_TRY_ASSIGN(auto inner, parse_type(s.substr(8)));
    t.items.push_back(std::move(inner));
    return t;
  }
  if (starts_with(s, "map of ")) {
    std::string_view rest = s.substr(7);
    // The first " to " ends the key, so maps may nest in the value but not in the key: "map of
    // text to map of text to bool" has the key text and the value "map of text to bool".
    size_t to = rest.find(" to ");
    if (to == std::string_view::npos) return fw::err("map without value type: {}", s);
    t.kind = TypeDesc::Kind::Map;
    FW_TRY_ASSIGN(auto key, parse_type(rest.substr(0, to)));
    FW_TRY_ASSIGN(auto value, parse_type(rest.substr(to + 4)));
    t.items.push_back(std::move(key));
    t.items.push_back(std::move(value));
    return t;
  }
  if (starts_with(s, "[")) {
    if (s.back() != ']') return fw::err("unclosed tuple: {}", s);
    t.kind = TypeDesc::Kind::Tuple;
    for (auto part : split_top(s.substr(1, s.size() - 2))) {
      FW_TRY_ASSIGN(auto item, parse_type(part));
      t.items.push_back(std::move(item));
    }
    return t;
  }
  if (!is_identifier(s)) return fw::err("not a type: `{}`", s);
  // A name that is not primitive is accepted as Named without checking that such a type exists.
  t.kind = is_primitive(s) ? TypeDesc::Kind::Primitive : TypeDesc::Kind::Named;
  t.name = std::string(s);
  return t;
}

std::string TypeDesc::notation() const {
  switch (kind) {
    case Kind::Primitive:
    case Kind::Named: return name;
    // Indexing relies on the item counts parse_type produces: one for Optional and List, two for
    // Map.
    case Kind::Optional: return "optional " + items[0].notation();
    case Kind::List: return "list of " + items[0].notation();
    case Kind::Map: return "map of " + items[0].notation() + " to " + items[1].notation();
    case Kind::Tuple: {
      if (items.empty()) return "nothing";
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].notation();
      return out + "]";
    }
  }
  return {};
}

void named_types(const TypeDesc& t, std::vector<std::string>& out) {
  // Appends without clearing `out` or removing duplicates: "[A, optional A]" adds A twice.
  if (t.kind == TypeDesc::Kind::Named) out.push_back(t.name);
  for (const auto& item : t.items) named_types(item, out);
}

}  // namespace tivok
