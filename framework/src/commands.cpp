/*
 * Looks up commands by name, runs their handlers and turns the outcome into an Answer. dispatch
 * runs a synchronous command on the calling thread and hands the others to the thread pool; both
 * ways end in run, which passes the Answer to the invocation's reply callback. call wraps this for
 * callers that want to block for the result. The registry takes no lock here, so commands must be
 * added before several threads use it.
 */
#include "fw/commands.h"

#include <cctype>
#include <memory>

#include "fw/app.h"
#include "base/log.h"
#include "base/thread_pool.h"

namespace fw {

// "user_id" becomes "userId". Repeated underscores act as one, and a leading one capitalises the
// first letter: "_id" gives "Id".
std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string CommandValue::text() const {
  // The replace handler substitutes invalid UTF-8, on which dump would throw by default.
  return raw_ ? *raw_ : doc_.dump(-1, ' ', false, json::error_handler_t::replace);
}

static std::string error_text(const std::string& message) {
  return json(message).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// A bytes payload is refused even for an optional key. A key present with the value null counts as
// found, so `required` checks presence only.
const json& CommandCall::lookup(std::string_view key, bool required) const {
  // Static because the function returns a reference to it.
  static const json null_value;
  if (inv_.bytes)
    throw ArgError(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", inv_.name, key));
  if (inv_.args.is_object()) {
    auto it = inv_.args.find(key);
    if (it != inv_.args.end()) return *it;
  }
  if (required) throw ArgError(fmt::format("command {} missing required key {}", inv_.name, key));
  return null_value;
}

bool CommandRegistry::add(std::string name, Mode mode, CommandHandler handler) {
  return entries_.emplace(std::move(name), Entry{mode, std::move(handler)}).second;
}

bool CommandRegistry::contains(std::string_view name) const {
  return entries_.find(std::string(name)) != entries_.end();
}

size_t CommandRegistry::size() const { return entries_.size(); }

std::optional<CommandRegistry::Mode> CommandRegistry::mode_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.mode;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandRegistry::run(App& app, const Entry& entry, const Invocation& inv) {
  Answer answer;
  try {
    CommandCall call(app, inv);
    Result<CommandValue> r = entry.handler(call);
    if (r.ok()) {
      answer = {true, false, r.value().text()};
    } else {
      answer = {false, false, error_text(r.error())};
    }
  } catch (const ArgError& e) {
    answer = {false, false, error_text(e.what())};
  } catch (const std::exception& e) {
    log::error("fw::commands", "command {} failed: {}", inv.name, e.what());
    answer = {false, false, error_text(fmt::format("command {} failed: {}", inv.name, e.what()))};
  }
  if (inv.reply) inv.reply(std::move(answer));
}

// False means the name is unknown and `reply` has not been called, so the caller must report it.
bool CommandRegistry::dispatch(App& app, Invocation inv) const {
  auto it = entries_.find(inv.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.mode == Mode::Sync) {
    run(app, entry, inv);
  } else {
    // The job refers to `app` and the entry without owning them; both must outlive it.
    runtime().spawn([&app, &entry, inv = std::move(inv)] { run(app, entry, inv); });
  }
  return true;
}

// Replaces any reply callback already set and blocks until the new one is called. A dispatcher
// that returns true must therefore reply exactly once: without a reply the wait never ends, and a
// second set_value throws.
Answer CommandRegistry::await(std::function<bool(Invocation)> dispatcher, Invocation inv) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  inv.reply = [promise](Answer a) { promise->set_value(std::move(a)); };
  std::string shown = inv.name;
  if (!dispatcher(std::move(inv))) return {false, false, error_text(command_not_found(shown))};
  return fut.get();
}

Answer CommandRegistry::call(App& app, std::string name, json args, std::string window) const {
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.window = std::move(window);
  return await([&](Invocation i) { return dispatch(app, std::move(i)); }, std::move(inv));
}

}  // namespace fw
