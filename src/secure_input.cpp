#include "secure_input.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace tivok {

void secure_input_monitor_thread(fw::App&) {
  fw::log::info("kelvo_app_lib::secure_input", "Secure input monitor started (stand-in: nothing to watch on X11)");
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace tivok
