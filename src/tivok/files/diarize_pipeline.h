#pragma once
// Speaker diarization with two ONNX models: a segmentation model that finds up to three local
// speakers frame by frame in 10 s windows, and an embedding model that turns one speaker's stretch
// of audio into a voice vector. The vectors are clustered into the asked number of speakers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "tivok/files/diarize.h"

namespace fw {
class App;
}

namespace tivok::diarize {

using files::SpeakerTurn;

// One run of one local speaker, in seconds from the start of the recording.
struct LocalTurn {
  float start = 0;
  float end = 0;
};

// The powerset class of one frame's seven scores: the largest by IEEE total order, the highest
// index among equals.
size_t frame_class(std::span<const float> scores);
// Which of the local speakers A, B, C a class makes active.
bool class_has(size_t cls, size_t speaker);

// The local turns of one window that starts at sample `window_start` and holds `real` samples of
// the recording; `scores` holds `frames` × 7 values.
void window_turns(std::span<const float> scores, size_t frames, size_t window_start, size_t real,
                  std::vector<LocalTurn>& out);

// Kaldi-style log mel filterbank of a clip: (L + 80) / 160 frames of 80 values, row by row.
std::vector<float> fbank(std::span<const float> clip);

// Average-linkage clustering of unit vectors down to max(k, 1) clusters; each vector's cluster
// number, the clusters numbered in slot order.
std::vector<uint32_t> cluster(const std::vector<std::vector<float>>& vectors, uint32_t k);

// Each turn's number; a turn without one takes that of the numbered turn whose start is nearest
// (the earlier on a tie). At least one turn must be numbered.
std::vector<uint32_t> fill_numbers(const std::vector<LocalTurn>& turns,
                                   const std::vector<std::optional<uint32_t>>& numbers);

// Merges close runs of one speaker, splits overlaps in the middle, renumbers the speakers by first
// appearance and drops what is shorter than 0.1 s.
std::vector<SpeakerTurn> consolidate(std::vector<SpeakerTurn> items);

// The pipeline: segmentation, voice vectors, clustering, labelling and consolidation. Sends
// "file-diarize-progress" 0.4, then one value per turn, then 1.0.
fw::Result<std::vector<SpeakerTurn>> run_diarization(const float* samples, size_t n,
                                                     const std::filesystem::path& segmentation,
                                                     const std::filesystem::path& embedding, uint32_t speaker_count,
                                                     fw::App& app);

// The entry: "no-speaker-models" when a model file is missing, else progress 0.0, the pipeline,
// progress 1.0; a pipeline error e becomes "failed e".
fw::Result<std::vector<SpeakerTurn>> diarize(fw::App& app, const std::vector<float>& samples, uint32_t speaker_count);

}  // namespace tivok::diarize
