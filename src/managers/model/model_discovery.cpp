// Models found in the models folder and in the model hub's cache.
#include <system_error>

#include "catalog/catalog_entries.h"
#include "base/log.h"
#include "base/quoted.h"
#include "managers/model/gguf_summary.h"
#include "managers/model/model_manager.h"
#include "managers/model/text_util.h"
#include "managers/transcription/language_list.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");
const DownloadState kOnDisk{0, true, false};

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The fields a discovered model takes from its file's summary.
void apply_summary(ModelInfo& m, const GgufSummary& s) {
  if (s.languages) m.supported_languages = normalize_language_list(*s.languages);
  m.supports_language_selection = m.supported_languages.size() > 1;
  m.supports_translation = s.translate.value_or(false);
  m.supports_streaming = s.streaming.value_or(false);
  m.supports_language_detection = s.lang_detect.value_or(false);
}

std::string lossy_name(const fs::path& p) {
  std::string n = p.filename().string();
  if (is_valid_utf8(n)) return n;
  std::string out;
  for (unsigned char c : n) out += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
  return out;
}

}  // namespace

fw::Result<void> ModelManager::discover_models_dir(const fs::path& models_dir, ModelRegistry& registry) {
  if (!path_exists(models_dir)) return fw::ok();
  std::set<std::string> known;
  for (const auto& [id, m] : registry)
    if (m.engine_type == EngineType::VocrinCpp && !m.is_directory) known.insert(m.filename);

  std::error_code ec;
  fs::directory_iterator it(models_dir, ec);
  if (ec) return fw::err("{}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      fw::log::warn(kLog, "Failed to read directory entry: {}", ec.message());
      break;
    }
    const fs::path path = it->path();
    std::error_code sec;
    if (!fs::is_regular_file(fs::status(path, sec)) || sec) continue;
    std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.starts_with(".") || name.size() < 4) continue;
    std::string stem;
    bool gguf = false;
    if (ends_with(name, ".bin")) {
      stem = name.substr(0, name.size() - 4);
    } else if (name.size() > 4 && ends_with(name, ".gguf")) {
      stem = name.substr(0, name.size() - 5);
      gguf = true;
    } else {
      continue;
    }
    if (known.count(name)) continue;

    bool handled = false;
    for (const auto& entry : catalog_entries()) {
      for (const auto& file : entry.files) {
        if (file.filename != name) continue;
        ModelInfo m = catalog_model_info(entry, &file, kOnDisk);
        if (!registry.count(m.id)) {
          fw::log::info(kLog, "Discovered catalog quant in models dir: {} ({})", m.id, fw::quoted(m.name));
          registry.emplace(m.id, std::move(m));
        }
        handled = true;
        break;
      }
      if (handled) break;
    }
    if (handled || registry.count(stem)) continue;

    uint64_t size = 0;
    std::error_code zec;
    auto len = fs::file_size(path, zec);
    if (zec)
      fw::log::warn(kLog, "Failed to get metadata for {}: {}", fw::quoted(name), zec.message());
    else
      size = len;
    GgufSummary summary = gguf ? read_gguf_metadata(path) : GgufSummary{};
    ModelInfo m;
    m.id = stem;
    std::string summary_name = summary.name ? trim(*summary.name) : std::string();
    m.name = summary_name.empty() ? stem_display_name(stem) : summary_name;
    m.description = "Not officially supported";
    m.filename = name;
    m.source = LocalSource{};
    m.size_mb = size / 1048576;
    m.is_downloaded = true;
    m.engine_type = EngineType::VocrinCpp;
    m.is_custom = true;
    apply_summary(m, summary);
    fw::log::info(kLog, "Discovered custom vocrin model: {} ({}, {} MB, streaming={})", fw::quoted(stem), fw::quoted(m.name), m.size_mb,
                  m.supports_streaming);
    registry.emplace(stem, std::move(m));
  }
  return fw::ok();
}

void ModelManager::discover_hf_cache(const fs::path& root, ModelRegistry& registry) {
  std::error_code ec;
  if (root.empty() || !fs::is_directory(fs::status(root, ec)) || ec) return;
  std::set<std::pair<std::string, std::string>> cached;
  for (const auto& [id, m] : registry)
    if (const auto* hf = hub_source(m)) cached.emplace(hf->repo_id, m.filename);

  fs::directory_iterator repos(root, ec);
  if (ec) return;
  for (; repos != fs::directory_iterator(); repos.increment(ec)) {
    if (ec) break;
    std::string dir_name = lossy_name(repos->path());
    if (!dir_name.starts_with("models--")) continue;
    std::string repo_id = replace_all(dir_name.substr(8), "--", "/");
    fs::path refs = repos->path() / "refs";

    std::string ref_name;
    std::error_code rec;
    if (fs::is_regular_file(fs::status(refs / "main", rec)) && !rec) {
      ref_name = "main";
    } else {
      std::error_code lec;
      fs::directory_iterator listed(refs, lec);
      if (lec) continue;
      for (; listed != fs::directory_iterator(); listed.increment(lec)) {
        if (lec) break;
        std::error_code fec;
        std::string n = listed->path().filename().string();
        if (fs::is_regular_file(fs::status(listed->path(), fec)) && !fec && is_valid_utf8(n)) {
          ref_name = n;
          break;
        }
      }
      if (ref_name.empty()) continue;
    }
    auto ref = read_text_file(refs / ref_name);
    if (!ref) continue;
    fs::path snapshot = repos->path() / "snapshots" / trim(*ref);
    std::error_code sec;
    fs::directory_iterator files(snapshot, sec);
    if (sec) continue;
    for (; files != fs::directory_iterator(); files.increment(sec)) {
      if (sec) break;
      std::string name = lossy_name(files->path());
      if (name.size() < 5 || !ends_with(name, ".gguf")) continue;
      if (cached.count({repo_id, name})) continue;
      std::string id = repo_id + "/" + name;
      if (registry.count(id)) continue;

      bool handled = false;
      for (const auto& entry : catalog_entries()) {
        const auto* hf = std::get_if<HuggingFaceSource>(&entry.source);
        if (!hf || hf->repo_id != repo_id) continue;
        for (const auto& file : entry.files) {
          if (file.filename != name) continue;
          ModelInfo m = catalog_model_info(entry, &file, kOnDisk);
          fw::log::info(kLog, "Discovered catalog quant in HF cache: {} ({})", m.id, fw::quoted(repo_id));
          registry.emplace(m.id, std::move(m));
          handled = true;
          break;
        }
        if (handled) break;
      }
      if (handled) continue;

      GgufSummary summary = read_gguf_metadata(files->path());
      if (!summary.architecture_unrecognized || *summary.architecture_unrecognized) continue;
      std::error_code zec;
      uint64_t size = fs::file_size(files->path(), zec);
      if (zec) size = 0;
      ModelInfo m;
      m.id = id;
      std::string summary_name = summary.name ? trim(*summary.name) : std::string();
      if (summary_name.empty()) {
        summary_name = name;
        while (ends_with(summary_name, ".gguf")) summary_name.resize(summary_name.size() - 5);
      }
      m.name = summary_name;
      m.description = "From Hugging Face cache: " + repo_id;
      m.filename = name;
      m.source = HuggingFaceSource{repo_id, ref_name};
      m.size_mb = size / 1048576;
      m.is_downloaded = true;
      m.engine_type = EngineType::VocrinCpp;
      apply_summary(m, summary);
      fw::log::info(kLog, "Discovered HF cache model: {} ({})", fw::quoted(id), fw::quoted(repo_id));
      registry.emplace(id, std::move(m));
    }
  }
}

}  // namespace tivok
