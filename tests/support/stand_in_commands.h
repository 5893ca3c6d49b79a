/*
 * Fills the gaps in an app's command registry with bodies that validate arguments but do no work.
 * add_stand_in_bodies walks the command descriptions, and each body it adds fetches its arguments
 * by key and hands them to check_value. That function recurses through the declared type down to
 * named leaves, whose readers come from the shared table in checks(). The first mismatch is thrown
 * as fw::ArgError; otherwise the body returns the text of stand_in_answer. Real bodies have to be
 * registered first, since names already present are skipped.
 */
#pragma once
// Bodies for the commands of the table that a test does not register: each reads its arguments as
// the table declares them and answers "stand-in for `<name>`", so the dispatcher's routing and
// argument errors can be seen without the whole application.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "commands/registry.h"
#include "fw/app.h"
#include "settings/enums.h"

namespace tivok::test {

inline std::string stand_in_answer(std::string_view command) { return fmt::format("stand-in for `{}`", command); }

namespace stand_in {

using Check = std::function<std::optional<std::string>(const nlohmann::json&)>;

// Wraps the typed JSON reader for T in one common signature, so that readers of different types
// fit in one map. The value read is dropped; an empty result means it was accepted.
template <class T>
Check reader_check() {
  return [](const nlohmann::json& v) -> std::optional<std::string> {
    auto r = fw::json_read::read<T>(v);
    if (r) return std::nullopt;
    return r.error();
  };
}

// The readers of the types the table's arguments use; named records are left to real bodies.
inline const std::map<std::string, Check, std::less<>>& checks() {
  // Built on the first call and only read afterwards, so all bodies share one table.
  static const std::map<std::string, Check, std::less<>> m = {
      {"text", reader_check<std::string>()},
      {"bool", reader_check<bool>()},
      {"int32", reader_check<int32_t>()},
      {"int64", reader_check<int64_t>()},
      {"uint16", reader_check<uint16_t>()},
      {"uint32", reader_check<uint32_t>()},
      {"uint64", reader_check<uint64_t>()},
      {"size", reader_check<uint64_t>()},
      {"float32", reader_check<float>()},
      {"float64", reader_check<double>()},
      {"byte", reader_check<uint8_t>()},
      {"ShortcutActivation", reader_check<ShortcutActivation>()},
      {"VadBackend", reader_check<VadBackend>()},
      {"ChineseScript", reader_check<ChineseScript>()},
      {"VocrinAcceleratorSetting", reader_check<VocrinAcceleratorSetting>()},
      {"OrtAcceleratorSetting", reader_check<OrtAcceleratorSetting>()},
      {"LogLevel", reader_check<LogLevel>()},
      {"FormatMode", reader_check<FormatMode>()},
      {"FormatTone", reader_check<FormatTone>()},
      {"FormatBackend", reader_check<FormatBackend>()},
      {"ModelUnloadTimeout", reader_check<ModelUnloadTimeout>()},
  };
  return m;
}

// Returns the first error found, or nothing when the value fits. For a list of int32, [1, "a"]
// passes at the first item and returns the reader's error for the second.
inline std::optional<std::string> check_value(const TypeDesc& t, const nlohmann::json& v) {
  using K = TypeDesc::Kind;
  switch (t.kind) {
    case K::Primitive:
    case K::Named: {
      // A name without a reader is accepted unchecked.
      auto it = checks().find(t.name);
      return it == checks().end() ? std::nullopt : it->second(v);
    }
    case K::Optional: return v.is_null() ? std::nullopt : check_value(t.items[0], v);
    case K::List:
      if (!v.is_array()) return fw::json_read::invalid_type(v, "a sequence").text;
      for (const auto& item : v)
        if (auto e = check_value(t.items[0], item)) return e;
      return std::nullopt;
    // Only the outer shape is checked here; keys and values of the map are not looked at.
    case K::Map:
      if (!v.is_object()) return fw::json_read::invalid_type(v, "a map").text;
      return std::nullopt;
    // The length must match exactly: [1] for a two-item tuple is refused, which also keeps v[i]
    // below in range.
    case K::Tuple:
      if (!v.is_array() || v.size() != t.items.size())
        return fw::json_read::invalid_type(v, fmt::format("a tuple of size {}", t.items.size())).text;
      for (size_t i = 0; i < t.items.size(); ++i)
        if (auto e = check_value(t.items[i], v[i])) return e;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace stand_in

// Registers a stand-in, in the table's mode, for every command of `commands` without a body.
inline void add_stand_in_bodies(fw::App& app, const std::vector<CommandDesc>& commands) {
  using Mode = fw::CommandRegistry::Mode;
  for (const CommandDesc& desc : commands) {
    if (app.commands().contains(desc.name)) continue;
    // The description is captured by copy, so the body does not depend on the caller's vector
    // staying alive.
    app.commands().add(desc.name, desc.async ? Mode::Async : Mode::Sync,
                       [desc](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
                         for (const ArgDesc& a : desc.args) {
                           const bool optional = a.type.kind == TypeDesc::Kind::Optional;
                           // An absent optional argument becomes JSON null, which check_value
                           // accepts for an Optional type.
                           nlohmann::json v = optional ? call.opt_arg<nlohmann::json>(a.key).value_or(nullptr)
                                                       : call.arg<nlohmann::json>(a.key);
                           if (auto e = stand_in::check_value(a.type, v))
                             throw fw::ArgError(
                                 fmt::format("invalid args `{}` for command `{}`: {}", a.key, desc.name, *e));
                         }
                         // Even with valid arguments the answer travels as an error, so no result
                         // value has to be made up.
                         return fw::err(stand_in_answer(desc.name));
                       });
  }
}

}  // namespace tivok::test
