// Whole dictations with the streaming Parakeet catalog entries and the live overlay: the live
// preview streams the recording, its text events grow while the microphone plays, and the pasted
// text is the live result. A cache-aware model's live result is what the transcription manager
// makes of the same samples; a buffered model's is what a buffered stream of them makes.
#include <gtest/gtest.h>

#include "app/dictation_fixture.h"
#include "managers/transcription/language.h"
#include "managers/transcription/transcript_cleanup.h"
#include "parakeet/tiny_parakeet.h"
#include "settings/read_without_keys.h"

namespace tivok {
namespace {

parakeet_test::Geometry cache_aware() {
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.style = parakeet_test::AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.normalize = "none";
  g.blank_bias = 3.0f;
  return g;
}

parakeet_test::Geometry buffered() {
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.style = parakeet_test::AttContextStyle::chunked_limited_with_rc;
  g.chunk_left = {2}, g.chunk_chunk = {1}, g.chunk_right = {1};
  return g;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

class ParakeetStreamingDictationTest : public testing::DictationFixture {
 protected:
  // Installs the tiny model under the entry's default file name and dictates with it.
  void dictate(const std::string& entry, const std::string& file, const parakeet_test::Geometry& g) {
    id = entry + "/" + file;
    start(parakeet_test::chirp(16000 * 6), [&](AppSettings& s) {
      s.selected_model = id;
      s.vad_enabled = false;
      s.overlay_style = OverlayStyle::Live;
    });
    std::filesystem::create_directories(pipeline->models_dir());
    written = parakeet_test::write_model("app-" + file, g, 17);
    ASSERT_FALSE(written.empty());
    std::filesystem::copy_file(written, pipeline->models_dir() / file,
                               std::filesystem::copy_options::overwrite_existing);
    auto info = pipeline->models->get_model_info(id);
    ASSERT_TRUE(info.has_value()) << id;
    info->is_downloaded = true;
    pipeline->add(*info);

    handle_shortcut_event(app, "transcribe", "ctrl+space", true);
    handle_shortcut_event(app, "transcribe", "ctrl+space", false);
    ASSERT_TRUE(wait_recording(true));
    ASSERT_TRUE(wait_event("stream-text-event", 3));
    handle_shortcut_event(app, "transcribe", "ctrl+space", true);
    ASSERT_TRUE(wait_event("hide-overlay"));
    got = typed();

    std::vector<std::string> shown;
    std::string committed;
    for (const auto& p : payloads("stream-text-event")) {
      const std::string c = p["committed"], t = p["tentative"];
      EXPECT_EQ(c.compare(0, committed.size(), committed), 0) << "'" << c << "' extends '" << committed << "'";
      committed = c;
      if (!(c + t).empty() && (shown.empty() || shown.back() != c + t)) shown.push_back(c + t);
    }
    EXPECT_GE(shown.size(), 2u) << "the card shows the text growing";
    {
      std::lock_guard lock(streamed_mu);
      heard = streamed;
    }
    ASSERT_GE(heard.size(), 1600u);
    EXPECT_TRUE(logged("Live preview finalized in"));
    EXPECT_FALSE(logged("vocrin run: task=")) << "no batch run";
    EXPECT_FALSE(logged("unsupported architecture"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].empty());
  }
  bool logged(const std::string& needle) {
    std::lock_guard lock(log_mu);
    for (const auto& l : log_lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string id, written;
  std::vector<std::string> got;
  std::vector<float> heard;
};

TEST_F(ParakeetStreamingDictationTest, CacheAwareLiveTextIsWhatTheManagerMakesOfTheSamples) {
  ASSERT_NO_FATAL_FAILURE(dictate("kelvo-models/nemotron-speech-streaming-en-0.6b-gguf",
                                  "nemotron-speech-streaming-en-0.6b-Q8_0.gguf", cache_aware()));
  auto direct = pipeline->transcription->transcribe(heard);
  ASSERT_TRUE(direct.ok()) << direct.error();
  ASSERT_FALSE(direct->empty());
  EXPECT_EQ(got, std::vector<std::string>{capitalised(*direct)});
}

TEST_F(ParakeetStreamingDictationTest, BufferedLiveTextIsTheStreamOfTheSamples) {
  ASSERT_NO_FATAL_FAILURE(dictate("kelvo-models/parakeet-unified-en-0.6b-gguf", "parakeet-unified-en-0.6b-Q8_0.gguf",
                                  buffered()));
  parakeet_test::Loaded l;
  ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&l, written));
  ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_feed(l.session, heard.data(), int32_t(heard.size()), nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
  const std::string text = vocrin_full_text(l.session);
  ASSERT_FALSE(text.empty());
  // Through the clean-up the live text goes through: it folds a run of one word, which the tiny
  // model says near the end of the chirp (how much of it the recording holds depends on the stop).
  const AppSettings settings = load_settings_without_keys(app);
  const std::vector<std::string> languages = pipeline->models->get_model_info(id)->supported_languages;
  const std::string cleaned = clean_transcript(
      text, settings, false, classify_language_source(settings.selected_language, std::nullopt, languages, false),
      languages);
  EXPECT_EQ(got, std::vector<std::string>{capitalised(cleaned)});
}

TEST_F(ParakeetStreamingDictationTest, TheMultitalkerEntryDictatesSingleSpeaker) {
  ASSERT_NO_FATAL_FAILURE(dictate("kelvo-models/multitalker-parakeet-streaming-0.6b-v1-gguf",
                                  "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf", cache_aware()));
  auto direct = pipeline->transcription->transcribe(heard);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(got, std::vector<std::string>{capitalised(*direct)});
}

}  // namespace
}  // namespace tivok
