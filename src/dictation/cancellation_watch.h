#pragma once
// Awaits work of a dictation while watching for its cancellation every 25 ms.
#include <chrono>
#include <future>
#include <optional>

namespace tivok {

inline constexpr std::chrono::milliseconds kCancellationPoll{25};

// The result of `work`, or nothing once `cancelled()` holds (checked before the first wait). The
// abandoned work is dropped where it stands; its future no longer matters to anyone.
template <class T, class Cancelled>
std::optional<T> await_unless_cancelled(std::future<T>& work, Cancelled&& cancelled) {
  for (;;) {
    if (cancelled()) return std::nullopt;
    if (work.wait_for(kCancellationPoll) == std::future_status::ready) return work.get();
  }
}

}  // namespace tivok
