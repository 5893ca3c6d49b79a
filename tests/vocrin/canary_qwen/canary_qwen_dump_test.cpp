// The decoder's logit dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the prefill's, and
// the eighth step's while they are still that step's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "canary_qwen/tiny_canary_qwen.h"
#include "kit/dumps.h"
#include "kit/loaded.h"

namespace {

namespace fs = std::filesystem;
using namespace canary_qwen_test;

TEST(CanaryQwenDump, TheEighthStepsLogitsAreThatSteps) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as CanaryQwenDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  g.script = vocrin_kit::twelve_letters(kNewline, kEnd);
  const std::string path = write_model("cq_dump.gguf", g);
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(path, [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  vocrin_model* model = loaded.model;
  vocrin_session* session = loaded.session;
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(session), "ABCDEFGHIJKL");

  // The prefill picks 'A'; step s makes letter s + 1, so the eighth step (s = 7) makes 'I'.
  const fs::path d(dir);
  ASSERT_TRUE(fs::exists(d / "dec.logits_raw.gen0.f32"));
  ASSERT_TRUE(fs::exists(d / "dec.logits_raw.gen8.f32"));
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(d / "dec.logits_raw.gen0.f32")), 'A');
  EXPECT_EQ(vocrin_kit::read_f32(d / "dec.logits_raw.gen8.f32").size(), size_t(kVocab));
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(d / "dec.logits_raw.gen8.f32")), 'I');
}

}  // namespace
