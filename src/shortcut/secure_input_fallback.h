#pragma once
// While secure input is sustained and the key monitor is the active back end, each keyed binding
// gets a shadow chord on the framework's global-shortcut plugin under its own id; the bindings
// are sorted into covered, degraded (modifier sides widened), uncovered and immune.
namespace fw {
class App;
}

namespace tivok {

// Brings the shadows in line with the settings and the secure-input state, swapping only the
// shadows that changed; serialised on the state's reconcile lock. Refreshes the tray and emits
// "secure-input-changed" at the end.
void reconcile_secure_input_fallback(fw::App& app);

}  // namespace tivok
