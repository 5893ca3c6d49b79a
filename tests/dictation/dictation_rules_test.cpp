// The rules of a dictation that need no recording: how a recorder's refusal is classified, the
// microphone-silence rule, the WAV check, the recording's name, the language tag, the delayed
// overlay hide, the frontmost application, the wrong-language notice and the voice edit's
// notification kinds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "audio_toolkit/audio/utils.h"
#include "dictation/dictation_stats.h"
#include "input/frontmost_target.h"
#include "dictation/paste_result.h"
#include "dictation/recording_error.h"
#include "dictation/transcription_task.h"
#include "dictation/voice_edit_branch.h"
#include "fw/app.h"
#include "overlay/recording_overlay.h"
#include "settings/app_settings.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

// Matching ignores case and looks for parts of the message. "Failed to fetch preferred config" and
// "coreaudio" must both occur to mean a missing device; either one alone stays "unknown".
TEST(RecordingError, TheRefusalIsClassifiedByItsText) {
  struct Case {
    const char* error;
    const char* type;
  };
  const Case cases[] = {
      {"Failed to open microphone stream: Permission denied", "microphone_permission_denied"},
      {"Failed to open microphone stream: ACCESS IS DENIED", "microphone_permission_denied"},
      {"Failed to open microphone stream: error 0x80070005", "microphone_permission_denied"},
      {"Failed to open microphone stream: No input device found", "no_input_device"},
      {"Failed to fetch preferred config: CoreAudio said no", "no_input_device"},
      {"FAILED TO FETCH PREFERRED CONFIG (coreaudio)", "no_input_device"},
      {"Failed to fetch preferred config: ALSA said no", "unknown"},
      {"coreaudio went away", "unknown"},
      {"Recorder is not open", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_recording_error(c.error), c.type) << c.error;
}

// The dumped text is compared and not the parsed object, so the order of the keys is part of the
// check. A missing detail is written as null and its key stays.
TEST(RecordingError, ThePayloadHasTypeThenDetail) {
  EXPECT_EQ(to_json(RecordingErrorEvent{"unknown", "Recorder is not open"}).dump(),
            R"({"error_type":"unknown","detail":"Recorder is not open"})");
  EXPECT_EQ(to_json(RecordingErrorEvent{"no_input_device", std::nullopt}).dump(),
            R"({"error_type":"no_input_device","detail":null})");
}

TEST(MicrophoneSilence, NothingOrLongQuietCaptureIsSilent) {
  struct Case {
    uint64_t captured;
    uint32_t rate;
    float peak;
    bool silent;
  };
  // Zero captured samples are silent whatever the rate and peak, so the first row is true with
  // rate 0. The last row has samples but no rate: no length can be worked out, and it is not
  // called silent.
  const Case cases[] = {
      {0, 0, 0.0f, true},           // nothing reached the recorder
      {0, 48000, 0.5f, true},
      {40000, 48000, 0.001f, true},  // 0.83 s below the threshold
      {30000, 48000, 0.001f, false}, // 0.625 s is too short to tell
      {40000, 48000, 0.002f, false}, // the threshold itself is sound
      {33600, 48000, 0.0f, true},    // exactly 0.7 s
      {40000, 0, 0.0f, false},       // no rate known
  };
  for (const auto& c : cases)
    EXPECT_EQ(microphone_was_silent(c.captured, c.rate, c.peak), c.silent) << c.captured << " " << c.peak;
}

class WavCheck : public ::testing::Test {
 protected:
  // Must stay above `path`, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  test::TempDir dir;
  std::string path = (dir.path / "kelvo-1.wav").string();
};

TEST_F(WavCheck, TheHeaderMustDeclareEverySavedSample) {
  const std::vector<float> samples(48000, 0.25f);
  ASSERT_TRUE(save_wav_file(path, samples).ok());
  EXPECT_TRUE(verify_wav_file(path, 48000).ok());

  // A header that declares one sample less than was saved.
  {
    // This mode does not truncate, so only the four bytes written below change. The end of the
    // block closes the file, which puts them on disk before the check reads it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // A sample takes 2 bytes, so this declares 95998 bytes while the file still holds all 48000
    // samples: the check must go by the header and not by the file's length.
    const uint32_t data_bytes = 47999 * 2;
    // Byte 40 is the size field of the data chunk in a plain 44-byte WAV header.
    f.seekp(40);
    f.write(reinterpret_cast<const char*>(&data_bytes), 4);
  }
  auto checked = verify_wav_file(path, 48000);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "WAV sample count mismatch: expected 48000, got 47999");

  // At 50 characters this is longer than such a header, so the refusal comes from the contents and
  // not from a short file.
  std::ofstream(path, std::ios::trunc) << "not a wave file at all, but long enough to be read";
  EXPECT_FALSE(verify_wav_file(path, 48000).ok());
  EXPECT_FALSE(verify_wav_file((dir.path / "missing.wav").string(), 1).ok());
}

