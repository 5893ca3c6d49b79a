// A file with two voices transcribed with speakers in the real executable on a private desktop:
// the two tiny speaker models lie in the data folder's "diarization", the tiny speech model does
// the text, and the interface transport carries the command and its progress events.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/utils.h"
#include "file_transcription/tiny_speaker_models.h"
#include "startup/app_session.h"
#include "whisper/tiny_whisper.h"

namespace {

using nlohmann::json;
using startup_test::eventually;
using startup_test::slurp;

TEST(SpeakersDesktop, AFileWithTwoVoicesComesBackWithTwoSpeakers) {
  startup_test::Desktop desktop;
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
  ASSERT_TRUE(app.add_model(whisper_test::write_model("tiny-whisper-speakers-" + std::to_string(getpid()) + ".gguf"),
                            "tiny-whisper.gguf"));
  app.write_settings({{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"format_mode", "verbatim"}});
  const auto models = app.data() / "diarization";
  std::filesystem::create_directories(models);
  tivok::test::write_segmentation_model(models / "segmentation.onnx");
  tivok::test::write_embedding_model(models / "embedding.onnx");
  // A, B, A with pauses; the data folder is open to the file commands from the start.
  std::vector<float> audio(12 * 16000, 0.0f);
  tivok::test::speak(audio, 0.5, 3, tivok::test::kVoiceA);
  tivok::test::speak(audio, 4.5, 7, tivok::test::kVoiceB);
  tivok::test::speak(audio, 8, 9.5, tivok::test::kVoiceA);
  const std::string voices = (app.data() / "voices.wav").string();
  ASSERT_TRUE(tivok::save_wav_file(voices, audio).ok());

  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"}));
  ASSERT_TRUE(app.shown()) << slurp(app.log_file());
  EXPECT_EQ(app.invoke("diarize_status")["body"]["installed"], true);
  startup_test::WindowEvents events(app, "main");
  ASSERT_TRUE(events.connected());
  const json result = app.invoke("transcribe_file", {{"path", voices}, {"speakers", 2}}, "main", std::chrono::seconds(900));
  ASSERT_EQ(result["status"], 200) << result.dump() << slurp(app.log_file());
  const json& segments = result["body"];
  ASSERT_EQ(segments.size(), 3u) << segments.dump();
  const std::vector<std::pair<int, double>> expected = {{0, 0.5}, {1, 4.5}, {0, 8}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i]["speaker"], expected[i].first) << segments.dump();
    EXPECT_NEAR(segments[i]["start_secs"].get<double>(), expected[i].second, 0.05) << segments.dump();
  }
  EXPECT_TRUE(app.logged("Found 3 speaker turns")) << slurp(app.log_file());
  // 0, 0.4, one per local turn, 1 from the pipeline and 1 from the entry.
  ASSERT_TRUE(eventually([&] {
    const auto names = events.names();
    return std::count(names.begin(), names.end(), "file-diarize-progress") == 7;
  })) << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
