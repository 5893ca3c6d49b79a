// Text from outside that holds a forged log line (a line break, then "FAKE [ERROR] ...", and a
// terminal escape) reaches the log quoted and escaped, one row per way it comes in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "audio_toolkit/audio/capture_stream.h"
#include "base/log.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "llm/local_llm.h"
#include "platform/credentials.h"
#include "platform/fake_audio.h"
#include "secure_input.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "vocrin.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using platform::audio::FakeDevice;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

// Reports secure input as always on and held by process 4242. The number must match the folder the
// test makes under its own proc_root, since the holder's name is read from there.
struct HeldPid : SecureInputProbe {
  bool enabled() override { return true; }
  std::optional<int32_t> holder_pid() override { return 4242; }
};

struct Way {
  const char* name;
  std::string forged;                            // what the outside says
  std::function<void(const std::string&)> feed;  // has the application log it
  std::string shown;                             // what a log line must hold instead
};

// Each row sends its text through the application's own code while an extra log output collects
// the messages. One of them must hold the quoted form, and none may hold the raw escape or a line
// that begins with the forged text.
TEST(ForgedLogLines, OutsideTextIsQuotedAndEscapedOnEveryWayIn) {
  test::TempDir dir;
  const std::string forged = "x\nFAKE [ERROR] forged\x1b[31m";
  const Way ways[] = {
      {"a message of the speech library", forged,
       [](const std::string& text) { vocrin_cpp::forward_library_log(VOCRIN_LOG_ERROR, text.c_str(), nullptr); },
       R"("x\nFAKE [ERROR] forged\x1b[31m")"},
      {"the capture device's name", forged,
       [](const std::string& text) {
         // The device name reaches the log when the stream is opened, so the fake host has to be
         // installed, and its device added, before open_input_stream runs.
         auto host = std::make_shared<FakeHost>();
         platform::audio::set_host(host);
         auto id = host->add_device(FakeDevice{.name = text, .default_config = {1, 48000, {}, SampleFormat::I16}});
         InputConfigCache cache;
         auto opened = open_input_stream({id, false}, cache, std::nullopt, std::make_shared<CaptureControl>(),
                                         std::make_shared<std::atomic<bool>>(false));
         EXPECT_TRUE(opened.ok()) << opened.error();
         // The host is set for the whole process, not for this call, so the fake one is taken out
         // again before the next row.
         platform::audio::set_host(nullptr);
       },
       R"(Using device: "x\nFAKE [ERROR] forged\x1b[31m")"},
      // The process table's name ends at its first line break; the escape before it stays.
      {"the secure-input holder's name", "keepass\x1b[2J\nFAKE [ERROR] forged",
       [&dir](const std::string& text) {
         fw::App app;
         auto state = std::make_shared<SecureInputState>();
         state->probe = std::make_shared<HeldPid>();
         state->proc_root = dir.path / "proc";
         fs::create_directories(state->proc_root / "4242");
         // The temporary stream closes at the end of this statement, so the name is on disk before
         // the poll reads it.
         std::ofstream(state->proc_root / "4242" / "comm") << text;
         // The poll is handed nothing but the app, so the settings and the secure-input state are
         // registered there first. The credential store lives in memory.
         app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings.json").value(),
                                                      platform::make_memory_credential_store()));
         app.manage(state);
         secure_input_poll(app);
       },
       R"(SecureInput ENABLED (held by pid 4242 "keepass\x1b[2J"))"},
      // The server's control characters become spaces before they are kept.
      {"the local formatter server's output", forged,
       [&dir](const std::string& text) {
         ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
         ::setenv("TIVOK_LLAMA_SERVER", (fs::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server").c_str(), 1);
         ::setenv("FAKE_LLAMA_MODE", "say", 1);
         ::setenv("FAKE_LLAMA_SAY", text.c_str(), 1);
         // The model holds nothing but the four letters that open a GGUF file. The fake server
         // prints the forged text and the completion fails, which brings that output into the log.
         // Just the part after the line break is expected there, with a space where the escape
         // byte was.
         const fs::path model = dir.path / "m.gguf";
         std::ofstream(model) << "GGUF";
         llm::LocalLlm llm;
         EXPECT_FALSE(llm.complete(model, nlohmann::json::array(), 4).ok());
         ::unsetenv("FAKE_LLAMA_MODE");
         ::unsetenv("FAKE_LLAMA_SAY");
       },
       R"(Local formatter cannot load "m.gguf": "FAKE [ERROR] forged [31m")"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Guards messages, as log calls can come from more than one thread.
    std::mutex mu;
    std::vector<std::string> messages;
    // The output refers to this pass's mu and messages, so it has to be removed before they go out
    // of scope.
    const int id = fw::log::add_output([&](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(mu);
      // Keeps the message alone, without what the log puts around it in the finished line.
      messages.emplace_back(r.message);
    });
    way.feed(way.forged);
    fw::log::remove_output(id);

    bool shown = false;
    for (const auto& m : messages) {
      // One matching message is enough, while the two checks below apply to every message the row
      // caused.
      shown = shown || m.find(way.shown) != std::string::npos;
      EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
      // A line break by itself is allowed, as a message may span lines; it must not be followed
      // directly by FAKE. A break at the very end is fine too: the comparison then starts at the
      // message's length, which is still a valid position.
      for (size_t at = m.find('\n'); at != std::string::npos; at = m.find('\n', at + 1))
        EXPECT_FALSE(m.compare(at + 1, 4, "FAKE") == 0) << m;
    }
    EXPECT_TRUE(shown) << "no line holds " << way.shown;
  }
}

}  // namespace
}  // namespace tivok
