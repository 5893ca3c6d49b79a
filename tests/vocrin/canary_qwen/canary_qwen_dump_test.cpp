// The decoder's logit dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the prefill's, and
// the eighth step's while they are still that step's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "canary_qwen/tiny_canary_qwen.h"

namespace {

namespace fs = std::filesystem;
using namespace canary_qwen_test;

TEST(CanaryQwenDump, TheEighthStepsLogitsAreThatSteps) {
  const char* dir = std::getenv("VOCRIN_DUMP_DIR");
  if (dir == nullptr || dir[0] == '\0') GTEST_SKIP() << "runs as CanaryQwenDump.Enabled, with VOCRIN_DUMP_DIR";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Twelve distinct letters: the step that made each one is known from its argmax.
  Geometry g;
  g.script[kNewline] = 'A';
  for (int32_t c = 'A'; c < 'L'; ++c) g.script[c] = c + 1;
  g.script['L'] = kEnd;
  const std::string path = write_model("cq_dump.gguf", g);
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, &sp, &session), VOCRIN_STATUS_OK);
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
  vocrin_session_free(session);
  vocrin_model_free(model);
}

}  // namespace
