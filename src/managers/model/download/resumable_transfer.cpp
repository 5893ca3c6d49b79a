/*
 * Downloads one URL into a partial file with libcurl, resuming at the file's current size. Before
 * the request, the size on disk decides between verifying at once, resuming and starting fresh.
 * During the transfer, the callbacks work on one Transfer object: the first body piece triggers
 * the check of status and lengths and opens the file, later pieces are appended, and the tick
 * watches for cancellation and timeouts. Callbacks can only stop libcurl, so they leave the reason
 * in the object, and the code after the transfer reads it before looking at libcurl's own result.
 * Finished files go through the digest check last.
 */
#include "managers/model/download/resumable_transfer.h"
#include "managers/model/download/unreachable.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/ascii.h"
#include "base/file_write.h"
#include "base/log.h"
#include "managers/model/download/redirect_rule.h"
#include "managers/model/download/sha256_verification.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model::download");

// The cast to unsigned char matters: std::isspace is undefined for negative values, which a plain
// char above 127 can be.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Drops the error, so a caller that depends on the file being gone has to look again, as the
// restart after a 416 does.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// What is to happen after the response headers were judged. Everything but Continue makes on_body
// stop the transfer, and the code after curl_easy_perform acts on the value.
enum class Next { Continue, Fail, VerifyWhole, Restart };

// State of a single request, shared by the libcurl callbacks and download_file_resumable. The
// reference members point at the caller's arguments, so it must not outlive that call. The first
// seven fields are filled by position, so their order has to match the initializer.
struct Transfer {
  const DownloadEventSink& sink;
  const std::string& model_id;
  const std::string& url;
  const fs::path& partial;
  const CancellationToken& token;
  const TransferLimits& limits;
  std::optional<uint64_t> expected_size;
  bool have_sha = false;
  CURL* curl = nullptr;

  // Bytes already on disk when the request starts; goes back to 0 when the server sends the whole
  // file instead of the rest.
  uint64_t offset = 0;
  // Counts from the start of the file, not of this response: a resume at 1000 that received 500
  // bytes stands at 1500.
  uint64_t written = 0;
  // Size of the whole file, empty while unknown; progress events then carry 0 as the total.
  std::optional<uint64_t> total;
  FILE* file = nullptr;

  bool headers_seen = false;
  bool decided = false;
  Next next = Next::Continue;
  bool cancelled = false;
  std::optional<std::string> error;
  bool delete_on_error = false;
  std::optional<std::string> content_range;
  Clock::time_point started = Clock::now();
  Clock::time_point last_piece;
  Clock::time_point last_report;

  void fail(std::string message, bool delete_partial) {
    error = std::move(message);
    delete_on_error = delete_partial;
    next = Next::Fail;
  }

  void report(uint64_t downloaded) {
    if (sink) sink(make_progress(model_id, downloaded, total.value_or(0)));
    last_report = Clock::now();
  }

