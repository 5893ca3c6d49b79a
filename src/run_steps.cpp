/*
 * Provides separate steps for application start: the Metal residency variable, the choice of a
 * hidden start, the building of the context on a thread with a larger stack, and the voice
 * detector.
 */
#include "run_steps.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "managers/audio/recording_manager.h"
#include "log_target.h"

namespace tivok {

// Only the exact value "1" counts; an unset variable, "" or "true" does not.
bool metal_residency_requested(const char* value) { return value && std::strcmp(value, "1") == 0; }

fw::Result<void> apply_metal_residency() {
  // Changing the environment is not thread-safe, so this belongs before other threads start.
  int rc = metal_residency_requested(std::getenv(kMetalResidencyVariable)) ? ::unsetenv(kNoResidencyVariable)
                                                                           : ::setenv(kNoResidencyVariable, "1", 1);
  if (rc != 0) return fw::err("cannot change {}: {}", kNoResidencyVariable, std::strerror(errno));
  return {};
}

bool starts_as_accessory(const AppSettings& settings, const CliArgs& args) {
  // A hidden start needs the tray icon: with it switched off by setting or argument, the result is
  // false.
  return (settings.start_hidden || args.start_hidden) && settings.show_tray_icon && !args.no_tray;
}

namespace {

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left the thread function would end the process, so it is kept as text for
  // the caller.
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_big_stack(const std::function<AppContext()>& build) {
  // The job lives on this stack frame; the join below keeps it alive while the thread writes to
  // it.
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, context_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  if (int rc = pthread_join(thread, nullptr); rc != 0) {
    std::fprintf(stderr, "cannot wait for the context thread: %s\n", std::strerror(rc));
    std::abort();
  }
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

void start_readiness_steps(fw::App& app) {
  // Without a registered manager nothing happens, and a failure only logs a warning.
  if (auto audio = app.try_state<AudioRecordingManager>())
    if (auto r = audio->ensure_vad(); !r)
      fw::log::warn(TIVOK_LOG_ROOT, "The voice detector could not be prepared: {}", r.error());
}

}  // namespace tivok
