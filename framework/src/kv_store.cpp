#include "fw/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/file_kind.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/private_dirs.h"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::store";
constexpr auto kDebounce = std::chrono::milliseconds(100);
constexpr auto kMaxRetryPause = std::chrono::seconds(30);

std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::filesystem::path, std::weak_ptr<KvStore>>& registry() {
  static std::map<std::filesystem::path, std::weak_ptr<KvStore>> r;
  return r;
}

std::string errno_text(int e) { return std::strerror(e); }

Result<void> write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("{}", errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Creates `path` exclusively, never through a link. A leftover file or link at the name (from a
// crash, or planted) is removed once and the creation tried again; a folder there stays an error.
Result<int> create_exclusive(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) return err("cannot create {}: {}", path.string(), errno_text(errno));
    if (::unlink(path.c_str()) != 0) return err("cannot create {}: {}", path.string(), errno_text(errno));
  }
  return err("cannot create {}", path.string());
}

void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Temporary file, fsync, rename over `path`, fsync of the folder.
Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  FW_TRY_ASSIGN(int fd, create_exclusive(tmp));
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = err("{}", errno_text(errno));
  if (::close(fd) != 0 && written) written = err("{}", errno_text(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return err("cannot write {}: {}", tmp.string(), written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err("cannot replace {}: {}", path.string(), errno_text(e));
  }
  sync_folder(path.parent_path());
  return {};
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the store file; nothing when there is none. Anything but a regular file is refused before
// it is opened, and the open itself never blocks or follows a link swapped in after the check.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return err("cannot read {}: {}", path.string(), errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return err("cannot read {}: it is {}", path.string(), file_kind(st.st_mode));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err("cannot read {}: {}", path.string(), errno_text(errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return err("cannot read {}: it is {}", path.string(), file_kind(opened.st_mode));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err("cannot read {}: {}", path.string(), errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// Copies `from` to a fresh "<from>.corrupt-<unix time>[-n]" (mode 0600); `move` renames instead.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& from, bool move) {
  FW_TRY_ASSIGN(auto text, read_store_file(from));
  if (!text) return err("{} does not exist", from.string());
  const std::string stem = from.string() + ".corrupt-" + std::to_string(unix_seconds());
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path target = n == 0 ? stem : stem + "-" + std::to_string(n);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err("cannot create {}: {}", target.string(), errno_text(errno));
    }
    auto written = write_all(fd, *text);
    if (written && ::fsync(fd) != 0) written = err("{}", errno_text(errno));
    ::close(fd);
    if (!written) {
      ::unlink(target.c_str());
      return err("cannot write {}: {}", target.string(), written.error());
    }
    if (move) ::unlink(from.c_str());
    return target;
  }
  return err("cannot find a free name beside {}", from.string());
}

std::chrono::milliseconds retry_pause(unsigned failures) {
  auto pause = kDebounce * (1u << std::min(failures - 1, 10u));
  return std::min<std::chrono::milliseconds>(pause, kMaxRetryPause);
}

}  // namespace

Result<std::shared_ptr<KvStore>> KvStore::open(const std::filesystem::path& file) {
  std::filesystem::path path = std::filesystem::absolute(file).lexically_normal();
  std::lock_guard lock(registry_mu());
  if (auto existing = registry()[path].lock()) return existing;

  FW_TRY(create_private_dirs(path.parent_path()));
  FW_TRY_ASSIGN(auto text, read_store_file(path));

  json doc = json::object();
  if (text) {
    const bool too_deep = json_depth_exceeds(*text);
    json parsed = too_deep ? json() : json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!too_deep && !parsed.is_discarded() && parsed.is_object()) {
      doc = std::move(parsed);
    } else {
      auto kept = keep_aside(path, /*move=*/true);
      log::warn(kTarget, "Store file {} is {}; kept it as {} and started empty", path.string(),
                too_deep ? "nested too deeply" : "not a JSON object",
                kept ? kept->string() : "(backup failed: " + kept.error() + ")");
    }
  }
  auto store = std::shared_ptr<KvStore>(new KvStore(path, std::move(doc)));
  registry()[path] = store;
  return store;
}

