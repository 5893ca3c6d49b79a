// MOSS's prompt (id arrays of the file around the audio placeholders and their time markers), the
// generation budget, and the generated text's speaker tags and timestamps turned into segments.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "moss/moss.h"

namespace vocrin::moss {

// Builds the prompt around the audio, sets the generation limit, and turns the generated text back
// into timed speaker segments. On the way in, build_prompt wraps the span from build_audio_span in
// the file's prefix and suffix ids and records where the placeholders stand. On the way out,
// assemble_transcript has parse_spans split the text at its bracketed marks, then trims, joins and
// filters the result by the run parameters. The parsing helpers write their outputs on success
// alone, so a caller can try one form after another at the same position.
std::vector<int32_t> build_audio_span(int32_t A, const HParams& hp) {
  std::vector<int32_t> span;
  if (A <= 0) return span;
  span.reserve(size_t(A) + 16);
  const int32_t E = hp.time_marker_every_seconds;
  const float tps = hp.audio_tokens_per_second;
  // Placeholders between two markers, truncated: 12.5 tokens per second and a marker each 5
  // seconds give 62.
  const int64_t P = E > 0 ? int64_t(tps * float(E)) : 0;
  int32_t placed = 0;
  if (hp.enable_time_marker && E > 0 && P >= 1 && hp.digit_tokens.size() == 10) {
    const int64_t S = int64_t(float(A) / tps);
    // Markers stand at multiples of E within the S whole seconds. With A = 150 at 12.5 per second,
    // S is 12: 62 placeholders, "5", 62 more, "10", and the loop after this one adds the last 26.
    for (int64_t k = 1; k * E <= S; ++k) {
      while (placed < k * P && placed < A) {
        span.push_back(hp.audio_token_id);
        ++placed;
      }
      char digits[24];
      std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(k * E));
      // A number is spelled digit by digit: 10 becomes digit_tokens[1], then digit_tokens[0].
      for (const char* c = digits; *c != 0; ++c) span.push_back(hp.digit_tokens[size_t(*c - '0')]);
    }
  }
  // Tops the span up to exactly A placeholders, with or without markers.
  for (; placed < A; ++placed) span.push_back(hp.audio_token_id);
  return span;
}

void build_prompt(const HParams& hp, int32_t A, std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions) {
  ids->assign(hp.prompt_prefix.begin(), hp.prompt_prefix.end());
  audio_positions->clear();
  for (int32_t id : build_audio_span(A, hp)) {
    // The position is the index the id is about to take. Matching by id works because
    // validate_hparams refuses an audio id that is also a prompt or digit token.
    if (id == hp.audio_token_id) audio_positions->push_back(int64_t(ids->size()));
    ids->push_back(id);
  }
  ids->insert(ids->end(), hp.prompt_suffix.begin(), hp.prompt_suffix.end());
}

int32_t generation_budget(int32_t A, int32_t room) {
  // Two tokens per audio token plus 128, at least 256, capped by room: A = 375 asks for 878, A =
  // 10 for 256. A negative room gives 0.
  const int64_t want = std::max<int64_t>(2 * int64_t(std::max(A, 0)) + 128, 256);
  return int32_t(std::max<int64_t>(0, std::min<int64_t>(want, room)));
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Reads "[seconds]" or "[seconds.fraction]" at p into milliseconds, with end just past the
// bracket. "[12.3456]" gives 12346.
bool parse_timestamp(const std::string& s, size_t p, int64_t* ms, size_t* end) {
  if (p >= s.size() || s[p] != '[') return false;
  size_t i = p + 1;
  if (i >= s.size() || !digit(s[i])) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t whole = 0;
  for (; i < s.size() && digit(s[i]); ++i) {
    const int d = s[i] - '0';
    if (whole > (kMax / 1000 - d) / 10) return false;  // whole x 1000 would overflow
    whole = whole * 10 + d;
  }
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    int n = 0;
    for (; i < s.size() && digit(s[i]); ++i, ++n) {
      if (n < 3) frac = frac * 10 + (s[i] - '0');
      // The carry can lift frac to 1000, which the final sum absorbs: "[0.9996]" becomes 1000 ms.
      if (n == 3 && s[i] >= '5') frac += 1;  // rounded at the fourth digit
    }
    // Short fractions are scaled to milliseconds: "[1.5]" has n = 1, so 5 becomes 500.
    for (int pad = n; pad < 3; ++pad) frac *= 10;
  }
  if (i >= s.size() || s[i] != ']') return false;
  if (whole * 1000 > kMax - frac) return false;
  *ms = whole * 1000 + frac;
  *end = i + 1;
  return true;
}

