// Tensor dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the encoder's stages, the first
// decoder step's stages and the raw logits of the step at position 20, under their file names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/backend_select.h"
#include "moonshine/moonshine.h"
#include "moonshine/tiny_moonshine.h"
#include "kit/kit.h"
#include "kit/dumps.h"

namespace {

namespace fs = std::filesystem;
using namespace moonshine_test;

TEST(MoonshineDump, ARunWritesItsStages) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as MoonshineDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  g.ending = Ending::never;  // 32 tokens: the step at position 20 is reached
  const std::string path = write_model("dump.gguf", g);
  // An accelerator's step graph gives way to the per-token graphs while dumping.
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendVulkan));
  const std::vector<float> pcm = chirp(4000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 4000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED);

  const fs::path d(dir);
  const int64_t D = g.d, V = vocab_size();
  const struct {
    const char* file;
    size_t count;
  } files[] = {
      {"encoder.audio.in", 4000},
      {"encoder.conv1", size_t(D) * 249},
      {"encoder.groupnorm", size_t(D) * 249},
      {"encoder.conv2", size_t(g.mid_channels) * 82},
      {"encoder.conv3", size_t(D) * 40},
      {"encoder.block0.out", size_t(D) * 40},
      {"encoder.block1.out", size_t(D) * 40},
      {"encoder.final", size_t(D) * 40},
      {"decoder.embedding", size_t(D)},
      {"decoder.embed_sum", size_t(D)},
      {"decoder.block0.out", size_t(D)},
      {"decoder.block1.out", size_t(D)},
      {"decoder.output_before_head", size_t(D)},
      {"decoder.logits_raw", size_t(V)},
      {"decoder.logits", size_t(V)},
      {"decoder.logits_raw.gen20", size_t(V)},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    ASSERT_TRUE(fs::exists(d / (std::string(f.file) + ".f32")));
    EXPECT_TRUE(fs::exists(d / (std::string(f.file) + ".json")));
    EXPECT_EQ(vocrin_kit::read_f32(d / (std::string(f.file) + ".f32")).size(), f.count);
  }
  EXPECT_EQ(vocrin_kit::read_f32(d / "encoder.audio.in.f32"), pcm);
  EXPECT_EQ(vocrin_kit::read_f32(d / "encoder.final.f32"), l.s()->encoder_out);
}

}  // namespace
