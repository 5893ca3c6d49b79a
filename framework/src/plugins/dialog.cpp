#include "fw/dialog.h"

#include <cstdlib>

#include "base/log.h"
#include "fw/app.h"
#include "service_plugin.h"

namespace fw {
namespace {

using nlohmann::json;
constexpr const char* kTarget = "fw::dialog";

Result<DialogRequest> read_request(const Invocation& inv, DialogRequest::Buttons buttons) {
  const json& a = inv.args;
  if (!a.is_object() || !a.contains("message") || !a["message"].is_string())
    return err("invalid args for command `{}`: the message must be a text", inv.name);
  DialogRequest r;
  r.buttons = buttons;
  r.message = a["message"].get<std::string>();
  r.window = inv.window;
  if (auto t = a.find("title"); t != a.end() && !t->is_null()) {
    if (!t->is_string()) return err("invalid args for command `{}`: the title must be a text", inv.name);
    r.title = t->get<std::string>();
  }
  if (auto k = a.find("kind"); k != a.end() && !k->is_null()) {
    const std::string kind = k->is_string() ? k->get<std::string>() : "";
    if (kind != "info" && kind != "warning" && kind != "error")
      return err("invalid args for command `{}`: kind must be info, warning or error", inv.name);
    r.kind = kind;
  }
  return r;
}

}  // namespace

ScriptedDialogs::ScriptedDialogs(const std::string& script) {
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(',', start);
    if (end == std::string::npos) end = script.size();
    const std::string word = script.substr(start, end - start);
    if (!word.empty()) answers_.push_back(word == "yes" || word == "ok" || word == "true");
    start = end + 1;
  }
}

bool ScriptedDialogs::answer(const DialogRequest& request) {
  if (request.buttons == DialogRequest::Buttons::Ok) return true;
  std::lock_guard lock(mu_);
  if (answers_.empty()) return false;
  const bool a = answers_.front();
  answers_.pop_front();
  return a;
}

void register_dialog_operations(App& app, DialogBackend backend) {
  using B = DialogRequest::Buttons;
  const std::pair<const char*, B> ops[] = {{"dialog:ask", B::YesNo}, {"dialog:confirm", B::OkCancel}, {"dialog:message", B::Ok}};
  for (const auto& [name, buttons] : ops)
    app.platform_ops().add(name, [backend, buttons = buttons](App&, const Invocation& inv) -> Result<json> {
      FW_TRY_ASSIGN(DialogRequest request, read_request(inv, buttons));
      FW_TRY_ASSIGN(bool yes, backend(request));
      return json(yes);
    });
}

std::unique_ptr<Plugin> make_dialog_plugin(bool display) {
  return std::make_unique<plugins_detail::ServicePlugin>("dialog", [display](App& app) -> Result<void> {
    if (display) {
      register_dialog_operations(app, gtk_dialog_backend(app));
      return {};
    }
    const char* script = std::getenv("TIVOK_DIALOG_ANSWERS");
    auto scripted = std::make_shared<ScriptedDialogs>(script ? script : "");
    register_dialog_operations(app, [scripted](const DialogRequest& r) -> Result<bool> {
      const bool yes = scripted->answer(r);
      log::info(kTarget, "No display to ask \"{}\" from window `{}`: answered {}", r.title, r.window, yes ? "yes" : "no");
      return yes;
    });
    return {};
  });
}

}  // namespace fw
