/*
 * Maps a kind of model to its folder and builds two commands on that: one names the folder of each
 * kind, the other creates a folder when needed and opens it. Both use model_folder, so the path
 * shown is the path opened.
 */
#include "commands/model_folders.h"

#include <nlohmann/json.hpp>

#include "formatter/format.h"
#include "fw/app.h"
#include "fw/services.h"
#include "managers/model/model_manager.h"
#include "tivok/files/speaker_models.h"

namespace tivok {
namespace {

using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;

}  // namespace

// The speech folder is known once a ModelManager is managed; until then "speech" falls through to
// the same empty result as an unknown kind.
std::optional<std::filesystem::path> model_folder(fw::App& app, const std::string& kind) {
  if (kind == "formatter") return formatter::formatter_dir(app);
  if (kind == "diarization") return diarize::models_dir();
  if (kind == "speech") {
    if (auto manager = app.try_state<ModelManager>()) return manager->models_dir;
  }
  return std::nullopt;
}

void register_model_folder_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("get_model_folders", Mode::Sync, [](CommandCall& call) -> fw::Result<CommandValue> {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* kind : {"speech", "formatter", "diarization"}) {
      auto folder = model_folder(call.app(), kind);
      // The key is set even without a folder, with null as its value, so the reply has the same
      // three keys each time.
      out[kind] = folder ? nlohmann::ordered_json(folder->string()) : nlohmann::ordered_json(nullptr);
    }
    return CommandValue(fw::RawJson{out.dump()});
  });
  c.add("open_model_folder", Mode::Sync, [](CommandCall& call) -> fw::Result<CommandValue> {
    const auto kind = call.arg<std::string>("kind");
    auto folder = model_folder(call.app(), kind);
    if (!folder) return fw::err("unknown model kind: {}", kind);
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    // The error code is tested and not the return value, because create_directories also returns
    // false when the folder already exists.
    if (ec) return fw::err("Failed to open the {} models folder: {}", kind, ec.message());
    auto opener = call.app().try_state<fw::Opener>();
    if (!opener) return fw::err("Failed to open the {} models folder: no opener is available", kind);
    if (auto r = opener->open_path(*folder); !r) return fw::err("Failed to open the {} models folder: {}", kind, r.error());
    return CommandValue(nullptr);
  });
}

}  // namespace tivok
