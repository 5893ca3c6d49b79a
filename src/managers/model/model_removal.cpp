// Cancelling a running download, deleting a model's files, and rescanning the local sources.
#include <system_error>

#include "base/log.h"
#include "base/quoted.h"
#include "managers/model/model_manager.h"
#include "managers/model/text_util.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");

// Both paths are resolved first, so symbolic links and ".." are gone before the comparison, which
// goes part by part: "/c/blobs/ab" against "/c/blobs" leaves "ab" and is inside, while "/c/other"
// leaves "../other" and is not. The folder itself leaves "." and does not count, and neither does
// a path that cannot be resolved.
bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Stops at the first entry that is not a directory. Folders alone do not count, so a tree of
// emptied folders has no files; a link whose target is gone still counts as one.
bool has_files(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) return true;
  return false;
}

// The text for the debug log: a source that is neither a hub repository nor an address prints as
// "Local", and an address without a digest prints "None".
std::string debug_form(const ModelInfo& m) {
  std::string source;
  if (const auto* hf = std::get_if<HuggingFaceSource>(&m.source))
    source = fmt::format("HuggingFace {{ repo_id: {:?}, revision: {:?} }}", hf->repo_id, hf->revision);
  else if (const auto* url = std::get_if<UrlSource>(&m.source))
    source = fmt::format("Url {{ url: {:?}, sha256: {} }}", url->url,
                         url->sha256 ? fmt::format("Some({:?})", *url->sha256) : std::string("None"));
  else
    source = "Local";
  return fmt::format(
      "ModelInfo {{ id: {:?}, name: {:?}, description: {:?}, filename: {:?}, source: {}, size_mb: {}, "
      "is_downloaded: {}, is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, "
      "accuracy_score: {}, speed_score: {}, supports_translation: {}, is_recommended: {}, "
      "supported_languages: {}, supports_language_selection: {}, is_custom: {}, supports_streaming: {}, "
      "supports_language_detection: {} }}",
      m.id, m.name, m.description, m.filename, source, m.size_mb, m.is_downloaded, m.is_downloading,
      m.partial_size, m.is_directory, engine_type_name(m.engine_type), m.accuracy_score, m.speed_score,
      m.supports_translation, m.is_recommended, to_json(m)["supported_languages"].dump(),
      m.supports_language_selection, m.is_custom, m.supports_streaming, m.supports_language_detection);
}
}  // namespace

// Signals the download and returns without waiting for it to stop. The event goes out even when no
// token was found.
void ModelManager::cancel_download(const std::string& model_id) {
  fw::log::debug(kLog, "ModelManager: cancel_download called for: {}", model_id);
  {
    std::lock_guard lock(active_downloads->mu);
    auto it = active_downloads->tokens.find(model_id);
    if (it != active_downloads->tokens.end()) {
      // Only the signal is given here; the entry stays in the token map.
      it->second.cancel();
      fw::log::info(kLog, "Cancellation token triggered for: {}", model_id);
    } else {
      fw::log::warn(kLog, "No active download found for: {}", model_id);
    }
  }
  {
    std::lock_guard lock(available_models_mu);
    auto it = available_models.find(model_id);
    // Cleared whether or not a token was found, so a flag left over without a running download is
    // reset too.
    if (it != available_models.end()) it->second.is_downloading = false;
  }
  // Both locks have been released by now, one after the other, so the refresh is free to take them
  // itself.
  refresh_download_state();
  emit("model-download-cancelled", model_id);
  fw::log::info(kLog, "Download cancellation initiated for: {}", model_id);
}

