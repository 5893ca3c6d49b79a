/*
 * Sends log lines to registered outputs. One process-wide registry, guarded by a single mutex,
 * holds each output and its matching predicate under a shared id. `write` formats a line once and
 * hands it to every output, which filters for itself; the predicates serve only `enabled`, so
 * callers can skip building a message nobody wants.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace fw::log {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<int, Output>> outputs;
  std::vector<std::pair<int, Accepts>> accepts;
  int next_id = 1;
};

// Built on first use, so logging works even during the start-up of other static objects.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

// The time is UTC. tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string format_line(const Record& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, record.target,
                     level_name(record.level), record.message);
}

// The id is what `remove_output` takes; ids start at 1 and are not reused.
int add_output(Output output, Accepts accepts) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  int id = r.next_id++;
  r.outputs.emplace_back(id, std::move(output));
  r.accepts.emplace_back(id, std::move(accepts));
  return id;
}

// An empty predicate accepts every line; with no outputs the answer is false.
bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [id, accepts] : r.accepts)
    if (!accepts || accepts(level, target)) return true;
  return false;
}

// Waits for a line being written by another thread; once this returns, the output is not called
// again.
void remove_output(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.outputs, [id](const auto& o) { return o.first == id; });
  std::erase_if(r.accepts, [id](const auto& o) { return o.first == id; });
}

void clear_outputs() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.outputs.clear();
  r.accepts.clear();
}

int add_console_output(Level max_level, bool to_stderr) {
  FILE* stream = to_stderr ? stderr : stdout;
  return add_output(
      [max_level, stream](const Record& rec, const std::string& line) {
        if (rec.level > max_level) return;
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
      },
      [max_level](Level level, std::string_view) { return level <= max_level; });
}

// Outputs run with the registry locked, so they must not add or remove outputs or call `enabled`.
void write(Level level, std::string_view target, std::string_view message) {
  // A line written from inside an output (an event sink that logs) is dropped instead of deadlocking.
  thread_local bool writing = false;
  // Tested before the lock, which this thread may already hold. The flag is per thread, so other
  // threads wait their turn and lose nothing.
  if (writing) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.outputs.empty()) return;
  writing = true;
  // Clears the flag even if an output throws; otherwise this thread would never log again.
  struct Reset {
    ~Reset() { writing = false; }
  } reset;
  Record rec{level, target, message, std::chrono::system_clock::now()};
  std::string line = format_line(rec);
  for (auto& [id, out] : r.outputs) out(rec, line);
}

}  // namespace fw::log
