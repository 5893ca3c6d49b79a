#include "fw/kv_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::store";
constexpr auto kDebounce = std::chrono::milliseconds(100);

std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::filesystem::path, std::weak_ptr<KvStore>>& registry() {
  static std::map<std::filesystem::path, std::weak_ptr<KvStore>> r;
  return r;
}

Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err("cannot write {}: {}", tmp.string(), std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err("cannot write {}: {}", tmp.string(), std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return err("cannot write {}: {}", tmp.string(), std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err("cannot replace {}: {}", path.string(), std::strerror(e));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<KvStore>> KvStore::open(const std::filesystem::path& file) {
  std::filesystem::path path = std::filesystem::absolute(file).lexically_normal();
  std::lock_guard lock(registry_mu());
  if (auto existing = registry()[path].lock()) return existing;

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err("cannot create {}: {}", path.parent_path().string(), ec.message());

  json doc = json::object();
  if (std::filesystem::exists(path)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot read {}", path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    json parsed = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      doc = std::move(parsed);
    } else {
      auto backup = path;
      backup += fmt::format(".corrupt-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
      std::filesystem::rename(path, backup, ec);
      log::warn(kTarget, "Store file {} is not a JSON object; kept it as {} and started empty", path.string(),
                ec ? "(backup failed: " + ec.message() + ")" : backup.string());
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

void KvStore::set(const std::string& key, json value) {
  {
    std::lock_guard lock(mu_);
    doc_[key] = std::move(value);
    dirty_ = true;
    ++changes_;
    last_change_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void KvStore::writer_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return dirty_ || stopping_; });
    if (stopping_) return;
    // Wait until no change came for the debounce interval.
    while (!stopping_ && std::chrono::steady_clock::now() - last_change_ < kDebounce)
      cv_.wait_until(lock, last_change_ + kDebounce);
    if (stopping_) return;
    lock.unlock();
    if (auto r = flush(); !r) log::error(kTarget, "Failed to write {}: {}", path_.string(), r.error());
    lock.lock();
  }
}

Result<void> KvStore::flush() {
  std::lock_guard write_lock(write_mu_);
  json copy;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    copy = doc_;
    dirty_ = false;
  }
  auto r = write_file_atomically(path_, copy.dump(2, ' ', false, json::error_handler_t::replace));
  std::lock_guard lock(mu_);
  if (!r) {
    dirty_ = true;  // try again at the next change or flush
    return r;
  }
  ++writes_;
  return r;
}

uint64_t KvStore::write_count() const {
  std::lock_guard lock(mu_);
  return writes_;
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
  for (auto& s : open)
    if (auto r = s->flush(); !r) log::error(kTarget, "Failed to write {}: {}", s->path().string(), r.error());
}

}  // namespace fw
