/*
 * Fetches a model file into a ".part" file with libcurl, trying the addresses in turn, then checks
 * size and digest and renames it into place. start_formatter_download claims the slot and spawns a
 * thread for run_formatter_download; that calls download_file, which calls attempt for each
 * address until one completes or is cancelled. The curl callbacks share a Transfer with attempt
 * and leave in it the reason they aborted. A lost connection keeps the partial file, so the next
 * address or a later call resumes from its length.
 */
#include "managers/model/download/formatter_download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/ascii.h"
#include "base/file_write.h"
#include "base/private_dirs.h"
#include "base/log.h"
#include "llm_client/http.h"
#include "log_target.h"
#include "managers/model/download/redirect_rule.h"
#include "managers/model/download/sha256_verification.h"

namespace tivok::download {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::download");

// A missing or unreadable file counts as 0 bytes, which makes attempt ask for the whole file.
uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

enum class AttemptEnd { Completed, Cancelled };

// State of one attempt, shared with the curl callbacks. Its pointers are borrowed from attempt's
// arguments and handle, so it must not outlive that call.
struct Transfer {
  const fs::path* partial = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const ProgressCallback* progress = nullptr;
  CURL* curl = nullptr;
  uint64_t existing = 0;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::chrono::milliseconds interval{150};
  std::chrono::steady_clock::time_point last_report;
  FILE* file = nullptr;
  bool cancelled = false;
  bool refused_resume = false;         // a resume answered 416
  bool too_long = false;               // the body went past the catalog's size
  std::optional<std::string> failure;  // set by the callbacks before they abort

  // Opens the partial file once the status is known: 200 rewrites, 206 appends.
  bool open_for_status() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 200 carries the whole file even when a range was asked for. Dropping the resume offset
    // makes the length check and the open mode below treat it as a fresh download.
    if (status == 200) {
      existing = 0;
    } else if (status == 416 && existing > 0) {
      // No failure text is set here: attempt checks this flag first and starts over instead of
      // reporting an error.
      refused_resume = true;
      return false;
    } else if (status != 206) {
      failure = fmt::format("server answered HTTP {}", llm_client::status_text(status));
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // With a total of 1000 and 400 bytes on disk, a 206 must announce 600. A length of -1 means
    // the server named none; on_body and the size check in download_file then catch a wrong size.
    if (length >= 0 && existing + static_cast<uint64_t>(length) != total) {
      failure = fmt::format("server advertises {} bytes, expected {}", existing + static_cast<uint64_t>(length), total);
      return false;
    }
    // A link planted at the partial name is refused, never written through.
    auto fd = fw::open_for_write(*partial, existing > 0, 0600);
    if (!fd) {
      failure = fd.error();
      return false;
    }
    // From here the FILE owns the descriptor and fclose closes it; when fdopen fails the
    // descriptor is still ours to close.
    file = ::fdopen(*fd, existing > 0 ? "ab" : "wb");
    if (file == nullptr) {
      failure = std::strerror(errno);
      ::close(*fd);
      return false;
    }
    downloaded = existing;
    last_report = std::chrono::steady_clock::now();
    return true;
  }
};

// Returning CURL_WRITEFUNC_ERROR makes curl fail the request, so attempt has to look at the flags
// in Transfer before the curl code. The file is opened on the first chunk, because the status is
// needed to choose between rewriting and appending.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cancel->load(std::memory_order_acquire)) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->file == nullptr && !t->open_for_status()) return CURL_WRITEFUNC_ERROR;
  // Checked before the write, so the partial file does not grow past the total: at 990 of 1000
  // bytes, a chunk of 11 is refused whole.
  if (t->downloaded + n > t->total) {
    t->too_long = true;
    t->failure = fmt::format("server sent more than the expected {} bytes", t->total);
    return CURL_WRITEFUNC_ERROR;
  }
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->failure = std::strerror(errno);
    return CURL_WRITEFUNC_ERROR;
  }
  t->downloaded += n;
  const auto now = std::chrono::steady_clock::now();
  // At most one report per interval, so the last chunks may go unreported; the "verifying" call
  // later gives the full count.
  if (now - t->last_report >= t->interval) {
    (*t->progress)("downloading", t->downloaded, t->total, std::nullopt);
    t->last_report = now;
  }
  return n;
}

// Called about once a second even while no data comes, so a cancel acts without waiting for a chunk.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes curl abort the transfer.
  if (t->cancel->load(std::memory_order_acquire)) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Runs one request, resuming from whatever the partial file holds. Cancelling and most errors
