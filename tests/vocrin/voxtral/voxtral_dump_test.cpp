// Tensor dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the features, the first
// window's projection, the prefill's stages and logits, and the eighth step's logits only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/dumps.h"
#include "kit/loaded.h"
#include "voxtral/tiny_voxtral.h"

namespace {

namespace v = vocrin::voxtral;
using namespace voxtral_test;

TEST(VoxtralDump, ARunWritesItsStagesAndTheEighthStepsLogits) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as VoxtralDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  // The script runs from the prompt's last token through the letters A to L to the end token,
  // which leaves enough steps to reach the eighth.
  g.script = vocrin_kit::twelve_letters(kTranscribe, kEos);
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(write_model("voxtral_dump.gguf", g),
                                                                    [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  // Two windows: the projection dump is the first one's.
  const std::vector<float> pcm = vocrin_kit::chirp(g.window_samples + 100);
  ASSERT_EQ(vocrin_run(loaded.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(loaded.session), "ABCDEFGHIJKL");

  const auto* m = static_cast<const v::VoxtralModel*>(loaded.model);
  const auto* s = static_cast<const v::VoxtralSession*>(loaded.session);
  const v::Windows win = v::windows_of(m->hparams);
  // The session keeps the projected audio of both windows as rows of h floats, so this is the
  // number of audio tokens. The 100 samples beyond the first window still yield a full second
  // window.
  const int32_t A = int32_t(s->audio.size() / size_t(g.h));
  ASSERT_EQ(A, 2 * win.tokens);
  std::vector<int32_t> ids;
  int32_t P = 0, S = 0;
  // Builds the prompt again to learn the sizes to expect: ids gives the prefill's row count and P
  // the row where the audio starts.
  ASSERT_EQ(v::build_transcribe_prompt(*m, nullptr, A, &ids, &P, &S), VOCRIN_STATUS_OK);
  const size_t rows = ids.size() * size_t(g.h), window = size_t(win.tokens) * size_t(g.h);
  vocrin_kit::expect_dumps(dir, {
                                    {"enc.mel.in", s->mel.size(), "frontend.mel.norm"},
                                    {"proj.out", window, "proj"},
                                    {"dec.token_emb", rows, "dec.token_emb"},
                                    {"dec.audio_injected", rows, "dec.audio_injected"},
                                    {"dec.block.0.out", rows, "dec.block.0"},
                                    {"dec.block.1.out", rows, "dec.block.last"},
                                    {"dec.out_before_head", rows, "dec.out_before_head"},
                                    {"dec.logits_raw", size_t(kVocab), "dec.logits_raw"},
                                    {"dec.logits_raw.gen8", size_t(kVocab), "dec.step"},
                                });
  // Exact equality is meant: the dump must hold the very floats the session kept.
  EXPECT_EQ(vocrin_kit::read_f32(dir + "/enc.mel.in.f32"), s->mel);
  EXPECT_GE(s->mel.size(), size_t(g.mels) * 2 * size_t(win.frames));
  const std::vector<float> proj = vocrin_kit::read_f32(dir + "/proj.out.f32");
  ASSERT_EQ(proj.size(), window);
  // Compares one window only; s->audio is twice as long, and the dump must match its first half.
  EXPECT_TRUE(std::equal(proj.begin(), proj.end(), s->audio.begin()));
  const std::vector<float> injected = vocrin_kit::read_f32(dir + "/dec.audio_injected.f32");
  ASSERT_EQ(injected.size(), rows);
  // Rows P to P + A - 1 of the prefill must hold the audio embeddings in place of the token ones;
  // P * g.h turns the row into a float offset.
  EXPECT_TRUE(std::equal(s->audio.begin(), s->audio.end(), injected.begin() + long(P * g.h)));
  // The prefill picks 'A'; step j makes letter j + 1, so the eighth step (j = 7) makes 'I'.
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(dir + "/dec.logits_raw.f32")), 'A');
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(dir + "/dec.logits_raw.gen8.f32")), 'I');
  // Later steps run too, up to the letter L, but must leave no dump.
  EXPECT_EQ(vocrin_kit::step_dumps(dir), 1);
}

}  // namespace
