/*
 * Downloads one file of a hub repository into a local cache and returns the path of its snapshot
 * entry. HubClient::fetch first asks for the headers to learn the commit, etag and size. Worker
 * threads then run fetch_range, each writing its pieces at their own offsets into one
 * ".incomplete" file, and the first failure stops the others through a child token. The synced
 * and, when a digest is given, verified file is renamed to a blob named by its etag. The snapshot
 * entry and the revision's ref come last, so they refer to a finished blob.
 */
#include "managers/model/download/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file_write.h"
#include "managers/model/download/redirect_rule.h"
#include "managers/model/download/sha256_verification.h"
#include "managers/model/download/unreachable.h"
#include "managers/model/model_manager.h"
#include "managers/model/text_util.h"
#include "base/quoted.h"
#include "llm_client/http.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A single path component made only of letters, digits, '.', '_' and '-'.
bool is_plain_component(const std::string& s) {
  // Both names consist of allowed characters but would lead to another folder.
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Escapes each part by itself so the slashes stay separators: "a b/c" becomes "a%20b/c".
std::string escape_path(CURL* curl, const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    char* e = curl_easy_escape(curl, part.c_str(), int(part.size()));
    out += e ? e : "";
    curl_free(e);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// What fetch needs from the metadata answer. head_cb fills the header fields; the status is read
// from curl afterwards.
struct Head {
  long status = 0;
  std::string commit, etag, linked_etag, location;
  std::optional<uint64_t> size, linked_size;
};

// Curl passes one header line per call, without a terminating zero. Lines with no colon, such as
// the status line, are skipped, and names are lower-cased because their case carries no meaning. A
// return other than the full length would abort the request.
size_t head_cb(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Head*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string key = fw::ascii_lower(trim(line.substr(0, colon)));
  std::string value = trim(line.substr(colon + 1));
  auto number = [&]() -> std::optional<uint64_t> {
    // A value that is no number or is too large counts as absent; the exception must not travel
    // through curl's C code.
    try {
      return std::stoull(value);
    } catch (...) {
      return std::nullopt;
    }
  };
  if (key == "x-repo-commit") h->commit = value;
  else if (key == "etag") h->etag = value;
  else if (key == "x-linked-etag") h->linked_etag = value;
  else if (key == "location") h->location = value;
  else if (key == "content-length") h->size = number();
  else if (key == "x-linked-size") h->linked_size = number();
  return size * n;
}

// Both W/"abc" and "abc" become abc, which can serve as a file name.
std::string clean_etag(std::string e) {
  if (e.rfind("W/", 0) == 0) e = e.substr(2);
  e.erase(std::remove(e.begin(), e.end(), '"'), e.end());
  return e;
}

// State of one request. `offset` is where its first byte goes in the file, and `written` counts
// from there; the descriptor stays owned by the caller.
struct Piece {
  int fd;
  uint64_t offset;
  uint64_t limit;  // the bytes asked for, or the most a whole file may have
  uint64_t written = 0;
  HubProgressReceiver* progress;
  const CancellationToken* abort;
  bool too_long = false;
};

size_t piece_write(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<Piece*>(user);
  size_t len = size * n;
  // Checked before writing, so a server that sends too much cannot overwrite the neighbouring
  // piece.
  if (p->written + len > p->limit) {
    p->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  size_t done = 0;
  while (done < len) {
    // The explicit position lets several threads share one descriptor without moving a common file
    // offset. A write may be short, hence the loop: with offset 100, 20 bytes written and 5 done,
    // the next goes to 125.
    ssize_t w = ::pwrite(p->fd, data + done, len - done, off_t(p->offset + p->written + done));
    if (w <= 0) return CURL_WRITEFUNC_ERROR;
    done += size_t(w);
  }
  p->written += len;
  // Called from several stream threads at once, so the receiver has to cope with that.
  p->progress->update(len);
  return len;
}

int piece_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Piece*>(user)->abort->is_cancelled() ? 1 : 0;
}

// curl's text of a failed request; one that never reached the server says so.
std::string curl_failure(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return is_unreachable_code(rc) ? unreachable_error(text) : text;
}

// Curl keeps the pointer to `errbuf` and does not copy the buffer, so it must stay alive while the
// handle performs requests.
void common_options(CURL* c, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tivok-derizur");
}

// Fetches [offset, offset+length) (or everything, up to `max_bytes`, when length is unset) of `url`
// into `fd`.
fw::Result<void> fetch_range(const std::string& url, int fd, uint64_t offset, std::optional<uint64_t> length,
                             uint64_t max_bytes, HubProgressReceiver& progress, const CancellationToken& abort) {
  CurlPtr c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return fw::err("cannot create an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(c.get(), errbuf);
  Piece piece{fd, offset, length.value_or(max_bytes), 0, &progress, &abort};
  std::string range;
  // Both ends of an HTTP range are included: offset 100 and length 50 give "100-149". A length of
  // 0 would wrap around, so callers must pass at least 1.
  if (length) range = fmt::format("{}-{}", offset, offset + *length - 1);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  download::RedirectGuard redirects;
  redirects.apply(c.get(), url);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  if (length) curl_easy_setopt(c.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, piece_write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &piece);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, piece_tick);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &piece);
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c.get());
  // An abort and an oversized body also surface as curl errors, so they are tested first to give
  // the real reason.
  if (abort.is_cancelled()) return fw::err("download aborted");
  if (piece.too_long)
    return length ? fw::err("server sent more than the {} bytes asked for", *length)
                  : fw::err("server sent more than the {} bytes allowed", max_bytes);
  if (auto refused = redirects.refusal(c.get(), rc)) return fw::err("{}", *refused);
  if (rc != CURLE_OK) return fw::err("{}", curl_failure(rc, errbuf));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // A 200 means the range was ignored and the body began at byte 0, so its bytes landed at the
  // wrong offset unless the piece is the first.
  if (length && status != 206) return fw::err("server returned HTTP {} to a range request", status);
  if (!length && (status < 200 || status > 299)) return fw::err("server returned HTTP {}", status);
  // The caller relies on success meaning a full piece, since a gap would stay hidden in the shared
  // file.
  if (length && piece.written != *length)
    return fw::err("short piece: expected {} bytes, got {}", *length, piece.written);
  return fw::ok();
}

}  // namespace

