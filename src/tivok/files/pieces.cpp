/*
 * Turns a buffer of 16 kHz samples into timed transcript segments. transcribe_samples drives the
 * work: it evens the level in place, rejects short audio, has the model made ready, then plans
 * pieces either from speaker turns or by cutting at quiet points. The plan goes to run_piece_loop,
 * which hands the pieces one at a time to the transcribe hook and collects the text. Ranges are
 * half-open sample indices throughout; seconds appear only in turns, progress and finished
 * segments.
 */
#include "tivok/files/pieces.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "log_target.h"

namespace tivok::files {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok::files");
constexpr size_t kWindows = (kLongestPiece - kCutSearchStart) / kQuietWindow;  // 170

// A 32-bit float to a sample index: truncated, negative and NaN as 0.
size_t to_index(float secs) {
  const float x = secs * static_cast<float>(kSampleRate);
  // Written as a negated comparison so that NaN is caught too.
  if (!(x > 0)) return 0;
  // Casting a float beyond the range of size_t is undefined, so large values saturate and the
  // caller clamps them to the sample count.
  if (x >= static_cast<float>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(x);
}

}  // namespace

std::vector<std::pair<size_t, size_t>> split_into_pieces(const std::vector<float>& samples, size_t begin,
                                                         size_t end) {
  std::vector<std::pair<size_t, size_t>> out;
  if (end <= begin) return out;
  size_t start = begin;
  while (end - start > kLongestPiece) {
    float best = std::numeric_limits<float>::max();
    // Stays in force when no window compares below the start value, as with NaN samples; the loop
    // still advances.
    size_t cut = start + kLongestPiece;
    for (size_t k = 0; k < kWindows; ++k) {
      // The last window ends exactly at start + 400000, which is below end here, so the reads stay
      // inside the range.
      const size_t w = start + kCutSearchStart + kQuietWindow * k;
      float energy = 0;
      for (size_t i = w; i < w + kQuietWindow; ++i) energy += samples[i] * samples[i];
      // Strictly less, so the earliest of equally quiet windows wins: in pure silence from 0 the
      // cut is 128000 + 800 = 128800, or 8.05 s.
      if (energy < best) {
        best = energy;
        cut = w + kQuietWindow / 2;
      }
    }
    out.emplace_back(start, cut);
    start = cut;
  }
  out.emplace_back(start, end);
  return out;
}

void normalise_level(std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples)
    if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN never compares greater
  if (!(peak > 0.001f && peak < 0.5f)) return;
  // A peak of 0.35 gets gain 2 and reaches 0.7; a peak of 0.05 would need 14, is held to 8 and
  // reaches 0.4.
  const float gain = std::min(0.7f / peak, 8.0f);
  for (float& x : samples) x = std::clamp(x * gain, -1.0f, 1.0f);
}

std::vector<Piece> plan_from_turns(const std::vector<float>& samples, const std::vector<SpeakerTurn>& turns) {
  std::vector<Piece> plan;
  const size_t n = samples.size();
  for (const SpeakerTurn& t : turns) {
    const size_t s = to_index(t.start_secs);
    const size_t e = to_index(t.end_secs);
    const size_t s2 = std::min(n, s), e2 = std::min(n, e);
    // The first test drops reversed turns and those starting past the audio, and keeps the
    // unsigned subtraction from wrapping. The second drops turns under 0.2 s: one from 1.0 s to
    // 1.1 s has about 1600 samples.
    if (s >= e2 || e2 - s2 < kShortestTurn) continue;
    if (e2 - s2 > kLongestPiece) {
      for (auto [a, b] : split_into_pieces(samples, s2, e2)) plan.push_back(Piece{a, b, t.speaker});
    } else {
      plan.push_back(Piece{s2, e2, t.speaker});
    }
  }
  return plan;
}

float piece_rms(const std::vector<float>& samples, size_t begin, size_t end) {
  // An empty range would divide zero by zero and give NaN, so run_piece_loop skips such pieces
  // before calling.
  float sum = 0;
  for (size_t i = begin; i < end; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(end - begin));
}

fw::Result<std::vector<Segment>> run_piece_loop(const std::vector<float>& samples, const std::vector<Piece>& plan,
                                                const PieceLoopHooks& hooks) {
  const auto total = static_cast<uint32_t>(samples.size() / kSampleRate);
  std::vector<Segment> segments;
  for (size_t number = 0; number < plan.size(); ++number) {
    const Piece& p = plan[number];
    // Asked once before each piece, so a request made during a transcription takes effect when
    // that piece is finished.
    if (hooks.cancelled && hooks.cancelled()) return fw::err("cancelled");
    if (hooks.progress) hooks.progress(static_cast<uint32_t>(p.start / kSampleRate), total);
    if (p.start >= p.end) continue;
    const float rms = piece_rms(samples, p.start, p.end);
    if (rms < kSilenceRms) continue;  // NaN counts as loud
    auto text = hooks.transcribe(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(p.start),
                                                    samples.begin() + static_cast<std::ptrdiff_t>(p.end)));
    if (!text) {
      fw::log::warn(kTarget, "File transcription piece {} failed: {}", number, text.error());
      return fw::err("failed {}", text.error());
    }
    segments.push_back(Segment{static_cast<float>(p.start) / static_cast<float>(kSampleRate),
                               static_cast<float>(p.end) / static_cast<float>(kSampleRate),
                               std::string(fw::trim_unicode_space(*text)), p.speaker});
  }
  fw::log::debug(kTarget, "Transcribed a {}s file in {} pieces", total, plan.size());
  if (hooks.progress) hooks.progress(total, total);
  return segments;
}

fw::Result<std::vector<Segment>> transcribe_samples(std::vector<float>& samples, std::optional<uint32_t> speakers,
                                                    const PieceJobHooks& hooks) {
  // Runs before the length check, so the caller's samples may be changed even when the result is
  // "empty".
  normalise_level(samples);
  if (samples.size() < kShortestAudio) return fw::err("empty");
  // Comes after the length check, so a recording that is too short never triggers the model hook.
  if (hooks.ensure_model) FW_TRY(hooks.ensure_model());
  std::vector<Piece> plan;
  // A count of zero is handled like no count. Above zero, hooks.diarize must be set, since it is
  // called without a test.
  if (speakers && *speakers > 0) {
    FW_TRY_ASSIGN(auto turns, hooks.diarize(samples, *speakers));
    plan = plan_from_turns(samples, turns);
  } else {
    for (auto [a, b] : split_into_pieces(samples)) plan.push_back(Piece{a, b, std::nullopt});
  }
  return run_piece_loop(samples, plan, hooks);
}

}  // namespace tivok::files
