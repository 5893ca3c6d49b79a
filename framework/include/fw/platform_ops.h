#pragma once
// The platform operations that pages invoke by the names "plugin:<plugin>|<operation>" (the
// window's dragging, position, size and scale), as opposed to backend commands. Each call is
// checked for its window against the permission table before it runs; a refusal answers 403.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fw/commands.h"

namespace fw {

class App;

class PlatformOps {
 public:
  // "window:start_dragging" and the calling window's label; ok when the table grants it.
  using Check = std::function<Result<void>(std::string_view operation, std::string_view window)>;
  using Operation = std::function<Result<json>(App& app, const Invocation& inv)>;

  // `operation` as the table names it: "window:start_dragging".
  void add(std::string operation, Operation op);
  void set_check(Check check);

  // "plugin:window|start_dragging" -> "window:start_dragging"; none for other names.
  static std::optional<std::string> operation_of(std::string_view invoked_name);

  // True when `inv` names a platform operation; it is then answered (refused without a check, a
  // grant or an operation of that name).
  bool dispatch(App& app, Invocation inv) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Operation, std::less<>> ops_;
  Check check_;
};

// The window operations of the GTK windows: start_dragging, outer_position, inner_position,
// outer_size, inner_size and scale_factor of the calling window (positions and sizes in device
// pixels). They run on the main thread; the caller waits for them.
void register_window_operations(App& app);

}  // namespace fw