fw::Result<HubClient> HubClient::create(HubClientConfig config) {
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  if (config.endpoint.empty()) return fw::err("no hub endpoint");
  if (config.cache_root.empty()) return fw::err("no cache folder");
  // With 0 streams no worker would start, and the empty file would count as fetched.
  if (config.max_streams == 0) config.max_streams = 1;
  // The size is divided by this to count the pieces.
  if (config.piece_size == 0) return fw::err("piece size is 0");
  return HubClient(std::move(config));
}

// Blocks until the file is in the cache or has failed. The names are checked before anything else
// because they become parts of both the address and the cache paths.
fw::Result<fs::path> HubClient::fetch(const std::string& repo_id, const std::string& revision,
                                      const std::string& filename,
                                      const std::optional<std::string>& expected_sha256,
                                      HubProgressReceiver& progress, const CancellationToken& abort) const {
  auto slash = repo_id.find('/');
  if (slash == std::string::npos || repo_id.find('/', slash + 1) != std::string::npos ||
      !is_plain_component(repo_id.substr(0, slash)) || !is_plain_component(repo_id.substr(slash + 1)))
    return fw::err("invalid repository id: {}", repo_id);
  if (!is_contained_name(filename)) return fw::err("invalid file name: {}", filename);
  if (!is_contained_name(revision)) return fw::err("invalid revision: {}", revision);

  CurlPtr c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return fw::err("cannot create an HTTP client");
  const std::string url = fmt::format("{}/{}/resolve/{}/{}", config_.endpoint, repo_id,
                                      escape_path(c.get(), revision), escape_path(c.get(), filename));

  // The metadata answer names the commit, the blob's etag and its size; the hub redirects large
  // files, so the first answer is read without following.
  Head head;
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(c.get(), errbuf);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, head_cb);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &head);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) return fw::err("{}", curl_failure(rc, errbuf));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &head.status);
  std::string content_url = url;
  if (head.status >= 300 && head.status < 400 && !head.location.empty()) {
    // A location that starts with a slash is relative to the host, so the endpoint is put before
    // it.
    content_url = head.location.front() == '/' ? config_.endpoint + head.location : head.location;
    if (!download::redirect_allowed(url, content_url))
      return fw::err("the hub redirected {} to {}: downloads follow redirects over https only", url,
                     fw::quoted(llm_client::redacted_url(content_url)));
  } else if (head.status < 200 || head.status > 299) {
    return fw::err("server returned HTTP {} for {}", head.status, url);
  }
  std::string commit = head.commit;
  if (commit.empty()) return fw::err("no commit named for {}", url);
  // For a redirected file the linked etag describes the file itself, while the plain one may
  // belong to the redirect answer.
  std::string etag = clean_etag(head.linked_etag.empty() ? head.etag : head.linked_etag);
  // These come from the server and become names in the cache folder, so a slash or ".." must not
  // get through. An empty etag is refused here as well.
  if (!is_plain_component(commit) || !is_plain_component(etag))
    return fw::err("the hub named an unusable commit or etag for {}", url);
  // The content length of a redirect measures the redirect's own body, so it is used for a direct
  // answer only.
  std::optional<uint64_t> size = head.linked_size ? head.linked_size : (head.status < 300 ? head.size : std::nullopt);
  if (size && *size > config_.max_bytes)
    return fw::err("the hub names {} bytes for {}, more than the {} allowed", *size, filename, config_.max_bytes);

  const fs::path repo_dir = config_.cache_root / ("models--" + replace_all(repo_id, "/", "--"));
  const fs::path blob = repo_dir / "blobs" / etag;
  const fs::path pointer = repo_dir / "snapshots" / commit / filename;
  std::error_code ec;
  FW_TRY(fw::create_dirs(blob.parent_path(), 0755));

  // A total of 0 stands for an unknown size.
  progress.start(size.value_or(0));
  // Blobs are named by etag, so one that is present is reused without a transfer, also when
  // another revision brought it in.
  if (!path_exists(blob)) {
    const fs::path incomplete = blob.string() + ".incomplete";
    // The descriptor is closed by hand further down: a return added before that point would leak
    // it.
    FW_TRY_ASSIGN(const int fd, fw::open_for_write(incomplete, false, 0644));
    fw::Result<void> result = fw::ok();
    if (size && *size > 0) {
      // Rounds up: 10 bytes in pieces of 4 make 3 pieces, of 4, 4 and 2 bytes.
      const uint64_t pieces = (*size + config_.piece_size - 1) / config_.piece_size;
      std::atomic<uint64_t> next{0};
      std::mutex mu;
      // The caller's abort reaches the workers through this child, while a failed piece stops them
      // without cancelling the caller's token.
      CancellationToken stop = abort.child();
      auto worker = [&] {
        while (true) {
          // Each index goes to exactly one worker, so no two write the same piece.
          uint64_t i = next.fetch_add(1);
          if (i >= pieces || stop.is_cancelled()) return;
          uint64_t off = i * config_.piece_size;
          auto r = fetch_range(content_url, fd, off, std::min(config_.piece_size, *size - off), config_.max_bytes,
                               progress, stop);
          if (!r.ok()) {
            std::lock_guard lock(mu);
            // Keeps the first error; those that follow are often just "download aborted", caused
            // by the stop below.
            if (result.ok()) result = std::move(r);
            stop.cancel();
            return;
          }
        }
      };
      std::vector<std::thread> streams;
      for (uint64_t s = 0; s < std::min(config_.max_streams, pieces); ++s) streams.emplace_back(worker);
      for (auto& t : streams) t.join();
      // Workers that see the stop between two pieces leave without an error, so missing pieces
      // would otherwise pass as success.
      if (abort.is_cancelled() && result.ok()) result = fw::err("download aborted");
    } else {
      // Size unknown or 0: a single stream without a range, capped at the configured maximum.
      result = fetch_range(content_url, fd, 0, std::nullopt, config_.max_bytes, progress, abort);
    }
    // Synced before the rename, so that after a crash the blob name does not stand for data that
    // did not reach the disk.
    if (result.ok() && ::fsync(fd) != 0) result = fw::err("{}", std::strerror(errno));
    ::close(fd);
    if (result.ok() && expected_sha256) {
      auto digest = sha256_file(incomplete);
      if (!digest.ok())
        result = fw::err("{}", digest.error());
      else if (digest.value() != *expected_sha256)
        result = fw::err("checksum mismatch for {}: expected {}, got {}", filename, *expected_sha256, digest.value());
    }
    if (!result.ok()) {
      // Not kept for a resume: pieces finish in any order, so the file's length does not tell
      // which ones are present.
      fs::remove(incomplete, ec);
      return fw::err("{}", result.error());
    }
    fs::rename(incomplete, blob, ec);
    if (ec) return fw::err("{}", ec.message());
  } else if (expected_sha256) {
    // Hashes the whole cached file on each call that names a digest; a mismatch is reported and
    // the blob stays in place.
    auto digest = sha256_file(blob);
    if (!digest.ok() || digest.value() != *expected_sha256)
      return fw::err("checksum mismatch for cached blob of {}", filename);
  }
  progress.finish();

  FW_TRY(fw::create_dirs(pointer.parent_path(), 0755));
  std::string up;
  // The link is relative to its own folder, and each slash in the name adds a level: for "a/b.bin"
  // it is "../../../blobs/" plus the etag, leading from snapshots/<commit>/a back to the
  // repository folder.
  for (size_t depth = std::count(filename.begin(), filename.end(), '/'); depth > 0; --depth) up += "../";
  // A link cannot be created over an existing name. An error here is overwritten by the next call,
  // which then fails itself.
  fs::remove(pointer, ec);
  fs::create_symlink(fs::path("../..") / up / "blobs" / etag, pointer, ec);
  if (ec) {
    // Where links cannot be made, the snapshot gets a full copy of the blob instead.
    fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing, ec);
    if (ec) return fw::err("{}", ec.message());
  }
  // Records which commit a name such as a branch stood for; a revision that is already the commit
  // needs no ref.
  if (revision != commit) {
    const fs::path ref = repo_dir / "refs" / revision;
    FW_TRY(fw::create_dirs(ref.parent_path(), 0755));
    FW_TRY(fw::write_file_atomically(ref, commit, 0644));
  }
  return pointer;
}

}  // namespace tivok
