/*
 * Decides whether an interface call may run and hands accepted ones to the app's command registry.
 * dispatch_command checks the name against the command table, then the token, then the window's
 * rights. check_command_registry compares the registered bodies with the descriptions, so that a
 * name or mode that disagrees is found without any call being made.
 */
#include "commands/dispatcher.h"

#include <array>
#include <unordered_set>

#include "base/quoted.h"
#include "commands/command_table.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands");

// What the overlay page calls: its position after a drag, its card's shape, cancel, and the
// settings it reads.
constexpr std::array<std::string_view, 4> kOverlayCommands = {
    "get_app_settings", "cancel_operation", "set_overlay_dragged_position", "set_overlay_shape"};

const std::unordered_set<std::string_view>& table_names() {
  // Built once, on the first call, and only read afterwards; the language makes this
  // initialization thread-safe. The views point at the table's own strings, so nothing is copied.
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> s;
    for (const auto& row : kCommandTable) s.insert(row.name);
    return s;
  }();
  return names;
}

}  // namespace

bool is_table_command(std::string_view name) { return table_names().count(name) > 0; }

bool window_may_call(std::string_view window, std::string_view command) {
  if (window == kMainWindow) return true;
  if (window == kOverlayWindow) {
    for (auto c : kOverlayCommands)
      if (c == command) return true;
  }
  // An unknown window may call nothing.
  return false;
}

fw::Result<void> check_command_registry(fw::App& app, const std::vector<CommandDesc>& commands) {
  using Mode = fw::CommandRegistry::Mode;
  // Both directions are needed: this loop finds bodies without a table entry, the next one finds
  // descriptions without a body.
  for (const auto& name : app.commands().names())
    if (!is_table_command(name)) return fw::err("`{}` is registered but is not an interface command", name);
  for (const CommandDesc& d : commands) {
    const auto m = app.commands().mode_of(d.name);
    if (!m) return fw::err("`{}` has no body", d.name);
    // A command described as async but registered as Sync gives "is registered synchronous"; the
    // reverse adds the "a" for "asynchronous".
    if (*m != (d.async ? Mode::Async : Mode::Sync))
      return fw::err("`{}` is registered {}synchronous", d.name, d.async ? "" : "a");
  }
  return {};
}

bool dispatch_command(fw::App& app, fw::Invocation inv) {
  // False leaves the reply uncalled, so the caller still has to deal with the invocation. A
  // refusal below returns true, because it has been answered.
  if (!is_table_command(inv.name)) return false;
  auto refuse = [&](std::string why) {
    fw::log::warn(kTarget, "Refused command {} from window `{}`: {}", fw::quoted(inv.name), inv.window, why);
    if (inv.reply) inv.reply(fw::Answer{false, true, nlohmann::json(why).dump()});
    return true;
  };
  if (!inv.token_verified) return refuse("the call did not carry the transport's token");
  if (!window_may_call(inv.window, inv.name)) return refuse(fmt::format("window `{}` may not call `{}`", inv.window, inv.name));
  // Answers can carry API keys: only their outcome and size are logged.
  fw::log::trace(kTarget, "Command {} from {}", inv.name, inv.window);
  // The reply is wrapped only while tracing is on. The name is captured separately because `inv`
  // is moved into the dispatch below before the answer arrives.
  if (fw::log::enabled(fw::log::Level::Trace, kTarget) && inv.reply) {
    inv.reply = [name = inv.name, reply = std::move(inv.reply)](fw::Answer a) {
      fw::log::trace(kTarget, "Command {} {} ({} bytes)", name, a.ok ? "answered" : "failed", a.text.size());
      reply(std::move(a));
    };
  }
  return app.commands().dispatch(app, std::move(inv));
}

}  // namespace tivok