// A hub model is removed from the cache and the models folder, any other model from the models
// folder alone. Finding no files is not an error: the entry is still brought up to date and the
// event sent.
fw::Result<void> ModelManager::delete_model(const std::string& model_id) {
  fw::log::debug(kLog, "ModelManager: delete_model called for: {}", model_id);
  auto found = get_model_info(model_id);
  if (!found) return fw::err("Model not found: {}", model_id);
  // This refers to the copy held in `found`, not to the registry, so it stays valid after the
  // entry is erased further down.
  const ModelInfo& m = *found;
  fw::log::debug(kLog, "ModelManager: Found model info: {}", debug_form(m));
  // The name is joined to the models folder and then handed to remove or remove_all. An absolute
  // name or one with ".." would reach outside that folder, so this check has to come before any
  // deletion.
  if (!is_contained_name(m.filename)) return fw::err("Invalid model file name: {}", m.filename);
  // Only decides whether the debug line about a stale entry is written; the result and the event
  // do not depend on it.
  bool deleted = false;
  std::error_code ec;

  if (const auto* hf = hub_source(m)) {
    const bool alternative = is_alternative_quant(hf->repo_id, m.filename);
    // The cache's folder name for a repository: "org/name" becomes "models--org--name".
    const fs::path repo_dir = options.hf_cache_dir / ("models--" + replace_all(hf->repo_id, "/", "--"));
    // The parent folder is tested, not the file: a snapshot entry is usually a link into "blobs",
    // and resolving the entry itself would land outside "snapshots". The file may come from "main"
    // when the model's own revision has none.
    if (auto located = find_in_hf_cache_or_main(options.hf_cache_dir, hf->repo_id, m.filename, hf->revision);
        located && is_inside(located->parent_path(), repo_dir / "snapshots")) {
      // Only this file leaves the cache: its blob (never anything outside the repository's blobs
      // folder) and its snapshot entry. The repository folder goes once no other file is left in it.
      if (fs::is_symlink(fs::symlink_status(*located, ec))) {
        // The blob has to be found through the link, so this must happen before the snapshot entry
        // is removed.
        fs::path blob = fs::canonical(*located, ec);
        if (!ec && is_inside(blob, repo_dir / "blobs")) {
          fw::log::info(kLog, "Deleting HF cache blob at: {}", fw::quoted(blob.string()));
          fs::remove(blob, ec);
        }
      }
      fw::log::info(kLog, "Deleting HF cache file at: {}", located->string());
      bool removed = fs::remove(*located, ec);
      if (ec && !alternative) return fw::err("{}", ec.message());
      deleted = removed && !ec;
      // Deleting the default file while another quantisation is still in a snapshot keeps the
      // repository. Deleting an alternative does not remove the repository folder.
      if (!alternative && !has_files(repo_dir / "snapshots")) {
        fw::log::info(kLog, "Deleting HF cache repo at: {}", fw::quoted(repo_dir.string()));
        fs::remove_all(repo_dir, ec);
        if (ec) return fw::err("{}", ec.message());
        deleted = true;
      }
    }
    // A hub model can also have a copy or an unfinished download in the models folder, such as
    // "m.gguf" and "m.gguf.partial". Both are looked for even when the cache held nothing.
    for (const fs::path& p : {models_dir / m.filename, models_dir / (m.filename + ".partial")}) {
      if (!path_exists(p)) continue;
      fw::log::info(kLog, "Deleting model file at: {}", fw::quoted(p.string()));
      fs::remove(p, ec);
      if (ec) return fw::err("{}", ec.message());
      deleted = true;
    }
    if (!deleted)
      fw::log::debug(kLog, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry",
                     model_id);
    // An alternative quantisation leaves the list with its file, while the default entry stays
    // listed and is only refreshed.
    if (alternative) {
      std::lock_guard lock(available_models_mu);
      available_models.erase(model_id);
    }
    refresh_download_state();
  } else {
    const fs::path model_path = models_dir / m.filename;
    const fs::path partial = models_dir / (m.filename + ".partial");
    fw::log::debug(kLog, "ModelManager: Model path: {}", fw::quoted(model_path.string()));
    fw::log::debug(kLog, "ModelManager: Partial path: {}", fw::quoted(partial.string()));
    // What is on disk must match the entry: for a folder model, a plain file of the same name is
    // left alone.
    if (m.is_directory) {
      if (path_exists(model_path) && fs::is_directory(model_path, ec)) {
        fw::log::info(kLog, "Deleting model directory at: {}", fw::quoted(model_path.string()));
        fs::remove_all(model_path, ec);
        if (ec) return fw::err("{}", ec.message());
        fw::log::info(kLog, "Model directory deleted successfully");
        deleted = true;
      }
    } else if (path_exists(model_path)) {
      fw::log::info(kLog, "Deleting model file at: {}", fw::quoted(model_path.string()));
      fs::remove(model_path, ec);
      if (ec) return fw::err("{}", ec.message());
      fw::log::info(kLog, "Model file deleted successfully");
      deleted = true;
    }
    // Checked apart from the model itself, since an unfinished download can exist with or without
    // a finished one.
    if (path_exists(partial)) {
      fw::log::info(kLog, "Deleting partial file at: {}", fw::quoted(partial.string()));
      fs::remove(partial, ec);
      if (ec) return fw::err("{}", ec.message());
      fw::log::info(kLog, "Partial file deleted successfully");
      deleted = true;
    } else if (!deleted) {
      fw::log::debug(kLog, "ModelManager: no files found on disk for {}; clearing stale entry", model_id);
    }
    // A custom model is dropped from the list; any other stays listed and only has its download
    // state refreshed.
    if (m.is_custom) {
      std::lock_guard lock(available_models_mu);
      available_models.erase(model_id);
      fw::log::debug(kLog, "ModelManager: removed custom model from available models");
    } else {
      refresh_download_state();
      fw::log::debug(kLog, "ModelManager: download status updated");
    }
  }
  emit("model-deleted", model_id);
  return fw::ok();
}

void ModelManager::rescan() {
  // exchange returns the old value, so of two simultaneous calls one goes on and the other returns
  // at once, without waiting and without an event.
  if (rescan_in_progress->exchange(true)) {
    fw::log::debug(kLog, "Model rescan already in progress; skipping");
    return;
  }
  // Discovery reads the disk, so it fills a copy and the registry is not locked meanwhile.
  ModelRegistry copy;
  {
    std::lock_guard lock(available_models_mu);
    copy = available_models;
  }
  // A failure here is only logged; the hub cache is still searched.
  if (auto r = discover_models_dir(models_dir, copy); !r.ok())
    fw::log::warn(kLog, "Rescan: failed to discover custom models: {}", r.error());
  discover_hf_cache(options.hf_cache_dir, copy);
  size_t added = 0;
  {
    std::lock_guard lock(available_models_mu);
    // emplace leaves an existing id as it is, so changes made to an entry during the search are
    // kept. A rescan only adds: 16 known models and 2 found ones give `added` = 2.
    for (auto& [id, m] : copy)
      if (available_models.emplace(id, std::move(m)).second) ++added;
  }
  refresh_download_state();
  auto_select_model();
  if (added > 0) fw::log::info(kLog, "Model rescan discovered {} new model(s)", added);
  emit("models-updated", nullptr);
  // Cleared last, so the next rescan cannot start before this one has merged its finds and sent
  // its event.
  rescan_in_progress->store(false, std::memory_order_release);
}

}  // namespace tivok
