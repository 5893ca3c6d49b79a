// The tap that names graph stages for dumps and tests, and the dump files a Whisper run writes
// through it. Runs with dumping on and off (see DebugDump.*).
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/debug_dump.h"
#include "core/graph/tap.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace fs = std::filesystem;
using vocrin::graph::Tap;
using vocrin::graph::TapList;

namespace {

// What the tests expect, told by the environment and not asked of the library. Only the exact
// value "1" counts, and it has to be set together with a dump directory.
bool dumping() {
  const char* v = std::getenv("DUMP_EXPECTED");
  return v != nullptr && std::string(v) == "1";
}

// An unset variable gives an empty path, which dumped_stems takes as no dumps.
fs::path dump_dir() { return std::getenv("VOCRIN_DUMP_DIR") ? std::getenv("VOCRIN_DUMP_DIR") : ""; }

// Only the last extension is cut, so "encoder.block0.out.f32" becomes "encoder.block0.out". A
// missing directory gives an empty set, not an error.
std::set<std::string> dumped_stems() {
  std::set<std::string> out;
  if (dump_dir().empty() || !fs::exists(dump_dir())) return out;
  for (const auto& e : fs::directory_iterator(dump_dir()))
    if (e.path().extension() == ".f32") out.insert(e.path().stem().string());
  return out;
}

// A 1 MiB pool with no_alloc false, so each tensor has real data that vec can fill and a dump can
// read. The tensors live in the pool and are gone once the Ctx is.
struct Ctx {
  ggml_context* ctx = ggml_init({1 << 20, nullptr, false});
  ~Ctx() { ggml_free(ctx); }
  ggml_tensor* vec(int n, float v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    for (int i = 0; i < n; ++i) static_cast<float*>(t->data)[i] = v;
    return t;
  }
};

}  // namespace

TEST(GraphTap, NamesScopesRecordsAndKeepsOnlyWhileDumping) {
  vocrin::debug::dump_dir_enabled();
  Ctx c;
  TapList list;
  const Tap tap = list.tap();
  ggml_tensor* a = c.vec(3, 1.0f);
  // Shares the first two of a's three floats, which lets the flag checks below look at a view and
  // its source.
  ggml_tensor* view = ggml_view_1d(c.ctx, a, 2, 0);
  // A tap returns the tensor it was given, so it can be wrapped around an expression while a graph
  // is built.
  EXPECT_EQ(tap(view, "enc.final"), view);
  ggml_tensor* block = tap(c.vec(2, 2.0f), "enc.block.%d.out", 7);
  EXPECT_EQ(list.find("enc.block.7.out"), block);
  // Scopes nest and are joined with dots, giving "enc.block.3.attn.out" for the next tap.
  const Tap layer = tap.within("enc.block.3").within("attn");
  layer(c.vec(1, 3.0f), "out");
  // A null tensor passes through and is not recorded, which is why three entries are expected
  // below.
  EXPECT_EQ(tap(nullptr, "none"), nullptr);

  ASSERT_EQ(list.entries().size(), 3u);
  EXPECT_EQ(list.entries()[0].first, "enc.final");
  EXPECT_EQ(list.entries()[1].first, "enc.block.7.out");
  EXPECT_EQ(list.entries()[2].first, "enc.block.3.attn.out");
  EXPECT_STREQ(ggml_get_name(list.find("enc.block.3.attn.out")), "enc.block.3.attn.out");
  // find compares whole names, so a scope alone finds nothing.
  EXPECT_EQ(list.find("enc.block.3"), nullptr);
  // Kept for dumps: the view and the tensor it views, only while dumping is on.
  EXPECT_EQ((view->flags & GGML_TENSOR_FLAG_OUTPUT) != 0, dumping());
  EXPECT_EQ((a->flags & GGML_TENSOR_FLAG_OUTPUT) != 0, dumping());

  // A tap that only names keeps nothing, dumping or not.
  Tap names_only = list.tap(false);
  ggml_tensor* b = names_only(c.vec(1, 0.0f), "dec.logits");
  EXPECT_STREQ(ggml_get_name(b), "dec.logits");
  EXPECT_EQ(b->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
}

TEST(GraphTap, DumpsTheTappedStagesTheTableNames) {
  // Starts from an empty directory so that files left by another test can't be taken for this
  // one's. The comma keeps both calls under the if.
  if (dumping()) fs::remove_all(dump_dir()), fs::create_directories(dump_dir());
  vocrin::debug::dump_dir_enabled();
  Ctx c;
  TapList list;
  const Tap tap = list.tap();
  tap(c.vec(2, 1.0f), "enc.mel.in");
  tap(c.vec(2, 2.0f), "enc.block.%d.out", 0);
  tap(c.vec(2, 3.0f), "enc.block.%d.out", 11);
  tap(c.vec(2, 4.0f), "enc.blockade");  // not under the prefix "enc.block."
  tap(c.vec(2, 5.0f), "enc.unlisted");
  // The first row names one stage exactly. The second ends in a dot and matches as a prefix, with
  // the rest appended to its target: "enc.block.11.out" becomes "encoder.block" + "11.out".
  vocrin::graph::dump_taps(list, {{"enc.mel.in", "encoder.mel"}, {"enc.block.", "encoder.block"}});
  if (!dumping()) {
    EXPECT_TRUE(dumped_stems().empty());
    return;
  }
  EXPECT_EQ(dumped_stems(), (std::set<std::string>{"encoder.mel", "encoder.block0.out", "encoder.block11.out"}));
  fs::remove_all(dump_dir());
}

TEST(GraphTap, WhisperRunDumpsItsEncoderAndDecoderStages) {
  if (dumping()) fs::remove_all(dump_dir()), fs::create_directories(dump_dir());
  const whisper_test::Geometry g;
  const std::string path = whisper_test::write_model("tap_dump.gguf", g);
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 1;
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, &sp, &session), VOCRIN_STATUS_OK);
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  // No step up in temperature means no retries at higher temperatures, which could add decoder
  // passes.
  ext.temperature_increment = 0.0f;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.extension = &ext;
  // One second at 16 kHz; 0.1 radian per sample is a tone of about 255 Hz.
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.1f * float(i));
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
  vocrin_session_free(session);
  vocrin_model_free(model);
  const std::set<std::string> got = dumped_stems();
  if (!dumping()) {
    EXPECT_TRUE(got.empty());
    return;
  }
  std::set<std::string> want{"encoder.mel",        "encoder.conv1",
                             "encoder.conv2",      "encoder.pos_emb",
                             "encoder.embed",      "encoder.final",
                             "decoder.embedding",  "decoder.position_embedding",
                             "decoder.embed_sum",  "decoder.output_before_head",
                             "decoder.logits_raw", "decoder.logits"};
  // The block stems follow the layer counts of the geometry the model was written from.
  for (int i = 0; i < g.enc_layers; ++i) want.insert("encoder.block" + std::to_string(i) + ".out");
  for (int i = 0; i < g.dec_layers; ++i) want.insert("decoder.block" + std::to_string(i) + ".out");
  // Two passes instead of one comparison of sets, so each missing or surplus stem is reported by
  // name. The one stem allowed below without being required may or may not appear.
  for (const std::string& stem : want) EXPECT_TRUE(got.count(stem)) << stem;
  for (const std::string& stem : got)
    EXPECT_TRUE(want.count(stem) || stem == "decoder.logits_raw.gen20") << "unexpected dump " << stem;
  fs::remove_all(dump_dir());
}
