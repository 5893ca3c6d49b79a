// The live preview: while a recording runs, the loaded engine is streamed with the recorder's audio
// and the growing text goes to the overlay; at the stop its final text spares the transcription
// task a batch run. Whenever the engine cannot stream the worker steps aside.
#include <chrono>

#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "log_target.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription");
using Clock = std::chrono::steady_clock;

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

// Figures for the log lines. Frames, updates, samples and compute time are added up by the worker,
// while copy overwrites the rest with the engine's latest report.
struct StreamStats {
  Clock::duration compute{};
  uint64_t frames = 0, updates = 0, samples = 0;
  int64_t input_received_ms = 0, committed_audio_ms = 0, buffered_ms = 0;
  uint32_t revision = 0;
  Clock::time_point interval = Clock::now();

  void copy(const EngineStreamUpdate& u) {
    revision = u.revision;
    input_received_ms = u.audio_received_ms;
    committed_audio_ms = u.audio_committed_ms;
    buffered_ms = u.audio_pending_ms;
  }
  // The samples are counted at 16 kHz, so 32000 of them are 2.0 seconds.
  double streamed_s() const { return static_cast<double>(samples) / 16000.0; }
  double compute_s() const { return std::chrono::duration<double>(compute).count(); }
  // Seconds of audio handled per second of compute: 10 s in 2 s gives 5.0. Before any compute it
  // is 0, which avoids a division by zero.
  double realtime() const { return compute_s() > 0 ? streamed_s() / compute_s() : 0.0; }
};

// Receives until the channel closes, a finish (answered with none) or a cancel; audio is dropped.
void drain(StreamChannel& rx) {
  while (auto m = rx.recv()) {
    if (m->kind == StreamMessage::Kind::Finish) {
      if (m->reply) m->reply->set_value(std::nullopt);
      return;
    }
    if (m->kind == StreamMessage::Kind::Cancel) return;
  }
}

std::optional<ChineseVariant> variant_of(const std::string& code) {
  switch (normalize_language_tag(code)) {
    case 0: return ChineseVariant::Mandarin;
    case 1: return ChineseVariant::Cantonese;
    default: return std::nullopt;
  }
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): a three-byte Chinese
// character followed by "a" gives 2.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Claims the single stream slot, opens the feed and starts the worker; false means no worker runs
// and the feed was not left open by this call.
bool TranscriptionManager::start_stream() {
  if (stream_feed->enabled.load() || current_stream_id.load() != 0) {
    fw::log::warn(kLog, "start_stream called while a stream worker is already active");
    return false;
  }
  const uint64_t id = next_stream_id.fetch_add(1);
  uint64_t none = 0;
  // The check above can be passed by two callers at once; this exchange lets just one of them turn
  // 0, meaning free, into its own id.
  if (!current_stream_id.compare_exchange_strong(none, id)) {
    fw::log::warn(kLog, "start_stream lost a race with another stream worker");
    return false;
  }
  auto channel = std::make_shared<StreamChannel>();
  {
    std::lock_guard lock(stream_feed->mu);
    stream_feed->sender = std::make_shared<StreamSender>(channel);
  }
  // Published only after the sender is in place, so a thread that sees the flag with acquire order
  // can find a sender behind it.
  stream_feed->enabled.store(true, std::memory_order_release);
  stream_active = false;
  // The worker's copy of this pointer keeps the manager alive until the worker has ended.
  auto self = shared_from_this();
  // At shutdown the channel closes, which ends the worker wherever it waits for a message.
  if (!fw::app_threads(app_).spawn([self, channel, id] { run_stream_worker(self, channel, id); },
                                   [channel] { channel->close(); })) {
    take_stream_sender();
    uint64_t mine = id;
    current_stream_id.compare_exchange_strong(mine, 0);
    return false;
  }
  return true;
}

// Closes the feed and passes the sender to the caller. A second call gets null, so only one caller
// can send the final message.
std::shared_ptr<StreamSender> TranscriptionManager::take_stream_sender() {
  stream_feed->enabled.store(false, std::memory_order_release);
  std::lock_guard lock(stream_feed->mu);
  return std::exchange(stream_feed->sender, nullptr);
}

void TranscriptionManager::cancel_pending() {
  if (auto sender = take_stream_sender()) sender->send(StreamMessage::cancel());
  stream_active = false;
}