bool parse_speaker_tag(const std::string& s, size_t p, int32_t* speaker, size_t* end) {
  if (p + 1 >= s.size() || s[p] != '[' || s[p + 1] != 'S') return false;
  size_t i = p + 2;
  if (i >= s.size() || !digit(s[i])) return false;
  int64_t v = 0;
  for (; i < s.size() && digit(s[i]); ++i) {
    v = v * 10 + (s[i] - '0');
    // Tested after each digit, so v can't overflow however long the number is.
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  // Speaker numbers start at 1; assemble_transcript uses 0 in a segment's aux when diarization is
  // off.
  if (i >= s.size() || s[i] != ']' || v < 1) return false;
  *speaker = int32_t(v);
  *end = i + 1;
  return true;
}

std::string trim_copy(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Walks the text once with at most one span open. "[0.5][S01] hi [2.0][2.4][S02] yes [3.1]" gives
// speaker 1 from 500 to 2000 ms and speaker 2 from 2400 to 3100. Times the text doesn't give are
// held as -1 and filled in at the end.
ParsedOutput parse_spans(const std::string& text, int64_t duration_ms) {
  ParsedOutput out;
  std::vector<SpeakerSpan>& spans = out.spans;
  bool open = false;
  auto current = [&]() -> std::string& { return open ? spans.back().text : out.outside; };
  auto close = [&](int64_t end) {
    if (open) spans.back().end_ms = end;
    open = false;
  };
  auto begin = [&](int64_t start, int32_t speaker) {
    spans.push_back({start, -1, speaker, {}});
    open = true;
  };
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] != '[') {
      current() += text[p++];
      continue;
    }
    int64_t t1 = 0, t2 = 0;
    int32_t n = 0;
    size_t e1 = 0, e2 = 0, e3 = 0;
    if (parse_timestamp(text, p, &t1, &e1)) {
      if (parse_speaker_tag(text, e1, &n, &e2)) {
        close(t1);
        begin(t1, n);
        p = e2;
      } else if (parse_timestamp(text, e1, &t2, &e2) && parse_speaker_tag(text, e2, &n, &e3)) {
        if (open) {
          close(t1);
          begin(t2, n);
          p = e3;
        } else {
          // With no span to close, the first stamp is plain text; p moves just past it, so the
          // second stamp and its tag open a span on the next turn.
          out.outside.append(text, p, e1 - p);
          p = e1;
        }
      } else {
        // A lone stamp closes the open span if it ends the text; elsewhere it is kept as written.
        if (e1 == text.size() && open)
          close(t1);
        else
          current().append(text, p, e1 - p);
        p = e1;
      }
    } else if (parse_speaker_tag(text, p, &n, &e1)) {
      close(-1);
      begin(-1, n);
      p = e1;
    } else {
      current() += text[p++];
    }
  }
  close(-1);
  if (spans.empty()) return out;
  if (spans[0].start_ms < 0) spans[0].start_ms = 0;
  // Starts first, in forward order, since a missing one comes from the previous span's end or,
  // failing that, its start.
  for (size_t i = 1; i < spans.size(); ++i) {
    SpeakerSpan& s = spans[i];
    if (s.start_ms < 0) s.start_ms = spans[i - 1].end_ms >= 0 ? spans[i - 1].end_ms : spans[i - 1].start_ms;
    if (s.start_ms < 0) s.start_ms = 0;
  }
  for (size_t i = spans.size(); i-- > 0;) {
    SpeakerSpan& s = spans[i];
    // Relies on the starts being final. "[S01] a [S02] b" over 5000 ms comes out as 0 to 0 and 0
    // to 5000.
    if (s.end_ms < 0) s.end_ms = i + 1 < spans.size() ? spans[i + 1].start_ms : duration_ms;
    if (s.end_ms < s.start_ms) s.end_ms = s.start_ms;
  }
  return out;
}

Transcript assemble_transcript(const std::string& text, int64_t duration_ms, const vocrin_run_params* params) {
  Transcript t;
  const ParsedOutput parsed = parse_spans(text, duration_ms);
  // No speaker tags were recognised: the raw text, untrimmed, becomes one segment ending at the
  // full duration.
  if (parsed.spans.empty()) {
    t.full_text = text;
    ResultSegment seg;
    seg.text = text;
    seg.end_ms = duration_ms;
    t.segments.push_back(std::move(seg));
    return t;
  }
  // Text found outside spans is gathered into one leading segment that ends where the first span
  // starts.
  const std::string outside = trim_copy(parsed.outside);
  if (!outside.empty()) {
    ResultSegment seg;
    seg.text = outside;
    seg.end_ms = parsed.spans[0].start_ms;
    t.segments.push_back(std::move(seg));
    t.full_text = outside;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const SpeakerSpan& s : parsed.spans) {
    const std::string body = trim_copy(s.text);
    // An empty span adds no separator to full_text but still gets its segment below.
    if (!body.empty()) {
      if (!t.full_text.empty()) t.full_text += ' ';
      t.full_text += body;
    }
    ResultSegment seg;
    seg.text = body;
    seg.start_ms = s.start_ms;
    seg.end_ms = s.end_ms;
    seg.aux = s.speaker;
    t.segments.push_back(std::move(seg));
    ResultSpeakerSegment sp;
    sp.start_ms = s.start_ms;
    sp.end_ms = s.end_ms;
    sp.speaker = s.speaker;
    // Copies the bit pattern of a float NaN into aux; an assignment would convert the value if the
    // field were not a float.
    std::memcpy(&sp.aux, &nan, sizeof nan);
    t.speakers.push_back(sp);
  }
  // Null params switch both off. Diarization needs the exact value 2, while times accept any
  // nonzero value.
  const bool diarize = params != nullptr && params->diarize == 2;
  const bool times = params != nullptr && params->timestamps != 0;
  // Segments are built complete and stripped here, so the split into segments is the same whatever
  // was requested.
  if (!diarize) {
    t.speakers.clear();
    for (ResultSegment& seg : t.segments) seg.aux = 0;
  }
  if (!times) {
    for (ResultSegment& seg : t.segments) seg.start_ms = seg.end_ms = 0;
    for (ResultSpeakerSegment& sp : t.speakers) sp.start_ms = sp.end_ms = 0;
  }
  t.timestamps = times ? 2 : 0;
  return t;
}

}  // namespace vocrin::moss
