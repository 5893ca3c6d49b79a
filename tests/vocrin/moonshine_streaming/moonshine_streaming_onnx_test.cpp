// The same torch Moonshine streaming network through both engines: exported with torch.onnx.export
// to the five graphs the application's ONNX pipeline reads (tests/vocrin/kit/
// export_moonshine_streaming_onnx.py), and as a GGUF file through the library. The recording is
// whole encoder frames and the model ends its text on the end token before either engine's budget,
// so both give the same tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asr_onnx/moonshine/streaming.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace onnx_ms = asr_onnx::moonshine::streaming;
using namespace moonshine_streaming_test;

struct OnnxCase {
  const char* label;
  Geometry g;
  int samples;  // whole encoder frames of 320 samples; a last frontend chunk shorter than 1280
  uint32_t seed;  // one whose text ends on the end token after a few tokens
};

std::vector<OnnxCase> cases() {
  Geometry plain = app_geometry();
  Geometry projected = app_geometry();
  projected.adapter_proj = true;
  projected.dec_d = 64;  // heads of 32: 25 rotary dimensions rounded down to 24
  projected.pad_multiple = 16;  // encoder heads of 24 padded to 32
  projected.windows = {4, 1, 2, 3};
  return {{"equal widths", plain, 121 * 320, kAppSeed}, {"adapter projection, padded heads", projected, 97 * 320, 3}};
}

TEST(MoonshineStreamingOnnx, TheExportedGraphsGiveTheLibrarysTokens) {
  int index = 0;
  for (const OnnxCase& c : cases()) {
    SCOPED_TRACE(c.label);
    const std::string tag = std::to_string(index++);
    const std::vector<float> pcm = chirp(c.samples);
    const std::string path = write_model("onnx_mss_" + tag + ".gguf", c.g, c.seed);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path));
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK)
        << "the library's text ends on the end token within its budget";
    std::vector<int64_t> want;
    for (const auto& t : l.session->tokens) want.push_back(t.id);
    const fs::path out = fs::path(vocrin_kit::temp_file("onnx_mss_export_" + tag));
    fs::remove_all(out);
    fs::create_directories(out);
    const auto r = tivok::test::run_command("/usr/bin/python3 " TIVOK_SOURCE_DIR
                                            "/tests/vocrin/kit/export_moonshine_streaming_onnx.py '" +
                                            path + "' '" + out.string() + "' 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.output;

    auto model = onnx_ms::load(out);
    ASSERT_TRUE(model) << model.error().message;
    // The pipeline stops at its own budget and on repeats; the comparison needs neither.
    ASSERT_GE(want.size(), 2u);
    ASSERT_LT(want.size(), onnx_ms::token_limit(pcm.size(), model->config));
    for (size_t i = 0, run = 0; i < want.size(); ++i) {
      run = i > 0 && want[i] == want[i - 1] ? run + 1 : 1;
      ASSERT_LE(run, 8u) << "the pipeline stops a token repeated more than 8 times";
    }
    auto ids = onnx_ms::transcribe(*model, pcm);
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, want);
    EXPECT_EQ(onnx_ms::decode_tokens(model->tokens, *ids), vocrin_full_text(l.session));
  }
}

}  // namespace
