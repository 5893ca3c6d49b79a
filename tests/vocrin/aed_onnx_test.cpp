// The same torch Cohere and Canary networks through both engines: exported with torch.onnx.export
// to the graph names the application's ONNX pipelines read (tests/vocrin/kit/export_aed_onnx.py),
// and as GGUF files through the library. The exported front ends compute the library's log-mel
// features from the waveform, with the window and filterbank the file's front end uses.
//
// Canary: the pipeline primes with the nine-token "canary2" prompt (punctuation on, inverse text
// normalisation off for a small vocabulary), which a "canary2" file gives the library too.
// Cohere: the pipeline primes with nine tokens, the library with ten (a leading word mark), so the
// exported graphs are driven through ONNX Runtime (tests/node/aed_tokens.js) with the library's ten.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asr_onnx/canary/canary.h"
#include "asr_onnx/cohere/cohere.h"
#include "canary/tiny_canary.h"
#include "cohere_asr/tiny_cohere.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// The window and filterbank of a loaded model's front end, and the waveform length, for the exporter.
void add_front_end(vocrin_kit::ModelWriter& w, const vocrin::MelFrontend& mel, size_t n_samples) {
  w.set_u32("kit.n_samples", uint32_t(n_samples));
  std::vector<float> window(mel.window().begin(), mel.window().end());
  w.add_values("in.window", {int64_t(window.size())}, window);
  w.add_values("in.filterbank", {mel.n_bins(), mel.config().num_mels}, mel.filterbank());
}

fs::path export_dir(const std::string& name) {
  const fs::path out = fs::path(vocrin_kit::temp_file(name));
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

tivok::test::CommandOutput export_graphs(const char* family, const std::string& case_path, const fs::path& out) {
  return tivok::test::run_command("/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/export_aed_onnx.py " +
                                  std::string(family) + " '" + case_path + "' '" + out.string() + "' 2>&1");
}

// A tiny "canary2" Canary model whose self-attention weighs in on every step; it still ends at
// the fixture's end position. `edit` adds to the file.
std::string canary_model(const std::string& name, uint32_t seed,
                         const std::function<void(vocrin_kit::ModelWriter&)>& edit) {
  using namespace canary_test;
  Geometry g;
  g.prompt_format = "canary2";
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g, [&](tivok::test::TinyModel& m) {
    for (int i = 0; i < g.dec_layers; ++i)
      for (const char* leaf : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.o.weight"})
        m.scale[vocrin::layer_tensor_name("dec.layer.%d.", i, leaf)] = 0.6f;
  });
  edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

TEST(CanaryOnnx, TheExportedNetworkGivesTheLibrarysText) {
  using namespace canary_test;
  struct Case {
    const char* pad;
    std::vector<float> pcm;
  };
  for (const Case& c : {Case{"reflect", chirp(24000)}, Case{"constant", chirp(17000)}}) {
    SCOPED_TRACE(c.pad);
    auto pad_mode = [&](vocrin_kit::ModelWriter& w) { w.set_str("stt.frontend.pad_mode", c.pad); };
    const std::vector<float>& pcm = c.pcm;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, canary_model("onnx_canary.gguf", 23, pad_mode)));
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    const std::string want = vocrin_full_text(l.session);
    ASSERT_FALSE(want.empty());

    const std::string case_path = canary_model("onnx_canary_case.gguf", 23, [&](vocrin_kit::ModelWriter& w) {
      pad_mode(w);
      add_front_end(w, *l.m()->mel_frontend, pcm.size());
    });
    ASSERT_FALSE(case_path.empty());
    const fs::path out = export_dir("onnx_canary_export");
    const auto r = export_graphs("canary", case_path, out);
    ASSERT_EQ(r.exit_code, 0) << r.output;

    auto model = asr_onnx::canary::load(out);
    ASSERT_TRUE(model) << model.error().message;
    auto result = asr_onnx::canary::transcribe(*model, pcm, std::string("en"), false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, want);
  }
}

// A tiny Cohere model whose self- and cross-attention are strong enough that the decode varies its
// tokens with the audio and runs to the end of the decoder's positions; `edit` adds to the file.
std::string cohere_model(const std::string& name, uint32_t seed,
                         const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  using namespace cohere_test;
  const Geometry g;
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g, [&](tivok::test::TinyModel& m) {
    for (int i = 0; i < g.dec_layers; ++i) {
      for (const char* leaf : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight"})
        m.scale[vocrin::layer_tensor_name(vocrin::cohere::tensor::kDecBlock, i, leaf)] = 1.0f;
      for (const char* leaf : {"cross_attn.v.weight", "cross_attn.out.weight"})
        m.scale[vocrin::layer_tensor_name(vocrin::cohere::tensor::kDecBlock, i, leaf)] = 1.5f;
    }
  });
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

TEST(CohereOnnx, TheExportedNetworkGivesTheLibrarysTokens) {
  using namespace cohere_test;
  const Geometry g;
  const int room = g.max_seq - 10;  // the ten-token prompt
  for (const auto& [label, pcm] : {std::pair<const char*, std::vector<float>>{"chirp", chirp(24000)},
                                   {"square", square(20000)}}) {
    SCOPED_TRACE(label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, cohere_model("onnx_cohere.gguf", 31)));
    const vocrin_status st = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr);
    ASSERT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
    const std::string raw = l.s()->raw_text;
    ASSERT_FALSE(raw.empty());

    const std::string case_path = cohere_model("onnx_cohere_case.gguf", 31, [&](vocrin_kit::ModelWriter& w) {
      add_front_end(w, *l.m()->mel_frontend, pcm.size());
    });
    ASSERT_FALSE(case_path.empty());
    const fs::path out = export_dir("onnx_cohere_export");
    const auto r = export_graphs("cohere", case_path, out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The exported folder is one the pipeline loads.
    auto model = asr_onnx::cohere::load(out);
    ASSERT_TRUE(model) << model.error().message;

    std::vector<int32_t> prompt;
    for (const std::string& p : vocrin::cohere::prompt_pieces("en")) prompt.push_back(l.m()->tok.token_id(p));
    ASSERT_EQ(prompt.size(), 10u);
    std::string ids;
    for (int32_t id : prompt) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    const fs::path wave = out / "wave.f32";
    std::ofstream(wave, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 4));
    const auto tokens = tivok::test::run_command("node '" TIVOK_SOURCE_DIR "/tests/node/aed_tokens.js' cohere '" +
                                                 out.string() + "' '" + wave.string() + "' " + ids + " " +
                                                 std::to_string(kEnd) + " " + std::to_string(room));
    ASSERT_EQ(tokens.exit_code, 0) << tokens.output;
    // The ids as JSON: "[a,b,c]".
    std::vector<int32_t> got;
    std::string s = tokens.output;
    for (char& c : s)
      if (c == '[' || c == ']' || c == ',') c = ' ';
    std::istringstream in(s);
    for (int32_t id; in >> id;) got.push_back(id);
    ASSERT_FALSE(got.empty()) << tokens.output;
    EXPECT_EQ(l.m()->tok.decode(got.data(), got.size()), raw) << tokens.output;
  }
}

}  // namespace
