/*
 * Builds timed words and segments from the pieces a decoder emitted. timed_tokens pairs each piece
 * with a start and an end, group_words collects the pieces into words through tokens_to_text, and
 * sentence_segments joins the words and shifts their times. The functions share no state, and each
 * takes the output of the one before, so blank tokens must be flagged by timed_tokens before words
 * are grouped.
 */
#include "parakeet/segments.h"

#include <algorithm>

#include "decode/sentencepiece.h"

namespace asr_onnx::parakeet {
namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool starts_word(const std::string& piece) { return starts_with(piece, " ") || starts_with(piece, decode::kWordMark); }

// The segment of `words`, when its text is not empty.
void close_segment(std::span<const TimedWord> words, std::vector<TranscriptionSegment>& out) {
  if (words.empty()) return;
  TranscriptionSegment s;
  for (const TimedWord& w : words) {
    if (w.text.empty()) continue;
    if (!s.text.empty()) s.text += ' ';
    s.text += w.text;
  }
  if (s.text.empty()) return;
  // The times span the whole run of words, including words at either end whose text was empty and
  // added nothing.
  s.start = words.front().start;
  s.end = words.back().end;
  out.push_back(std::move(s));
}

}  // namespace

std::vector<TimedToken> timed_tokens(const TimestampedResult& item) {
  // Only pairs are used: surplus pieces or surplus times are dropped.
  const size_t n = std::min(item.tokens.size(), item.timestamps.size());
  std::vector<TimedToken> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    TimedToken t;
    t.text = item.tokens[i];
    t.start = item.timestamps[i];
    // Times {0.8, 0.96} give tokens lasting 0.8 to 0.96 and 0.96 to 1.01.
    t.end = i + 1 < item.timestamps.size() ? item.timestamps[i + 1] : t.start + 0.05f;
    t.blank = decode::trim_space(t.text).empty();
    out.push_back(std::move(t));
  }
  return out;
}

TimedWord tokens_to_text(std::span<const TimedToken> tokens) {
  TimedWord w;
  std::string text;
  for (const TimedToken& t : tokens) {
    if (starts_with(t.text, decode::kWordMark)) text += t.text.substr(std::string_view(decode::kWordMark).size());
    else if (starts_with(t.text, " ")) text += t.text.substr(1);
    else text += t.text;
  }
  w.text = decode::trim_space(text);
  if (!tokens.empty()) {
    w.start = tokens.front().start;
    w.end = tokens.back().end;
  }
  w.tokens.assign(tokens.begin(), tokens.end());
  return w;
}

std::vector<TimedWord> group_words(std::span<const TimedToken> tokens) {
  std::vector<TimedWord> words;
  std::vector<TimedToken> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    TimedWord w = tokens_to_text(pending);
    if (!w.text.empty()) words.push_back(std::move(w));
    pending.clear();
  };
  for (const TimedToken& t : tokens) {
    if (t.blank) continue;
    // Flushing before the push puts this token into the new word: " he", "llo", " you" become
    // "hello" and "you". Pieces before the first marked one still form a word.
    if (starts_word(t.text)) flush();
    pending.push_back(t);
  }
  flush();
  return words;
}

std::vector<TranscriptionSegment> sentence_segments(std::span<const TimedWord> words, float lead_seconds) {
  std::vector<TranscriptionSegment> segments;
  size_t first = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool ends_sentence = words[i].text.find_first_of(".!?") != std::string::npos;
    if (ends_sentence || i + 1 == words.size()) {
      // "Hi.", "How", "are", "you" close as words 0 to 0 and 1 to 3, the second because the input
      // ends.
      close_segment(words.subspan(first, i + 1 - first), segments);
      first = i + 1;
    }
  }
  if (segments.empty()) close_segment(words, segments);
  std::erase_if(segments, [](const TranscriptionSegment& s) { return decode::trim_space(s.text).empty(); });
  for (TranscriptionSegment& s : segments) {
    // With a lead of 0.25, a start of 0.16 becomes 0 and not -0.09.
    s.start = std::max(s.start - lead_seconds, 0.0f);
    s.end = std::max(s.end - lead_seconds, 0.0f);
  }
  return segments;
}

}  // namespace asr_onnx::parakeet
