// Whisper decoding rules: suppression, the timestamp grammar, token choice and its
// log-probability, the no-speech probability, the compression ratio, the attempt verdict and the
// cutting of a window's tokens into segments.
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

// Marks a forbidden token. The sums below skip values that are not finite, so a masked token has
// zero probability and cannot win while a finite logit remains.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Masks the half-open range [from, to). Both ends are clamped to the vector and an empty or
// reversed range does nothing, so callers may pass limits computed from V without checking the
// size.
void mask_range(std::vector<float>& l, int64_t from, int64_t to) {
  const int64_t n = static_cast<int64_t>(l.size());
  if (from < 0) from = 0;
  if (to > n) to = n;
  for (int64_t i = from; i < to; ++i) l[static_cast<size_t>(i)] = kNegInf;
}

bool is_ts(int32_t t, int32_t T0, int32_t V) { return t >= T0 && t < V; }

// Log of the sum of exp over the finite values of [from, to), relative to their maximum.
double log_sum_exp(const float* x, int64_t from, int64_t to) {
  double m = -std::numeric_limits<double>::infinity();
  for (int64_t i = from; i < to; ++i)
    if (std::isfinite(x[i]) && x[i] > m) m = x[i];
  if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
  double s = 0;
  // With the maximum taken out no exponent is above 0, so exp cannot overflow. Two logits of 1000
  // give m = 1000 and s = 2, hence 1000.69, where exp(1000) itself would be infinite.
  for (int64_t i = from; i < to; ++i)
    if (std::isfinite(x[i])) s += std::exp(x[i] - m);
  return m + std::log(s);
}

}  // namespace

std::string trim(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Ids outside the vector are skipped, so a list may hold -1 for a token the model lacks.
void suppress(std::vector<float>& logits, const std::vector<int32_t>& ids) {
  for (int32_t id : ids)
    if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
}

// Edits the logits in place for the next token, given the tokens sampled so far in this window; a
// null list counts as empty. The hard masks come first, so that the probability comparison at the
// end sees only tokens that are still allowed.
void apply_timestamp_rules(std::vector<float>& logits, const TimestampRuleInputs& in) {
  if (!in.enabled) return;
  static const std::vector<int32_t> kNone;
  const std::vector<int32_t>& s = in.sampled != nullptr ? *in.sampled : kNone;
  const int32_t T0 = in.first_timestamp, V = in.vocab;
  if (in.no_timestamps >= 0 && in.no_timestamps < V) mask_range(logits, in.no_timestamps, in.no_timestamps + 1);
  const size_t n = s.size();
  const bool last = n >= 1 && is_ts(s[n - 1], T0, V);
  // With fewer than two tokens this is true, so a lone opening timestamp is treated like a
  // finished pair and must be followed by text.
  const bool penultimate = n < 2 || is_ts(s[n - 2], T0, V);
  // After two timestamps more are barred and text must come. After text and one timestamp
  // everything below eot is barred, which leaves a second timestamp to open the next segment, or
  // the end.
  if (last) {
    if (penultimate) mask_range(logits, T0, V);
    else mask_range(logits, 0, std::min(in.eot, V));
  }
  for (size_t i = n; i-- > 0;) {
    if (!is_ts(s[i], T0, V)) continue;
    // Time may not run backwards. If the last token closes a segment, the next may repeat its
    // value, so with T0 = 50364 and a closing 50464 (2.00 s) the ids 50364 to 50463 are masked.
    // Otherwise the value itself is masked too, which rules out an empty segment.
    int64_t limit = (last && !penultimate) ? s[i] : int64_t(s[i]) + 1;
    limit = std::min<int64_t>(limit, V);
    mask_range(logits, T0, limit);
    break;
  }
  // The first token must be a timestamp, and no later than the cap: a max_initial_index of 50
  // leaves T0 to T0 + 50, that is 0.00 to 1.00 s.
  if (n == 0) {
    mask_range(logits, 0, T0);
    if (in.max_initial_index >= 0 && int64_t(T0) + in.max_initial_index + 1 < V)
      mask_range(logits, int64_t(T0) + in.max_initial_index + 1, V);
  }
  // Forces a timestamp when all of them together are likelier than the best single other token.
  // Both sides lack the same softmax denominator, so raw logits can be compared: two timestamps at
  // 2.0 sum to 2.69 and beat a word at 2.5, though neither does alone.
  if (T0 > 0) {
    const int64_t nv = static_cast<int64_t>(logits.size());
    const double L = T0 < V ? log_sum_exp(logits.data(), T0, std::min<int64_t>(V, nv)) : -INFINITY;
    double M = -std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < std::min<int64_t>(T0, nv); ++i)
      if (logits[static_cast<size_t>(i)] > M) M = logits[static_cast<size_t>(i)];
    if (L > M) mask_range(logits, 0, T0);
  }
}

