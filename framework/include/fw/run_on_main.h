#pragma once
// Runs work on the main thread from any thread and waits for its result.
#include <functional>
#include <future>
#include <memory>

#include "fw/main_loop.h"

namespace fw {

// At once when called on the main thread.
template <class R>
R run_on_main(MainLoop& loop, std::function<R()> work) {
  if (loop.on_main_thread()) return work();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  loop.post([done, work = std::move(work)] { done->set_value(work()); });
  return result.get();
}

}  // namespace fw
