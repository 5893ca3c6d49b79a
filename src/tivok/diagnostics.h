#pragma once
// The diagnostics report for support requests: versions, processor, main settings, usage-event
// consent, the last crash record and the redacted tail of the log file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"
#include "tivok/state.h"

namespace fw {
class App;
}

namespace tivok {

// Standard output of `program` (found on PATH) with `args`, lossy UTF-8, trimmed; empty when it
// cannot be started. The exit status is ignored; standard error is dropped.
std::string run_command_output(const std::string& program, const std::vector<std::string>& args);

// The processor's name from the text of /proc/cpuinfo: the first "model name" (x86), else the
// board's "Hardware" or "Model" line (ARM); empty when it names none.
std::string cpu_model(std::string_view cpuinfo);

// A log line with the home folder as "~" and e-mail addresses, long hexadecimal ids and
// key-shaped tokens replaced.
std::string redact_log_line(std::string line, const std::string& home);

// The last 250 useful lines of the last 400000 bytes of `log_file`, redacted, each ending in a
// line feed; empty when the file is missing or not UTF-8.
std::string diagnostics_log_section(const std::filesystem::path& log_file, const std::string& home);

struct DiagnosticsInputs {
  std::string os_version;  // the distribution, "Debian GNU/Linux 12"; empty when not known
  std::string chip;
  std::string log_section;
};

std::string diagnostics_report(const AppSettings& settings, const Analytics& analytics, const DiagnosticsInputs& in);

// The whole report for this machine.
std::string get_diagnostics(fw::App& app);

}  // namespace tivok
