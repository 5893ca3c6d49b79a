#include "managers/model/model_manager.h"

#include <system_error>

#include "base/private_dirs.h"
#include "catalog/catalog_entries.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");

std::string exists_text(const fs::path& p) { return path_exists(p) ? "true" : "false"; }
}  // namespace

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

ModelManager::ModelManager(ModelManagerOptions opts, fs::path dir, ModelRegistry registry)
    : options(std::move(opts)), models_dir(std::move(dir)), available_models(std::move(registry)) {}

fw::Result<std::shared_ptr<ModelManager>> ModelManager::create(ModelManagerOptions opts) {
  if (!opts.app_data_dir) return fw::err("Failed to get app data dir: {}", "no application data folder");
  auto data_dir = opts.app_data_dir();
  if (!data_dir.ok()) return fw::err("Failed to get app data dir: {}", data_dir.error());
  fs::path dir = data_dir.value() / "models";
  if (!path_exists(dir)) FW_TRY(fw::create_private_dirs(dir));

  ModelRegistry registry;
  for (auto& m : legacy_models(opts.legacy_model_host.empty() ? kLegacyModelHost : opts.legacy_model_host))
    registry.emplace(m.id, std::move(m));

  size_t seeded = 0;
  for (const auto& entry : catalog_entries()) {
    if (registry.count(entry.id)) continue;
    registry.emplace(entry.id, catalog_model_info(entry, default_file(entry), DownloadState{}));
    ++seeded;
  }
  fw::log::info(kLog, "Seeded {} catalog model(s) into the registry", seeded);

  if (auto r = discover_models_dir(dir, registry); !r.ok())
    fw::log::warn(kLog, "Failed to discover custom models: {}", r.error());
  discover_hf_cache(opts.hf_cache_dir, registry);

  auto manager = std::make_shared<ModelManager>(std::move(opts), std::move(dir), std::move(registry));
  // A migration that fails leaves the old files as they were and the start goes on.
  if (auto r = manager->migrate_resource_models(); !r) fw::log::warn(kLog, "Failed to migrate a bundled model: {}", r.error());
  if (auto r = manager->migrate_gigaam(); !r) fw::log::warn(kLog, "GigaAM migration failed: {}", r.error());
  manager->refresh_download_state();
  manager->auto_select_model();
  return manager;
}

fw::Result<void> ModelManager::migrate_resource_models() {
  for (const char* name : {"ggml-small.bin"}) {
    if (!options.resolve_resource) continue;
    auto resolved = options.resolve_resource(fmt::format("resources/models/{}", name));
    if (!resolved.ok() || !path_exists(resolved.value())) continue;
    fs::path target = models_dir / name;
    if (path_exists(target)) continue;
    fw::log::info(kLog, "Migrating bundled model {} to user directory", name);
    std::error_code ec;
    fs::copy_file(resolved.value(), target, ec);
    if (ec) {
      std::error_code undo;
      fs::remove(target, undo);  // no half-copied model
      return fw::err("{}", ec.message());
    }
    fw::log::info(kLog, "Successfully migrated {}", name);
  }
  return fw::ok();
}

fw::Result<void> ModelManager::migrate_gigaam() {
  fs::path old_file = models_dir / "giga-am-v3.int8.onnx";
  fs::path new_dir = models_dir / "giga-am-v3-int8";
  if (!path_exists(old_file) || path_exists(new_dir)) return fw::ok();
  // A file in the models folder never stops the start: without the vocabulary the old file stays.
  auto vocab = options.resolve_resource ? options.resolve_resource("resources/models/gigaam_vocab.txt")
                                        : fw::Result<fs::path>(fw::err("the resource folder is not known"));
  if (vocab.ok() && !path_exists(vocab.value())) vocab = fw::err("{} does not exist", vocab.value().string());
  if (!vocab.ok()) {
    fw::log::warn(kLog, "Not migrating GigaAM from single-file to directory format: Failed to resolve GigaAM vocab path: {}",
                  vocab.error());
    return fw::ok();
  }
  fw::log::info(kLog, "Migrating GigaAM from single-file to directory format");
  fw::log::info(kLog, "Resolved vocab path: {} (exists: {})", vocab.value().string(), exists_text(vocab.value()));
  fw::log::info(kLog, "Old file: {} (exists: {})", old_file.string(), exists_text(old_file));
  fw::log::info(kLog, "New dir: {} (exists: {})", new_dir.string(), exists_text(new_dir));
  std::error_code ec;
  if (auto made = fw::create_private_dirs(new_dir); !made) ec = std::make_error_code(std::errc::permission_denied);
  if (!ec) fs::rename(old_file, new_dir / "model.int8.onnx", ec);
  if (!ec) fs::copy_file(vocab.value(), new_dir / "vocab.txt", ec);
  if (ec) {
    // Half a folder would hide the old file: it goes back where it was.
    std::error_code undo;
    if (!path_exists(old_file)) fs::rename(new_dir / "model.int8.onnx", old_file, undo);
    if (path_exists(old_file)) fs::remove_all(new_dir, undo);
    return fw::err("{}", ec.message());
  }
  fs::path stale = models_dir / "giga-am-v3.int8.onnx.partial";
  if (path_exists(stale)) fs::remove(stale, ec);
  fw::log::info(kLog, "GigaAM migration complete");
  return fw::ok();
}

void ModelManager::emit(const std::string& name, const nlohmann::json& payload) const {
  if (options.emit) options.emit(name, payload);
}

DownloadEventSink ModelManager::download_event_sink(const std::string& model_id) const {
  return make_download_event_sink(options.emit, model_id);
}

}  // namespace tivok
