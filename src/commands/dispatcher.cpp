#include "commands/dispatcher.h"

#include <array>
#include <functional>
#include <map>
#include <unordered_set>

#include "commands/command_table.h"
#include "base/log.h"
#include "settings/enums.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands");

// What the overlay page calls: its position after a drag, cancel, and the settings it reads.
constexpr std::array<std::string_view, 3> kOverlayCommands = {
    "get_app_settings", "cancel_operation", "set_overlay_dragged_position"};

const std::unordered_set<std::string_view>& table_names() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> s;
    for (const auto& row : kCommandTable) s.insert(row.name);
    return s;
  }();
  return names;
}

using Check = std::function<std::optional<std::string>(const nlohmann::json&)>;

template <class T>
Check reader_check() {
  return [](const nlohmann::json& v) -> std::optional<std::string> {
    auto r = fw::json_read::read<T>(v);
    if (r) return std::nullopt;
    return r.error();
  };
}

// The readers of the types the table's arguments use; named records are read by their bodies.
const std::map<std::string, Check, std::less<>>& checks() {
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

std::optional<std::string> check_value(const TypeDesc& t, const nlohmann::json& v) {
  using K = TypeDesc::Kind;
  switch (t.kind) {
    case K::Primitive:
    case K::Named: {
      auto it = checks().find(t.name);
      return it == checks().end() ? std::nullopt : it->second(v);
    }
    case K::Optional: return v.is_null() ? std::nullopt : check_value(t.items[0], v);
    case K::List:
      if (!v.is_array()) return fw::json_read::invalid_type(v, "a sequence").text;
      for (const auto& item : v)
        if (auto e = check_value(t.items[0], item)) return e;
      return std::nullopt;
    case K::Map:
      if (!v.is_object()) return fw::json_read::invalid_type(v, "a map").text;
      return std::nullopt;
    case K::Tuple:
      if (!v.is_array() || v.size() != t.items.size())
        return fw::json_read::invalid_type(v, fmt::format("a tuple of size {}", t.items.size())).text;
      for (size_t i = 0; i < t.items.size(); ++i)
        if (auto e = check_value(t.items[i], v[i])) return e;
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads every argument as the body would, then answers that the body is not there yet.
fw::CommandHandler unavailable(const CommandDesc& desc) {
  return [desc](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    for (const ArgDesc& a : desc.args) {
      const bool optional = a.type.kind == TypeDesc::Kind::Optional;
      nlohmann::json v = optional ? call.opt_arg<nlohmann::json>(a.key).value_or(nullptr)
                                  : call.arg<nlohmann::json>(a.key);
      if (auto e = check_value(a.type, v))
        throw fw::ArgError(fmt::format("invalid args `{}` for command `{}`: {}", a.key, desc.name, *e));
    }
    return fw::err(not_available_yet(desc.name));
  };
}

}  // namespace

std::string not_available_yet(std::string_view command) {
  return fmt::format("command `{}` is not available yet", command);
}

bool is_table_command(std::string_view name) { return table_names().count(name) > 0; }

bool window_may_call(std::string_view window, std::string_view command) {
  if (window == kMainWindow) return true;
  if (window == kOverlayWindow) {
    for (auto c : kOverlayCommands)
      if (c == command) return true;
  }
  return false;
}

fw::Result<void> complete_command_registry(fw::App& app, const std::vector<CommandDesc>& commands) {
  using Mode = fw::CommandRegistry::Mode;
  for (const auto& name : app.commands().names())
    if (!is_table_command(name)) return fw::err("`{}` is registered but is not an interface command", name);
  for (const CommandDesc& d : commands) {
    const Mode mode = d.async ? Mode::Async : Mode::Sync;
    if (auto m = app.commands().mode_of(d.name)) {
      if (*m != mode) return fw::err("`{}` is registered {}synchronous", d.name, d.async ? "" : "a");
      continue;
    }
    app.commands().add(d.name, mode, unavailable(d));
  }
  return {};
}

bool dispatch_command(fw::App& app, fw::Invocation inv) {
  if (!is_table_command(inv.name)) return false;
  auto refuse = [&](std::string why) {
    fw::log::warn(kTarget, "Refused command {} from window `{}`: {}", inv.name, inv.window, why);
    if (inv.reply) inv.reply(fw::Answer{false, true, nlohmann::json(why).dump()});
    return true;
  };
  if (!inv.token_verified) return refuse("the call did not carry the transport's token");
  if (!window_may_call(inv.window, inv.name)) return refuse(fmt::format("window `{}` may not call `{}`", inv.window, inv.name));
  // Answers can carry API keys: only their outcome and size are logged.
  fw::log::trace(kTarget, "Command {} from {}", inv.name, inv.window);
  if (fw::log::enabled(fw::log::Level::Trace, kTarget) && inv.reply) {
    inv.reply = [name = inv.name, reply = std::move(inv.reply)](fw::Answer a) {
      fw::log::trace(kTarget, "Command {} {} ({} bytes)", name, a.ok ? "answered" : "failed", a.text.size());
      reply(std::move(a));
    };
  }
  return app.commands().dispatch(app, std::move(inv));
}

}  // namespace tivok
