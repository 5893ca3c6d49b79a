// The same torch GigaAM CTC network through both engines: exported with torch.onnx.export to the
// graph names the application's ONNX GigaAM pipeline reads (tests/vocrin/kit/export_gigaam_onnx.py),
// and as a GGUF file through the library. The file stores the window and filterbank the pipeline
// computes, so one recording gives both engines the same features and the same tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asr_onnx/gigaam/gigaam.h"
#include "features/mel.h"
#include "gigaam/tiny_gigaam.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace gigaam_test;

TEST(GigaamOnnx, TheExportedNetworkGivesTheLibrarysText) {
  Geometry g;
  g.head = HeadKind::ctc;
  g.num_mels = 64;
  g.n_fft = g.win = 320;
  g.hop = 160;
  g.window = asr_onnx::features::window(true, 320);
  g.filterbank = asr_onnx::features::filterbank(64, 320, 16000.0f, 0.0f, 8000.0f).data;
  ASSERT_EQ(g.filterbank.size(), size_t(64 * 161));
  const std::vector<float> pcm = chirp(20000);
  const uint32_t seed = 21;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("onnx_ctc.gguf", g, seed)));
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  const std::string want = vocrin_full_text(l.session);
  ASSERT_GT(l.session->tokens.size(), 2u) << want;
  for (const auto& t : l.session->tokens) ASSERT_NE(t.id, 0) << "the pipeline leaves <unk> out of its text";
  const int frames = vocrin::gigaam::frame_count(l.m()->front, int64_t(pcm.size()));

  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_u32("kit.n_frames", uint32_t(frames));
  const std::string case_path = vocrin_kit::temp_file("onnx_ctc_case.gguf");
  ASSERT_TRUE(w.write(case_path));
  const fs::path out = fs::path(vocrin_kit::temp_file("onnx_gigaam_export"));
  fs::remove_all(out);
  fs::create_directories(out);
  const auto r = tivok::test::run_command("/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/export_gigaam_onnx.py '" +
                                          case_path + "' '" + out.string() + "' 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  auto model = asr_onnx::gigaam::load(out);
  ASSERT_TRUE(model) << model.error().message;
  auto text = asr_onnx::gigaam::transcribe(*model, pcm);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, want);
}

}  // namespace