// The free name is looked up but not reserved: it stays the same until a file of that name exists,
// so the test writes each one before asking again. The suffix counts up from 1 within one second,
// and another second begins without it.
TEST(RecordingName, IsTheUnixSecondsOfTheStopAndNeverAnEarlierFile) {
  EXPECT_EQ(recording_file_name(1765843200), "kelvo-1765843200.wav");
  test::TempDir dir;
  EXPECT_EQ(free_recording_file_name(dir.path, 1765843200), "kelvo-1765843200.wav");
  std::ofstream(dir.path / "kelvo-1765843200.wav") << "first";
  EXPECT_EQ(free_recording_file_name(dir.path, 1765843200), "kelvo-1765843200-1.wav");
  std::ofstream(dir.path / "kelvo-1765843200-1.wav") << "second";
  EXPECT_EQ(free_recording_file_name(dir.path, 1765843200), "kelvo-1765843200-2.wav");
  EXPECT_EQ(free_recording_file_name(dir.path, 1765843201), "kelvo-1765843201.wav");
}

// The text's language is compared with the first entry of the user's list, without its region, or
// with the application language when the list is empty. For {"de", "en"} an English text is
// therefore tagged although English is in the list.
TEST(LanguageTag, ShowsALanguageOtherThanTheUsersFirst) {
  const std::string english = "This is a sentence that is clearly written in the English language.";
  struct Case {
    std::vector<std::string> mine;
    std::string app_language;
    std::string text;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {{}, "de", english, "en"},
      {{"en-US"}, "de", english, std::nullopt},
      {{"de", "en"}, "en", english, "en"},
      {{}, "de", "Hi you", std::nullopt},  // under 8 letters
      {{}, "en", english, std::nullopt},
      // A language outside the user's list is still named.
      {{"en"}, "en", "Das ist ein Satz, der ganz eindeutig in deutscher Sprache geschrieben wurde.", "de"},
      {{"en-GB", "fr"}, "en", "Ceci est une phrase qui est clairement écrite en langue française.", "fr"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.my_languages = c.mine;
    s.app_language = c.app_language;
    EXPECT_EQ(language_tag_for(c.text, s), c.tag) << c.app_language << " " << c.text;
  }
}

// The overlay's events as its window hears them.
struct OverlayEar {
  // The subscription keeps `this` and is not taken back here, so the ear must stay in place for as
  // long as the application sends events.
  explicit OverlayEar(fw::App& app) {
    app.events().subscribe_window("recording_overlay", [this](const std::string& name, const nlohmann::json&) {
      std::lock_guard lock(mu);
      names.push_back(name);
    });
  }
  size_t count(const std::string& name) {
    std::lock_guard lock(mu);
    return std::count(names.begin(), names.end(), name);
  }
  std::mutex mu;
  std::vector<std::string> names;
};

TEST(DelayedOverlayHide, HidesOnlyTheOverlayOfItsOwnSession) {
  fw::App app;
  OverlayEar ear(app);
  // The first dictation's hide is pending when a second one shows the overlay: it does nothing.
  // The second one's hide, with the current session, hides.
  const uint64_t first = overlay_session();
  // Any session other than the current one will do as the stale one. If the current session is 0,
  // the unsigned subtraction wraps to the largest value, which differs as well.
  std::thread stale([&] { delayed_overlay_hide_thread(app, first - 1); });
  std::thread current([&] { delayed_overlay_hide_thread(app, first); });
  // Both hides have run their course once the threads are joined, so the count below is taken
  // after the stale one had its chance.
  stale.join();
  current.join();
  EXPECT_EQ(ear.count("hide-overlay"), 1u);
}

TEST(FrontmostTarget, IsTheFocusedApplicationButNeverThisOne) {
  fw::App app;
  auto fake = std::make_shared<platform::FakeFrontmostApp>();
  app.manage(std::make_shared<FrontmostAppService>(FrontmostAppService{fake}));
  EXPECT_FALSE(frontmost_target(app).has_value());

  fake->set(platform::FrontmostApp{"XTerm", "xterm", 4242});
  auto target = frontmost_target(app);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->bundle_id, "XTerm");
  EXPECT_EQ(target->name, "xterm");

  // An application without a name is called by its bundle id.
  fake->set(platform::FrontmostApp{"Gedit", "", 0});
  EXPECT_EQ(frontmost_target(app)->name, "Gedit");

  fake->set(platform::FrontmostApp{"Tivok-derizur", "tivok-derizur", ::getpid()});
  EXPECT_FALSE(frontmost_target(app).has_value());
}

