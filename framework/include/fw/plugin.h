#pragma once
// Plugins of the application build: each fills one role (log, store, single instance, ...) and is
// initialised in registration order when the application is built. A role without a Linux
// implementation yet is a slot that answers as if present and says, once built, that it is not
// available.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fw {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual bool available() const { return true; }
  virtual Result<void> init(App&) { return {}; }
};

// A plugin whose initialisation is `init`.
std::unique_ptr<Plugin> make_plugin(std::string name, std::function<Result<void>(App&)> init);

// A slot for a role this platform does not serve yet.
std::unique_ptr<Plugin> make_unavailable_plugin(std::string name);

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> p);
  // Initialises every plugin in order; the first failure stops the build. Afterwards (the logger
  // is installed by then) logs each slot that is not available.
  Result<void> build(App& app);
  std::vector<std::string> plugin_names() const;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace fw
