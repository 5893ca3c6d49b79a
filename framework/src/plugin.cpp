#include "fw/plugin.h"

#include "base/log.h"

namespace fw {
namespace {

class Unavailable : public Plugin {
 public:
  explicit Unavailable(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool available() const override { return false; }

 private:
  std::string name_;
};

class WithInit : public Plugin {
 public:
  WithInit(std::string name, std::function<Result<void>(App&)> init) : name_(std::move(name)), init_(std::move(init)) {}
  std::string_view name() const override { return name_; }
  Result<void> init(App& app) override { return init_ ? init_(app) : Result<void>{}; }

 private:
  std::string name_;
  std::function<Result<void>(App&)> init_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(std::string name, std::function<Result<void>(App&)> init) {
  return std::make_unique<WithInit>(std::move(name), std::move(init));
}

std::unique_ptr<Plugin> make_unavailable_plugin(std::string name) { return std::make_unique<Unavailable>(std::move(name)); }

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Result<void> AppBuilder::build(App& app) {
  for (auto& p : plugins_) {
    if (auto r = p->init(app); !r) return err("plugin {}: {}", p->name(), r.error());
  }
  for (auto& p : plugins_)
    if (!p->available()) log::debug("fw::plugin", "The {} plugin is not available on this platform", p->name());
  return {};
}

std::vector<std::string> AppBuilder::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.emplace_back(p->name());
  return out;
}

}  // namespace fw
