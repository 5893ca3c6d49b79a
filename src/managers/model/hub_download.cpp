// Models of the hub: the cache and models folder first, the mirror, then the hub in up to four
// attempts with a stall watchdog, then the mirror once more.
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "managers/model/download/download_guard.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/download/hub_progress.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");
// Streams per attempt, indexed by the attempt number minus one; it needs kAttempts entries. Only
// the first attempt runs in parallel.
constexpr std::array<uint64_t, 4> kStreams = {4, 1, 1, 1};
constexpr int kAttempts = 4;

struct AttemptResult {
  std::optional<fw::Result<fs::path>> fetched;  // none: interrupted
};

// Runs one fetch until it ends, or until `attempt` fires and the grace has passed as well.
AttemptResult run_attempt(const HubClient& client, const std::string& repo_id, const std::string& revision,
                          const std::string& filename, const std::optional<std::string>& sha256,
                          HubProgressReceiver& progress, const CancellationToken& attempt,
                          std::chrono::milliseconds grace) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<fw::Result<fs::path>> result;
  };
  auto shared = std::make_shared<Shared>();
  // Kept apart from `attempt` so that a cancelled attempt does not stop the fetch at once: the
  // fetch first gets the grace period to deliver a result.
  CancellationToken abort;
  std::thread fetcher([&, shared] {
    auto r = client.fetch(repo_id, revision, filename, sha256, progress, abort);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    shared->cv.notify_all();
  });
  auto done = [&] {
    std::lock_guard lock(shared->mu);
    return shared->result.has_value();
  };
  // Leaves the loop when the fetch has delivered or the attempt is cancelled, looking at both
  // about every 20 ms.
  while (!done() && !attempt.wait_for(std::chrono::milliseconds(20))) {
  }
  AttemptResult out;
  {
    std::unique_lock lock(shared->mu);
    // Returns at once if the result is there already. After a cancellation it waits up to `grace`,
    // and a fetch that succeeds within that time still counts as a success.
    shared->cv.wait_for(lock, grace, [&] { return shared->result.has_value(); });
    if (shared->result) out.fetched = std::move(shared->result);
  }
  // Given up: tell the fetch to stop and wait for it to leave the cache alone.
  if (!out.fetched) abort.cancel();
  // The thread uses the client, the progress receiver and `abort` by reference, so it must end
  // before this function returns. A result that arrives after the grace is dropped.
  fetcher.join();
  return out;
}

}  // namespace

std::string ModelManager::hf_endpoint() const {
  // The option wins over the environment, and the environment over the constant; an empty value
  // falls through to the next.
  if (!options.hf_endpoint.empty()) return options.hf_endpoint;
  if (const char* env = std::getenv("HF_ENDPOINT"); env && *env) return env;
  return kHfEndpoint;
}

