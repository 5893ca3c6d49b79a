/*
 * Simulates an audio host in memory, with scripted devices whose streams run on threads of their
 * own. An input stream's thread cuts the device's source into blocks, converts them and passes
 * them to the data callback; an output stream's thread asks the fill callback for blocks and
 * records them. The host and its streams share one State behind a mutex, so a stream can outlive
 * the host. Building a stream only registers it, and play() starts the thread. User callbacks run
 * without the mutex held, which lets them call back into the host.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "platform/fake_audio.h"

namespace platform::audio {
namespace {

// Writes `frames` frames of the device's source (silence beyond it) into `out` in `format`.
void convert(const std::vector<float>& src, size_t first, size_t count, SampleFormat format,
             std::vector<unsigned char>& out) {
  // Both `first` and `count` are in samples, not frames: 512 stereo frames make a count of 1024,
  // which is 2048 bytes as I16.
  const size_t bytes = format_bytes(format);
  out.assign(count * bytes, 0);
  for (size_t i = 0; i < count; ++i) {
    float x = first + i < src.size() ? src[first + i] : 0.0f;
    float c = std::clamp(x, -1.0f, 1.0f);
    unsigned char* p = out.data() + i * bytes;
    switch (format) {
      // Floats are copied unclamped, so a source value such as 1.5 reaches the client as it is;
      // the integer formats below use the clamped value.
      case SampleFormat::F32: std::memcpy(p, &x, 4); break;
      case SampleFormat::I16: {
        // The scale is symmetric: 1.0 becomes 32767 and -1.0 becomes -32767, so -32768 does not
        // occur.
        auto v = static_cast<int16_t>(std::lround(c * 32767.0f));
        std::memcpy(p, &v, 2);
        break;
      }
      case SampleFormat::I32: {
        // Computed in double because float cannot represent 2147483647; it would round up to
        // 2147483648 and overflow int32_t at full scale.
        auto v = static_cast<int32_t>(std::llround(static_cast<double>(c) * 2147483647.0));
        std::memcpy(p, &v, 4);
        break;
      }
      case SampleFormat::I8: {
        auto v = static_cast<int8_t>(std::lround(c * 127.0f));
        std::memcpy(p, &v, 1);
        break;
      }
      // Unsigned samples are centred on 128: -1.0 gives 1, 0.0 gives 128 and 1.0 gives 255.
      case SampleFormat::U8: *p = static_cast<unsigned char>(std::lround(c * 127.0f) + 128); break;
      default: break;  // other formats deliver zero bytes
    }
  }
}

}  // namespace

// All fields are guarded by `mu`. Entries are flagged as removed but not erased, so counters and
// recordings of a removed device stay readable, and a pointer to an entry stays valid while the
// map grows.
struct FakeHost::State {
  struct Entry {
    FakeDevice device;
    bool removed = false;
    size_t pos = 0;  // frames of the source delivered
    int built = 0;
    bool held = false;
    std::optional<StreamConfig> last;
    std::optional<double> last_latency;
    std::vector<FakePlayback> playbacks;
  };
  std::mutex mu;
  std::map<DeviceId, Entry> devices;
  std::optional<DeviceId> default_input;
  std::optional<DeviceId> default_output;
  DeviceId next = 1;
  // Error callbacks of live streams, by device.
  std::multimap<DeviceId, std::pair<uint64_t, ErrorCallback>> errors;
  uint64_t next_stream = 1;
};

namespace {

// A stream of `device` may start: the device is there and has no scripted start error.
fw::Result<void> check_playable(FakeHost::State& state, DeviceId device) {
  // Locks the mutex itself, so it must not be called with the lock held.
  std::lock_guard lock(state.mu);
  auto it = state.devices.find(device);
  if (it == state.devices.end() || it->second.removed) return fw::err("device is not available");
  if (!it->second.device.play_error.empty()) return fw::err(it->second.device.play_error);
  return fw::ok();
}

// Delivers the device's source at a steady pace. The read position belongs to the device, not the
// stream, so two streams playing on one device each get only part of the source.
class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeHost::State> state, InputStreamRequest req, DataCallback data, uint64_t id)
      : state_(std::move(state)), req_(req), data_(std::move(data)), id_(id) {}
  ~FakeStream() override {
    // The thread must be joined before the mutex is taken, since run() needs that mutex to finish.
    // For the same reason a stream must not be destroyed from its own data callback: the thread
    // would join itself.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mu);
    for (auto it = state_->errors.begin(); it != state_->errors.end();) {
      // Several streams can be registered under one device, so the stream id picks out this
      // stream's callback.
      it = it->second.first == id_ ? state_->errors.erase(it) : std::next(it);
    }
  }
  fw::Result<void> play() override {
    FW_TRY(check_playable(*state_, req_.device));
    // A repeated play() finds the thread joinable and starts no second one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return fw::ok();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    int start_delay = 0;
    {
      std::lock_guard lock(state_->mu);
      if (auto it = state_->devices.find(req_.device); it != state_->devices.end())
        start_delay = it->second.device.start_delay_ms;
    }
    // The delay is waited out in steps of 2 ms so that destroying the stream does not have to sit
    // through all of it.
    const auto first = clock::now() + std::chrono::milliseconds(start_delay);
    while (!stop_ && clock::now() < first) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto next = clock::now();
    std::vector<unsigned char> block;
    while (!stop_) {
      size_t frames = 512;
      double speed = 1.0;
      bool deliver = false;
      {
        // The device is looked up again for each block, so a hold, a new source or a removal takes
        // effect from the next block on.
        std::lock_guard lock(state_->mu);
        auto it = state_->devices.find(req_.device);
        // Removal ends the thread silently; remove_device is what tells the error callbacks.
        if (it == state_->devices.end() || it->second.removed) return;
        auto& e = it->second;
        frames = std::max<size_t>(e.device.block_frames, 1);
        speed = e.device.speed > 0 ? e.device.speed : 1.0;
        // While held, the loop keeps its pace but neither delivers nor moves the position, so
        // after release the source goes on where it stopped.
        if (!e.held) {
          // The source is laid out in the device's default channel count; a stream with another
          // count hears the first channel copied (or the first channels taken).
          const size_t src_ch = std::max<uint16_t>(e.device.default_config.channels, 1);
          std::vector<float> frame_src(frames * req_.channels, 0.0f);
          for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < req_.channels; ++c) {
              // For a stereo device at position 512, frame 3 and channel 1 read index (512 + 3) *
              // 2 + 1 = 1031. With a mono device min(c, 0) picks the same sample for each channel.
              size_t idx = (e.pos + f) * src_ch + std::min(c, src_ch - 1);
              frame_src[f * req_.channels + c] = idx < e.device.source.size() ? e.device.source[idx] : 0.0f;
            }
          }
          // Keeps growing beyond the end of the source, where the stream delivers silence instead
          // of stopping.
          e.pos += frames;
          convert(frame_src, 0, frame_src.size(), req_.sample_format, block);
          deliver = true;
        }
      }
      // Called after the lock is released. The length passed is in samples, not in frames or
      // bytes.
      if (deliver) data_(block.data(), frames * req_.channels);
      // Adding to the previous deadline, not to the current time, keeps sleep errors from piling
      // up. At 48000 Hz, 512 frames take about 10.7 ms at speed 1 and about 2.7 ms at speed 4.
      next += std::chrono::duration_cast<clock::duration>(
          std::chrono::duration<double>(static_cast<double>(frames) / req_.sample_rate / speed));
      auto now = clock::now();
      if (next < now - std::chrono::milliseconds(200)) next = now;  // do not race to catch up
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<FakeHost::State> state_;
  InputStreamRequest req_;
  DataCallback data_;
  uint64_t id_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Asks for blocks of the device's block size at its pace times `speed` and records them.
class FakeOutput : public OutputStream {
 public:
  // `slot` is an index into the device's playbacks, not a pointer, because building another output
  // can reallocate that vector.
  FakeOutput(std::shared_ptr<FakeHost::State> state, OutputStreamRequest req, FillCallback fill, size_t slot)
      : state_(std::move(state)), req_(req), fill_(std::move(fill)), slot_(slot) {}
  ~FakeOutput() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mu);
    auto it = state_->devices.find(req_.device);
    // Set only after the thread has been joined, so a playback seen as closed has its complete
    // recording.
    if (it != state_->devices.end()) it->second.playbacks[slot_].closed = true;
  }
  fw::Result<void> play() override {
    FW_TRY(check_playable(*state_, req_.device));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return fw::ok();
  }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    std::vector<float> block;
    while (!stop_) {
      size_t frames = 512;
      double speed = 1.0;
      {
        std::lock_guard lock(state_->mu);
        auto it = state_->devices.find(req_.device);
        if (it == state_->devices.end() || it->second.removed) return;
        frames = std::max<size_t>(it->second.device.block_frames, 1);
        speed = it->second.device.speed > 0 ? it->second.device.speed : 1.0;
      }
      // The block starts as silence, so samples the callback leaves untouched are recorded as
      // zeros.
      block.assign(frames * req_.channels, 0.0f);
      fill_(block.data(), block.size());
      {
        std::lock_guard lock(state_->mu);
        // Looked up afresh because the lock was released during the fill callback. The entry still
        // exists even if the device was removed meanwhile, so that last block is recorded too.
        auto& rec = state_->devices[req_.device].playbacks[slot_].samples;
        rec.insert(rec.end(), block.begin(), block.end());
      }
      // There is no lower bound on the deadline here, unlike in the input stream: after a slow
      // fill callback the following blocks are requested without a pause until the schedule is met
      // again.
      next += std::chrono::duration_cast<clock::duration>(
          std::chrono::duration<double>(static_cast<double>(frames) / req_.sample_rate / speed));
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<FakeHost::State> state_;
  OutputStreamRequest req_;
  FillCallback fill_;
  size_t slot_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Must be called with the mutex held, and the entry may be used only as long as it stays held. An
// id that was removed fails just like one that never existed.
fw::Result<FakeHost::State::Entry*> find(FakeHost::State& s, DeviceId id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end() || it->second.removed) return fw::err("no audio device with id {}", id);
  return &it->second;
}

}  // namespace

FakeHost::FakeHost() : state_(std::make_shared<State>()) {}
FakeHost::~FakeHost() = default;

DeviceId FakeHost::add_device(FakeDevice device) {
  std::lock_guard lock(state_->mu);
  // Ids start at 1 and are not reused after a removal.
  DeviceId id = state_->next++;
  state_->devices[id].device = std::move(device);
  return id;
}

void FakeHost::set_default_input(std::optional<DeviceId> device) {
  std::lock_guard lock(state_->mu);
  state_->default_input = device;
}

void FakeHost::set_default_output(std::optional<DeviceId> device) {
  std::lock_guard lock(state_->mu);
  state_->default_output = device;
}

std::vector<FakePlayback> FakeHost::playbacks(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  // Returns a copy, so the caller can inspect it while the output thread goes on recording.
  return it == state_->devices.end() ? std::vector<FakePlayback>{} : it->second.playbacks;
}

void FakeHost::set_source(DeviceId device, std::vector<float> source) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return;
  it->second.device.source = std::move(source);
  // Rewinds so that a stream already running hears the new source from its first frame.
  it->second.pos = 0;
}

void FakeHost::remove_device(DeviceId device) {
  // The callbacks are copied under the lock and called after it is released, because one that
  // queries the host or destroys a stream would otherwise deadlock on the mutex.
  std::vector<ErrorCallback> fire;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->devices.find(device);
    if (it == state_->devices.end()) return;
    it->second.removed = true;
    // Only the default input is cleared here; default_output_device checks for a removed device
    // itself.
    if (state_->default_input == device) state_->default_input.reset();
    auto [b, e] = state_->errors.equal_range(device);
    for (auto i = b; i != e; ++i) fire.push_back(i->second.second);
  }
  for (auto& cb : fire) cb("The audio device is no longer available");
}

void FakeHost::report_stream_error(DeviceId device, const std::string& error) {
  std::vector<ErrorCallback> fire;
  {
    std::lock_guard lock(state_->mu);
    auto [b, e] = state_->errors.equal_range(device);
    for (auto i = b; i != e; ++i) fire.push_back(i->second.second);
  }
  for (auto& cb : fire) cb(error);
}

void FakeHost::hold_callbacks(DeviceId device, bool held) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  if (it != state_->devices.end()) it->second.held = held;
}

size_t FakeHost::source_frames_delivered(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return 0;
  size_t ch = std::max<uint16_t>(it->second.device.default_config.channels, 1);
  // The position moves in whole blocks and can pass the end: a source of 1000 frames read in
  // blocks of 512 leaves it at 1024, reported as 1000.
  return std::min(it->second.pos, it->second.device.source.size() / ch);
}

bool FakeHost::source_done(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  if (it == state_->devices.end()) return true;
  size_t ch = std::max<uint16_t>(it->second.device.default_config.channels, 1);
  // True for an empty source and, above, for an unknown device, so a loop waiting on it ends. The
  // position advances before the data callback runs, so the last block may still be in delivery
  // when this turns true.
  return it->second.pos >= it->second.device.source.size() / ch;
}

int FakeHost::streams_built(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  return it == state_->devices.end() ? 0 : it->second.built;
}

std::optional<StreamConfig> FakeHost::last_stream_config(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  return it == state_->devices.end() ? std::nullopt : it->second.last;
}

std::optional<double> FakeHost::last_stream_latency(DeviceId device) {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device);
  return it == state_->devices.end() ? std::nullopt : it->second.last_latency;
}

fw::Result<DeviceId> FakeHost::default_input_device() {
  std::lock_guard lock(state_->mu);
  if (!state_->default_input) return fw::err("no default input device");
  return *state_->default_input;
}

fw::Result<DeviceId> FakeHost::default_output_device() {
  std::lock_guard lock(state_->mu);
  // A default that was set but is gone is an error; the search below applies only when none was
  // set.
  if (state_->default_output) {
    auto it = state_->devices.find(*state_->default_output);
    if (it != state_->devices.end() && !it->second.removed) return *state_->default_output;
    return fw::err("no default output device");
  }
  // The map is ordered by id, so the playback device added first wins.
  for (auto& [id, e] : state_->devices)
    if (!e.removed && e.device.playback) return id;
  return fw::err("no default output device");
}

fw::Result<std::vector<DeviceId>> FakeHost::devices() {
  std::lock_guard lock(state_->mu);
  std::vector<DeviceId> out;
  for (auto& [id, e] : state_->devices)
    if (!e.removed) out.push_back(id);
  return out;
}

fw::Result<std::string> FakeHost::device_name(DeviceId device) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, device));
  if (e->device.name_fails) return fw::err("the device name cannot be read");
  return e->device.name;
}

fw::Result<StreamConfig> FakeHost::default_input_config(DeviceId device) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, device));
  if (e->device.default_config_fails || !e->device.capture) return fw::err("the device has no input configuration");
  return e->device.default_config;
}

fw::Result<std::vector<ConfigRange>> FakeHost::supported_input_configs(DeviceId device) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, device));
  if (e->device.ranges_fail) return fw::err("the input configurations cannot be read");
  if (!e->device.capture) return std::vector<ConfigRange>{};
  if (!e->device.input_ranges.empty()) return e->device.input_ranges;
  const auto& d = e->device.default_config;
  // Without scripted ranges the default configuration is offered as a single range whose lowest
  // and highest rate are equal.
  return std::vector<ConfigRange>{{d.channels, d.sample_rate, d.sample_rate, d.buffer_size, d.sample_format}};
}

fw::Result<std::vector<ConfigRange>> FakeHost::supported_output_configs(DeviceId device) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, device));
  if (!e->device.playback) return std::vector<ConfigRange>{};
  return std::vector<ConfigRange>{{2, 44100, 48000, {}, SampleFormat::F32}};
}

fw::Result<std::unique_ptr<InputStream>> FakeHost::build_input_stream(const InputStreamRequest& request,
                                                                      DataCallback data, ErrorCallback error) {
  int delay = 0;
  {
    std::lock_guard lock(state_->mu);
    FW_TRY_ASSIGN(auto* e, find(*state_, request.device));
    // The delay is read first and slept without the lock, so other host calls are not blocked
    // meanwhile. The device is then looked up again, since it may have been removed during the
    // wait.
    delay = e->device.build_delay_ms;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, request.device));
  if (!e->device.build_error.empty()) return fw::err(e->device.build_error);
  if (request.channels == 0 || request.sample_rate == 0) return fw::err("invalid stream configuration");
  // Counted and recorded only after the checks above, so a failed build leaves the statistics
  // unchanged.
  e->built++;
  e->last = StreamConfig{request.channels, request.sample_rate, {}, request.sample_format};
  e->last_latency = request.latency;
  uint64_t id = state_->next_stream++;
  // The wrapper in the other branch recognises a removal by comparing the exact text sent by
  // remove_device, so both strings have to change together. The same text sent through
  // report_stream_error is dropped there as well.
  if (request.watch_alive) state_->errors.emplace(request.device, std::make_pair(id, std::move(error)));
  else state_->errors.emplace(request.device, std::make_pair(id, [cb = std::move(error)](const std::string& text) {
    // Unwatched streams still hear processing errors, but not the device vanishing.
    if (text != "The audio device is no longer available") cb(text);
  }));
  return std::unique_ptr<InputStream>(new FakeStream(state_, request, std::move(data), id));
}

fw::Result<StreamConfig> FakeHost::default_output_config(DeviceId device) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, device));
  if (!e->device.playback) return fw::err("the device has no output configuration");
  return e->device.output_config;
}

fw::Result<std::unique_ptr<OutputStream>> FakeHost::build_output_stream(const OutputStreamRequest& request,
                                                                        FillCallback fill) {
  std::lock_guard lock(state_->mu);
  FW_TRY_ASSIGN(auto* e, find(*state_, request.device));
  if (!e->device.build_error.empty()) return fw::err(e->device.build_error);
  if (!e->device.playback) return fw::err("the device cannot play");
  if (request.channels == 0 || request.sample_rate == 0) return fw::err("invalid stream configuration");
  // The record is added at build time, so an output that never plays still shows up with no
  // samples. Its index becomes the stream's slot.
  e->playbacks.push_back({StreamConfig{request.channels, request.sample_rate, {}, SampleFormat::F32}, {}, false});
  return std::unique_ptr<OutputStream>(new FakeOutput(state_, request, std::move(fill), e->playbacks.size() - 1));
}

}  // namespace platform::audio
