// Tensor dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the prefill's stages, every
// prompt row through the last layer, its logits, and the eighth step's logits only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/dumps.h"
#include "kit/loaded.h"
#include "moss/tiny_moss.h"

namespace {

namespace ms = vocrin::moss;
using namespace moss_test;

TEST(MossDump, ARunWritesThePrefillsStagesAndTheEighthStepsLogits) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as MossDump.Enabled, with VOCRIN_DUMP_DIR";
  // The digits in turn after the prompt, each one's step known from its argmax.
  Geometry g = short_windows();
  g.script = {{kAssistant, 0}, {9, kEnd}};
  for (int32_t d = 0; d < 9; ++d) g.script[d] = d + 1;
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(write_model("moss_dump.gguf", g),
                                                                    [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  const std::vector<float> pcm = vocrin_kit::chirp(kWindow);
  ASSERT_EQ(vocrin_run(loaded.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_raw_text(loaded.session), "0123456789");

  const auto* m = static_cast<const ms::MossModel*>(loaded.model);
  const auto* s = static_cast<const ms::MossSession*>(loaded.session);
  const int32_t A = int32_t(s->audio.size() / size_t(g.h));
  ASSERT_GT(A, 0);
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  ms::build_prompt(m->hparams, A, &ids, &at);
  const size_t rows = ids.size() * size_t(g.h);
  vocrin_kit::expect_dumps(dir, {
                                    {"dec.token_emb", rows, "dec.token_emb"},
                                    {"dec.audio_injected", rows, "dec.audio_injected"},
                                    {"dec.block.0.out", rows, "dec.block.0"},
                                    {"dec.block.1.out", rows, "dec.block.last"},
                                    {"dec.out_before_head", rows, "dec.out_before_head"},
                                    {"dec.logits_raw", size_t(kVocab), "dec.logits_raw"},
                                    {"dec.logits_raw.gen8", size_t(kVocab), "dec.logits_raw.gen"},
                                });
  // Each audio row stands at its placeholder's row.
  const std::vector<float> injected = vocrin_kit::read_f32(dir + "/dec.audio_injected.f32");
  ASSERT_EQ(injected.size(), rows);
  for (size_t i = 0; i < at.size(); ++i)
    EXPECT_TRUE(std::equal(s->audio.begin() + long(i * size_t(g.h)), s->audio.begin() + long((i + 1) * size_t(g.h)),
                           injected.begin() + long(at[i] * g.h)))
        << "audio row " << i;
  // The prefill picks 0; the step fed digit k makes k + 1, so the eighth step makes 8.
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(dir + "/dec.logits_raw.f32")), 0);
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(dir + "/dec.logits_raw.gen8.f32")), 8);
  EXPECT_EQ(vocrin_kit::step_dumps(dir), 1);
}

}  // namespace