// Cancellation is not an error: it returns ok without the completion event, so callers cannot take
// ok to mean that the file is there.
fw::Result<void> ModelManager::download_from_hugging_face(const std::string& repo_id, const std::string& revision,
                                                          const ModelInfo& model) {
  const std::string& id = model.id;
  // Runs before the model is marked as downloading, so a file already present needs no token or
  // guard.
  if (find_in_hf_cache_or_main(options.hf_cache_dir, repo_id, model.filename, revision) ||
      path_exists(models_dir / model.filename)) {
    refresh_download_state();
    emit("model-download-complete", id);
    return fw::ok();
  }

  CancellationToken token;
  mark_downloading(id, token);
  DownloadGuard guard(*this, id);
  fw::log::info(kLog, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, model.filename);

  auto succeed = [&](const std::string& text) -> fw::Result<void> {
    // The only place that disarms the guard; returns on error or cancellation leave it armed.
    guard.disarm();
    // The token goes before the refresh, which shows a model with a live token as downloading.
    forget_token(id);
    refresh_download_state();
    emit("model-download-complete", id);
    fw::log::info(kLog, "{}", text);
    return fw::ok();
  };

  for (const auto& source : mirror_sources(id)) {
    auto r = download_from_mirror(id, model.filename, source, token);
    if (!r.ok()) {
      // A failed mirror is only logged, and the next source or the hub gets its turn; the error
      // does not reach the caller.
      fw::log::warn(kLog, "Mirror download failed for {} from {}: {}; trying Hugging Face", id, source.url, r.error());
      continue;
    }
    if (r.value() == DownloadOutcome::Cancelled) {
      fw::log::info(kLog, "Mirror download cancelled for: {}", id);
      return fw::ok();
    }
    return succeed(fmt::format("Model {} downloaded from mirror", id));
  }

  const HubTimings& timing = options.hub_timings;
  const auto stall_seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.stall_limit).count();
  const auto sha256 = catalog_sha256(model_catalog(), repo_id, model.filename);
  // Without a catalog size the model's own figure is converted from MiB to bytes: 465 << 20 is
  // 487587840.
  const uint64_t catalog_bytes = catalog_size(model_catalog(), repo_id, model.filename).value_or(model.size_mb << 20);
  std::string last_error;
  int n = 1;
  for (;; ++n) {
    const uint64_t streams = kStreams[size_t(n - 1)];
    fw::log::info(kLog, "HF download attempt {}/{} for {} using {} concurrent stream(s)", n, kAttempts, id, streams);
    HubClientConfig hub{hf_endpoint(), options.hf_cache_dir, streams};
    hub.max_bytes = download_size_cap(catalog_bytes, largest_catalog_file(model_catalog(), repo_id));
    auto client = HubClient::create(std::move(hub));
    // A client that cannot be created ends the download here, with no further attempt and no
    // fallback to a mirror.
    if (!client.ok()) return fw::err("Failed to init Hugging Face API: {}", client.error());

    // Fresh for each attempt, so that the watchdog does not judge a new transfer by the progress
    // of the previous one.
    auto state = std::make_shared<HubProgressState>();
    HubProgress progress(download_event_sink(id), id, state);
    // A stall cancels only this child, while the user's cancellation sets `token` itself. That is
    // how the code below tells the two apart when no result came back.
    CancellationToken attempt = token.child();
    CancellationToken stop_watchdog;
    std::thread watchdog([&, state, attempt, stop_watchdog] {
      stall_watchdog(state, attempt, stop_watchdog, timing.watchdog_interval, timing.stall_limit);
    });
    AttemptResult result =
        run_attempt(client.value(), repo_id, revision, model.filename, sha256, progress, attempt, timing.grace);
    // The watchdog has to be stopped and joined on each pass, since destroying a std::thread that
    // is still joinable terminates the program.
    stop_watchdog.cancel();
    watchdog.join();

    if (result.fetched && result.fetched->ok()) return succeed(fmt::format("HF model {} downloaded", id));
    // The bound matters on the last attempt, where n = 4 would index past the end of kStreams.
    const uint64_t next_streams = n < kAttempts ? kStreams[size_t(n)] : 1;
    // Doubles with each attempt: 2, 4 and 8 backoff units after attempts 1, 2 and 3.
    const int64_t wait_s = int64_t(1) << n;
    if (!result.fetched) {
      if (token.is_cancelled()) {
        fw::log::info(kLog, "HF download cancelled for: {}", id);
        return fw::ok();
      }
      last_error = fmt::format("transfer stalled: no progress for {}s", stall_seconds);
      // A stall on a single stream ends the attempts early, as there is no lower stream count to
      // try. If attempt 1 stalls with four streams and attempt 2 with one, the loop stops at n =
      // 2, whereas fetches that return errors may use all four attempts.
      if (streams == 1 || n > 3) break;
      fw::log::warn(kLog,
                    "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} "
                    "stream(s) in {}s",
                    n, kAttempts, id, streams, next_streams, wait_s);
    } else {
      last_error = result.fetched->error();
      if (n >= kAttempts) break;
      fw::log::warn(kLog,
                    "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
                    "stream(s) in {}s",
                    n, kAttempts, id, streams, last_error, next_streams, wait_s);
    }
    // Waits on the token rather than sleeping, so a cancellation during the pause takes effect
    // without waiting it out.
    if (token.wait_for(timing.backoff_unit * wait_s)) {
      fw::log::info(kLog, "HF download cancelled for: {}", id);
      return fw::ok();
    }
  }

  // The loop is left by break, before its increment, so n is the number of attempts made.
  fw::log::error(kLog, "HF download failed for {} after {} attempt(s): {}", id, n, last_error);
  const auto sources = mirror_sources(id);
  if (sources.empty()) return fw::err("Hugging Face download failed after {} attempt(s): {}", n, last_error);
  // A second pass over the mirrors, with the same token, so the user can still cancel it. The
  // first source that delivers ends the download.
  for (const auto& source : sources) {
    fw::log::info(kLog, "Falling back to mirror for {}: {}", id, source.url);
    auto r = download_from_mirror(id, model.filename, source, token);
    if (!r.ok()) {
      fw::log::warn(kLog, "Mirror download failed for {} from {}: {}", id, source.url, r.error());
      continue;
    }
    if (r.value() == DownloadOutcome::Cancelled) {
      fw::log::info(kLog, "Mirror download cancelled for: {}", id);
      return fw::ok();
    }
    return succeed(fmt::format("HF model {} downloaded", id));
  }
  return fw::err("Download failed from Hugging Face ({}) and {} mirror(s)", last_error, sources.size());
}

}  // namespace tivok