// A tie goes to the lowest id. With empty or fully masked logits the result is id 0 with a
// log-probability of minus infinity.
std::pair<int32_t, float> argmax_logprob(const std::vector<float>& logits) {
  if (logits.empty()) return {0, kNegInf};
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = i;
  const double lse = log_sum_exp(logits.data(), 0, static_cast<int64_t>(logits.size()));
  if (!std::isfinite(lse) || !std::isfinite(logits[best])) return {static_cast<int32_t>(best), kNegInf};
  return {static_cast<int32_t>(best), static_cast<float>(logits[best] - lse)};
}

// A temperature of 0 or less means greedy choice and draws nothing from rng. The scratch buffer is
// kept by the caller between calls and only grows, so its size may exceed the vocabulary.
int32_t sample_token(const std::vector<float>& logits, std::mt19937& rng, std::vector<double>& scratch,
                     float temperature) {
  if (temperature <= 0.0f) return argmax_logprob(logits).first;
  float m = kNegInf;
  for (float x : logits)
    if (std::isfinite(x) && x > m) m = x;
  if (!std::isfinite(m)) return 0;
  if (scratch.size() < logits.size()) scratch.resize(logits.size());
  double S = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    // Weights are relative to the best token, which gets exactly 1. At temperature 0.5 a logit 1.0
    // below the best gets exp(-2) = 0.135.
    scratch[i] = std::isfinite(logits[i]) ? std::exp((double(logits[i]) - m) / temperature) : 0.0;
    S += scratch[i];
  }
  if (!(S > 0)) return argmax_logprob(logits).first;
  // Two 32-bit draws form one 64-bit fraction, a as the low half and b as the high half. Changing
  // their order or number would change the output for a given seed.
  const uint64_t a = rng(), b = rng();
  const double u = (double(a) + double(b) * 4294967296.0) * 0x1p-64 * S;
  double run = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    run += scratch[i];
    // The comparison is strict so that a masked token, whose weight of 0 does not move the running
    // sum, cannot be picked even when u is 0.
    if (run > u) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(logits.size()) - 1;
}

// The model's own log-softmax of the unscaled logits, whatever the sampling temperature, so that
// the attempt's average measures the model's confidence.
float token_logprob(const std::vector<float>& logits, int32_t index, float /*temperature*/) {
  if (index < 0 || static_cast<size_t>(index) >= logits.size()) return kNegInf;
  const double lse = log_sum_exp(logits.data(), 0, static_cast<int64_t>(logits.size()));
  if (!std::isfinite(lse)) return kNegInf;
  return static_cast<float>(double(logits[static_cast<size_t>(index)]) - lse);
}

