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
#include "kit/kit.h"
#include "kit/dumps.h"

namespace {

namespace fs = std::filesystem;
using namespace parakeet_test;

// Sizes are checked for each listed stage, values only where the run gives something to compare
// with: the encoder output, the first embedding and the joint. An empty name from fresh_dump_dir
// skips the test, so an ordinary run of the suite doesn't fail for lack of dumps.
TEST(ParakeetDump, ARunWritesItsStages) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as ParakeetDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  // Three layers keep the first, middle and last block apart: 3 / 2 = 1. With two layers the
  // middle index would also be 1, which is the last block.
  g.layers = 3;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("dump.gguf", g, 7)));
  const std::vector<float> pcm = chirp(16000);  // 101 feature frames, 13 encoder frames
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  const fs::path d(dir);
  const size_t D = size_t(g.d), T = 13;
  // Counts are in floats, not bytes. With T = 13 the position table covers relative offsets -12 to
  // 12, so 2 * 13 - 1 = 25 rows of D; the joint row is the vocabulary plus five duration outputs.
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
    // Fatal, so a missing stage is reported as missing and not as a wrong size from the read
    // below.
    ASSERT_TRUE(fs::exists(p));
    EXPECT_TRUE(fs::exists(d / (std::string(f.file) + ".json")));
    EXPECT_EQ(vocrin_kit::read_f32(p).size(), f.count);
  }
  // Compared exactly, with no tolerance: the dump has to hold the very floats the session keeps.
  EXPECT_EQ(vocrin_kit::read_f32(d / "enc.final.f32"), l.s()->encoder_out) << "the dump is the run's encoder output";
  EXPECT_EQ(vocrin_kit::read_f32(d / "dec.enc_out.f32"), l.s()->encoder_out);
  const std::vector<float> embed = vocrin_kit::read_f32(d / "dec.embed.0.f32");
  // An empty vector would pass this loop unchecked; the size check in the table above rules that
  // out.
  for (float v : embed) EXPECT_EQ(v, 0.0f) << "the first predictor step takes a zero embedding";
  // Raw logits would almost surely not sum to 1 after exp, so the sum tells the normalised form
  // from the unnormalised one.
  double p = 0;
  for (float v : vocrin_kit::read_f32(d / "dec.joint.0.f32")) p += std::exp(double(v));
  EXPECT_NEAR(p, 1.0, 1e-4) << "log-probabilities over all outputs";
}

// While dumping, cache-aware chunks keep the normalised block inputs as their attention caches
// (not keys and values) and still give the offline frames; buffered windows dump under their
// chunk's scope.
TEST(ParakeetDump, StreamsWriteTheirChunks) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as ParakeetDump.Enabled, with VOCRIN_DUMP_DIR";
  const fs::path d(dir);
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.style = AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  // A left padding of kernel - 1 and none on the right makes the convolution causal, so a chunk
  // never needs samples that have not arrived and can match the offline run.
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  // Per-feature statistics depend on the whole signal, which a chunk has not seen; without
  // normalisation both runs see the same features.
  g.normalize = "none";
  g.layers = 3;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("dump_stream.gguf", g, 7)));
  const std::vector<float> pcm = chirp(8000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // Copied before the stream begins, because the stream runs on the same session.
  const std::vector<float> offline = l.s()->encoder_out;
  ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
  std::vector<float> frames;
  // Each feed passes a fixed 2000 samples, so the signal length must be a multiple of that: 8000
  // gives four feeds.
  for (size_t at = 0; at < pcm.size(); at += 2000) {
    ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data() + at, 2000, nullptr), VOCRIN_STATUS_OK);
  }
  ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
  // Read after finalize, so that chunks flushed by it are counted too. Files are numbered from 0
  // to chunks - 1.
  const int chunks = l.s()->cache.chunk_counter;
  ASSERT_GE(chunks, 3);
  for (int c = 0; c < chunks; ++c) {
    const std::vector<float> e = vocrin_kit::read_f32(d / ("stream.chunk." + std::to_string(c) + ".enc_out.f32"));
    frames.insert(frames.end(), e.begin(), e.end());
  }
  // Fatal, since the loop below indexes both vectors by the offline length.
  ASSERT_EQ(frames.size(), offline.size());
  for (size_t i = 0; i < offline.size(); ++i) ASSERT_NEAR(frames[i], offline[i], 1e-4) << i;
  const size_t D = size_t(g.d);
  EXPECT_EQ(vocrin_kit::read_f32(d / "stream.chunk.0.mel_in.f32").size(), size_t(g.mels) * 9) << "the first chunk, no cache";
  // 25 columns are the nine cached ones plus 16 new ones, two encoder frames at eightfold
  // subsampling.
  EXPECT_EQ(vocrin_kit::read_f32(d / "stream.chunk.1.mel_in.f32").size(), size_t(g.mels) * 25) << "nine cache columns";
  for (int layer : {0, 1, 2}) {
    SCOPED_TRACE(layer);
    EXPECT_EQ(vocrin_kit::read_f32(d / ("stream.chunk.1.cache_lc_in_" + std::to_string(layer) + ".f32")).size(), D * 4);
    EXPECT_EQ(vocrin_kit::read_f32(d / ("stream.chunk.1.cache_lt_out_" + std::to_string(layer) + ".f32")).size(), D * 8);
  }
  EXPECT_EQ(vocrin_kit::read_f32(d / "stream.chunk.1.channel_len.f32"), std::vector<float>{4.0f});
  // The channel cache is what the chunks attend to while dumping: after the first chunk it holds frames.
  bool filled = false;
  // A cache of zeros would have the right size as well, so the size check above cannot show that
  // the first chunk was stored.
  for (float v : vocrin_kit::read_f32(d / "stream.chunk.1.cache_lc_in_0.f32")) filled = filled || v != 0.0f;
  EXPECT_TRUE(filled);

  // The buffered stream writes to the same directory under the same chunk numbers, so everything
  // read from the cache-aware stream has to be read before this point.
  Geometry b = g;
  b.style = AttContextStyle::chunked_limited_with_rc;
  // Replaces the causal padding that b copied from g.
  b.conv_left = b.conv_right = -1;
  Loaded lb;
  ASSERT_NO_FATAL_FAILURE(open(&lb, write_model("dump_buffered.gguf", b, 7)));
  ASSERT_EQ(vocrin_stream_begin(lb.session, nullptr, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_feed(lb.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_finalize(lb.session, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(vocrin_kit::read_f32(d / "stream.chunk.0.audio_in.f32").size(), size_t(2560)) << "the first chunk and its right context";
  EXPECT_TRUE(fs::exists(d / "stream.chunk.1.enc.final.f32"));
  EXPECT_TRUE(fs::exists(d / "stream.chunk.1.enc_out.f32"));
}

}  // namespace
