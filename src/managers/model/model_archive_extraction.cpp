// A folder model's verified archive becomes its folder: unpacked into "{}.extracting", then moved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/private_dirs.h"
#include "managers/model/archive_unpack.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");

// Removes the id from the extraction set when the step ends, however it ends.
struct ExtractingGuard {
  ExtractingModels& set;
  std::string id;
  ExtractingGuard(ExtractingModels& s, std::string i) : set(s), id(std::move(i)) {
    std::lock_guard lock(set.mu);
    set.ids.insert(id);
  }
  ~ExtractingGuard() {
    std::lock_guard lock(set.mu);
    set.ids.erase(id);
  }
};

fw::Result<void> replace_with(const fs::path& from, const fs::path& final_path) {
  std::error_code ec;
  if (path_exists(final_path)) {
    fs::remove_all(final_path, ec);
    if (ec) return fw::err("{}", ec.message());
  }
  fs::rename(from, final_path, ec);
  if (ec) return fw::err("{}", ec.message());
  return fw::ok();
}

}  // namespace

fw::Result<void> ModelManager::extract_model_archive(const std::string& model_id, const std::string& filename,
                                                     const fs::path& partial, const fs::path& final_path) {
  auto guard = std::make_unique<ExtractingGuard>(*extracting_models, model_id);
  emit("model-extraction-started", model_id);
  fw::log::info(kLog, "Extracting archive for directory-based model: {}", model_id);

  const fs::path work = models_dir / (filename + ".extracting");
  std::error_code ec;
  if (path_exists(work)) fs::remove_all(work, ec);
  FW_TRY(fw::create_private_dirs(work));

  int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fw::err("{}", std::strerror(errno));
  struct stat st {};
  const uint64_t archive_bytes = ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  auto unpacked = unpack_tar_gz(fd, work, unpack_limits(archive_bytes));
  ::close(fd);
  auto fail = [&](const std::string& why) -> fw::Result<void> {
    std::string message = fmt::format("Failed to extract archive: {}", why);
    fs::remove_all(work, ec);
    fs::remove(partial, ec);
    guard.reset();
    nlohmann::json payload = {{"model_id", model_id}, {"error", message}};
    emit("model-extraction-failed", payload);
    return fw::err(message);
  };
  if (!unpacked.ok()) return fail(unpacked.error());
  if (unpacked.value().files == 0) return fail("the archive holds no files");

  std::vector<fs::path> top;
  size_t folders = 0;
  fs::directory_iterator it(work, ec);
  if (ec) return fw::err("{}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fw::err("{}", ec.message());
    top.push_back(it->path());
    std::error_code sec;
    if (fs::is_directory(fs::symlink_status(it->path(), sec)) && !sec) ++folders;
  }
  // Several folders and no file beside them are several models, not one.
  if (top.size() > 1 && folders == top.size()) return fail("the archive is not one model folder");
  // One top-level folder becomes the model's folder; a single file stays inside the work folder,
  // so that the model's path is always a folder.
  if (top.size() == 1 && folders == 1) {
    FW_TRY(replace_with(top.front(), final_path));
    fs::remove(work, ec);
  } else {
    FW_TRY(replace_with(work, final_path));
  }
  fw::log::info(kLog, "Successfully extracted archive for model: {}", model_id);
  guard.reset();
  emit("model-extraction-completed", model_id);
  fs::remove(partial, ec);
  return fw::ok();
}

}  // namespace tivok
