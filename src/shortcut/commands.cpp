#include "shortcut/commands.h"

#include "base/log.h"
#include "fw/app.h"
#include "secure_input.h"
#include "settings/store.h"
#include "shortcut/backend_switch.h"
#include "shortcut/bindings.h"
#include "shortcut/keyboard_diagnostic.h"
#include "shortcut/key_capture.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/reach.h"
#include "shortcut/refusals.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut");
using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;
using fw::Result;

Result<CommandValue> nothing_or(fw::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return nlohmann::json(nullptr);
}
}  // namespace

void register_shortcut_commands(fw::App& app) {
  app.manage(std::make_shared<SecureInputState>());
  auto& c = app.commands();
  c.add("start_kelvo_keys_recording", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return nothing_or(start_kelvo_keys_recording(call.app(), call.arg<std::string>("bindingId"), call.window()));
  });
  c.add("stop_kelvo_keys_recording", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return nothing_or(stop_kelvo_keys_recording(call.app()));
  });
  c.add("change_binding", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto r = apply_binding_change(call.app(), call.arg<std::string>("id"), call.arg<std::string>("binding"));
    if (!r) return std::move(r).take_error();
    return fw::RawJson{r->write_json()};
  });
  c.add("reset_binding", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto r = reset_binding(call.app(), call.arg<std::string>("id"));
    if (!r) return std::move(r).take_error();
    return fw::RawJson{r->write_json()};
  });
  c.add("suspend_all_bindings", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    suspend_for_page_capture(call.app(), call.window());
    return nlohmann::json(nullptr);
  });
  c.add("resume_all_bindings", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    resume_after_page_capture(call.app());
    return nlohmann::json(nullptr);
  });
  c.add("run_keyboard_diagnostic", Mode::Async, [](CommandCall& call) -> Result<CommandValue> {
    const auto secs = call.opt_arg<uint32_t>("durationSecs");
    fw::Result<KeyboardDiagnosticReport> report = fw::err("no report");
    try {
      report = run_keyboard_diagnostic(call.app(), secs);
    } catch (const std::exception& e) {
      return fw::err("Diagnostic task failed: {}", e.what());
    }
    if (!report) return std::move(report).take_error();
    return fw::RawJson{report->write_json()};
  });
  c.add("change_keyboard_implementation_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    auto r = change_keyboard_implementation_setting(call.app(), call.arg<std::string>("implementation"));
    if (!r) return std::move(r).take_error();
    return fw::RawJson{r->write_json()};
  });
  c.add("get_keyboard_implementation", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return nlohmann::json(get_keyboard_implementation(call.app()));
  });
  c.add("change_post_process_enabled_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    change_post_process_enabled_setting(call.app(), call.arg<bool>("enabled"));
    return nlohmann::json(nullptr);
  });
  c.add("get_secure_input_status", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return fw::RawJson{secure_input_status_json(call.app())};
  });
  c.add("get_shortcut_refusals", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return fw::RawJson{shortcut_refusals_json(shortcut_refusals(call.app()))};
  });
  c.add("get_shortcut_reach", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    return fw::RawJson{shortcut_reach(call.app()).write_json()};
  });
}

}  // namespace tivok