// leave that file for the next attempt; a body that is too long removes it.
fw::Result<AttemptEnd> attempt(const std::string& url, const fs::path& partial, uint64_t total,
                               const ProgressCallback& progress, const std::atomic<bool>& cancel,
                               const TransferTimes& times) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("no HTTP client");
  std::error_code lec;
  if (fs::is_symlink(fs::symlink_status(partial, lec)))
    return fw::err("cannot write {}: it is a link", partial.string());
  uint64_t existing = size_or_zero(partial);
  // A file longer than the total cannot be the start of the wanted one.
  if (existing > total) {
    std::error_code ec;
    fs::remove(partial, ec);
    existing = 0;
  }
  // Nothing is left to ask for: with 1000 of 1000 bytes, the range "1000-" would start past the
  // end. The content is still checked by download_file.
  if (existing == total) return AttemptEnd::Completed;

  Transfer t;
  t.partial = &partial;
  t.cancel = &cancel;
  t.progress = &progress;
  t.curl = curl.get();
  t.existing = existing;
  t.total = total;
  t.interval = times.progress_interval;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  const std::string range = fmt::format("{}-", existing);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  RedirectGuard redirects;
  redirects.apply(h, url);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which do not suit a worker thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(times.connect.count()));
  // Under 1 byte per second for the whole stall time fails the request. No limit is set on the
  // total time, so a slow but steady download goes on.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(times.stall.count()));
  if (existing > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Curl calls on_tick only when its progress meter is switched on this way.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(h);

  // Flushes first, so that a full disk shows up as an error, and saves errno before fclose can
  // change it. With no file open it does nothing.
  auto close_file = [&]() -> std::optional<std::string> {
    if (t.file == nullptr) return std::nullopt;
    const bool flushed = std::fflush(t.file) == 0;
    const int err = errno;
    std::fclose(t.file);
    t.file = nullptr;
    if (!flushed) return std::string(std::strerror(err));
    return std::nullopt;
  };
  // Comes before the other checks, because an abort by a callback also leaves an error in rc.
  if (t.cancelled) {
    close_file();
    return AttemptEnd::Cancelled;
  }
  // The bytes on disk do not fit the server's file: it is fetched anew.
  auto start_over = [&]() -> fw::Result<AttemptEnd> {
    fw::log::info(kLog, "The server refused the resume at byte {} (HTTP 416); starting over", existing);
    std::error_code ec;
    fs::remove(partial, ec);
    if (ec) return fw::err(ec.message());
    // The partial file is gone, so the nested attempt sends no range. A 416 would then be a plain
    // failure, and this recursion goes one level deep.
    return attempt(url, partial, total, progress, cancel, times);
  };
  if (t.refused_resume) return start_over();
  if (t.failure) {
    close_file();
    // The extra bytes show that this source serves another file, so its data must not be the base
    // of a resume from the next address.
    if (t.too_long) {
      std::error_code ec;
      fs::remove(partial, ec);
    }
    return fw::err(*t.failure);
  }
  if (rc != CURLE_OK) {
    // Read before close_file clears the pointer. Once body bytes were accepted, an error counts as
    // a lost connection rather than a failed request.
    const bool received = t.file != nullptr;
    close_file();
    if (auto refused = redirects.refusal(h, rc)) return fw::err(*refused);
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (received || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)
      return fw::err("connection lost: {}", text);
    return fw::err("request failed: {}", text);
  }
  // An empty body: the status is checked here.
  if (t.file == nullptr && !t.open_for_status()) {
    // A 416 without a body does not reach on_body, so the refusal shows up here.
    if (t.refused_resume) return start_over();
    return fw::err(*t.failure);
  }
  if (auto e = close_file()) return fw::err(*e);
  return AttemptEnd::Completed;
}

}  // namespace

// Test and claim happen under one lock, so one of two simultaneous callers gets nothing. The slot
// and the caller share the flag, which is how request_cancel reaches the running transfer.
std::optional<CancelFlag> try_begin(ModelDownloadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.cancel) return std::nullopt;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  slot.cancel = flag;
  return flag;
}

// Just raises the flag: the slot stays busy until the task notices and releases it. Without a
// running download it does nothing.
void request_cancel(ModelDownloadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.cancel) (*slot.cancel)->store(true, std::memory_order_seq_cst);
}

void release_slot(ModelDownloadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.cancel.reset();
}

bool slot_busy(ModelDownloadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.cancel.has_value();
}

nlohmann::ordered_json progress_payload(const std::string& phase, uint64_t downloaded, uint64_t total,
                                        const std::optional<std::string>& error, const std::string& filename) {
  nlohmann::ordered_json p;
  p["phase"] = phase;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  p["filename"] = filename;
  return p;
}

