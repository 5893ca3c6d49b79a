#include "fw/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/log.h"
#include "fw/app.h"
#include "fw/update_transfer.h"
#include "service_plugin.h"

namespace fw {
namespace {

using nlohmann::json;
constexpr const char* kTarget = "fw::updater";
// Progress goes out in steps of at least this many bytes (and once more for the rest).
constexpr size_t kProgressStep = 64 * 1024;

std::string text_or_empty(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  size_t cap = 0;
  size_t pending = 0;  // bytes received since the last progress report
  bool started = false;
  bool too_large = false;
  curl_off_t length = -1;  // the announced length, -1 when none
  const std::function<void(const json&)>* progress = nullptr;

  void start() {
    if (started) return;
    started = true;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*progress)(json{{"event", "Started"}, {"data", {{"contentLength", length >= 0 ? json(length) : json(nullptr)}}}});
  }

  void report(bool last) {
    if (pending == 0 || (!last && pending < kProgressStep)) return;
    (*progress)(json{{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
    pending = 0;
  }
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->start();
  if (t->body.size() + n > t->cap || (t->length >= 0 && static_cast<uint64_t>(t->length) > t->cap)) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  t->pending += n;
  t->report(false);
  return n;
}

}  // namespace

namespace {

struct ParsedUrl {
  std::string scheme, host;
};

// The scheme and host as the transfer itself will read them.
std::optional<ParsedUrl> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return ParsedUrl{ascii_lower(*scheme), ascii_lower(*host)};
}

}  // namespace

bool loopback_http_address(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host == "127.0.0.1";
}

bool update_address_allowed(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == "https" || (parsed->scheme == "http" && parsed->host == "127.0.0.1");
}

std::optional<std::string> signed_release_version(std::string_view comment, std::string_view name) {
  auto next_word = [&comment]() -> std::string_view {
    size_t start = 0;
    while (start < comment.size() && (comment[start] == ' ' || comment[start] == '\t')) ++start;
    size_t end = start;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view word = comment.substr(start, end - start);
    comment.remove_prefix(end);
    return word;
  };
  if (name.empty() || next_word() != name) return std::nullopt;
  std::string_view version = next_word();
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

void configure_update_get(CURL* curl, const std::string& url, curl_write_callback sink, void* user, long stall_seconds) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

Result<std::optional<json>> Updater::check() {
  if (!config_.fetch_manifest) return err("no update manifest is configured");
  FW_TRY_ASSIGN(json manifest, config_.fetch_manifest(config_.endpoint));
  const std::string version = text_or_empty(manifest, "version");
  if (version.empty()) return err("the update manifest has no version");
  if (!config_.newer || !config_.newer(version, config_.current_version)) {
    std::lock_guard lock(mu_);
    offered_.reset();
    return std::optional<json>{};
  }
  const json* entry = nullptr;
  if (auto p = manifest.find("platforms"); p != manifest.end() && p->is_object())
    if (auto e = p->find(config_.target); e != p->end() && e->is_object()) entry = &*e;
  if (!entry || text_or_empty(*entry, "url").empty() || text_or_empty(*entry, "signature").empty())
    return err("the update manifest has no download for {}", config_.target);
  {
    std::lock_guard lock(mu_);
    offered_ = manifest;
  }
  log::info(kTarget, "Update {} available (running {})", version, config_.current_version);
  return std::optional<json>{json{{"version", version},
                                  {"currentVersion", config_.current_version},
                                  {"date", manifest.value("pub_date", json(nullptr))},
                                  {"body", manifest.value("notes", json(nullptr))},
                                  {"rawJson", manifest}}};
}

Result<std::string> Updater::download(const std::string& url, const std::function<void(const json&)>& progress) {
  if (!update_address_allowed(url)) return err("refusing to download the update from `{}`: not https", url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("cannot start an HTTP transfer");
  Transfer t;
  t.curl = curl.get();
  t.cap = config_.max_download_bytes;
  t.progress = &progress;
  configure_update_get(curl.get(), url, on_data, &t, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (t.too_large) return err("the update is larger than {} bytes", t.cap);
  if (rc != CURLE_OK) return err("cannot download the update: {}", curl_easy_strerror(rc));
  t.start();  // an empty body still starts
  t.report(true);
  progress(json{{"event", "Finished"}});
  return std::move(t.body);
}

Result<void> Updater::install(const std::string& bytes) {
  const auto& target = config_.install_path;
  if (target.empty()) return err("no installed file to replace");
  // Beside the target, so that the rename replaces it in one step; the running process keeps
  // its own copy of the old file until it ends.
  std::string tmp = target.string() + ".update-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return err("cannot write beside {}: {}", target.string(), std::strerror(errno));
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int why = ok ? errno : saved;
    ::unlink(tmp.c_str());
    return err("cannot install the update over {}: {}", target.string(), std::strerror(why));
  }
  return {};
}

Result<void> Updater::download_and_install(const std::function<void(const json&)>& progress) {
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) return err("an update is being installed already");
  struct Done {
    std::atomic<bool>& b;
    ~Done() { b = false; }
  } done{busy_};
  std::optional<json> manifest;
  {
    std::lock_guard lock(mu_);
    manifest = offered_;
  }
  if (!manifest) return err("no update is on offer: check for one first");
  const json& entry = (*manifest)["platforms"][config_.target];
  const std::string version = text_or_empty(*manifest, "version");
  FW_TRY_ASSIGN(std::string bytes, download(text_or_empty(entry, "url"), progress));
  if (!config_.verify) return err("no signature check is configured");
  auto comment = config_.verify(config_.public_key, bytes, text_or_empty(entry, "signature"));
  if (!comment) return err("the update {} is not signed by our key: {}", version, comment.error());
  // The version stands in the signed comment: a genuine older release offered under a newer
  // manifest version is refused.
  const auto signed_version = signed_release_version(comment.value(), config_.release_name);
  if (!signed_version)
    return err("the update {} is not installed: its signature names no version of {}", version,
               config_.release_name);
  if (*signed_version != version)
    return err("the update {} is not installed: its signature is for version {}", version, *signed_version);
  if (!config_.newer || !config_.newer(*signed_version, config_.current_version))
    return err("the update {} is not installed: it is not newer than the running {}", version,
               config_.current_version);
  FW_TRY(install(bytes));
  log::info(kTarget, "Update {} installed at {}", version, config_.install_path.string());
  return {};
}

std::unique_ptr<Plugin> make_updater_plugin(std::function<UpdaterConfig()> config) {
  return std::make_unique<plugins_detail::ServicePlugin>("updater", [config = std::move(config)](App& app) -> Result<void> {
    auto updater = std::make_shared<Updater>(config());
    app.manage(updater);
    app.platform_ops().add("updater:check", [updater](App&, const Invocation&) -> Result<json> {
      FW_TRY_ASSIGN(std::optional<json> offer, updater->check());
      return offer ? std::move(*offer) : json(nullptr);
    });
    app.platform_ops().add("updater:download_and_install", [updater](App& a, const Invocation& inv) -> Result<json> {
      const std::string window = inv.window;
      FW_TRY(updater->download_and_install(
          [&a, &window](const json& p) { a.emit_to(window, "updater-download-progress", p); }));
      return json(nullptr);
    });
    return {};
  });
}

}  // namespace fw
