#pragma once
// The bindings whose chord the active back end refused, with the reason it gave: kept so that the
// interface can show them (a refusal at start-up happens before any page is there to hear it).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "settings/records.h"

namespace fw {
class App;
}

namespace tivok {

struct ShortcutRefusal {
  std::string binding_id;
  std::string binding;  // the chord as stored
  std::string message;
};

class ShortcutRefusals {
 public:
  // True when the set changed.
  bool refuse(const ShortcutRefusal& refusal);
  bool clear(const std::string& binding_id);
  std::vector<ShortcutRefusal> list() const;  // by binding id

 private:
  mutable std::mutex mu_;
  std::map<std::string, ShortcutRefusal> by_binding_;
};

// [{"binding_id", "binding", "message"}, ...]
std::string shortcut_refusals_json(const std::vector<ShortcutRefusal>& refusals);

// Notes how the back end answered a registration of `binding`: a failure is kept, a success
// forgets an earlier failure of the binding. A change is sent to the pages as
// "shortcut-refusals-changed" with the whole list.
void note_registration(fw::App& app, const ShortcutBinding& binding, const fw::Result<void>& result);

// The refusals now kept (none before the shortcuts are armed).
std::vector<ShortcutRefusal> shortcut_refusals(fw::App& app);

}  // namespace tivok
