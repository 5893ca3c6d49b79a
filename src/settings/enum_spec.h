#pragma once
// Every settings enumeration has one spelling per value, stored, answered and read back exactly.
#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_read.h"
#include "base/result.h"

namespace tivok {

// Specialised per enumeration: `names` in declaration order, indexed by the enumerator's value.
template <class E>
struct EnumSpec;

template <class E>
concept SettingsEnum = requires { EnumSpec<E>::names; };

template <SettingsEnum E>
constexpr std::string_view to_string(E value) {
  return EnumSpec<E>::names[static_cast<size_t>(value)];
}

// "`a` or `b`" for two spellings, else "one of `a`, `b`, `c`".
std::string expected_variants(const std::string_view* names, size_t count);

std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count);

// The value whose spelling is `text` (compared whole, letter case included), else
// "unknown variant `{}`, expected {}".
template <SettingsEnum E>
fw::Result<E> parse_enum(std::string_view text) {
  const auto& names = EnumSpec<E>::names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  if constexpr (requires { EnumSpec<E>::extra_name; }) {
    if (text == EnumSpec<E>::extra_name) return EnumSpec<E>::extra_value;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(names)>> + 1> all{};
    for (size_t i = 0; i < names.size(); ++i) all[i] = names[i];
    all[names.size()] = EnumSpec<E>::extra_name;
    return fw::Err{unknown_variant(text, all.data(), all.size())};
  } else {
    return fw::Err{unknown_variant(text, names.data(), names.size())};
  }
}

}  // namespace tivok

namespace fw::json_read {

// An enumeration reads from a string holding one of its spellings.
template <tivok::SettingsEnum E>
struct Reader<E> {
  static Result<E> read(const json& v) {
    if constexpr (requires { tivok::EnumSpec<E>::read_json(v); }) {
      return tivok::EnumSpec<E>::read_json(v);
    } else {
      if (!v.is_string()) return invalid_type(v, fmt::format("enum {}", tivok::EnumSpec<E>::type_name));
      return tivok::parse_enum<E>(v.get_ref<const std::string&>());
    }
  }
};

}  // namespace fw::json_read
