#pragma once
// The description of the protocol between the interface and the backend: every command with its
// arguments, result and asynchronous flag, the named types they reach and the typed events.
// Pure description: the dispatcher executes.
#include <string>
#include <vector>

#include "commands/type_catalogue.h"
#include "commands/type_desc.h"
#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

struct ArgDesc {
  std::string name;  // the body's parameter, snake_case
  std::string key;   // the JSON key: lower camel case
  TypeDesc type;
};

struct CommandDesc {
  enum class Result { Nothing, Value, Fallible };
  std::string name;
  std::vector<ArgDesc> args;
  Result result = Result::Nothing;
  TypeDesc result_type;  // nothing for Result::Nothing and fallible nothing
  bool async = false;
  std::string doc;
};

// The 178 descriptions in table order; registers every named type they reach into `types`.
std::vector<CommandDesc> build_command_registry(TypeCollection& types);

struct EventDesc {
  std::string name;
  std::string payload;  // a named type of the catalogue
};

// The registry `run` owns while building: commands, types and the typed events.
class TypedRegistry {
 public:
  TypedRegistry();
  // Each name once: a second registration is refused (the build treats it as fatal).
  fw::Result<void> add_event(std::string name, std::string payload_type);
  // Makes the events known to the running application (managed state `TypedEvents`).
  void mount(fw::App& app) const;

  TypeCollection types;
  std::vector<CommandDesc> commands;
  std::vector<EventDesc> events;
};

// The three typed events, registered right after the commands.
fw::Result<void> register_typed_events(TypedRegistry& registry);

// The typed events mounted on the running application.
struct TypedEvents {
  std::vector<EventDesc> events;
  bool contains(const std::string& name) const;
};

}  // namespace tivok
