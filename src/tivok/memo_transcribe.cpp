/*
 * Turns a memo's audio into text segments, partly while it is still being recorded. A live thread
 * gathers blocks from the channel, cuts the buffer at quiet moments and transcribes each piece,
 * keeping the segments to itself and showing their texts through the shared memo state. After the
 * stop, the worker joins that thread and passes its segments on, or passes none so that the whole
 * recording is transcribed from scratch. The last stage labels speakers if asked and stores the
 * outcome, clearing the busy flag on its success path and on its failure path.
 */
#include "tivok/memo_transcribe.h"

#include "utils/dictation_threads.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <string_view>

#include "base/log.h"
#include "formatter/format.h"
#include "formatter/language_detect.h"
#include "formatter/spelling.h"
#include "fw/app.h"
#include "log_target.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"
#include "tivok/files/diarize.h"
#include "tivok/files/pieces.h"
#include "tivok/files/transcribe_file.h"
#include "tivok/manager.h"
#include "tivok/memo.h"

namespace tivok::memo {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("memo");
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string trimmed(std::string_view s) {
  const size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(kSpace) - a + 1));
}

double energy_of(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += static_cast<double>(x) * x;
  return e;
}

float secs_at(size_t samples) { return static_cast<float>(samples) / static_cast<float>(files::kSampleRate); }

// Loads the selected model when none is loaded or loading; the error is the piece's failure.
fw::Result<void> ready_model(fw::App& app, TranscriptionManager& tm) {
  // The engine lock covers only this look and is released before load_model runs. A load already
  // under way counts as ready, so no second one is started.
  bool loaded = false;
  {
    auto lock = tm.lock_engine();
    loaded = tm.engine_slot().has_value() || tm.engine_holder.load() != 0;
  }
  if (loaded || tm.is_loading_now()) return fw::ok();
  if (auto r = tm.load_model(load_settings(app).selected_model); !r) return fw::err("model {}", r.error());
  return fw::ok();
}

fw::Result<std::string> transcribe_piece(fw::App& app, std::vector<float> samples) {
  auto tm = app.try_state<TranscriptionManager>();
  if (!tm) return fw::err("model no speech engine");
  FW_TRY(ready_model(app, *tm));
  auto text = tm->transcribe(std::move(samples));
  if (!text) return fw::err("failed {}", text.error());
  return text;
}

// Goes by the start of the text, so rewording an error changes whether run_worker reports it and
// keeps the recording.
bool worth_reporting(const std::string& error) { return error.starts_with("failed") || error.starts_with("model"); }

}  // namespace

std::optional<size_t> live_cut(const std::vector<float>& buffer, double energy) {
  const size_t b = buffer.size();
  // A buffer this long is cut without waiting for quiet: the end of the splitter's first piece
  // becomes the cut, and the samples after it stay buffered.
  if (b >= files::kLongestPiece) {
    const auto pieces = files::split_into_pieces(buffer);
    if (pieces.empty()) return std::nullopt;
    return pieces.front().second;
  }
  // Also keeps the start of the tail window in range, as 73600 is more than its 9600 samples.
  if (b < kQuietTailFrom) return std::nullopt;
  float sum = 0;
  for (size_t i = b - kTailWindow; i < b; ++i) sum += buffer[i] * buffer[i];
  const float tail = std::sqrt(sum / static_cast<float>(kTailWindow));
  const float whole = static_cast<float>(std::sqrt(energy / static_cast<double>(b)));
  // The tail is quiet at up to a fifth of the whole buffer's RMS, or up to 0.003 if that is
  // higher. A whole of 0.05 gives a limit of 0.01; a whole of 0.01 gives 0.003 rather than 0.002.
  if (tail <= std::max(kTailRatio * whole, kTailFloor)) return b;
  return std::nullopt;
}

LiveResult live_transcriber(std::shared_ptr<SampleChannel> rx, fw::App& app, uint64_t start_count) {
  LiveContext context;
  context.app = &app;
  context.start_count = start_count;
  std::vector<float> buffer;
  double energy = 0;
  size_t offset = 0;
  while (auto block = rx->recv()) {
    buffer.insert(buffer.end(), block->begin(), block->end());
    for (float x : *block) energy += static_cast<double>(x) * x;
    const auto cut = live_cut(buffer, energy);
    if (!cut) continue;
    std::vector<float> piece(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*cut));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*cut));
    // Summed anew from what is left, so rounding errors do not build up over a long memo.
    energy = energy_of(buffer);
    transcribe_live_piece(context, piece, offset);
    // Moves on for silent and failed pieces too, so later times stay true to the memo: after a
    // first cut at 80000 samples the next piece starts at 80000.
    offset += *cut;
  }
  if (!buffer.empty()) transcribe_live_piece(context, buffer, offset);
  return LiveResult{std::move(context.segments), context.failed};
}

