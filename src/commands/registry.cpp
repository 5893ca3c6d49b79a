/*
 * Turns the static command table into typed descriptions and keeps the list of typed events beside
 * them. The builder splits and parses the notation of a row's arguments and result, and refers the
 * types it meets to the shared collection. A row that does not parse ends the process, while a
 * repeated event name is an ordinary error for the caller. Mounting copies the events, so they
 * have to be registered before it.
 */
#include "commands/registry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands/command_table.h"
#include "fw/app.h"
#include "fw/commands.h"

namespace tivok {
namespace {

// For mistakes in the table itself, which no caller could handle at run time.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "command registry: %s\n", message.c_str());
  std::abort();
}

TypeDesc parse_or_die(std::string_view notation, const char* command) {
  auto t = parse_type(notation);
  if (!t) fatal(fmt::format("{}: {}", command, t.error()));
  return std::move(t).value();
}

// "a text, b list of [int64, text]" -> name/type pairs; commas inside brackets do not split.
std::vector<std::pair<std::string, std::string>> split_params(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  int depth = 0;
  size_t begin = 0;
  auto flush = [&](size_t end) {
    std::string_view item = s.substr(begin, end - begin);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // An empty parameter text thus yields no pairs at all.
    if (item.empty()) return;
    // Just the first space separates name from type, so the type may contain spaces: "b list of
    // [int64, text]" gives "b" and "list of [int64, text]".
    size_t space = item.find(' ');
    out.emplace_back(std::string(item.substr(0, space)), std::string(item.substr(space + 1)));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    if (s[i] == ']') --depth;
    if (s[i] == ',' && depth == 0) {
      flush(i);
      begin = i + 1;
    }
  }
  // The last item has no comma after it to trigger the flush.
  flush(s.size());
  return out;
}

}  // namespace

std::vector<CommandDesc> build_command_registry(TypeCollection& types) {
  std::vector<CommandDesc> out;
  out.reserve(kCommandCount);
  for (const CommandRow& row : kCommandTable) {
    CommandDesc d;
    d.name = row.name;
    d.async = row.async;
    d.doc = row.doc;
    for (auto& [name, type] : split_params(row.params)) {
      ArgDesc a{name, fw::camel_case(name), parse_or_die(type, row.name)};
      types.refer_all(a.type);
      d.args.push_back(std::move(a));
    }
    std::string_view result = row.result;
    constexpr std::string_view fallible = ", or error";
    // "text, or error" has 14 characters and the suffix 10, so "text" is left to parse and the
    // result is marked Fallible.
    if (result.size() > fallible.size() && result.substr(result.size() - fallible.size()) == fallible) {
      d.result = CommandDesc::Result::Fallible;
      result.remove_suffix(fallible.size());
    }
    d.result_type = parse_or_die(result, row.name);
    // Fallible is already settled and must not be overwritten; a fallible command may still have
    // nothing as its type.
    if (d.result != CommandDesc::Result::Fallible)
      d.result = d.result_type.is_nothing() ? CommandDesc::Result::Nothing : CommandDesc::Result::Value;
    types.refer_all(d.result_type);
    out.push_back(std::move(d));
  }
  return out;
}

// Relies on `types` being declared before `commands`: members are initialised in declaration
// order, and the builder writes into `types`.
TypedRegistry::TypedRegistry() : commands(build_command_registry(types)) {}

fw::Result<void> TypedRegistry::add_event(std::string name, std::string payload_type) {
  for (const auto& e : events)
    if (e.name == name) return fw::err("the event `{}` is registered twice", name);
  // Comes after the duplicate check, so a refused event leaves no trace, and before the move
  // below, which empties payload_type.
  types.refer(payload_type);
  events.push_back({std::move(name), std::move(payload_type)});
  return {};
}

void TypedRegistry::mount(fw::App& app) const { app.manage(std::make_shared<TypedEvents>(TypedEvents{events})); }

fw::Result<void> register_typed_events(TypedRegistry& registry) {
  FW_TRY(registry.add_event("history-update-payload", "HistoryUpdatePayload"));
  FW_TRY(registry.add_event("stream-text-event", "StreamTextEvent"));
  FW_TRY(registry.add_event("stream-phase-event", "StreamPhaseEvent"));
  return {};
}

bool TypedEvents::contains(const std::string& name) const {
  for (const auto& e : events)
    if (e.name == name) return true;
  return false;
}

}  // namespace tivok
