/*
 * Answers the interface's questions about local formatter models by joining three sources: the
 * model catalog, the files found in the formatter folder, and one download slot kept in the app's
 * managed state. A model name is looked up in the catalog first; the selected model's status, the
 * list and the choice also take in files the user added by hand. Both download commands end in
 * start_download, which hands the downloader that slot and a warm-up to run afterwards. The status
 * commands read the same slot and the cancel command signals it, so they have to share one
 * instance.
 */
#include "commands/formatter_models.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "formatter/format.h"
#include "formatter/local_llm.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/update_transfer.h"
#include "llm/model_catalog.h"
#include "managers/model/download/formatter_download.h"
#include "settings/store.h"
#include "shell/core_services.h"
#include "log_target.h"

namespace tivok {
namespace {

using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands::formatter_models");
// The catalog can hold models that are no formatter choice, so get_formatter_models lists just the
// entries whose file name starts with this. The comparison is case-sensitive.
constexpr std::string_view kFormatterPrefix = "Tivok-Format";

// Returns a reference, not a copy: the local shared pointer is gone on return, so callers rely on
// the app keeping the catalog managed for as long as they hold a spec from it.
const download::FormatterCatalog& catalog(fw::App& app) {
  if (auto managed = app.try_state<download::FormatterCatalog>()) return *managed;
  return download::load_model_catalog();
}

// A run on this machine alone may name its own catalog document in TIVOK_FORMATTER_CATALOG; it is
// taken only when every address in it is on the loopback, and ignored otherwise.
void use_local_catalog(fw::App& app) {
  // An unset and an empty variable count alike. A catalog that is already managed wins, and the
  // variable is then not read any further.
  const char* path = std::getenv("TIVOK_FORMATTER_CATALOG");
  if (path == nullptr || *path == '\0' || app.try_state<download::FormatterCatalog>()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fw::log::warn(kTarget, "Ignoring TIVOK_FORMATTER_CATALOG: cannot read {}", path);
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = download::parse_model_catalog(text.str());
  if (!parsed) {
    fw::log::warn(kTarget, "Ignoring TIVOK_FORMATTER_CATALOG: {}", parsed.error());
    return;
  }
  // The addresses are checked before the catalog is managed, so a refused document is at no time
  // visible to catalog(). One address off the loopback refuses the whole document, not just its
  // own model.
  for (const auto& spec : parsed->models)
    for (const auto& url : spec.urls)
      if (!fw::loopback_http_address(url)) {
        fw::log::warn(kTarget, "Ignoring TIVOK_FORMATTER_CATALOG: only loopback addresses are accepted");
        return;
      }
  app.manage(std::make_shared<download::FormatterCatalog>(std::move(parsed).value()));
  fw::log::info(kTarget, "Formatter models come from {}", path);
}

// Creates the slot on first use. When manage() refuses because another caller registered one in
// between, the local slot is dropped and the registered one is taken; otherwise a download could
// run on one slot while status and cancel look at another.
std::shared_ptr<ModelDownloadSlot> slot(fw::App& app) {
  auto s = app.try_state<ModelDownloadSlot>();
  if (!s) {
    s = std::make_shared<ModelDownloadSlot>();
    if (!app.manage(s)) s = app.try_state<ModelDownloadSlot>();
  }
  return s;
}

// ordered_json keeps keys in the order they were assigned, so the text made here has the same key
// order each time.
CommandValue raw(const ordered_json& j) { return fw::RawJson{j.dump()}; }

// The reply for a model from the catalog. The caller passes the state of the shared slot as
// `downloading`, so the flag tells that a download is running, not which model it is for.
ordered_json status(const download::ModelSpec& spec, bool installed, bool downloading) {
  ordered_json s;
  s["installed"] = installed;
  s["downloading"] = downloading;
  s["filename"] = spec.filename;
  s["size_bytes"] = spec.size_bytes;
  return s;
}

// The error_code overload keeps a failing lookup from throwing; a path that cannot be examined
// counts as absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// A model file the user put in the formatter folder by hand: a GGUF file the catalog does not
// name, and not the edit-by-voice model.
struct OwnModel {
  std::string filename;
  // Not zero in what own_models returns, since empty files are skipped there.
  uint64_t size_bytes = 0;
};

// Needs at least one character before the extension and ignores its case: "a.GGUF" has six
// characters and passes, ".gguf" has five and fails. Names starting with a dot are refused as
// hidden files. The cast to unsigned char is needed because std::tolower is undefined for negative
// values, which a non-ASCII byte can be.
bool gguf_name(const std::string& name) {
  if (name.size() <= 5 || name.front() == '.') return false;
  std::string tail = name.substr(name.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gguf";
}

// A folder that is missing or cannot be opened gives an empty list: the iterator then equals the
// end and the loop does not run. The result is sorted because directory order is unspecified and
// the list would otherwise shift between calls.
std::vector<OwnModel> own_models(const fs::path& folder, const download::FormatterCatalog& known) {
  std::vector<OwnModel> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // A catalog file is skipped even when it is incomplete, as its state is reported through its
    // catalog entry; listing it here too would show it twice.
    if (!gguf_name(name) || known.find(name) != nullptr || name == download::kEditModelFile) continue;
    // Each entry has its own error code, so a file that cannot be examined is left out without
    // ending the scan.
    std::error_code file_ec;
    if (!entry.is_regular_file(file_ec) || file_ec) continue;
    const auto size = entry.file_size(file_ec);
    if (file_ec || size == 0) continue;
    out.push_back({name, static_cast<uint64_t>(size)});
  }
  std::sort(out.begin(), out.end(), [](const OwnModel& a, const OwnModel& b) { return a.filename < b.filename; });
  return out;
}

// Scans the folder again on each call, so files added or removed since the last one are noticed.
// The name is compared with bare file names from the folder, so one that contains a path matches
// nothing.
std::optional<OwnModel> own_model(const fs::path& folder, const download::FormatterCatalog& known,
                                  const std::string& filename) {
  for (auto& m : own_models(folder, known))
    if (m.filename == filename) return m;
  return std::nullopt;
}

// What runs after a finished or cancelled download: the configured formatter model is warmed up
// when the local formatter is wanted. It holds the services it needs, not the application.
std::function<void()> warm_up_after_download(fw::App& app) {
  // Looked up now and captured as shared pointers, so the callback keeps the services alive until
  // it has run. Either may be null: without a backend the global settings are read, without the
  // model service the warm-up is skipped with a warning.
  std::shared_ptr<SettingsBackend> backend = app.try_state<SettingsBackend>();
  std::shared_ptr<LocalLlm> llm = app.try_state<LocalLlm>();
  return [backend = std::move(backend), llm = std::move(llm), folder = formatter::formatter_dir(app)] {
    // Settings are read when the callback runs, not when the download starts, so a model chosen in
    // the meantime is the one considered.
    const AppSettings settings = backend ? backend->load_without_keys() : settings_backend().load_without_keys();
    if (!formatter_warm_up_wanted(settings, folder)) return;
    if (!llm) {
      fw::log::warn(kTarget, "Formatter not warmed up after the download: LocalLlm is not registered");
      return;
    }
    formatter::warm_up_local_formatter(*llm, settings, folder);
  };
}

fw::Result<CommandValue> start_download(fw::App& app, const download::ModelSpec& spec) {
  const fs::path folder = formatter::formatter_dir(app);
  // A complete file is a success with nothing to do: the slot is not touched and no warm-up runs.
  if (download::is_model_file_complete(folder, spec)) return CommandValue(nullptr);
  // Captures the app by reference, so the app has to outlive each use the download makes of this
  // callback.
  auto emit = [&app](const std::string& event, const ordered_json& payload) { app.emit(event, payload); };
  FW_TRY(download::start_formatter_download(fw::app_threads(app), emit, download::kFormatterProgressEvent, folder, spec.clone(), slot(app),
                                            warm_up_after_download(app)));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_formatter_model_status(CommandCall& call) {
  const AppSettings settings = load_settings(call.app());
  const auto* spec = catalog(call.app()).find(settings.format_local_model);
  if (spec == nullptr) {
    // A model of the user's own is there or not; there is nothing to download.
    auto own = own_model(formatter::formatter_dir(call.app()), catalog(call.app()), settings.format_local_model);
    // Null tells the interface that the selected name is neither in the catalog nor a usable file
    // in the folder.
    if (!own) return CommandValue(nullptr);
    ordered_json s;
    s["installed"] = true;
    s["downloading"] = false;
    s["filename"] = own->filename;
    s["size_bytes"] = own->size_bytes;
    s["custom"] = true;
    return raw(s);
  }
  const auto path = formatter::local_model_path(formatter::formatter_dir(call.app()), spec->filename);
  return raw(status(*spec, path && file_exists(*path), download::slot_busy(*slot(call.app()))));
}

// Catalog models come first, in catalog order and whether installed or not, followed by the user's
// own files sorted by name. The `custom` key is present just on the latter.
fw::Result<CommandValue> get_formatter_models(CommandCall& call) {
  const AppSettings settings = load_settings(call.app());
  const fs::path folder = formatter::formatter_dir(call.app());
  ordered_json out = ordered_json::array();
  for (const auto& spec : catalog(call.app()).models) {
    if (!std::string_view(spec.filename).starts_with(kFormatterPrefix)) continue;
    ordered_json option;
    option["filename"] = spec.filename;
    option["name"] = spec.name;
    option["size_bytes"] = spec.size_bytes;
    option["installed"] = download::is_model_file_complete(folder, spec);
    option["selected"] = spec.filename == settings.format_local_model;
    out.push_back(std::move(option));
  }
  for (const auto& own : own_models(folder, catalog(call.app()))) {
    ordered_json option;
    option["filename"] = own.filename;
    // Only the last extension is cut off: "my-model.Q4.gguf" is shown as "my-model.Q4".
    option["name"] = fs::path(own.filename).stem().string();
    option["size_bytes"] = own.size_bytes;
    option["installed"] = true;
    option["selected"] = own.filename == settings.format_local_model;
    option["custom"] = true;
    out.push_back(std::move(option));
  }
  return raw(out);
}

// A catalog model may be chosen before it is downloaded, since download_formatter_model works on
// the stored choice. A name outside the catalog is accepted just when the file is there now, and
// an unknown one leaves the setting as it was.
fw::Result<CommandValue> set_formatter_model(CommandCall& call) {
  const auto filename = call.arg<std::string>("filename");
  if (catalog(call.app()).find(filename) == nullptr &&
      !own_model(formatter::formatter_dir(call.app()), catalog(call.app()), filename))
    return fw::err("unknown formatter model");
  FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.format_local_model = filename; }));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> download_formatter_model(CommandCall& call) {
  const AppSettings settings = load_settings(call.app());
  const auto* spec = catalog(call.app()).find(settings.format_local_model);
  // One of the user's own files also ends here when it is selected: it has no catalog entry and so
  // no address to download from.
  if (spec == nullptr) return fw::err("unknown formatter model");
  return start_download(call.app(), *spec);
}

fw::Result<CommandValue> get_command_model_status(CommandCall& call) {
  const auto* spec = catalog(call.app()).find(download::kEditModelFile);
  if (spec == nullptr) return CommandValue(nullptr);
  const fs::path folder = formatter::formatter_dir(call.app());
  return raw(status(*spec, download::is_model_file_complete(folder, *spec), download::slot_busy(*slot(call.app()))));
}

fw::Result<CommandValue> download_command_model(CommandCall& call) {
  const auto* spec = catalog(call.app()).find(download::kEditModelFile);
  if (spec == nullptr) return fw::err("unknown model");
  return start_download(call.app(), *spec);
}

// The request names no model: it applies to whichever download holds the shared slot.
fw::Result<CommandValue> cancel_formatter_model_download(CommandCall& call) {
  download::request_cancel(*slot(call.app()));
  return CommandValue(nullptr);
}

}  // namespace

void register_formatter_model_commands(fw::App& app) {
  // Runs before the commands exist, so that their first catalog lookup already sees a local
  // catalog.
  use_local_catalog(app);
  auto& c = app.commands();
  c.add("get_formatter_model_status", Mode::Sync, get_formatter_model_status);
  c.add("get_formatter_models", Mode::Sync, get_formatter_models);
  c.add("set_formatter_model", Mode::Sync, set_formatter_model);
  c.add("download_formatter_model", Mode::Sync, download_formatter_model);
  c.add("get_command_model_status", Mode::Sync, get_command_model_status);
  c.add("download_command_model", Mode::Sync, download_command_model);
  c.add("cancel_formatter_model_download", Mode::Sync, cancel_formatter_model_download);
}

}  // namespace tivok