// The worker's course: wait for a model load, claim the engine and take it out of the manager,
// check that it can stream, feed it until finish, cancel or a closed channel, then give it back,
// answer and release the marks. Every early exit drains the channel, so that a finish sent later
// still gets its answer.
void TranscriptionManager::run_stream_worker(std::shared_ptr<TranscriptionManager> self,
                                             std::shared_ptr<StreamChannel> rx, uint64_t id) {
  TranscriptionManager& tm = *self;
  // Each mark is cleared only if it still carries this worker's id, so a newer worker's marks
  // survive. A failed exchange overwrites mine, hence the second assignment. The stream slot is
  // freed last, after the engine mark.
  const auto release_marks = [&] {
    if (tm.current_stream_id.load() == id) tm.stream_active = false;
    uint64_t mine = id;
    tm.engine_holder.compare_exchange_strong(mine, 0);
    mine = id;
    tm.current_stream_id.compare_exchange_strong(mine, 0);
  };
  // Fallback A: the feed stops and lets its sender go, so the task transcribes in batch at once.
  const auto release_feed = [&] {
    tm.stream_feed->enabled.store(false, std::memory_order_release);
    std::lock_guard lock(tm.stream_feed->mu);
    tm.stream_feed->sender.reset();
  };

  {
    // A recording can start while its model is still loading; taking the engine before that ends
    // would find none.
    std::unique_lock loading(tm.is_loading->mu);
    tm.is_loading->cv.wait(loading, [&] { return !tm.is_loading->loading; });
  }
  const std::string model_id = tm.get_current_model().value_or("");

  uint64_t free_slot = 0;
  if (!tm.engine_holder.compare_exchange_strong(free_slot, id)) {
    fw::log::warn(kLog, "Live preview: another worker already holds the transcription engine");
    release_feed();
    drain(*rx);
    return release_marks();
  }
  std::optional<TranscriptionEngine> engine;
  {
    auto lock = tm.lock_engine();
    // The engine leaves the manager under the lock and is then used without it, so the lock is not
    // held during the recording. The holder mark tells others who has it.
    engine.swap(tm.engine_);
    if (!engine) {
      fw::log::info(kLog,
                    "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch "
                    "transcription",
                    model_id);
      // The engine mark goes before the feed is released, so it is already free when batch work
      // starts; draining waits until the lock is gone.
      uint64_t mine = id;
      tm.engine_holder.compare_exchange_strong(mine, 0);
      release_feed();
    }
  }
  if (!engine) {
    drain(*rx);
    return release_marks();
  }
  // Fallbacks B and C hand the engine back first.
  const auto step_aside = [&](bool keep_feed) {
    tm.drop_stale_engine(std::move(*engine), model_id);
    if (!keep_feed) release_feed();
    drain(*rx);
    release_marks();
  };

  // An engine that cannot stream steps aside; a model of the speech library logs its model line first.
  Engine* live = engine->engine.get();
  const EngineCapabilities caps = live != nullptr ? live->capabilities() : EngineCapabilities{};
  if (!caps.streaming && (live == nullptr || live->type() != EngineType::VocrinCpp)) {
    fw::log::info(kLog, "Live preview: model '{}' is not a vocrin model; streaming is unavailable, using batch transcription",
                  model_id);
    return step_aside(false);
  }
  fw::log::info(kLog, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
                model_id, caps.arch, caps.variant, caps.streaming, caps.translate, debug_list(caps.languages));
  if (!caps.streaming) return step_aside(false);

  const AppSettings settings = load_settings_without_keys(tm.app_);
  const std::string language = tm.models_ ? resolve_language_for_model(settings.selected_language, *tm.models_, model_id)
                                          : settings.selected_language;
  const RunLanguage rl = select_run_language(settings.translate_to_english, language, caps.languages, caps.translate);
  const bool translated = rl.target_language == "en";
  LanguageSource source = classify_language_source(settings.selected_language, rl.language, caps.languages, translated);
  std::optional<ChineseVariant> chinese;
  bool detect_pending = false;
  // The Chinese variant matters only if a script conversion is wanted. It comes from the known
  // language, and if the source is unknown, from the text itself later.
  if (settings.chinese_script != ChineseScript::AsTranscribed) {
    if (source.has_language()) chinese = variant_of(source.language);
    detect_pending = source.kind == LanguageSource::Kind::Unknown;
  }

  auto begun = live->begin_stream(rl);
  if (!begun.ok()) {
    fw::log::error(kLog, "Failed to begin stream: {}", begun.error());
    return step_aside(true);
  }
  std::unique_ptr<EngineStream> stream = std::move(begun).value();
  tm.stream_active = true;
  tm.last_activity = now_epoch_ms();
  fw::log::info(kLog, "Live streaming transcription started (model '{}', backend '{}')", model_id, caps.backend);

  StreamStats stats;
  const auto text_update = [&] {
    const auto t = stream->text();
    ++stats.updates;
    // Detection waits for six characters, as shorter text says little. It is repeated on each
    // update until a Chinese variant is found, then stops.
    if (!chinese && detect_pending) {
      const std::string joined = t.committed + t.tentative;
      if (char_count(joined) >= 6)
        if (auto found = detect_text_language(joined, caps.languages)) chinese = variant_of(*found);
    }
    std::string committed = t.committed, tentative = t.tentative;
    if (chinese) {
      // Only the text sent to the overlay is converted; the transcript returned at the finish is
      // the stream's own.
      committed = convert_chinese_script(committed, *chinese, settings.chinese_script);
      tentative = convert_chinese_script(tentative, *chinese, settings.chinese_script);
    }
    tm.app_.emit("stream-text-event", nlohmann::ordered_json{{"committed", committed}, {"tentative", tentative}});
  };
  const auto perf_line = [&] {
    return fmt::format("input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
                       "updates emitted",
                       static_cast<double>(stats.input_received_ms) / 1000.0,
                       static_cast<double>(stats.committed_audio_ms) / 1000.0, stats.buffered_ms, stats.revision,
                       stats.frames, stats.updates);
  };

  std::shared_ptr<LiveReply> reply;
  std::optional<LiveTranscript> result;
  while (auto m = rx->recv()) {
    if (m->kind == StreamMessage::Kind::Audio) {
      tm.last_activity = now_epoch_ms();
      ++stats.frames;
      stats.samples += m->samples.size();
      const auto started = Clock::now();
      auto fed = stream->feed(m->samples);
      stats.compute += Clock::now() - started;
      if (!fed.ok()) {
        fw::log::warn(kLog, "stream feed failed: {}", fed.error());
        // A failed chunk is skipped and the stream goes on; its compute time has already been
        // counted.
        continue;
      }
      stats.copy(fed.value());
      if (fed->committed_changed || fed->tentative_changed) text_update();
      if (Clock::now() - stats.interval >= std::chrono::seconds(5)) {
        fw::log::debug(kLog, "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), {}",
                       stats.streamed_s(), stats.compute_s(), stats.realtime(), perf_line());
        stats.interval = Clock::now();
      }
    } else if (m->kind == StreamMessage::Kind::Finish) {
      // The reply is kept, not answered, until the engine has been given back below.
      reply = std::move(m->reply);
      const auto started = Clock::now();
      auto done = stream->finalize();
      stats.compute += Clock::now() - started;
      if (done.ok()) {
        stats.copy(done.value());
        // The model's detection only fills a gap; a language that is already known is not
        // replaced.
        if (source.kind == LanguageSource::Kind::Unknown) {
          const auto detected = stream->detected_language();
          if (detected && !detected->empty() && *detected != "auto") source = LanguageSource::model_detected(*detected);
        }
        result = LiveTranscript{source, stream->text().text, caps.languages};
      } else {
        fw::log::error(kLog, "stream finalize failed: {}; falling back to batch transcription", done.error());
      }
      fw::log::info(kLog,
                    "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): {}, "
                    "{} chars",
                    stats.compute_s(), stats.streamed_s(), stats.realtime(), perf_line(),
                    result ? result->text.size() : 0);
      break;
    } else {
      // A cancel discards the stream's text; there is no reply to answer.
      stream->reset();
      break;
    }
  }

  // This order matters. The stream refers to the engine's session and must go first; the engine is
  // handed back before the reply, because an empty answer sends the waiting task to a batch run
  // that needs it. If the channel closed without a finish, there is no reply and nothing is
  // answered.
  stream.reset();
  tm.drop_stale_engine(std::move(*engine), model_id);
  if (reply) reply->set_value(std::move(result));
  release_marks();
}

}  // namespace tivok