// A failure only sets the flag. Later pieces are still transcribed and shown, but worker_thread
// then drops the whole list.
void transcribe_live_piece(LiveContext& context, const std::vector<float>& piece, size_t offset) {
  if (piece.empty()) return;
  if (files::piece_rms(piece, 0, piece.size()) < files::kSilenceRms) return;
  std::vector<float> copy = piece;
  files::normalise_level(copy);
  auto text = transcribe_piece(*context.app, std::move(copy));
  if (!text) {
    fw::log::warn(kLog, "Live memo piece failed: {}", text.error());
    context.failed = true;
    return;
  }
  std::string words = trimmed(*text);
  if (words.empty()) return;
  std::vector<files::Segment> one{{secs_at(offset), secs_at(offset + piece.size()), std::move(words), std::nullopt}};
  one = format_memo_transcript(*context.app, std::move(one));
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  for (auto& segment : one) {
    // Another memo may have started during the transcription, and its live texts must not receive
    // these words. The segment still goes into this thread's own context.
    if (cell.state.start_count == context.start_count) cell.state.live_texts.push_back(segment.text);
    context.segments.push_back(std::move(segment));
  }
}

// The thread holds `app` by reference and may be detached when its handle is dropped, so the app
// has to outlive it.
LiveWorker spawn_live_transcriber(std::shared_ptr<SampleChannel> rx, fw::App& app, uint64_t start_count) {
  std::promise<LiveResult> promise;
  auto result = promise.get_future();
  std::thread thread([rx = std::move(rx), &app, start_count, promise = std::move(promise),
                      mark = std::make_shared<DictationThreadMark>()]() mutable {
    try {
      promise.set_value(live_transcriber(std::move(rx), app, start_count));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return LiveWorker(std::move(thread), std::move(result));
}

void worker_thread(fw::App& app, std::vector<float> samples, std::optional<LiveWorker> live) {
  std::optional<std::vector<files::Segment>> list;
  if (live) {
    auto joined = live->join();
    // An empty list without a failure still counts as a result, so a silent memo is not
    // transcribed a second time.
    if (joined && !joined->failed) list = std::move(joined->segments);
  }
  run_worker(app, samples, std::move(list));
}

void run_worker(fw::App& app, const std::vector<float>& samples, std::optional<std::vector<files::Segment>> live) {
  bool diarize = false;
  uint32_t speakers = 0;
  {
    auto& cell = MEMO_STATE();
    std::lock_guard lock(cell.mu);
    diarize = cell.state.diarize;
    speakers = cell.state.speakers;
  }
  auto fail = [&app](const std::string& error) {
    files::TRANSCRIBE_BUSY().store(false, std::memory_order_release);
    if (worth_reporting(error)) report_error(app, "file_failed");
    // Speaker models gone since the start: the recording stays for a retry once they are back.
    set_failed(error, worth_reporting(error) || error == "no-speaker-models");
  };

  std::vector<files::Segment> segments;
  if (live) {
    segments = std::move(*live);
  } else {
    files::FILE_CANCEL().store(false, std::memory_order_release);
    // A copy is handed over so that the speaker step below gets the samples unchanged.
    std::vector<float> copy = samples;
    auto pieces = files::transcribe_in_pieces(app, copy, std::nullopt);
    if (!pieces) return fail(pieces.error());
    segments = format_memo_transcript(app, std::move(*pieces));
  }

  if (diarize) {
    auto turns = files::diarize(app, samples, speakers);
    if (!turns) return fail(turns.error());
    files::label_by_turns(segments, *turns);
  }

  files::TRANSCRIBE_BUSY().store(false, std::memory_order_release);
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  MemoState& m = cell.state;
  // Only success deletes the kept recording. Result and phase change under one lock, so a reader
  // holding it never finds Done without its result.
  if (m.kept_audio) {
    std::error_code ec;
    std::filesystem::remove(*m.kept_audio, ec);
    m.kept_audio.reset();
  }
  m.result = std::move(segments);
  m.phase = MemoPhase::Done;
}

std::vector<files::Segment> format_memo_transcript(fw::App& app, std::vector<files::Segment> segments) {
  const AppSettings settings = load_settings(app);
  if (settings.format_mode == FormatMode::Verbatim) return segments;
  auto llm = app.try_state<LocalLlm>();
  if (!llm) llm = std::make_shared<LocalLlm>();
  const auto folder = formatter::formatter_dir(app);
  for (auto& segment : segments) {
    if (trimmed(segment.text).empty()) continue;
    std::string text = formatter::format(segment.text, settings, llm, folder).get().final_text;
    // Spelling is changed only when no output language is set and the formatted text itself is
    // detected as English.
    if (settings.british_spelling && settings.output_language.empty() &&
        formatter::detect_language(text, {}) == std::optional<std::string>("en"))
      text = spelling::apply_british_spelling(text);
    segment.text = std::move(text);
  }
  return segments;
}

}  // namespace tivok::memo
