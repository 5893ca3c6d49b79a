/*
 * Keeps the latest refusal of each binding and tells the pages when that set changes. Registration
 * results come in through note_registration, which creates the managed store on first use, updates
 * it and emits the full list only if something is different. The store has its own mutex, so
 * results may arrive from several threads.
 */
#include "shortcut/refusals.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut");

}  // namespace

// At most one entry per binding. The same chord refused again with the same message answers false,
// so repeated attempts send no event; a new chord or message overwrites the entry.
bool ShortcutRefusals::refuse(const ShortcutRefusal& refusal) {
  std::lock_guard lock(mu_);
  auto [it, added] = by_binding_.try_emplace(refusal.binding_id, refusal);
  if (added) return true;
  if (it->second.binding == refusal.binding && it->second.message == refusal.message) return false;
  it->second = refusal;
  return true;
}

// False when nothing was kept, which makes an ordinary successful registration silent.
bool ShortcutRefusals::clear(const std::string& binding_id) {
  std::lock_guard lock(mu_);
  return by_binding_.erase(binding_id) > 0;
}

std::vector<ShortcutRefusal> ShortcutRefusals::list() const {
  std::lock_guard lock(mu_);
  std::vector<ShortcutRefusal> out;
  out.reserve(by_binding_.size());
  // Copied under the lock, so callers can go through the result without holding it.
  for (const auto& [id, r] : by_binding_) out.push_back(r);
  return out;
}

std::string shortcut_refusals_json(const std::vector<ShortcutRefusal>& refusals) {
  fw::JsonWriter w;
  w.begin_array();
  for (const auto& r : refusals) {
    w.begin_object();
    w.key("binding_id").string(r.binding_id);
    w.key("binding").string(r.binding);
    w.key("message").string(r.message);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void note_registration(fw::App& app, const ShortcutBinding& binding, const fw::Result<void>& result) {
  if (binding.id == "cancel") return;  // armed only while a recording runs
  app.manage(std::make_shared<ShortcutRefusals>());  // an existing one stays
  auto refusals = app.try_state<ShortcutRefusals>();
  const bool changed = result ? refusals->clear(binding.id)
                              : refusals->refuse({binding.id, binding.current_binding, result.error()});
  if (!changed) return;
  try {
    // The list is read again after the update, under a separate lock, so it may already hold a
    // change made by another thread.
    app.emit("shortcut-refusals-changed", nlohmann::ordered_json::parse(shortcut_refusals_json(refusals->list())));
  } catch (const std::exception& e) {
    fw::log::error(kLog, "Failed to emit shortcut-refusals-changed: {}", e.what());
  }
}

std::vector<ShortcutRefusal> shortcut_refusals(fw::App& app) {
  auto refusals = app.try_state<ShortcutRefusals>();
  return refusals ? refusals->list() : std::vector<ShortcutRefusal>{};
}

}  // namespace tivok
