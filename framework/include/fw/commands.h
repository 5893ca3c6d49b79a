#pragma once
// The command registry: snake_case name -> handler. An invocation carries the name, the JSON
// arguments (camelCase keys) or raw bytes, the calling window's label and a reply that is answered
// exactly once. Synchronous commands answer on the calling thread; asynchronous ones on the runtime.
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_read.h"
#include "base/result.h"
#include "fw/state.h"

namespace fw {

class App;
using nlohmann::json;

// "provider_id" -> "providerId".
std::string camel_case(std::string_view snake);

// JSON text that a command has written itself (member order and float widths it fixes).
struct RawJson {
  std::string text;
};

// A command's value: a document, or text written by the command.
class CommandValue {
 public:
  CommandValue(json v) : doc_(std::move(v)) {}  // NOLINT(implicit)
  CommandValue(RawJson r) : raw_(std::move(r.text)) {}  // NOLINT(implicit)
  std::string text() const;

 private:
  json doc_;
  std::optional<std::string> raw_;
};

struct Answer {
  bool ok = false;
  bool refused = false;  // the caller may not call this command; the transport answers 403
  std::string text;  // JSON: the command's value, or its error value (a JSON string)
  json value() const { return json::parse(text); }
};

struct Invocation {
  std::string name;
  json args = json::object();
  std::optional<std::string> bytes;  // set when the caller sent raw bytes instead of JSON
  std::string window = "main";  // the calling window's label; empty when the caller named none
  bool token_verified = false;  // the transport checked the caller's token
  std::function<void(Answer)> reply;
};

// Thrown while extracting an argument or a managed state; fails the invocation with its text.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CommandCall {
 public:
  CommandCall(App& app, const Invocation& inv) : app_(app), inv_(inv) {}

  App& app() const { return app_; }
  const std::string& window() const { return inv_.window; }
  const std::string& name() const { return inv_.name; }
  const json& args() const { return inv_.args; }

  // A required argument read from its key.
  template <class T>
  T arg(std::string_view key) const {
    const json& v = lookup(key, /*required=*/true);
    return convert<T>(key, v);
  }

  // An optional argument: absent when the key is missing or null.
  template <class T>
  std::optional<T> opt_arg(std::string_view key) const {
    const json& v = lookup(key, /*required=*/false);
    if (v.is_null()) return std::nullopt;
    return convert<T>(key, v);
  }

  // A managed state the command needs; fails the invocation when it is not registered yet.
  template <class T>
  std::shared_ptr<T> state() const;

 private:
  const json& lookup(std::string_view key, bool required) const;

  template <class T>
  T convert(std::string_view key, const json& v) const {
    auto r = json_read::read<T>(v);
    if (!r) throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.name, r.error()));
    return std::move(r).value();
  }

  App& app_;
  const Invocation& inv_;
};

using CommandHandler = std::function<Result<CommandValue>(CommandCall&)>;

class CommandRegistry {
 public:
  enum class Mode { Sync, Async };

  // False when the name is taken; the first registration stays.
  bool add(std::string name, Mode mode, CommandHandler handler);
  bool contains(std::string_view name) const;
  size_t size() const;
  std::optional<Mode> mode_of(std::string_view name) const;
  std::vector<std::string> names() const;

  // True when a command of that name exists; the invocation is then answered by it (at once for a
  // synchronous command, later for an asynchronous one). False leaves the reply untouched.
  bool dispatch(App& app, Invocation inv) const;

  // Dispatches and waits for the answer; an unknown name answers "Command {} not found".
  Answer call(App& app, std::string name, json args = json::object(), std::string window = "main") const;
  // Waits for the answer of an invocation handed to `dispatcher` (which returns dispatch's truth value).
  static Answer await(std::function<bool(Invocation)> dispatcher, Invocation inv);

 private:
  struct Entry {
    Mode mode;
    CommandHandler handler;
  };
  static void run(App& app, const Entry& entry, const Invocation& inv);
  std::unordered_map<std::string, Entry> entries_;
};

std::string command_not_found(std::string_view name);

}  // namespace fw
