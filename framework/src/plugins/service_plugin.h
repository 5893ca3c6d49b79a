#pragma once
// Pieces shared by the framework's service plugins.
#include <functional>
#include <string>

#include "fw/app.h"
#include "fw/plugin.h"

namespace fw::plugins_detail {

// Path of the running executable, or "" when /proc cannot tell.
std::string exe_path();

class ServicePlugin : public Plugin {
 public:
  ServicePlugin(std::string name, std::function<Result<void>(App&)> init, bool available = true)
      : name_(std::move(name)), init_(std::move(init)), available_(available) {}
  std::string_view name() const override { return name_; }
  bool available() const override { return available_; }
  Result<void> init(App& app) override { return available_ && init_ ? init_(app) : Result<void>{}; }

 private:
  std::string name_;
  std::function<Result<void>(App&)> init_;
  bool available_;
};

}  // namespace fw::plugins_detail
