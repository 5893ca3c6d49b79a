/*
 * Carries out the command-line jobs: listing compute devices, listing models and transcribing one
 * WAV file. headless_job calls run_headless, which hands a file to transcribe_job; the resulting
 * code goes into g_job_code and then to the main loop. Code 0 means done, 2 an unusable input file
 * or no model chosen, and 1 a failure in loading, transcribing or serializing. The file is read
 * and checked before the model is loaded, so a bad file fails early. stop_headless_job sets a flag
 * that transcribe_job reads before each run.
 */
#include "headless/headless.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "audio_toolkit/audio/utils.h"
#include "base/quoted.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

namespace tivok {
namespace {

using Clock = std::chrono::steady_clock;

// -1 stands for "no code yet"; run_headless returns 0, 1 or 2, so a real code cannot be mistaken
// for it.
std::atomic<int32_t> g_job_code{-1};
std::atomic<bool> g_job_stopping{false};

// A word the shell takes as it stands: single-quoted unless it is plain.
std::string shell_quoted(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
  });
  if (plain) return word;
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: "it's" becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "<stem>-16k.wav" beside the given file; never read as an option.
std::string converted_name(const std::string& path) {
  const std::filesystem::path p(path);
  // "in/talk.mp3" gives "in/talk-16k.wav", and "-a.mp3" gives "./-a-16k.wav".
  std::string name = (p.parent_path() / (p.stem().string() + "-16k.wav")).string();
  return name.starts_with('-') ? "./" + name : name;
}

// The line after a refused file: a command that makes a file the job takes.
std::string conversion_hint(const std::string& path) {
  return fmt::format("hint: convert it with: ffmpeg -i {} -ar 16000 -ac 1 -c:a pcm_s16le {}", shell_quoted(path),
                     shell_quoted(converted_name(path)));
}

// The job's input, read only when it is a regular file: a FIFO, socket or device would block the
// job (and a signal could not end it) or never end.
fw::Result<std::vector<uint8_t>> read_input_file(const std::string& path) {
  // O_NONBLOCK lets the open return at once on a FIFO that has no writer, so that the type can be
  // checked; the flag is cleared again for a regular file. O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fw::err("{}", std::strerror(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fw::err("{}", std::strerror(errno));
  // Opening a directory read-only succeeds, so the usual error text is supplied here.
  if (S_ISDIR(st.st_mode)) return fw::err("{}", std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fw::err("not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<uint8_t> bytes;
  // The size is only a hint for the allocation; the loop reads to the end of the file, even if its
  // length has changed since.
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return fw::err("{}", std::strerror(errno));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

// Whole milliseconds, rounded down, so a run shorter than one millisecond counts as 0.
uint64_t elapsed_ms(Clock::time_point start, Clock::time_point end) {
  if (end < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// JSON has no NaN or infinity, so such values are written as null.
nlohmann::ordered_json finite_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

struct TranscriptionReport {
  std::string model;
  std::string requested_device;
  std::optional<std::string> bound_backend;
  double audio_secs = 0;
  uint64_t load_ms = 0;
  std::vector<uint64_t> runs;
  uint64_t best_ms = 0;
  double rtf = 0;
  std::string text;
};

// The lock is held while the slot is read. An empty result, printed as "?" or null, means that no
// engine is there or that the engine itself reports no backend.
std::optional<std::string> bound_backend(TranscriptionManager& tm) {
  auto lock = tm.lock_engine();
  const auto& slot = tm.engine_slot();
  if (!slot) return std::nullopt;
  if (slot->type != EngineType::VocrinCpp) return std::string("onnx");
  if (!slot->engine) return std::nullopt;
  return slot->engine->bound_backend();
}

// The answer holds only for the moment of the lock; the slot may change once it is released.
bool engine_empty(TranscriptionManager& tm) {
  auto lock = tm.lock_engine();
  return !tm.engine_slot().has_value();
}

void print_report(const TranscriptionReport& r, bool json, std::ostream& out) {
  if (json) {
    nlohmann::ordered_json j;
    j["audio_secs"] = finite_or_null(r.audio_secs);
    j["best_ms"] = r.best_ms;
    j["bound_backend"] = r.bound_backend ? nlohmann::ordered_json(*r.bound_backend) : nlohmann::ordered_json(nullptr);
    j["load_ms"] = r.load_ms;
    j["model"] = r.model;
    j["requested_device"] = r.requested_device;
    j["rtf"] = finite_or_null(r.rtf);
    j["text"] = r.text;
    j["transcribe_ms"] = r.runs;
    // Writes one compact line. Invalid UTF-8 in a string is replaced by U+FFFD instead of making
    // dump throw.
    out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    return;
  }
  out << fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\n", r.model,
                     r.requested_device, r.bound_backend.value_or("?"), r.audio_secs, r.load_ms, r.best_ms, r.rtf);
  out << fmt::format("text: {}\n", r.text);
}

int32_t transcribe_job(fw::App& app, const CliArgs& args, HeadlessStreams io) {
  const std::string path = args.transcribe_file->string();
  // One parse decides both the check and the samples read.
  auto bytes = read_input_file(path);
  // A failed read is turned into a failed parse result, so the one check below covers both.
  auto format = bytes ? parse_wav(*bytes) : fw::Result<WavInfo>(fw::err("{}", bytes.error()));
  if (!format.ok()) {
    io.err << fmt::format("error: cannot open {}: {}\n", path, format.error());
    // A file that was read but is no WAV file of ours can be converted.
    if (bytes) io.err << conversion_hint(path) << '\n';
    return 2;
  }
  const WavInfo& f = format.value();
  // No resampling or mixing happens here, so any other format is refused with the command that
  // converts it.
  if (f.sample_rate != 16000 || f.channels != 1 || f.bits_per_sample != 16 || f.is_float()) {
    io.err << fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n", f.sample_rate,
                          f.channels, f.bits_per_sample, f.is_float() ? "Float" : "Int");
    io.err << conversion_hint(path) << '\n';
    return 2;
  }
  auto samples = decode_wav_samples(*bytes, f);
  if (!samples.ok()) {
    io.err << fmt::format("error: failed to read {}: {}\n", path, samples.error());
    return 2;
  }

  TranscriptionReport r;
  // One sample per 1/16000 second holds because the format check passed: 80000 samples are 5
  // seconds.
  r.audio_secs = static_cast<double>(samples->size()) / 16000.0;
  // A model named on the command line wins over the one in the settings.
  r.model = args.model ? *args.model : load_settings(app).selected_model;
  if (r.model.empty()) {
    io.err << "error: no model selected (pass --model or pick one in the app)\n";
    return 2;
  }
  r.requested_device = args.device_index ? fmt::format("index {}", *args.device_index) : "settings";
  std::optional<uint32_t> device;
  // Clamps an index too large for 32 bits; a plain cast would wrap 4294967296 to device 0.
  if (args.device_index) device = static_cast<uint32_t>(std::min<uint64_t>(*args.device_index, UINT32_MAX));

  auto tm = app.try_state<TranscriptionManager>();
  if (!tm) {
    io.err << fmt::format("error: load_model('{}') failed: {}\n", r.model, "the transcription manager is not set up");
    return 1;
  }
  const auto load_start = Clock::now();
  if (auto loaded = tm->load_model(r.model, device); !loaded.ok()) {
    io.err << fmt::format("error: load_model('{}') failed: {}\n", r.model, loaded.error());
    return 1;
  }
  r.load_ms = elapsed_ms(load_start, Clock::now());
  // Asked only after the load, when the engine is expected in its slot.
  r.bound_backend = bound_backend(*tm);

  // A missing or zero repeat count becomes 1, so `runs` has an entry when the minimum is taken
  // below.
  const uint64_t runs = std::max<uint64_t>(args.repeat.value_or(1), 1);
  for (uint64_t i = 1; i <= runs; ++i) {
    // A quit (a signal) between two runs: the cancel of the running one found none.
    if (g_job_stopping.load()) {
      io.err << "error: interrupted before run " << i << "\n";
      return 1;
    }
    // The engine can be gone by the time a run starts, so it is loaded again with the same model
    // and device. This happens before the run's clock starts and is not added to load_ms.
    if (engine_empty(*tm) && !tm->is_loading_now()) {
      if (auto reloaded = tm->load_model(r.model, device); !reloaded.ok()) {
        io.err << fmt::format("error: reload before run {} failed: {}\n", i, reloaded.error());
        return 1;
      }
    }
    const auto start = Clock::now();
    auto text = tm->transcribe(*samples);
    const auto end = Clock::now();
    if (!text.ok()) {
      io.err << fmt::format("error: transcribe failed: {}\n", text.error());
      return 1;
    }
    r.runs.push_back(elapsed_ms(start, end));
    // Each run overwrites the text, so the report shows that of the last run, while the times of
    // all runs are kept.
    r.text = std::move(text.value());
  }
  r.best_ms = *std::min_element(r.runs.begin(), r.runs.end());
  // Seconds of audio per second of work, so higher is faster: 10 s of audio in 500 ms gives 20. A
  // best time of 0 ms gives 0 instead of a division by zero.
  r.rtf = r.best_ms == 0 ? 0.0 : r.audio_secs / (static_cast<double>(r.best_ms) / 1000.0);
  print_report(r, args.json, io.out);
  return 0;
}

}  // namespace

std::string device_line(const vocrin_cpp::VocrinDeviceInfo& d) {
  // A device without an index shows "-", and one without a description shows its name.
  std::string line = fmt::format("index={} kind={} name={}", d.index ? std::to_string(*d.index) : std::string("-"),
                                 d.backend, d.description.empty() ? d.name : d.description);
  // Bytes to MiB: 8589934592 gives 8192.
  line += fmt::format(" vram={}MB", d.memory_total / 1048576);
  return line;
}

std::vector<std::string> device_listing(const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices) {
  if (devices.empty()) return {"No vocrin compute devices registered."};
  std::vector<std::string> lines{"vocrin compute devices:"};
  for (const auto& d : devices) lines.push_back("  " + device_line(d));
  return lines;
}

// A file's or a model's own text as it stands when it is plain, quoted and escaped when it holds
// a line break, a terminal control or bytes that are not UTF-8.
static std::string listed(const std::string& text) {
  std::string q = fw::quoted(text);
  // Plain text grows by just the two quotation marks, so "abc" becomes 5 bytes and is shown bare;
  // any other growth means that something was escaped.
  return q.size() == text.size() + 2 ? text : q;
}

std::vector<std::string> model_listing(const std::vector<ModelInfo>& models) {
  if (models.empty()) return {"No models available."};
  // The ids are prepared in a first pass because the column width, that of the longest shown id,
  // must be known before the first line is formatted. `shown` keeps the order of `models`.
  std::vector<std::pair<std::string, std::string>> shown;
  size_t width = 0;
  for (const auto& m : models) {
    shown.emplace_back(listed(m.id), listed(m.name));
    width = std::max(width, shown.back().first.size());
  }
  std::vector<std::string> lines{"Available models (\u2713 = installed):"};
  for (size_t i = 0; i < models.size(); ++i)
    lines.push_back(fmt::format("  {}  {:<{}}  {}{}", models[i].is_downloaded ? "\u2713" : " ", shown[i].first, width,
                                shown[i].second, models[i].is_recommended ? "  [recommended]" : ""));
  return lines;
}

int32_t run_headless(fw::App& app, const CliArgs& args) { return run_headless(app, args, {std::cout, std::cerr}); }

// The requests are handled in a fixed order: devices, models, transcription. With a file given,
// the listings are printed first and the job goes on; with nothing asked for, the result is 0.
int32_t run_headless(fw::App& app, const CliArgs& args, HeadlessStreams io) {
  if (args.list_devices) {
    for (const auto& line : device_listing(vocrin_cpp::VocrinDeviceInfo::enumerate())) io.out << line << '\n';
    // The model listing runs only beside a transcription.
    if (!args.transcribe_file) return 0;
  }
  if (args.list_models) {
    auto models_state = app.try_state<ModelManager>();
    // Without a model manager the list is empty, which prints as "No models available." or, in
    // JSON, as an empty array.
    const std::vector<ModelInfo> models = models_state ? models_state->get_available_models() : std::vector<ModelInfo>{};
    if (args.json) {
      // This dump uses the strict default, which throws on invalid UTF-8; the exception becomes
      // code 1.
      try {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& m : models) list.push_back(to_json(m));
        io.out << list.dump(2) << '\n';
      } catch (const std::exception& e) {
        io.err << fmt::format("error: failed to serialize models: {}\n", e.what());
        return 1;
      }
    } else {
      for (const auto& line : model_listing(models)) io.out << line << '\n';
      if (models_state) io.out << fmt::format("Model files go in {}\n", listed(models_state->models_dir.string()));
    }
    if (!args.transcribe_file) return 0;
  }
  if (args.transcribe_file) return transcribe_job(app, args, io);
  return 0;
}

// Only sets the flag: a run already under way goes on, and the job ends before the next one.
// Nothing here clears the flag, so it holds for the rest of the process.
void stop_headless_job() { g_job_stopping.store(true); }

// Empty until headless_job has stored its code, which includes the case where a failed application
// thread ended the main loop first.
std::optional<int32_t> headless_job_code() {
  const int32_t code = g_job_code.load();
  return code < 0 ? std::nullopt : std::optional<int32_t>(code);
}

void headless_job(fw::App& app, CliArgs args) {
  // A failure on any application thread ends the job: a load or a run waiting on that thread
  // would otherwise wait for good.
  fw::app_threads(app).on_failure([&app](const std::string& what) {
    std::cerr << fmt::format("error: {}\n", what);
    std::cerr.flush();
    app.main_loop().quit(1);
  });
  const int32_t code = run_headless(app, args);
  // Stored before the unload and the quit, so the code can already be read when the main loop
  // ends.
  g_job_code.store(code);
  // The model is released while the application is still running, whether the job succeeded or
  // not.
  if (auto tm = app.try_state<TranscriptionManager>()) tm->unload_model();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Comes last, since the process may end once the loop stops; the output has been flushed by
  // then.
  app.main_loop().quit(code);
}

}  // namespace tivok