  // Runs once the final response's headers are in: checks them and opens the file.
  void decide() {
    decided = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (offset > 0) {
      if (status == 416) {
        // Without a size, a digest tells whether the partial file is already the whole file;
        // otherwise the bytes on disk do not fit the server's object and it is fetched anew.
        next = !expected_size && have_sha ? Next::VerifyWhole : Next::Restart;
        return;
      }
      if (status == 200) {
        // The server ignored the range: its body is the whole file.
        remove_quietly(partial);
        offset = 0;
        written = 0;
      }
    }
    // The partial file stays on disk here, so an error such as a 503 does not cost the bytes
    // fetched earlier.
    if (status < 200 || status > 299) return fail(fmt::format("server returned HTTP {}", status), false);
    if (offset > 0 && status == 206) {
      auto start = content_range ? content_range_start(*content_range) : std::nullopt;
      // Appending a range that begins elsewhere would corrupt the file. A missing or unreadable
      // header counts as a mismatch too, since an empty optional never equals the offset.
      if (start != offset) {
        remove_quietly(partial);
        return fail(fmt::format("server returned Content-Range starting at {}, expected {}",
                                start ? fmt::format("Some({})", *start) : std::string("None"), offset),
                    false);
      }
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // The length covers only this response, so the offset is added: resuming at 1000 with 4000
    // announced fits an expected 5000. Without an announced length it stays -1, the check is
    // skipped, and on_body enforces the limit as bytes arrive.
    if (expected_size && length >= 0 && offset + uint64_t(length) != *expected_size)
      return fail(fmt::format("server advertises {} bytes, expected {}", offset + uint64_t(length), *expected_size),
                  false);
    if (!expected_size && limits.max_bytes && length >= 0 && offset + uint64_t(length) > *limits.max_bytes)
      return fail(fmt::format("server advertises {} bytes, more than the {} allowed", offset + uint64_t(length),
                              *limits.max_bytes),
                  false);
    if (expected_size)
      total = expected_size;
    else if (length >= 0)
      total = offset + uint64_t(length);
    // A link planted at the partial name is refused, never written through.
    auto fd = fw::open_for_write(partial, offset > 0, 0600);
    if (!fd) return fail(fd.error(), false);
    // On success the stream owns the descriptor and fclose closes both; only when fdopen fails is
    // the descriptor closed by hand.
    file = ::fdopen(*fd, offset > 0 ? "ab" : "wb");
    if (!file) {
      ::close(*fd);
      return fail(std::strerror(errno), false);
    }
    report(offset);
    // Starts the stall clock at the moment the file is open, so the time spent waiting for headers
    // does not count as a stall.
    last_piece = Clock::now();
  }

  size_t on_body(const char* data, size_t n) {
    if (!decided) decide();
    // Keeps the body of an error page or a 416 answer out of the partial file.
    if (next != Next::Continue) return CURL_WRITEFUNC_ERROR;
    // Checked before writing, so no byte past the total reaches the disk: with 4900 of 5000
    // written, a piece of 101 bytes ends the transfer. The file is closed and removed because its
    // content cannot be the expected one.
    if (total && written + n > *total) {
      std::fclose(file);
      file = nullptr;
      remove_quietly(partial);
      fail(fmt::format("server sent more than the expected {} bytes", *total), false);
      return CURL_WRITEFUNC_ERROR;
    }
    // Needed beside the check in decide, because a response without a length gives nothing to
    // compare in advance.
    if (!expected_size && limits.max_bytes && written + n > *limits.max_bytes) {
      std::fclose(file);
      file = nullptr;
      remove_quietly(partial);
      fail(fmt::format("server sent more than the {} bytes allowed", *limits.max_bytes), false);
      return CURL_WRITEFUNC_ERROR;
    }
    if (n > 0 && std::fwrite(data, 1, n, file) != n) {
      fail(std::strerror(errno), false);
      return CURL_WRITEFUNC_ERROR;
    }
    written += n;
    last_piece = Clock::now();
    if (last_piece - last_report >= limits.progress_interval) report(written);
    return n;
  }

  void on_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // With redirects followed, headers of several responses pass through here. Each status line
      // clears the value, so decide sees only the Content-Range of the last response.
      content_range.reset();
      return;
    }
    if (trim_view(line).empty()) {
      headers_seen = true;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = fw::ascii_lower(trim_view(line.substr(0, colon)));
    if (name == "content-range") content_range = std::string(trim_view(line.substr(colon + 1)));
  }

  // Returns non-zero to stop the transfer.
  int on_tick() {
    // Runs before the timeouts, so a cancelled download ends as Cancelled and not as an error.
    if (token.is_cancelled()) {
      cancelled = true;
      return 1;
    }
    auto now = Clock::now();
    // The clock started when the Transfer was built, so connecting counts towards this limit as
    // well.
    if (!headers_seen && !decided && now - started > limits.headers) {
      fail(fmt::format("no response within {}s from {}", limits.headers.count(), url), false);
      return 1;
    }
    if (decided && next == Next::Continue && now - last_piece > limits.stall) {
      fail(fmt::format("transfer stalled: no data for {}s", limits.stall.count()), false);
      return 1;
    }
    return 0;
  }
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * n);
}
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->on_header(std::string_view(data, size * n));
  return size * n;
}
// libcurl calls this also while no data arrives, which is what lets on_tick notice a silent
// server.
int tick_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->on_tick();
}

fw::Result<DownloadOutcome> verified(const std::optional<std::string>& sha, const std::string& model_id,
                                     const fs::path& partial, const DownloadEventSink& sink) {
  FW_TRY(verify_sha256(sha, model_id, partial, sink));
  return DownloadOutcome::Completed;
}

}  // namespace

