/*
 * Writes transcript segments as a JSON array and holds two process-wide flags, each a
 * function-local static that starts false and is made on first use.
 */
#include "tivok/files/segment.h"

#include "base/json_writer.h"

namespace tivok::files {

std::string segments_to_json(const std::vector<Segment>& segments) {
  fw::JsonWriter w;
  w.begin_array();
  for (const Segment& s : segments) {
    w.begin_object();
    w.key("start_secs").f32(s.start_secs);
    w.key("end_secs").f32(s.end_secs);
    w.key("text").string(s.text);
    w.key("speaker");
    // The key is already written, so a value has to follow even without a speaker.
    if (s.speaker) w.uint(*s.speaker); else w.null();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::atomic<bool>& TRANSCRIBE_BUSY() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& FILE_CANCEL() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace tivok::files