fw::Result<void> download_file(const fs::path& folder, const ModelSpec& spec, const ProgressCallback& progress,
                               const std::atomic<bool>& cancel, const TransferTimes& times) {
  if (!is_plain_file_name(spec.filename)) return fw::err("invalid model file name: {}", spec.filename);
  if (auto made = fw::create_private_dirs(folder); !made) return fw::err(made.error());
  std::error_code ec;
  const fs::path target = folder / spec.filename;
  const fs::path partial = folder / (spec.filename + ".part");
  const uint64_t total = spec.size_bytes;
  // Returned as it stands when the list of addresses is empty.
  std::string last_error = "no download URL configured";
  bool completed = false;
  for (const auto& url : spec.urls) {
    const std::string shown = llm_client::redacted_url(url);
    fw::log::info(kLog, "Downloading formatter model from {}", shown);
    auto end = attempt(url, partial, total, progress, cancel, times);
    if (!end) {
      fw::log::warn(kLog, "Formatter model download failed from {}: {}", shown, end.error());
      last_error = end.error();
      continue;
    }
    if (end.value() == AttemptEnd::Cancelled) {
      progress("cancelled", size_or_zero(partial), total, std::nullopt);
      return fw::ok();
    }
    completed = true;
    break;
  }
  if (!completed) return fw::err(last_error);
  // From here on a cancel is no longer looked at.
  progress("verifying", total, total, std::nullopt);
  const uint64_t size = size_or_zero(partial);
  FW_TRY_ASSIGN(auto digest, sha256_file(partial));
  const std::string want = fw::ascii_lower(spec.sha256);
  if (want.empty()) fw::log::warn(kLog, "{} has no published digest: checked by its size only", spec.filename);
  if (size != total || (!want.empty() && digest != want)) {
    // Must be removed: its size may equal the total, and attempt would then take it as complete on
    // each retry and fail here again.
    fs::remove(partial, ec);
    return fw::err("checksum mismatch: the download was corrupted, please try again");
  }
  // Renamed after the checks, so a failed download leaves an existing target untouched. Both names
  // are in one folder, so no copy between file systems is needed.
  fs::rename(partial, target, ec);
  if (ec) return fw::err(ec.message());
  progress("done", total, total, std::nullopt);
  return fw::ok();
}

void run_formatter_download(const Emitter& emit, const std::string& event, const fs::path& folder,
                            const ModelSpec& spec, const CancelFlag& cancel, ModelDownloadSlot& slot,
                            const std::function<void()>& after) {
  // The slot is free before the last event goes out: a start asked for on that event is taken.
  bool released = false;
  auto release = [&] {
    // Releases once. After the "done" event a new download may already hold the slot, and a second
    // release would wipe out its claim.
    if (!released) release_slot(slot);
    released = true;
  };
  auto send = [&](const std::string& phase, uint64_t d, uint64_t t, const std::optional<std::string>& e) {
    if (phase == "done" || phase == "cancelled") release();
    if (emit) emit(event, progress_payload(phase, d, t, e, spec.filename));
  };
  auto result = download_file(folder, spec, send, *cancel);
  // Covers the failure path, so the slot is free before the "error" event too.
  release();
  if (!result) {
    send("error", 0, spec.size_bytes, result.error());
    return;
  }
  if (after) after();
}

fw::Result<void> start_formatter_download(fw::AppThreads& threads, Emitter emit, std::string event, fs::path folder,
                                          ModelSpec spec, std::shared_ptr<ModelDownloadSlot> slot,
                                          std::function<void()> after) {
  auto flag = try_begin(*slot);
  if (!flag) return fw::err("a model download is already running");
  const CancelFlag cancel = *flag;
  // Shutdown is tested when the download has ended, not when it is started.
  std::function<void()> unless_quitting = [&threads, after = std::move(after)] {
    if (after && !threads.stopping()) after();
  };
  // The task owns copies of its arguments because it outlives this call; `threads` is held by
  // reference and must outlive the task.
  const bool started = threads.spawn(
      [emit = std::move(emit), event = std::move(event), folder = std::move(folder), spec = std::move(spec), slot,
       unless_quitting = std::move(unless_quitting), cancel] {
        run_formatter_download(emit, event, folder, spec, cancel, *slot, unless_quitting);
      },
      [cancel] { cancel->store(true, std::memory_order_seq_cst); });
  if (!started) {
    // The task body will not run, so nobody else would free the slot.
    release_slot(*slot);
    return fw::err("the application is quitting");
  }
  return fw::ok();
}

}  // namespace tivok::download
