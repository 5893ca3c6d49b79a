// Granite Speech's decoded text into result records: word end-time tags "[T:cs]" into words and
// one segment, speaker tags "[Speaker n]:" into segments and speaker segments, else the text as
// one segment.
#include <cmath>
#include <cstring>
#include <limits>

#include "granite_speech/granite.h"

namespace vocrin::granite {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Narrows the half-open range [a, b) from both ends. For an all-blank string the two meet and the
// result is empty.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A lone "_" counts as no word, so a tag after it moves the time on without giving a word.
bool keeps(const std::string& word) { return !word.empty() && word != "_"; }

// A time tag at text[i] ('['): its value and the index after its ']'; false when the bytes there do
// not form one, or its value does not fit.
bool time_tag(const std::string& t, size_t i, int64_t* value, size_t* next) {
  // The caller has already matched the '['. The length test comes first, so the two bytes after it
  // can be read.
  if (i + 2 >= t.size() || t[i + 1] != 'T' || t[i + 2] != ':') return false;
  // Blanks are accepted on both sides of the number, so "[T: 45 ]" reads as 45.
  size_t j = i + 3;
  while (j < t.size() && blank(t[j])) ++j;
  if (j >= t.size() || !digit(t[j])) return false;
  int64_t v = 0;
  for (; j < t.size() && digit(t[j]); ++j) {
    const int d = t[j] - '0';
    // Tests before multiplying, as signed overflow is undefined: v * 10 + d fits exactly when v is
    // at most (max - d) / 10.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  while (j < t.size() && blank(t[j])) ++j;
  if (j >= t.size() || t[j] != ']') return false;
  *value = v;
  *next = j + 1;
  return true;
}

// End time in ms of value v (centiseconds) after `wraps` ten-second wraps; false on overflow.
bool end_ms_of(int64_t v, int64_t wraps, int64_t* out) {
  // A wrap is worth 1000 centiseconds. A value of 82 after one wrap gives 1082 centiseconds, or
  // 10820 ms.
  int64_t w = 0, sum = 0;
  if (__builtin_mul_overflow(wraps, int64_t(1000), &w) || __builtin_add_overflow(v, w, &sum) ||
      __builtin_mul_overflow(sum, int64_t(10), out))
    return false;
  return true;
}

// Collects text until a tag closes it. "hello [T:45] world [T:82]" gives hello from 0 to 450 ms
// and world from 450 to 820 ms, and returns "hello world".
std::string parse_words(const std::string& text, int64_t audio_ms, std::vector<ResultWord>* words,
                        std::vector<ResultSegment>* segments, int* tags) {
  // The vectors may already hold entries. The returned text and the new segment cover only the
  // words added from here on.
  const size_t first = words->size();
  std::string buf;
  int64_t wraps = 0, prev_end = 0, prev_value = -1;
  *tags = 0;
  for (size_t i = 0; i < text.size();) {
    int64_t v = 0, end = 0;
    size_t next = 0;
    if (text[i] == '[' && time_tag(text, i, &v, &next)) {
      // A value below the previous one means the ten-second counter has started over: 950 followed
      // by 30 gives 10300 ms. Equal values do not count as a wrap. The new count is stored only
      // once the end time is known to fit.
      const int64_t w = wraps + (prev_value >= 0 && v < prev_value ? 1 : 0);
      if (end_ms_of(v, w, &end)) {
        wraps = w;
        ++*tags;
        const std::string word = trim(buf);
        if (keeps(word)) {
          ResultWord rw;
          rw.text = word;
          rw.start_ms = prev_end;
          rw.end_ms = end;
          words->push_back(rw);
        }
        buf.clear();
        // Moves on even when the word was dropped, so in "_ [T:100] hi [T:150]" the word hi starts
        // at 1000 ms.
        prev_end = end;
        prev_value = v;
        i = next;
        continue;
      }
    }
    // A '[' that starts no valid tag is kept as ordinary text.
    buf += text[i++];
  }
  const std::string rest = trim(buf);
  if (keeps(rest)) {
    ResultWord rw;
    rw.text = rest;
    rw.start_ms = prev_end;
    // Text after the last tag runs to the end of the audio. The max keeps its end from falling
    // before its start when the last tag lies beyond that.
    rw.end_ms = std::max(prev_end, audio_ms);
    words->push_back(rw);
  }
  std::string cleaned;
  for (size_t k = first; k < words->size(); ++k) {
    if (k > first) cleaned += ' ';
    cleaned += (*words)[k].text;
  }
  if (words->size() > first) {
    ResultSegment seg;
    seg.text = cleaned;
    seg.start_ms = (*words)[first].start_ms;
    seg.end_ms = words->back().end_ms;
    seg.first_word = int32_t(first);
    seg.n_words = int32_t(words->size() - first);
    seg.aux = 0;
    segments->push_back(seg);
  }
  return cleaned;
}

constexpr char kSpeakerTag[] = "[Speaker ";
constexpr size_t kSpeakerTagLen = sizeof kSpeakerTag - 1;

// A speaker tag at text[i]: the speaker and the index after the tag, its ':' and one blank.
bool speaker_tag(const std::string& t, size_t i, int* speaker, size_t* next) {
  // compare shortens the range near the end of the text, so a cut-off tag just fails to match.
  if (t.compare(i, kSpeakerTagLen, kSpeakerTag) != 0) return false;
  size_t j = i + kSpeakerTagLen;
  if (j >= t.size() || !digit(t[j])) return false;
  int64_t n = 0;
  for (; j < t.size() && digit(t[j]); ++j) {
    n = n * 10 + (t[j] - '0');
    // Checked after each digit, so n stays small enough that the next step cannot overflow 64
    // bits.
    if (n > std::numeric_limits<int32_t>::max()) return false;
  }
  // Speaker 0 is refused because 0 marks the text before the first tag.
  if (j >= t.size() || n < 1 || t[j] != ']') return false;
  ++j;
  if (j < t.size() && t[j] == ':') ++j;
  if (j < t.size() && t[j] == ' ') ++j;
  *speaker = int(n);
  *next = j;
  return true;
}

// Shared by the session and the batch result, which need the same field names. It tries word times
// first, then speaker turns, and falls back to the plain text as one segment.
template <class Result>
void finish(const GraniteModel* m, const vocrin_run_params* params, const std::string& text, int64_t audio_ms,
            Result* r) {
  r->raw_text = text;
  if (params != nullptr && params->timestamps == VOCRIN_TIMESTAMPS_WORD) {
    // Parsed into local vectors, so an attempt that finds no tag leaves the result's lists
    // untouched.
    std::vector<ResultWord> words;
    std::vector<ResultSegment> segments;
    int tags = 0;
    const std::string cleaned = parse_words(text, audio_ms, &words, &segments, &tags);
    // Words need at least one tag: a text without any has no times to give.
    if (tags > 0 && !words.empty()) {
      r->text = cleaned;
      r->words = std::move(words);
      r->segments = std::move(segments);
      r->timestamp_kind = VOCRIN_TIMESTAMPS_WORD;
      return;
    }
  }
  if (diarize_requested(m, params) && parse_speaker_turns(text, &r->segments, &r->speaker_segments, &r->text)) {
    r->timestamp_kind = 0;
    return;
  }
  r->text = text;
  r->timestamp_kind = 0;
  ResultSegment seg;
  seg.text = text;
  seg.end_ms = audio_ms;
  // Appends, so the segment list has to arrive empty for the text to be its only segment.
  r->segments.push_back(seg);
}

}  // namespace

std::string parse_word_timestamps(const std::string& text, int64_t audio_ms, std::vector<ResultWord>* words,
                                  std::vector<ResultSegment>* segments) {
  int tags = 0;
  return parse_words(text, audio_ms, words, segments, &tags);
}

bool parse_speaker_turns(const std::string& text, std::vector<ResultSegment>* segments,
                         std::vector<ResultSpeakerSegment>* speakers, std::string* full_text) {
  // Starts with one turn for any text before the first tag. "Hi [Speaker 1]: yes [Speaker 2]: no"
  // gives three segments with aux 0, 1 and 2, two speaker segments and the text "Hi yes no".
  std::vector<SpeakerTurn> turns(1);
  bool any = false;
  for (size_t i = 0; i < text.size();) {
    int speaker = 0;
    size_t next = 0;
    if (text[i] == '[' && speaker_tag(text, i, &speaker, &next)) {
      turns.push_back({speaker, {}});
      any = true;
      i = next;
      continue;
    }
    turns.back().text += text[i++];
  }
  // Returns before the outputs are cleared, so the caller can still fall back to plain text.
  if (!any) return false;
  segments->clear();
  speakers->clear();
  full_text->clear();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const SpeakerTurn& t : turns) {
    const std::string body = trim(t.text);
    // Only blank text before the first tag is dropped. A tagged turn with nothing in it still
    // gives an empty segment.
    if (t.speaker == 0 && body.empty()) continue;
    ResultSegment seg;
    seg.text = body;
    seg.aux = t.speaker;
    segments->push_back(seg);
    if (!full_text->empty() && !body.empty()) *full_text += ' ';
    *full_text += body;
    if (t.speaker > 0) {
      ResultSpeakerSegment sp;
      sp.speaker = t.speaker;
      // Copies the bit pattern of a float NaN into aux, where an assignment could convert the
      // value.
      std::memcpy(&sp.aux, &nan, sizeof nan);
      speakers->push_back(sp);
    }
  }
  return true;
}

void finish_result(const GraniteModel* m, const vocrin_run_params* params, const std::string& text, int64_t audio_ms,
                   vocrin_session* s) {
  finish(m, params, text, audio_ms, s);
}

void finish_batch_result(const GraniteModel* m, const vocrin_run_params* params, const std::string& text,
                         int64_t audio_ms, RunResult* r) {
  finish(m, params, text, audio_ms, r);
}

}  // namespace vocrin::granite
