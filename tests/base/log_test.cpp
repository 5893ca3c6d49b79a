/*
 * Formats a fixed record, then logs from four threads to an output registered with add_output()
 * until remove_output() takes it away. A line holds date, time, target, level and message in that
 * order.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Log, FormatsLinesInUtc) {
  // 1 March 2025, 14:07:09 UTC.
  auto t = std::chrono::system_clock::from_time_t(1740838029);
  fw::log::Record rec{fw::log::Level::Info, "kelvo_app_lib",
                      "Starting hidden with tray available: launching as Accessory (no Dock icon)", t};
  EXPECT_EQ(fw::log::format_line(rec),
            "[2025-03-01][14:07:09][kelvo_app_lib][INFO] Starting hidden with tray available: launching as "
            "Accessory (no Dock icon)");
}

TEST(Log, OutputsReceiveWholeLinesFromManyThreads) {
  std::vector<std::string> lines;
  int id = fw::log::add_output([&](const fw::log::Record& r, const std::string& line) {
    // lines has no lock of its own, so the test relies on the logger calling an output from one
    // thread at a time.
    if (r.target == "log_test") lines.push_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) fw::log::warn("log_test", "thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  fw::log::remove_output(id);
  fw::log::warn("log_test", "after removal");
  // 4 threads * 50 lines; the line logged after the removal would make 201.
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_NE(l.find("[log_test][WARN] thread "), std::string::npos) << l;
}

}  // namespace
