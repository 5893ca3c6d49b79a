/*
 * Reads and sets the default sink's mute by running `pactl` once per call; a read turns its
 * trimmed output into yes, no or nothing.
 */
#include "managers/audio/system_mute.h"

#include "utils/child_process.h"

namespace tivok {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<bool> read_system_output_muted(const std::string& pactl) {
  auto r = run_process(pactl, {"get-sink-mute", "@DEFAULT_SINK@"});
  if (!r.ok() || r->status != 0) return std::nullopt;
  const std::string text = trim(r->out);
  // The match is exact: "Mute: yes\n" fits once trimmed, and different wording ends as nothing,
  // not as unmuted.
  if (text == "Mute: yes") return true;
  if (text == "Mute: no") return false;
  return std::nullopt;
}

void set_system_output_muted(const std::string& pactl, bool muted) {
  (void)run_process(pactl, {"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
}

}  // namespace tivok
