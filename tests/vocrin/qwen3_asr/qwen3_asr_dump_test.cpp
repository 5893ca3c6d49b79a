// Tensor dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the prefill's stages, every
// prompt row through the last layer, and its logits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/dumps.h"
#include "kit/loaded.h"
#include "qwen3_asr/tiny_qwen3_asr.h"

namespace {

namespace q = vocrin::qwen3_asr;
using namespace qwen3_asr_test;

// The expected sizes are not fixed numbers: the test takes the encoder's token count from the
// session, rebuilds the prompt with it and derives the prompt-sized dumps from that.
TEST(Qwen3AsrDump, ARunWritesThePrefillsStages) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as Qwen3AsrDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  // The script starts at kNewline because that is the prompt's last token, and it reaches kEnd so
  // that the run stops by itself with status OK.
  g.script = vocrin_kit::twelve_letters(kNewline, kEnd);
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(write_model("qwen3_dump.gguf", g),
                                                                    [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(loaded.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(loaded.session), "ABCDEFGHIJKL");

  const auto* m = static_cast<const q::QwenAsrModel*>(loaded.model);
  const auto* s = static_cast<const q::QwenAsrSession*>(loaded.session);
  const int32_t T_enc = int32_t(s->enc_out.size() / size_t(g.h));
  ASSERT_GT(T_enc, 0);
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  q::build_prompt(m->hparams, m->chat, T_enc, nullptr, &ids, &at);
  // Counts floats, g.h of them per prompt token.
  const size_t rows = ids.size() * size_t(g.h);
  vocrin_kit::expect_dumps(dir, {
                                    {"dec.token_emb", rows, "dec.token_emb"},
                                    {"dec.audio_injected", rows, "dec.audio_injected"},
                                    {"dec.block.0.out", rows, "dec.block.0"},
                                    {"dec.block.1.out", rows, "dec.block.last"},
                                    {"dec.out_before_head", rows, "dec.out_before_head"},
                                    {"dec.logits_raw", size_t(kVocab), "dec.logits_raw"},
                                });
  // The encoder rows stand in the placeholders' places.
  const std::vector<float> injected = vocrin_kit::read_f32(dir + "/dec.audio_injected.f32");
  // Guards the comparison below, which reads enc_out.size() values from the injected rows without
  // knowing where they end.
  ASSERT_EQ(injected.size(), rows);
  // The placeholders are consecutive, so the first one's position times the row width finds the
  // whole encoder block.
  EXPECT_TRUE(std::equal(s->enc_out.begin(), s->enc_out.end(), injected.begin() + long(at.front() * g.h)));
  // The dump holds the prefill's logits, so their maximum is the first scripted letter and not a
  // later one.
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(dir + "/dec.logits_raw.f32")), 'A');
}

}  // namespace
