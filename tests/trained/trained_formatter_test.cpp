// The formatter on a trained chat model (HuggingFaceTB/SmolLM2-135M-Instruct, turned into GGUF by
// the set-up) through the real llama-server: a real transcript in polished mode goes through the
// model pass, and what comes back follows the guard's verdict on the model's answer. A test of the
// path, not of the small model's writing.
#include <gtest/gtest.h>

#include <algorithm>

#include "formatter/emoji.h"
#include "formatter/format.h"
#include "formatter/guard.h"
#include "formatter/rules.h"
#include "formatter/urls.h"
#include "llm/local_llm.h"
#include "spoken_set.h"
#include "support/temp_dir.h"

namespace tivok::llm {
namespace {

namespace fs = std::filesystem;
const fs::path kServer = fs::path(TIVOK_SOURCE_DIR) / "binaries/llama-server";
const char* kChatModel = "smollm2-135m-instruct-q8_0.gguf";

class TrainedFormatter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServer)) << "set-up builds " << kServer;
    ASSERT_TRUE(fs::exists(trained_test::kModels / kChatModel)) << "the set-up makes " << kChatModel;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kServer.c_str(), 1);
    fs::create_symlink(trained_test::kModels / kChatModel, folder.path / kChatModel);
  }
  test::TempDir runtime, folder;
};

TEST_F(TrainedFormatter, PolishedRewriteOfARealTranscriptFollowsTheGuard) {
  // Transcripts the reference model wrote for two clips of the spoken set: a list, and a long
  // dictation past the word count that asks for the model pass.
  const auto clips = trained_test::spoken_clips();
  const auto* list = trained_test::find_clip(clips, "ljspeech_4");
  const auto* longer = trained_test::find_clip(clips, "long_1");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(longer, nullptr);
  const std::string transcripts[] = {
      list->reference("openai/whisper-base", "transcribe")["text"].get<std::string>(),
      longer->reference("openai/whisper-base", "long_form")["text"].get<std::string>(),
  };
  AppSettings settings;
  settings.selected_language = "en";
  settings.format_mode = FormatMode::Polished;
  settings.format_backend = FormatBackend::Local;
  settings.format_local_model = kChatModel;
  auto llm = std::make_shared<LocalLlm>();
  for (const std::string& spoken : transcripts) {
    SCOPED_TRACE(spoken);
    const std::string rules_text = formatter::rules::apply_rules(spoken, "en", false);
    ASSERT_TRUE(formatter::needs_model_pass(settings.format_mode, settings.format_tone, rules_text));
    const formatter::FormatOutcome out = formatter::format(spoken, settings, llm, folder.path).get();
    EXPECT_STREQ(out.backend_label, "local");
    for (const auto& note : out.notes) EXPECT_EQ(note.rfind("backend-error", 0), std::string::npos) << note;
    // The model answered, and the guard judged that answer.
    ASSERT_TRUE(out.rewrite.has_value()) << "no answer from the model";
    EXPECT_FALSE(out.rewrite->empty());
    const auto verdict = formatter::guard::check_rewrite(rules_text, *out.rewrite, "en");
    // The last passes (spoken addresses, emoji names) run over whichever text was kept.
    const auto finished = [](const std::string& t) {
      return formatter::emoji::replace_emoji_names(formatter::urls::apply_spoken_urls(t));
    };
    if (verdict.ok) {
      EXPECT_TRUE(out.notes.empty());
      EXPECT_EQ(out.final_text, finished(*out.rewrite));
    } else {
      EXPECT_EQ(out.notes, verdict.notes);
      EXPECT_EQ(out.final_text, finished(rules_text)) << "a rejected rewrite gives the rules text";
    }
    std::printf("guard %s: '%s'\n", verdict.ok ? "accepted" : "rejected", out.rewrite->c_str());
  }
  // One server for both requests.
  EXPECT_TRUE(llm->child_pid().has_value());
}

}  // namespace
}  // namespace tivok::llm