std::optional<uint64_t> content_range_start(std::string_view value) {
  value = trim_view(value);
  if (!value.starts_with("bytes")) return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  value = trim_view(value.substr(0, value.find('-')));
  // std::from_chars does not accept a leading plus sign.
  if (value.starts_with("+")) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Requiring the parse to end at the last character rejects values such as "10x0"; a number too
  // large for uint64_t is rejected through the error code.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

fw::Result<DownloadOutcome> download_file_resumable(std::optional<uint64_t> expected_size,
                                                    const DownloadEventSink& sink, const std::string& model_id,
                                                    const std::string& url, const fs::path& partial,
                                                    const CancellationToken& token,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const TransferLimits& limits) {
  // Several downloads may start on different threads, and the global setup of libcurl must run
  // once before any handle is made.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Transfer t{sink, model_id, url, partial, token, limits, expected_size};
  t.have_sha = expected_sha256.has_value();
  std::error_code ec;
  // symlink_status looks at the link itself, not its target, so a dangling link is caught too.
  if (fs::is_symlink(fs::symlink_status(partial, ec))) return fw::err("cannot write {}: it is a link", partial.string());
  if (path_exists(partial)) {
    auto size = fs::file_size(partial, ec);
    if (!ec) t.offset = size;
  }
  if (!expected_size && limits.max_bytes && t.offset > *limits.max_bytes) {
    remove_quietly(partial);
    t.offset = 0;
  }
  if (expected_size) {
    if (t.offset > *expected_size) {
      remove_quietly(partial);
      // A full-size file needs no request, only the digest check. An expected size of 0 is left
      // out, so an empty file still goes through the request, which creates it.
      t.offset = 0;
    } else if (t.offset == *expected_size && *expected_size != 0) {
      fw::log::info(kLog, "Partial download of {} is already full-size; verifying", model_id);
      return verified(expected_sha256, model_id, partial, sink);
    }
  }
  if (t.offset > 0)
    fw::log::info(kLog, "Resuming download of {} from byte {}", model_id, t.offset);
  else
    fw::log::info(kLog, "Starting fresh download of {} from {}", model_id, url);
  t.written = t.offset;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("failed to build the HTTP client");
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string range = fmt::format("{}-", t.offset);
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count() * 1000));
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  download::RedirectGuard redirects;
  redirects.apply(t.curl, url);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
  if (t.offset > 0) curl_easy_setopt(t.curl, CURLOPT_RANGE, range.c_str());  // Range: bytes=<offset>-
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, tick_cb);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default in libcurl; without this line on_tick would never run,
  // and neither cancellation nor the header and stall limits would work.
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(t.curl);
  // on_body may never have been called, so the status and lengths are judged here. For an empty
  // file this also creates it.
  if (code == CURLE_OK && !t.decided && !t.cancelled) t.decide();  // a response without a body
  auto close_file = [&] {
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
  };
  // The order from here on matters: a stop by a callback also makes libcurl return an error code,
  // so the recorded reasons are read first. The partial file is kept for a later resume.
  if (t.cancelled) {
    close_file();
    return DownloadOutcome::Cancelled;
  }
  if (t.next == Next::VerifyWhole) {
    close_file();
    return verified(expected_sha256, model_id, partial, sink);
  }
  if (t.next == Next::Restart) {
    close_file();
    fw::log::info(kLog, "The server refused the resume of {} at byte {} (HTTP 416); starting over", model_id,
                  t.offset);
    remove_quietly(partial);
    // If the file survived, the call below would find the same offset and could meet the same 416
    // again, without end.
    if (path_exists(partial)) return fw::err("cannot remove the partial download {}", partial.string());
    // Starts with a new Transfer and handle. As the offset is now 0, the 416 branch in decide
    // cannot be taken again; another 416 ends as a plain HTTP error.
    return download_file_resumable(expected_size, sink, model_id, url, partial, token, expected_sha256, limits);
  }
  if (t.error) {
    close_file();
    if (t.delete_on_error) remove_quietly(partial);
    return fw::err(*t.error);
  }
  // A dropped connection leaves the partial file in place, so the next call continues from what
  // arrived.
  if (code != CURLE_OK) {
    close_file();
    if (auto refused = redirects.refusal(t.curl, code)) return fw::err("{}", *refused);
    const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return fw::err("{}", is_unreachable_code(code) ? unreachable_error(text) : text);
  }
  // Bytes may still sit in the stdio buffer; flushing here reports a full disk as an error before
  // the size is compared.
  if (t.file && std::fflush(t.file) != 0) {
    close_file();
    return fw::err("{}", std::strerror(errno));
  }
  close_file();
  t.report(t.written);
  if (t.total) {
    // Catches a body that ended early without libcurl noticing, for example 4200 bytes with no
    // announced length where 5000 were expected.
    auto size = fs::file_size(partial, ec);
    if (ec) return fw::err("{}", ec.message());
    if (size != *t.total) {
      remove_quietly(partial);
      return fw::err("download incomplete: expected {} bytes, got {}", *t.total, size);
    }
  }
  return verified(expected_sha256, model_id, partial, sink);
}

fw::Result<DownloadOutcome> download_file_resumable(std::optional<uint64_t> expected_size,
                                                    const ModelManager& manager, const std::string& model_id,
                                                    const std::string& url, const fs::path& partial,
                                                    const CancellationToken& token,
                                                    const std::optional<std::string>& expected_sha256,
                                                    std::optional<uint64_t> max_bytes) {
  // Only the byte limit comes from the caller; the timeouts and the progress interval keep their
  // defaults.
  TransferLimits limits;
  limits.max_bytes = max_bytes;
  return download_file_resumable(expected_size, manager.download_event_sink(model_id), model_id, url, partial,
                                 token, expected_sha256, limits);
}

}  // namespace tivok
