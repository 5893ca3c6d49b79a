#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/platform_ops.h"
#include "fw/run_on_main.h"

namespace fw {
namespace {

// Runs `work` on the main thread and waits for its result.
Result<json> on_main(App& app, std::function<Result<json>()> work) {
  return run_on_main<Result<json>>(app.main_loop(), std::move(work));
}

using Reader = std::function<Result<json>(const std::string& label)>;

void add(App& app, const char* name, Reader read) {
  app.platform_ops().add(std::string("window:") + name, [read](App& a, const Invocation& inv) {
    const std::string label = inv.window;
    return on_main(a, [read, label] { return read(label); });
  });
}

Result<json> point(Result<std::pair<int, int>> p, const std::string& label) {
  if (!p) return err("{}", p.error());
  FW_TRY_ASSIGN(int scale, gtk::window_scale(label));
  return json{{"x", p->first * scale}, {"y", p->second * scale}};
}

Result<json> size(Result<std::pair<int, int>> s, const std::string& label) {
  if (!s) return err("{}", s.error());
  FW_TRY_ASSIGN(int scale, gtk::window_scale(label));
  return json{{"width", s->first * scale}, {"height", s->second * scale}};
}

}  // namespace

void register_window_operations(App& app) {
  add(app, "start_dragging", [](const std::string& label) -> Result<json> {
    FW_TRY(gtk::start_dragging(label));
    return json(nullptr);
  });
  // Undecorated windows: the frame is the window.
  add(app, "outer_position", [](const std::string& label) { return point(gtk::window_position(label), label); });
  add(app, "inner_position", [](const std::string& label) { return point(gtk::window_position(label), label); });
  add(app, "outer_size", [](const std::string& label) { return size(gtk::window_size(label), label); });
  add(app, "inner_size", [](const std::string& label) { return size(gtk::window_size(label), label); });
  add(app, "scale_factor", [](const std::string& label) -> Result<json> {
    FW_TRY_ASSIGN(int scale, gtk::window_scale(label));
    return json(scale);
  });
  add(app, "is_visible", [](const std::string& label) -> Result<json> {
    if (!gtk::window_exists(label)) return err("no window labelled {}", label);
    return json(gtk::window_visible(label));
  });
  add(app, "is_focused", [](const std::string& label) -> Result<json> {
    FW_TRY_ASSIGN(bool focused, gtk::window_focused(label));
    return json(focused);
  });
  gtk::set_window_focus_handler([&app](const std::string& label, bool focused) {
    app.emit_to(label, "window-focus-changed", focused);
  });
}

}  // namespace fw
