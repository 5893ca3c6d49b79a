#pragma once
// Message boxes for the pages ("plugin:dialog|ask", "confirm" and "message"): on a display a
// modal box over the calling window; without one the answers come from a script, so that a run
// with no one to ask is still decided (and a question nobody scripted is answered no).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "fw/plugin.h"

namespace fw {

class App;

struct DialogRequest {
  enum class Buttons { YesNo, OkCancel, Ok };
  Buttons buttons = Buttons::Ok;
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string window;         // the asking window's label
};

// The answer: true for yes or ok.
using DialogBackend = std::function<Result<bool>(const DialogRequest&)>;

// Answers from a list such as "yes,no,yes", one per question, in order; once the list is used up
// every question is answered no (a message, which has only ok, is acknowledged).
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(const std::string& script);
  bool answer(const DialogRequest& request);

 private:
  std::mutex mu_;
  std::deque<bool> answers_;
};

// The GTK message box; runs on the main thread while the caller waits.
DialogBackend gtk_dialog_backend(App& app);

// The dialog plugin: with a display the GTK box, otherwise the script in TIVOK_DIALOG_ANSWERS.
std::unique_ptr<Plugin> make_dialog_plugin(bool display);
// The same operations on a backend of the caller's choice.
void register_dialog_operations(App& app, DialogBackend backend);

}  // namespace fw
