#include "shortcut/secure_input_fallback.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/log.h"
#include "shortcut/arming.h"
#include "fw/app.h"
#include "fw/global_shortcut.h"
#include "kelvo_keys/hotkey.h"
#include "log_target.h"
#include "platform/key_events.h"
#include "secure_input.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shortcut/framework_shortcuts.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("secure_input::fallback");

using kelvo::Modifiers;

// A shadow the current settings call for. `widened` means it answers to more chords than the
// binding itself, because a modifier tied to one side had to become either side.
struct DesiredShadow {
  std::string id;
  ShortcutBinding shadow;
  bool widened = false;
};

// A shadow is identified by id and chord together, so editing a binding's chord makes the old
// shadow unwanted and the new one missing.
bool same_shadow(const ShortcutBinding& a, const ShortcutBinding& b) {
  return a.id == b.id && a.current_binding == b.current_binding;
}

bool is_mouse_based(kelvo::Key key) {
  return fw::ascii_lower(kelvo::key_display(key)).starts_with("mouse");
}

// Whether the plugin still holds the chord of a shadow it refused to let go.
bool still_held(fw::App& app, const ShortcutBinding& shadow) {
  // Without a plugin, or with a chord that does not parse, the answer is false and the shadow is
  // forgotten.
  auto plugin = app.try_state<fw::GlobalShortcut>();
  auto parsed = fw::parse_shortcut(shadow.current_binding);
  return plugin && parsed && plugin->is_registered(*parsed);
}

}  // namespace

