// Tensor dumps of an offline run (its own test entry sets VOCRIN_DUMP_DIR): every encoder stage,
// the adapter and the first decoder step under their file names, each equal to the torch
// reference's stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kit/kit.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "kit/dumps.h"

namespace {

namespace fs = std::filesystem;
using namespace moonshine_streaming_test;

// Writes one input file for the torch reference and returns its path, or an empty string when the
// write fails. The reference has to compute with the same weights as the model under test, so the
// writer's seed and the order of its weight draws matter to every comparison below.
std::string write_case(const std::string& name, const Geometry& g, const char* block, const std::vector<float>& pcm,
                       const char* stage, const std::vector<int32_t>& tokens = {}) {
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  w.set_str("cfg.stage", stage);
  w.add_values("in.audio", {int64_t(pcm.size())}, pcm);
  // Stage cases carry no token tensor; only the decoder case passes tokens.
  if (!tokens.empty()) w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

TEST(MoonshineStreamingDump, ARunWritesItsStagesAsTorchComputesThem) {
  // An empty directory means that dumping is off in this process, so the plain test entry skips
  // instead of failing.
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as MoonshineStreamingDump.Enabled, with VOCRIN_DUMP_DIR";
  const Geometry g;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mss_dump.gguf", g)));
  const std::vector<float> pcm = chirp(4000);  // 50 embedder frames, 13 encoder frames
  const vocrin_status st = vocrin_run(l.session, pcm.data(), 4000, nullptr);
  // Random weights may never choose the end token. A run stopped by its budget has still passed
  // through each stage, so truncation counts as success here.
  ASSERT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;

  const fs::path d(dir);
  struct Stage {
    const char* file;
    const char* stage;  // the reference's name; empty: checked by size only
    size_t count;
  };
  // E also sizes the decoder's rows, which holds only while the default geometry gives encoder and
  // decoder the same width, 48.
  const size_t E = size_t(g.enc_d), V = size_t(vocab_size());
  // The counts follow the frame arithmetic: 4000 samples / 80 = 50 frames, halved with rounding up
  // to 25 and then 13. The first convolution doubles the width, hence 2 * E * 25.
  const Stage stages[] = {
      {"encoder.audio.in", "", 4000},
      {"encoder.embedder.cmvn", "cmvn", 4000},
      {"encoder.embedder.comp", "comp", 4000},
      {"encoder.embedder.linear", "linear", E * 50},
      {"encoder.embedder.conv1", "conv1", 2 * E * 25},
      {"encoder.embedder.conv2", "conv2", E * 13},
      {"encoder.block0.out", "block0", E * 13},
      {"encoder.block1.out", "block1", E * 13},
      {"encoder.final", "final", E * 13},
      {"adapter.pos_emb", "", E * 13},
      {"adapter.out", "", E * 13},
      {"decoder.embedding", "", E},
      {"decoder.embed_sum", "", E},
      {"decoder.block0.out", "", E},
      {"decoder.block1.out", "", E},
      {"decoder.output_before_head", "", E},
      {"decoder.logits_raw", "", V},
      {"decoder.logits", "", V},
  };
  std::vector<std::string> cases;
  // Cases are pushed in table order, and the check loop below relies on that order to pair results
  // with rows.
  for (const Stage& s : stages)
    if (s.stage[0] != '\0')
      cases.push_back(write_case(std::string("mss_dump_") + s.stage + ".case", g, "moonshine_streaming.stage", pcm,
                                 s.stage));
  const std::string first_step =
      write_case("mss_dump_dec.case", g, "moonshine_streaming.decoder", pcm, "", {kStart});
  cases.push_back(first_step);
  ASSERT_TRUE(vocrin_kit::run_reference(cases));
  // Advances only on rows that name a reference stage; stepping it on a size-only row would
  // compare later dumps with the wrong result.
  size_t c = 0;
  for (const Stage& s : stages) {
    SCOPED_TRACE(s.file);
    // Fatal, since the values are read from this file next.
    ASSERT_TRUE(fs::exists(d / (std::string(s.file) + ".f32")));
    EXPECT_TRUE(fs::exists(d / (std::string(s.file) + ".json")));
    const std::vector<float> got = vocrin_kit::read_f32(d / (std::string(s.file) + ".f32"));
    EXPECT_EQ(got.size(), s.count);
    if (s.stage[0] != '\0')
      EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(cases[c++]), vocrin_kit::kF32Tolerance));
  }
  // The input is dumped before any arithmetic, so it must match exactly, without a tolerance.
  EXPECT_EQ(vocrin_kit::read_f32(d / "encoder.audio.in.f32"), pcm);
  EXPECT_TRUE(vocrin_kit::all_close(vocrin_kit::read_f32(d / "decoder.logits.f32"), vocrin_kit::read_reference(first_step),
                                    vocrin_kit::kF32Tolerance))
      << "the first step's log-probabilities";
}

}  // namespace
