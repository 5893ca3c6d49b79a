#pragma once
// The piece-by-piece transcription shared by file and memo transcription: the level evening, the
// cutting rule at quiet points, the piece plan from speaker turns and the piece loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tivok/files/diarize.h"
#include "tivok/files/segment.h"

namespace tivok::files {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kShortestAudio = 16000;
inline constexpr size_t kLongestPiece = 400000;
inline constexpr size_t kCutSearchStart = 128000;
inline constexpr size_t kQuietWindow = 1600;
inline constexpr size_t kShortestTurn = 3200;
inline constexpr float kSilenceRms = 0.002f;

struct Piece {
  size_t start = 0;
  size_t end = 0;
  std::optional<uint32_t> speaker;
};

// Ranges [start, end) covering 0..n in order; every one but the last cut in the quietest 0.1 s
// window between 8 s and 25 s into it.
std::vector<std::pair<size_t, size_t>> split_into_pieces(const std::vector<float>& samples, size_t begin,
                                                         size_t end);
inline std::vector<std::pair<size_t, size_t>> split_into_pieces(const std::vector<float>& samples) {
  return split_into_pieces(samples, 0, samples.size());
}

// Amplifies a quiet recording (peak strictly between 0.001 and 0.5) towards a peak of 0.7, by at
// most 8, clamping to [-1, 1]; other recordings stay as they are.
void normalise_level(std::vector<float>& samples);

// The pieces of the kept speaker turns, each with its speaker; long turns are cut by the rule.
std::vector<Piece> plan_from_turns(const std::vector<float>& samples, const std::vector<SpeakerTurn>& turns);

// Root mean square added in 32-bit float in sample order.
float piece_rms(const std::vector<float>& samples, size_t begin, size_t end);

// What the loop needs of the outside world.
struct PieceLoopHooks {
  std::function<fw::Result<std::string>(std::vector<float>)> transcribe;
  std::function<void(uint32_t done_secs, uint32_t total_secs)> progress;
  std::function<bool()> cancelled;
};

// Transcribes the pieces one after the other; fails with "cancelled" when asked to stop before a
// piece and with "failed {}" when a piece fails, discarding what was made.
fw::Result<std::vector<Segment>> run_piece_loop(const std::vector<float>& samples, const std::vector<Piece>& plan,
                                                const PieceLoopHooks& hooks);

// Normalises, checks the length, plans (diarizing when speakers are asked for) and runs the loop.
struct PieceJobHooks : PieceLoopHooks {
  std::function<fw::Result<void>()> ensure_model;
  std::function<fw::Result<std::vector<SpeakerTurn>>(const std::vector<float>&, uint32_t)> diarize;
};
fw::Result<std::vector<Segment>> transcribe_samples(std::vector<float>& samples, std::optional<uint32_t> speakers,
                                                    const PieceJobHooks& hooks);

}  // namespace tivok::files