void reconcile_secure_input_fallback(fw::App& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return;
  {
    // Held through the plugin calls so that two runs cannot mix their changes. fallback_mu is
    // taken only for the brief hand-over at the start and at the end, so readers of the fallback
    // state do not wait for the plugin.
    std::lock_guard reconcile(state->reconcile_lock);
    std::vector<ShortcutBinding> taken;
    {
      std::lock_guard lock(state->fallback_mu);
      taken = std::move(state->fallback.shadows);
      state->fallback = FallbackState{};
    }
    const AppSettings settings = load_settings_without_keys(app);
    const bool sustained = state->sustained.load();
    const bool initialized = app.try_state<ShortcutsInitialized>() != nullptr;
    // If one of the three conditions fails, `desired` stays empty and the steps below turn into a
    // removal of all shadows.
    const bool active =
        sustained && initialized && settings.keyboard_implementation == KeyboardImplementation::KelvoKeys;

    // Where the key monitor keeps hearing keys through the grab, its chords keep firing; a shadow
    // would be a passive grab, which never fires while another client holds the keyboard.
    const bool monitor_still_hears = active && platform::keys::key_event_source()->taps_hear_keys_while_grabbed_elsewhere();
    std::vector<DesiredShadow> desired;
    size_t immune = 0;
    FallbackState next;
    if (active) {
      for (const auto& [id, binding] : settings.bindings) {
        // Cancel is wanted only while a recording is active, so a run after the recording ends
        // takes its shadow away.
        if (id == "cancel" && !state->recording_active.load()) continue;
        if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
        auto parsed = kelvo::parse_hotkey(binding.current_binding);
        if (!parsed) {
          fw::log::warn(kLog, "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id,
                        binding.current_binding);
          // Uncovered bindings get no shadow but are kept by id, so the state shows which
          // shortcuts are left out.
          next.uncovered.push_back(id);
          continue;
        }
        const kelvo::Hotkey& h = parsed.value();
        if (!h.key) {
          fw::log::debug(kLog, "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed", id,
                         binding.current_binding);
          ++immune;
          continue;
        }
        if (is_mouse_based(*h.key)) {
          fw::log::debug(kLog, "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed", id,
                         binding.current_binding);
          ++immune;
          continue;
        }
        if (h.modifiers.any(Modifiers::FN)) {
          fw::log::warn(kLog, "SecureInput fallback: '{}' ('{}') cannot be expressed via Carbon", id,
                        binding.current_binding);
          next.uncovered.push_back(id);
          continue;
        }
        if (monitor_still_hears) {
          fw::log::debug(kLog, "SecureInput fallback: '{}' ('{}') is still heard by the key monitor — immune, no shadow needed",
                         id, binding.current_binding);
          ++immune;
          continue;
        }
        // `any` is true when at least one side of a family is set, `has` only when the whole
        // family is. A binding on left Ctrl alone passes `any` but fails `has`: the shadow gets
        // the full Ctrl family and counts as widened. A binding that takes either Ctrl passes both
        // and keeps its meaning.
        uint32_t widened_bits = 0;
        bool widened = false;
        for (uint32_t family : {Modifiers::CTRL, Modifiers::OPT, Modifiers::SHIFT, Modifiers::CMD}) {
          if (!h.modifiers.any(family)) continue;
          widened_bits |= family;
          if (!h.modifiers.has(family)) widened = true;
        }
        ShortcutBinding shadow = binding;
        // Only the chord is replaced; the id and the other fields stay those of the binding.
        shadow.current_binding = kelvo::hotkey_to_binding_string(Modifiers(widened_bits), h.key);
        desired.push_back({id, std::move(shadow), widened});
      }
    }

    // Splits the earlier shadows into those still wanted as they are and those to let go.
    std::vector<ShortcutBinding> keep, remove;
    for (auto& s : taken) {
      const bool wanted = std::any_of(desired.begin(), desired.end(),
                                      [&](const DesiredShadow& d) { return same_shadow(d.shadow, s); });
      (wanted ? keep : remove).push_back(std::move(s));
    }
    if (!remove.empty())
      fw::log::info(kLog, "SecureInput fallback reconciling: removing {} Carbon shadow(s), keeping {}", remove.size(),
                    keep.size());
    // Removal comes before registration, so a chord that moved from one binding to another is free
    // by the time its new owner asks for it.
    for (auto& s : remove) {
      if (auto r = unregister_plugin_shortcut(app, s); !r) {
        fw::log::warn(kLog, "SecureInput fallback: failed to unregister '{}': {}", s.current_binding, r.error());
        // A shadow the plugin still holds may still fire: it stays listed, and the next run tries again.
        if (still_held(app, s)) next.shadows.push_back(std::move(s));
      }
    }
    for (auto& d : desired) {
      // A shadow that is already in place is carried over without a new registration, so an
      // unchanged chord has no gap in which a press would be missed.
      auto kept = std::find_if(keep.begin(), keep.end(), [&](const ShortcutBinding& s) { return same_shadow(s, d.shadow); });
      if (kept != keep.end()) {
        fw::log::debug(kLog, "SecureInput fallback: '{}' still registered via Carbon as '{}', left untouched", d.id,
                       d.shadow.current_binding);
        next.shadows.push_back(*kept);
      } else if (auto r = register_plugin_shortcut(app, d.shadow); r) {
        fw::log::info(kLog, "SecureInput fallback: '{}' registered via Carbon as '{}'{}", d.id, d.shadow.current_binding,
                      d.widened ? " (widened to either side)" : "");
        next.shadows.push_back(d.shadow);
      } else {
        fw::log::warn(kLog, "SecureInput fallback: could not cover '{}' ('{}'): {}", d.id, d.shadow.current_binding,
                      r.error());
        next.uncovered.push_back(d.id);
        // Skips the sorting below, so a refused binding is listed as uncovered and not also as
        // covered or degraded.
        continue;
      }
      (d.widened ? next.degraded : next.covered).push_back(d.id);
    }
    if (active) {
      fw::log::info(kLog, "SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
                    next.covered.size(), next.degraded.size(), next.uncovered.size(), immune,
                    next.degraded.empty() && next.uncovered.empty() ? "false" : "true");
    } else if (sustained && !initialized) {
      fw::log::debug(kLog, "SecureInput fallback deferred until shortcuts are initialized");
    }
    std::lock_guard lock(state->fallback_mu);
    state->fallback = std::move(next);
    // Follows the shadows, not `active`: one the plugin would not release keeps the flag true even
    // when the fallback is no longer wanted.
    state->fallback_active.store(!state->fallback.shadows.empty(), std::memory_order_release);
  }
  // Both calls run after the block has released reconcile_lock and fallback_mu, so whatever they
  // read sees the new state and cannot block on this run.
  refresh_tray(app);
  emit_secure_input_changed(app);
}

}  // namespace tivok