// Softmax probability of one token, taken from a plain row of n logits. An unusable id or row
// gives 0, which cannot exceed a threshold of 0 or more in attempt_verdict.
float no_speech_prob(const float* logits, int32_t n, int32_t no_speech_id) {
  if (logits == nullptr || no_speech_id < 0 || no_speech_id >= n) return 0.0f;
  double m = -std::numeric_limits<double>::infinity();
  for (int32_t i = 0; i < n; ++i)
    if (std::isfinite(logits[i]) && logits[i] > m) m = logits[i];
  if (!std::isfinite(m) || !std::isfinite(logits[no_speech_id])) return 0.0f;
  double s = 0;
  for (int32_t i = 0; i < n; ++i)
    if (std::isfinite(logits[i])) s += std::exp(logits[i] - m);
  if (!(s > 0)) return 0.0f;
  return static_cast<float>(std::exp(logits[no_speech_id] - m) / s);
}

// Measures repetition on the token ids and not on the text: a looping output compresses well and
// gives a high ratio. Each id is written in w bytes, low byte first; for 51865 ids log2 is 15.7,
// so w = 1 + 1 = 2. An empty list or a zlib error gives 0, which passes the upper limit in
// attempt_verdict.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t vocab) {
  if (tokens.empty()) return 0.0f;
  const int w = vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(double(vocab)) / 8.0)) + 1;
  std::vector<unsigned char> raw;
  raw.reserve(tokens.size() * static_cast<size_t>(w));
  for (int32_t t : tokens) {
    const auto u = static_cast<uint32_t>(t);
    for (int b = 0; b < w; ++b) raw.push_back(static_cast<unsigned char>((u >> (8 * b)) & 0xff));
  }
  // The worst-case size for this input, so compress2 cannot fail for lack of room; it then lowers
  // out_len to the bytes really written.
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  // Level 6 is the default level of the deflate the ratio is defined by.
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK || out_len == 0)
    return 0.0f;
  return static_cast<float>(double(raw.size()) / double(out_len));
}

// Silence needs both signs, a low average and a high no-speech probability, and is tested first so
// that it does not cause a retry. With limits of -1.0 and 0.6, an average of -1.3 and 0.7 is
// silence, while -0.5 and 0.9 is still accepted if the compression ratio is within its limit.
Verdict attempt_verdict(float avg_logprob, float compression, float no_speech, const Thresholds& th) {
  if (avg_logprob < th.logprob && no_speech > th.no_speech) return Verdict::no_speech;
  if (avg_logprob >= th.logprob && compression <= th.compression_ratio) return Verdict::accept;
  return Verdict::retry;
}

bool is_text_token(int32_t t, int32_t T0, int32_t V) { return t >= 0 && t <= kLastTextToken && !is_ts(t, T0, V); }

std::string slice_text(const std::vector<int32_t>& tokens, size_t begin, size_t end, const vocrin::Tokenizer& tok,
                       int32_t T0, int32_t V) {
  std::vector<int32_t> text;
  for (size_t i = begin; i < end && i < tokens.size(); ++i)
    if (is_text_token(tokens[i], T0, V)) text.push_back(tokens[i]);
  if (text.empty()) return {};
  return trim(tok.decode(text.data(), text.size()));
}

