#pragma once
// The event stream of one window over the loopback transport, read on a thread of its own; the
// `data:` lines are kept as the server wrote them.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.h"

namespace tivok::test {

class EventStream {
 public:
  EventStream(fw::App& app, int port, const std::string& token, const std::string& window = "main") : app_(app) {
    reader_ = std::thread([this, port, token, window] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(300, 0);
      c.Get("/ipc/events?window=" + window, {{"Authorization", "Bearer " + token}},
            [this](const char* data, size_t len) {
              std::lock_guard lock(mu_);
              text_.append(data, len);
              cv_.notify_all();
              return !stop_;
            });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(": connected") != std::string::npos; });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    app_.emit("wake", nullptr);  // lets the reader see its stop flag
    reader_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Emits `marker` and answers the data lines that arrived before it since the previous call.
  std::vector<std::string> drain(const std::string& marker = "test-marker") {
    app_.emit(marker, nullptr);
    const std::string needle = "data: {\"event\":\"" + marker + "\"";
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(needle, seen_) != std::string::npos; });
    const size_t end = text_.find(needle, seen_);
    std::vector<std::string> lines;
    size_t at = seen_;
    while ((at = text_.find("data: ", at)) != std::string::npos && at < end) {
      const size_t eol = text_.find('\n', at);
      lines.push_back(text_.substr(at + 6, eol - at - 6));
      at = eol;
    }
    seen_ = text_.find('\n', end);
    return lines;
  }

 private:
  fw::App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  size_t seen_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace tivok::test
