// The library's dumped features through the same network exported from the torch reference and
// run by ONNX Runtime: the same greedy CTC tokens (its own test entry sets VOCRIN_DUMP_DIR).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sensevoice/tiny_sensevoice.h"
#include "kit/kit.h"
#include "kit/dumps.h"

namespace {

namespace fs = std::filesystem;
using namespace sensevoice_test;

// The exit status and standard output of a shell command.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  // popen reads only standard output, so the export command adds 2>&1 to bring its errors into the
  // log, while the node command leaves them out and its output can be compared whole.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  std::array<char, 4096> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose gives a wait status rather than the bare exit code, but it is 0 just when the command
  // exited with 0, which is what the callers check.
  return {pclose(p), out};
}

TEST(SenseVoiceOnnx, TheExportedNetworkOnTheDumpedFeaturesGivesTheLibrarysTokens) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as SenseVoiceOnnx.Enabled, with VOCRIN_DUMP_DIR";
  const fs::path d(dir);
  const Geometry g;
  const uint32_t seed = 7;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("onnx.gguf", g, seed)));
  const std::vector<float> pcm = chirp(20000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 20000, nullptr), VOCRIN_STATUS_OK);
  std::string ids = "[";
  // The length test puts a comma before each id but the first, since "[" alone has length 1: ids 5
  // and 9 give "[5,9]".
  for (const auto& t : l.session->tokens) ids += (ids.size() > 1 ? "," : "") + std::to_string(t.id);
  ids += "]";
  ASSERT_GT(l.session->tokens.size(), 2u);

  const std::vector<float> feats = vocrin_kit::read_f32(d / "frontend.fbank.lfr.cmvn.out.f32");
  const int T = int(feats.size()) / g.d_input;
  // 20000 samples give 1 + (20000 - 400) / 160 = 123 whole fbank frames; at 6 per row that is
  // 20.5, rounded up to 21.
  ASSERT_EQ(T, 21);
  EXPECT_EQ(feats, l.s()->features) << "the dump holds the run's features";
  EXPECT_EQ(vocrin_kit::read_f32(d / "ctc.log_probs.f32").size(), size_t(T + 4) * size_t(vocab_size()));

  // The same geometry and seed as onnx.gguf, so the exported network carries the weights the
  // library just ran.
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "sensevoice.network");
  w.set_str("cfg.stage", "ctc.log_probs");
  // The run had null parameters, which select the auto language row and the row with text
  // normalisation; the export must use the same two.
  w.set_u32("cfg.lid", uint32_t(kRowAuto));
  w.set_u32("cfg.textnorm", uint32_t(kRowWithItn));
  w.add_values("in.features", {g.d_input, T}, feats);
  const fs::path work = d / "onnx";
  fs::create_directories(work);
  const std::string case_path = (work / "case.gguf").string();
  ASSERT_TRUE(w.write(case_path));
  const auto [exported, log] = shell("/usr/bin/python3 '" TIVOK_SOURCE_DIR "/bench/peer/export_sensevoice.py' '" +
                                     case_path + "' '" + work.string() + "' 2>&1");
  ASSERT_EQ(exported, 0) << log;
  const auto [ran, out] = shell("node '" TIVOK_SOURCE_DIR "/tests/node/sensevoice_tokens.js' '" +
                                (work / "sensevoice.onnx").string() + "' '" + (work / "features.f32").string() +
                                "' " + std::to_string(T) + " " + std::to_string(g.d_input));
  ASSERT_EQ(ran, 0) << out;
  // An exact comparison: a space or a trailing newline printed by the script would fail it.
  EXPECT_EQ(out, ids);
}

}  // namespace
