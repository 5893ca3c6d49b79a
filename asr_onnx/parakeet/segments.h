#pragma once
// From the tokens a transducer emitted to words and sentence-like segments with times.
#include <span>
#include <string>
#include <vector>

#include "session/transcription_result.h"

namespace asr_onnx::parakeet {

// One decoded item: its text, one time per emitted token, and the tokens' pieces.
struct TimestampedResult {
  std::string text;
  std::vector<float> timestamps;  // seconds
  std::vector<std::string> tokens;
};

struct TimedToken {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool blank = false;  // empty or only white space
};

struct TimedWord {
  std::string text;
  std::vector<TimedToken> tokens;
  float start = 0.0f;
  float end = 0.0f;
};

// Each token ends where the next starts; the last lasts 50 ms.
std::vector<TimedToken> timed_tokens(const TimestampedResult& item);

// One word of a non-empty run of tokens: the pieces without one leading word mark (else one
// leading space), joined and trimmed.
TimedWord tokens_to_text(std::span<const TimedToken> tokens);

// A token whose piece begins with a space or a word mark starts a word; blank tokens are skipped
// and words without text dropped.
std::vector<TimedWord> group_words(std::span<const TimedToken> tokens);

// A word holding ".", "!" or "?" ends a segment, and so does the last word. Times are moved
// `lead_seconds` earlier, never below 0.
std::vector<TranscriptionSegment> sentence_segments(std::span<const TimedWord> words, float lead_seconds);

}  // namespace asr_onnx::parakeet
