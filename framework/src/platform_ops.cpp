#include "fw/platform_ops.h"

#include "base/log.h"
#include "fw/app.h"

namespace fw {

void PlatformOps::add(std::string operation, Operation op) {
  std::lock_guard lock(mu_);
  ops_[std::move(operation)] = std::move(op);
}

void PlatformOps::set_check(Check check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

std::optional<std::string> PlatformOps::operation_of(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::string();
  return std::string(name.substr(0, bar)) + ":" + std::string(name.substr(bar + 1));
}

bool PlatformOps::dispatch(App& app, Invocation inv) const {
  auto op = operation_of(inv.name);
  if (!op) return false;
  Operation run;
  Check check;
  {
    std::lock_guard lock(mu_);
    check = check_;
    if (auto it = ops_.find(*op); it != ops_.end()) run = it->second;
  }
  auto refuse = [&](const std::string& why) {
    log::warn("fw::platform", "Refused {} from window `{}`: {}", inv.name, inv.window, why);
    inv.reply(Answer{false, true, json(why).dump()});
  };
  // Unchecked is refused: a page reaches the platform only through the table.
  if (!check) return refuse("no permission table"), true;
  if (op->empty()) return refuse("not a platform operation"), true;
  if (auto r = check(*op, inv.window); !r) return refuse(r.error()), true;
  if (!run) {
    inv.reply(Answer{false, false, json(fmt::format("{} is not available here", *op)).dump()});
    return true;
  }
  auto result = run(app, inv);
  if (result)
    inv.reply(Answer{true, false, result->dump()});
  else
    inv.reply(Answer{false, false, json(result.error()).dump()});
  return true;
}

}  // namespace fw