TEST(FrontmostTarget, TheProcessNameComesFromProc) {
  test::TempDir proc;
  // A folder takes the place of /proc, so no process 77 has to exist. The line break that ends
  // comm must not reach the name.
  std::filesystem::create_directories(proc.path / "77");
  std::ofstream(proc.path / "77" / "comm") << "gedit\n";
  EXPECT_EQ(platform::process_name(77, proc.path.string()), "gedit");
  EXPECT_FALSE(platform::process_name(78, proc.path.string()).has_value());
  // Linux keeps at most 15 bytes of a process name in comm, and "dictation_rules" has exactly 15,
  // so a longer name of the test binary appears cut off here. Changing the first 15 characters of
  // that name breaks this check.
  EXPECT_EQ(platform::process_name(::getpid()), "dictation_rules");
}

TEST(WrongLanguageNotice, NamesALanguageNeitherPinnedNorSpoken) {
  const std::string english = "This is a long English sentence about the weather today";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> detected;
    const char* selected;
    std::vector<std::string> mine;
    std::optional<std::string> notice;
  };
  // Only letters count: "abcdefghij klmnopqrst uvwx" has 10 + 10 + 4 = 24, and one more reaches
  // the 25 needed. Regions are ignored with either separator, so "de-DE" is German and "en_GB"
  // covers English.
  const Case cases[] = {
      {"pinned German, English text", english, "en", "de-DE", {}, "en"},
      {"English among the user's languages", english, "en", "de-DE", {"fr", "en_GB"}, std::nullopt},
      {"the pinned language itself", english, "en", "en-US", {}, std::nullopt},
      {"automatic language", english, "en", "auto", {}, std::nullopt},
      {"no language chosen", english, "en", "", {}, std::nullopt},
      {"24 letters are too few", "abcdefghij klmnopqrst uvwx", "en", "de", {}, std::nullopt},
      {"25 letters are enough", "abcdefghij klmnopqrst uvwxy", "en", "de", {}, "en"},
      {"digits and marks are no letters", "1234567890 1234567890 12345 abc!!", "en", "de", {}, std::nullopt},
      {"letters beyond ASCII count", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
                                      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 "
                                      "\u00e9\u00e9\u00e9\u00e9\u00e9", "fr", "de", {}, "fr"},
      {"an unsure detector", english, std::nullopt, "de", {}, std::nullopt},
      {"a code that is not two letters", english, "fil", "de", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unexpected_language(c.text, [&] { return c.detected; }, c.selected, c.mine), c.notice);
  }
  // The detector is not asked about a text too short to judge.
  int asked = 0;
  (void)unexpected_language("short", [&] { ++asked; return std::optional<std::string>("en"); }, "de", {});
  // The 5 letters of "short" settle the answer, so the detector's work is spared.
  EXPECT_EQ(asked, 0);
}

TEST(VoiceEditOutcome, EachRefusalOfTheModelHasItsKind) {
  // The match is exact: a capital letter or a trailing space is enough to end as "failed", the
  // kind for any text without one of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"selection-too-long", "tooLong"},      {"not-an-instruction", "notInstruction"},
      {"model-missing", "modelMissing"},      {"rejected-chatty", "failed"},
      {"Selection-too-long", "failed"},       {"model-missing ", "failed"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(voice_edit_failure_kind(error), kind) << error;
}

}  // namespace
}  // namespace tivok
