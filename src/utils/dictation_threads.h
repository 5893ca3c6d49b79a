#pragma once
// The work a dictation leaves running (its transcription task and its helper threads: the
// voice-detector pre-load, the readiness wait, the focus polling, the delayed overlay hide).
#include <chrono>
#include <cstddef>

namespace tivok {

size_t running_dictation_threads();
// Blocks until none is left (true) or `at_most` has passed (false).
bool wait_for_dictation_threads(std::chrono::milliseconds at_most);
// Counts a piece of that work for as long as it lives.
struct DictationThreadMark {
  DictationThreadMark();
  ~DictationThreadMark();
  DictationThreadMark(const DictationThreadMark&) = delete;
  DictationThreadMark& operator=(const DictationThreadMark&) = delete;
};

}  // namespace tivok
