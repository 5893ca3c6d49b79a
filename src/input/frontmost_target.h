#pragma once
// Where a dictation's text goes: the application that had the focus when the recording stopped.
#include <memory>
#include <optional>
#include <string>

#include "platform/frontmost_app.h"

namespace fw {
class App;
}

namespace tivok {

struct FrontmostTarget {
  std::string bundle_id;
  std::string name;
};

// Managed state: the source of the focused application; without one the X11 source of $DISPLAY
// is managed on first use.
struct FrontmostAppService {
  std::shared_ptr<platform::FrontmostAppSource> source;
};

// The focused application, or nothing when none is known or it is this process.
std::optional<FrontmostTarget> frontmost_target(fw::App& app);

}  // namespace tivok
