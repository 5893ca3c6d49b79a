#pragma once
// What the command files share: the names their handlers are written in, a settings change that
// answers null, a command per plain settings field, and a JSON answer that survives text which
// is not UTF-8.
#include <functional>

#include <nlohmann/json.hpp>

#include "fw/app.h"
#include "fw/commands.h"
#include "settings/app_settings.h"

namespace tivok::cmd {

using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;
using fw::Result;
using nlohmann::json;

// Applies `set` to the stored settings under the store's lock; null, or the store's error.
Result<CommandValue> save_settings(CommandCall& call, const std::function<void(AppSettings&)>& set);

// Registers `name`: a command that stores its argument `arg` in the settings member `field`.
template <class T, class Field>
void add_setting_field(fw::CommandRegistry& c, const char* name, const char* arg, Field field) {
  c.add(name, Mode::Sync, [arg, field](CommandCall& call) -> Result<CommandValue> {
    const T v = call.arg<T>(arg);
    return save_settings(call, [&](AppSettings& s) { s.*field = v; });
  });
}

// `j` as the answer's text, with bytes that are not UTF-8 replaced.
CommandValue raw_json(const nlohmann::ordered_json& j);

}  // namespace tivok::cmd
