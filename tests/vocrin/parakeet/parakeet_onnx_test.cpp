// The same torch Parakeet network through both engines: exported with torch.onnx.export to the
// graph names the application's ONNX Parakeet pipeline reads (tests/vocrin/kit/export_parakeet_onnx.py),
// and as a GGUF file through the library. The pipeline puts 0.25 s of silence before the audio,
// decodes as a plain transducer and feeds the blank first: an RNN-T model whose blank embedding
// row is zero, given the same lead-in, gives the same tokens in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "parakeet/parakeet.h"
#include "parakeet/tiny_parakeet.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace parakeet_test;

TEST(ParakeetOnnx, TheExportedNetworkGivesTheLibrarysText) {
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.pred_layers = 2;
  tivok::test::TinyModel m;
  m.values["pred.embed.weight"] = [](const auto& t, std::vector<float> v) {
    std::fill(v.end() - t.ne[0], v.end(), 0.0f);  // the blank's row
    return v;
  };
  const std::vector<float> speech = chirp(20000);
  std::vector<float> pcm(4000, 0.0f);
  pcm.insert(pcm.end(), speech.begin(), speech.end());

  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("onnx_rnnt.gguf", g, 31, m)));
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  const std::string want = vocrin_full_text(l.session);
  ASSERT_FALSE(want.empty());
  const auto& mel = *l.m()->mel;
  std::vector<float> window(mel.window().begin(), mel.window().end());

  const std::string case_path = write_model("onnx_rnnt_case.gguf", g, 31, m, [&](vocrin_kit::ModelWriter& w) {
    w.set_str("kit.block", "parakeet.export");
    w.set_u32("kit.n_samples", uint32_t(pcm.size()));
    w.add_values("in.window", {int64_t(window.size())}, window);
    w.add_values("in.filterbank", {mel.n_bins(), g.mels}, mel.filterbank());
  });
  ASSERT_FALSE(case_path.empty());
  const fs::path out = fs::path(vocrin_kit::temp_file("onnx_rnnt_export"));
  fs::remove_all(out);
  fs::create_directories(out);
  const auto r = tivok::test::run_command("/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/export_parakeet_onnx.py '" +
                                          case_path + "' '" + out.string() + "' 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  auto model = asr_onnx::parakeet::load(out);
  ASSERT_TRUE(model) << model.error().message;
  auto result = asr_onnx::parakeet::transcribe_samples(*model, speech);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, want);
}

}  // namespace
