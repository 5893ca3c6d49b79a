#include "tivok/files/transcribe_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/sound_decoder.h"
#include "fw/app.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"
#include "tivok/files/safe_file.h"
#include "tivok/manager.h"

namespace tivok::files {

namespace {

// FFmpeg's demuxers for the audio and video files the Files page offers (the "mov" one reads MP4,
// M4A and M4V too); nothing else reads a dropped or chosen file.
constexpr const char* kFileFormats = "wav,mp3,flac,mov,aac,aiff,caf";
// The whole file is held as 16 kHz floats (230 MB an hour); a voice memo's limit is three hours too.
constexpr double kLongestFileSecs = 3 * 3600.0;

}  // namespace

fw::Result<std::vector<float>> decode_file(const std::string& path, const std::function<bool()>& cancelled) {
  // Opening it first tells a missing or unreadable file from content the decoder refuses. The
  // last name is not followed (a caller hands the real path) and a FIFO does not block the open.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return fw::err("decode-failed {}", std::strerror(errno));
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fw::err("decode-failed {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fw::err("unsupported-file");
  SoundDecodeOptions options;
  options.formats = kFileFormats;
  options.max_secs = kLongestFileSecs;
  options.cancelled = cancelled;
  auto samples = decode_sound_fd(fd.get(), kSampleRate, 1, options);
  if (!samples) {
    const std::string& e = samples.error();
    if (e == kDecodeCancelled) return fw::err("cancelled");
    if (e.starts_with(kDecodeTooLong)) return fw::err("decode-failed the file is longer than 3 hours");
    return fw::err("unsupported-file");
  }
  return samples;
}

void emit_transcribe_progress(fw::App& app, uint32_t done_secs, uint32_t total_secs) {
  nlohmann::ordered_json payload{{"done_secs", done_secs}, {"total_secs", total_secs}};
  app.emit("file-transcribe-progress", payload);
}

fw::Result<std::vector<Segment>> transcribe_in_pieces(fw::App& app, std::vector<float>& samples,
                                                      std::optional<uint32_t> speakers) {
  auto manager = app.try_state<TranscriptionManager>();
  PieceJobHooks hooks;
  hooks.ensure_model = [&]() -> fw::Result<void> {
    if (!manager) return fw::err("model no speech engine");
    bool empty = false;
    {
      auto lock = manager->lock_engine();
      empty = !manager->engine_slot().has_value();
    }
    if (empty && manager->engine_holder.load() == 0) {
      if (auto r = manager->load_model(load_settings(app).selected_model); !r) return fw::err("model {}", r.error());
    }
    return fw::ok();
  };
  hooks.transcribe = [&](std::vector<float> piece) { return manager->transcribe(std::move(piece)); };
  hooks.diarize = [&](const std::vector<float>& audio, uint32_t k) { return diarize(app, audio, k); };
  hooks.progress = [&](uint32_t done, uint32_t total) { emit_transcribe_progress(app, done, total); };
  hooks.cancelled = [] { return FILE_CANCEL().load(std::memory_order_acquire); };
  return transcribe_samples(samples, speakers, hooks);
}

fw::Result<std::vector<Segment>> decode_to_samples(fw::App& app, const std::string& path,
                                                   std::optional<uint32_t> speakers) {
  FW_TRY_ASSIGN(auto samples, decode_file(path, [] { return FILE_CANCEL().load(std::memory_order_acquire); }));
  return transcribe_in_pieces(app, samples, speakers);
}

fw::Result<std::vector<Segment>> transcribe_file_command(fw::App& app, const std::string& path,
                                                         std::optional<uint32_t> speakers) {
  if (TRANSCRIBE_BUSY().exchange(true)) return fw::err("busy");
  FILE_CANCEL().store(false, std::memory_order_release);
  fw::Result<std::vector<Segment>> out = fw::err("");
  try {
    auto job = std::async(std::launch::async, [&app, path, speakers] { return decode_to_samples(app, path, speakers); });
    out = job.get();
  } catch (const std::exception& e) {
    out = fw::err("failed {}", e.what());
  }
  TRANSCRIBE_BUSY().store(false, std::memory_order_release);
  if (!out) {
    const std::string& e = out.error();
    if (e.rfind("failed", 0) == 0 || e.rfind("decode-failed", 0) == 0 || e.rfind("model", 0) == 0)
      report_error(app, "file_failed");
  }
  return out;
}

}  // namespace tivok::files
