// Tensor dumps of a Parakeet run (its own test entry sets VOCRIN_DUMP_DIR): the encoder's stages,
// the decoder's input and first step, under the names the run gives them; the joint's logits are
// dumped as log-probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "parakeet/tiny_parakeet.h"

namespace {

namespace fs = std::filesystem;
using namespace parakeet_test;

std::vector<float> floats(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

TEST(ParakeetDump, ARunWritesItsStages) {
  const char* dir = std::getenv("VOCRIN_DUMP_DIR");
  if (dir == nullptr || dir[0] == '\0') GTEST_SKIP() << "runs as ParakeetDump.Enabled, with VOCRIN_DUMP_DIR";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Geometry g;
  g.layers = 3;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("dump.gguf", g, 7)));
  const std::vector<float> pcm = chirp(16000);  // 101 feature frames, 13 encoder frames
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  const fs::path d(dir);
  const size_t D = size_t(g.d), T = 13;
  const struct {
    const char* file;
    size_t count;
  } files[] = {
      {"enc.mel.in", size_t(g.mels) * 101},
      {"enc.pos_emb", D * (2 * T - 1)},
      {"enc.pre_encode.out", D * T},
      {"enc.block.0.ff1", D * T},
      {"enc.block.0.attn", D * T},
      {"enc.block.0.conv", D * T},
      {"enc.block.0.ff2", D * T},
      {"enc.block.0.out", D * T},
      {"enc.block.1.out", D * T},  // the middle block, 3 / 2
      {"enc.block.2.out", D * T},  // the last
      {"enc.final", D * T},
      {"dec.enc_out", D * T},
      {"dec.embed.0", size_t(g.pred_hidden)},
      {"dec.lstm.0.h.0", size_t(g.pred_hidden)},
      {"dec.lstm.0.c.0", size_t(g.pred_hidden)},
      {"dec.joint.0", size_t(vocab_size() + 5)},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const fs::path p = d / (std::string(f.file) + ".f32");
    ASSERT_TRUE(fs::exists(p));
    EXPECT_TRUE(fs::exists(d / (std::string(f.file) + ".json")));
    EXPECT_EQ(floats(p).size(), f.count);
  }
  EXPECT_EQ(floats(d / "enc.final.f32"), l.s()->encoder_out) << "the dump is the run's encoder output";
  EXPECT_EQ(floats(d / "dec.enc_out.f32"), l.s()->encoder_out);
  const std::vector<float> embed = floats(d / "dec.embed.0.f32");
  for (float v : embed) EXPECT_EQ(v, 0.0f) << "the first predictor step takes a zero embedding";
  double p = 0;
  for (float v : floats(d / "dec.joint.0.f32")) p += std::exp(double(v));
  EXPECT_NEAR(p, 1.0, 1e-4) << "log-probabilities over all outputs";
}

}  // namespace