KvStore::KvStore(std::filesystem::path path, json doc) : path_(std::move(path)), doc_(std::move(doc)) {
  writer_ = std::thread([this] { writer_loop(); });
}

KvStore::~KvStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
  (void)flush();
}

std::optional<nlohmann::json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = doc_.find(key);
  if (it == doc_.end()) return std::nullopt;
  return *it;
}

uint64_t KvStore::set(const std::string& key, json value) {
  uint64_t change;
  {
    std::lock_guard lock(mu_);
    doc_[key] = std::move(value);
    change = ++changes_;
    if (!pending_since_) pending_since_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
  return change;
}

Result<void> KvStore::wait_written(uint64_t change) {
  std::unique_lock lock(mu_);
  if (change > wanted_through_) {
    wanted_through_ = change;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return written_through_ >= change || failed_through_ >= change || stopping_; });
  if (written_through_ >= change) return {};
  if (failed_through_ >= change) return Err{last_error_};
  lock.unlock();
  return flush();  // closing: write it here
}

Result<void> KvStore::set_durable(const std::string& key, json value) { return wait_written(set(key, std::move(value))); }

void KvStore::writer_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (changes_ == written_through_) {
      cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point due;
    if (wanted_through_ > attempted_through_) due = now;  // a caller waits for a change not yet tried
    else if (failures_in_a_row_ > 0) due = retry_at_;
    else due = pending_since_.value_or(now) + kDebounce;
    if (now < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    (void)write_pending();  // the outcome is logged and kept for the waiters
    lock.lock();
  }
}

Result<void> KvStore::write_pending() {
  std::lock_guard write_lock(write_mu_);
  std::string text;
  uint64_t through;
  {
    std::lock_guard lock(mu_);
    if (changes_ == written_through_) return {};
    through = changes_;
    pending_since_.reset();
    text = doc_.dump(2, ' ', false, json::error_handler_t::replace);
  }
  auto r = write_file_atomically(path_, text);
  {
    std::lock_guard lock(mu_);
    attempted_through_ = std::max(attempted_through_, through);
    if (r) {
      written_through_ = std::max(written_through_, through);
      ++writes_;
      if (failures_in_a_row_ > 0) log::info(kTarget, "Wrote {} again after {} failed attempts", path_.string(), failures_in_a_row_);
      failures_in_a_row_ = 0;
    } else {
      failed_through_ = std::max(failed_through_, through);
      last_error_ = r.error();
      ++failed_writes_;
      ++failures_in_a_row_;
      retry_at_ = std::chrono::steady_clock::now() + retry_pause(failures_in_a_row_);
      if (failures_in_a_row_ == 1)
        log::error(kTarget, "Failed to write {}: {} (retrying with a growing pause)", path_.string(), r.error());
    }
  }
  cv_.notify_all();
  return r;
}

Result<void> KvStore::flush() { return write_pending(); }

Result<std::filesystem::path> KvStore::keep_damaged_copy() {
  std::lock_guard write_lock(write_mu_);
  return keep_aside(path_, /*move=*/false);
}

uint64_t KvStore::write_count() const {
  std::lock_guard lock(mu_);
  return writes_;
}

uint64_t KvStore::failed_write_count() const {
  std::lock_guard lock(mu_);
  return failed_writes_;
}

uint64_t KvStore::change_count() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void KvStore::flush_all() {
  std::vector<std::shared_ptr<KvStore>> open;
  {
    std::lock_guard lock(registry_mu());
    for (auto& [p, w] : registry())
      if (auto s = w.lock()) open.push_back(s);
  }
  for (auto& s : open) (void)s->flush();  // a failure is logged by the write itself
}

}  // namespace fw