// Splits one window at its timestamp pairs. A timestamp step is 20 ms and advance counts 10 ms
// frames, hence the factors 20 and 2. Slices are returned even when no timestamps are wanted;
// segments are not.
SegmentSplit build_segments(const std::vector<int32_t>& tokens, const vocrin::Tokenizer& tok, int64_t t0_ms,
                            int32_t n_frames, bool want_timestamps, int32_t T0, int32_t V) {
  SegmentSplit out;
  out.advance = n_frames;
  const size_t n = tokens.size();
  if (n == 0) return out;
  auto ts = [&](size_t i) { return is_ts(tokens[i], T0, V); };
  std::vector<size_t> cuts;
  bool single_ending = false;
  if (n >= 2) {
    // A cut falls between two adjacent timestamps: the first closes a segment and the second, at
    // index i + 1, opens the next.
    for (size_t i = 0; i + 1 < n; ++i)
      if (ts(i) && ts(i + 1)) cuts.push_back(i + 1);
    single_ending = !ts(n - 2) && ts(n - 1);
  }
  if (!cuts.empty()) {
    // If the window ends in text plus one timestamp, the tail is a complete segment. Otherwise the
    // tail is unfinished and dropped, and the last cut moves one further to take in the timestamp
    // that opened it. For T0, a, b, T0+100, T0+100, c the cut goes from 4 to 5, and the closing
    // timestamp is then at c - 2 = 3.
    if (single_ending) cuts.push_back(n);
    else cuts.back() += 1;
    size_t prev = 0;
    for (size_t ci = 0; ci < cuts.size(); ++ci) {
      const size_t c = cuts[ci];
      if (!(prev < c)) continue;
      const bool last_cut = ci + 1 == cuts.size();
      const size_t end_idx = (last_cut && !single_ending) ? c - 2 : c - 1;
      if (end_idx >= prev && end_idx < n && ts(prev) && ts(end_idx)) {
        if (want_timestamps) {
          vocrin::ResultSegment seg;
          seg.start_ms = t0_ms + int64_t(tokens[prev] - T0) * 20;
          seg.end_ms = t0_ms + int64_t(tokens[end_idx] - T0) * 20;
          if (seg.end_ms < seg.start_ms) seg.end_ms = seg.start_ms;
          seg.text = slice_text(tokens, prev, c, tok, T0, V);
          // Blank text gives no segment, but the tokens are still kept as a slice below.
          if (!seg.text.empty()) out.segments.push_back(std::move(seg));
        }
        out.slices.emplace_back(tokens.begin() + long(prev), tokens.begin() + long(std::min(c, n)));
      }
      prev = c;
    }
    if (!single_ending) {
      // Continue from the last closed timestamp so that the dropped tail is decoded again: T0 +
      // 100 gives 200 frames, or 2 s.
      const size_t c = cuts.back();
      if (c > 1 && c - 2 < n && ts(c - 2)) out.advance = (tokens[c - 2] - T0) * 2;
    }
    return out;
  }
  // Without a pair the whole window is one segment. It ends at the latest timestamp other than T0,
  // or at the window's end if there is none: 3000 frames give d = 1500 and 30000 ms.
  int32_t d = -1;
  for (size_t i = n; i-- > 0;)
    if (ts(i) && tokens[i] != T0) {
      d = tokens[i] - T0;
      break;
    }
  if (d < 0) d = n_frames / 2;
  if (want_timestamps) {
    vocrin::ResultSegment seg;
    seg.text = slice_text(tokens, 0, n, tok, T0, V);
    seg.start_ms = t0_ms;
    seg.end_ms = t0_ms + int64_t(d) * 20;
    if (!seg.text.empty()) out.segments.push_back(std::move(seg));
  }
  out.slices.push_back(tokens);
  return out;
}

std::string raw_text_with_timestamps(const std::vector<int32_t>& tokens, const vocrin::Tokenizer& tok, int32_t T0) {
  std::string out;
  std::vector<int32_t> run;
  // Runs are decoded as a whole, because one character's bytes may be spread over several tokens.
  auto flush = [&] {
    if (!run.empty()) out += tok.decode(run.data(), run.size());
    run.clear();
  };
  for (int32_t t : tokens) {
    if (t < T0) {
      run.push_back(t);
      continue;
    }
    flush();
    char buf[24];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", double(t - T0) * 0.02);
    out += buf;
  }
  flush();
  return out;
}

// Does no filtering, unlike slice_text, so the caller has to pass text tokens only.
std::string full_text(const std::vector<int32_t>& text_tokens, const vocrin::Tokenizer& tok) {
  if (text_tokens.empty()) return {};
  return trim(tok.decode(text_tokens.data(), text_tokens.size()));
}

}  // namespace vocrin::whisper
