#pragma once
// The statistics card the interface draws: saved into the Downloads folder and shown in the file
// manager, or put on the clipboard as an image.
#include <optional>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// The saved file's path when `save`, else nothing once the clipboard holds the image.
fw::Result<std::optional<std::string>> share_image(fw::App& app, const std::string& png, bool save);

}  // namespace tivok
