#pragma once
// Transcribing a voice memo: the live transcriber that cuts the incoming audio at quiet moments and
// transcribes each piece at once, the worker that finishes the memo after the stop, and the
// formatting of memo texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tivok/files/segment.h"
#include "tivok/memo_live_sink.h"
#include "tivok/memo_state.h"

namespace fw {
class App;
}

namespace tivok::memo {

inline constexpr size_t kQuietTailFrom = 73600;
inline constexpr size_t kTailWindow = 9600;
inline constexpr float kTailRatio = 0.2f;
inline constexpr float kTailFloor = 0.003f;

// Where the live buffer is cut now (samples from its front), or nothing to wait for more audio.
// `energy` is the sum of the squares of the whole buffer.
std::optional<size_t> live_cut(const std::vector<float>& buffer, double energy);

struct LiveContext {
  fw::App* app = nullptr;
  uint64_t start_count = 0;
  std::vector<files::Segment> segments;
  bool failed = false;
};

// Reads blocks until the channel closes, cutting and transcribing pieces as they form.
LiveResult live_transcriber(std::shared_ptr<SampleChannel> rx, fw::App& app, uint64_t start_count);
// Transcribes one live piece at `offset` samples into the memo; silent or empty pieces add nothing.
void transcribe_live_piece(LiveContext& context, const std::vector<float>& piece, size_t offset);
// Starts the live transcriber on a thread of its own.
LiveWorker spawn_live_transcriber(std::shared_ptr<SampleChannel> rx, fw::App& app, uint64_t start_count);

// Joins the live transcriber and finishes the memo with its segments, or from scratch when a live
// piece failed or the thread ended abnormally.
void worker_thread(fw::App& app, std::vector<float> samples, std::optional<LiveWorker> live);
// Transcribes (without a live list), labels speakers when asked, and stores done or failed.
void run_worker(fw::App& app, const std::vector<float>& samples, std::optional<std::vector<files::Segment>> live);
// The texts run through the formatter unless the format mode is verbatim, one segment at a time.
std::vector<files::Segment> format_memo_transcript(fw::App& app, std::vector<files::Segment> segments);

}  // namespace tivok::memo
