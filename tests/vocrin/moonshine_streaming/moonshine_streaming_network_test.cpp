// The Moonshine streaming network of tiny random models against the torch reference: the
// embedder stage by stage, the window masks and encoder layers, the adapter at a frame offset,
// the decoder's log-probabilities through the cache and the greedy tokens of whole runs, with and
// without flash attention, F32 and F16 weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/graph/tap.h"
#include "kit/kit.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"

namespace {

using namespace moonshine_streaming_test;
namespace ms = vocrin::moonshine_streaming;

constexpr int kSamples = 4000;  // 50 embedder frames, 13 encoder frames

// Builds a reference input from the geometry and seed of the model under test. Both must be the
// ones given to write_model, or the two sides would compute with different weights. The result is
// an empty path when the write fails.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const char* block,
                       const std::vector<float>& pcm, const char* stage = "",
                       const std::function<void(vocrin_kit::ModelWriter&)>& extra = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  w.set_str("cfg.stage", stage);
  w.add_values("in.audio", {int64_t(pcm.size())}, pcm);
  // Runs last, after keys, weights and audio, to add the inputs that only one kind of block reads.
  if (extra) extra(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// The encoder graph's stage `name` over the padded samples, computed alone.
std::vector<float> stage(const Loaded& l, const std::vector<float>& pcm, const std::string& name) {
  // The graph and the taps are declared outside both callbacks because the first fills them and
  // the second writes inputs through them.
  ms::EncoderGraph eg;
  vocrin::graph::TapList taps;
  const auto& hp = l.m()->hparams;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) {
        ms::build_encoder_graph(&eg, ctx, l.m()->weights, hp, int(pcm.size()), true, taps.tap());
        // Returning the tapped tensor makes it the output of the computation, so only the
        // operations it depends on are run.
        return taps.find(name);
      },
      [&] {
        ggml_backend_tensor_set(eg.audio, pcm.data(), 0, pcm.size() * 4);
        // One buffer serves all layers: it is refilled with a layer's widths and copied out before
        // the next layer overwrites it.
        std::vector<float> mask(size_t(eg.T) * size_t(eg.T));
        for (size_t i = 0; i < eg.masks.size(); ++i) {
          // Later stages can skip masks as well: block0 does not depend on the second layer's
          // mask. Writing to a tensor without a buffer would abort inside ggml.
          if (eg.masks[i]->buffer == nullptr) continue;  // an embedder stage reads no mask
          ms::fill_sliding_window_mask(eg.T, hp.enc.windows[2 * i], hp.enc.windows[2 * i + 1], mask.data());
          ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * 4);
        }
      });
}

// Log-probabilities of each prompt position, one cached step at a time over the run's cross rows.
std::vector<float> stepped_logprobs(const Loaded& l, const std::vector<int32_t>& prompt, bool flash) {
  // Needs an earlier vocrin_run on the session, which leaves the cross rows and their count in the
  // cache. Steps must go upward from 0: each one stores its own self-attention row and reads those
  // before it, so rows left from the run are replaced before use.
  std::vector<float> all;
  for (int at = 0; at < int(prompt.size()); ++at) {
    ms::DecoderKvGraph g;
    const std::vector<float> row = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph* gf) {
          ms::build_decoder_kv_graph(&g, ctx, l.m()->weights, l.m()->hparams, l.s()->kv, at, l.s()->kv.n_cross, false,
                                     flash);
          // The whole prebuilt graph is added, not just the logits. Cache writes need not be
          // ancestors of the logits, and without them the next step would read stale rows.
          for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) ggml_build_forward_expand(gf, ggml_graph_node(g.graph, i));
          return g.logits;
        },
        [&] {
          ggml_backend_tensor_set(g.token_ids, &prompt[size_t(at)], 0, 4);
          ggml_backend_tensor_set(g.pos_ids, &at, 0, 4);
        });
    // Rows are appended in prompt order, giving prompt length times vocabulary size values, the
    // layout of the reference result.
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

// One parameter set. The label also goes into every file name, so instances do not overwrite each
// other's models and cases.
struct NetworkCase {
  const char* label;
  Geometry g;
  uint32_t seed;
  vocrin_kit::Tolerance tol;
  // googletest finds this by argument lookup and prints the label in failures instead of the raw
  // bytes of the struct.
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.label; }
};

Geometry geometry(int pad, float rotary, ggml_type mt = GGML_TYPE_F32, bool proj = false) {
  Geometry g;
  g.pad_multiple = pad;
  g.rotary = rotary;
  g.matrix_type = mt;
  g.adapter_proj = proj;
  // Widens the decoder to 64 against the encoder's 48, so the projection has to change the width
  // and a skipped one cannot go unnoticed.
  if (proj) g.dec_d = 64;
  return g;
}

class MoonshineStreamingNetwork : public testing::TestWithParam<NetworkCase> {};

TEST_P(MoonshineStreamingNetwork, StagesAdapterDecoderAndGreedyRunsMatchTorch) {
  const NetworkCase& c = GetParam();
  const std::string path = write_model(std::string("msnet_") + c.label + ".gguf", c.g, c.seed);
  ASSERT_FALSE(path.empty());
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(kSamples);
  // 4000 samples / 80 = 50 frames, then 25 and 13 after the two halving convolutions.
  const int T = 13;
  const int64_t V = vocab_size();

  // The stage names, the tap names below and the first eight entries of cases are matched by
  // index, so the three must keep the same order and the stage cases must be pushed before the
  // others.
  const std::vector<std::string> stages{"cmvn",  "comp",   "linear", "conv1", "conv2",
                                        "block0", "block1", "final"};
  const std::vector<std::string> taps{"enc.embedder.cmvn.out",   "enc.embedder.comp.out", "enc.embedder.linear.out",
                                      "enc.embedder.conv1.out",  "enc.embedder.conv2.out", "enc.block.0.out",
                                      "enc.block.1.out",         "enc.final"};
  std::vector<std::string> cases;
  for (const std::string& st : stages)
    cases.push_back(write_case(std::string(c.label) + "_" + st + ".case", c.g, c.seed, "moonshine_streaming.stage", pcm,
                               st.c_str()));
  // The engine's own encoder output is also what the reference's adapter receives, so the adapter
  // check measures the adapter alone and not the encoder's rounding on top.
  const std::vector<float> final = stage(l, pcm, "enc.final");
  ASSERT_EQ(final.size(), size_t(c.g.enc_d) * T);
  // A nonzero start shows that position rows are taken from the absolute frame; an adapter that
  // always began at row 0 would fail.
  const int first = 7;
  const std::string adapter_case = write_case(std::string(c.label) + "_adapter.case", c.g, c.seed,
                                              "moonshine_streaming.adapter", pcm, "", [&](vocrin_kit::ModelWriter& w) {
                                                w.add_values("in.frames", {c.g.enc_d, T}, final);
                                                w.set_u32("cfg.first", first);
                                              });
  const std::vector<int32_t> prompt{kStart, 9, 30, 12, 22, 5};
  const std::string dec_case = write_case(std::string(c.label) + "_dec.case", c.g, c.seed,
                                          "moonshine_streaming.decoder", pcm, "", [&](vocrin_kit::ModelWriter& w) {
                                            w.add_i32("in.tokens", {int64_t(prompt.size())}, prompt);
                                          });
  const std::string greedy_case =
      write_case(std::string(c.label) + "_greedy.case", c.g, c.seed, "moonshine_streaming.greedy", pcm);
  cases.push_back(adapter_case);
  cases.push_back(dec_case);
  cases.push_back(greedy_case);
  // Runs all cases in one call, and has to come before the first read_reference.
  ASSERT_TRUE(vocrin_kit::run_reference(cases));

  for (size_t i = 0; i < stages.size(); ++i)
    EXPECT_TRUE(vocrin_kit::all_close(stage(l, pcm, taps[i]), vocrin_kit::read_reference(cases[i]), c.tol))
        << stages[i];

  // The adapter at absolute frames 7 .. 19 (position rows 7 on).
  std::vector<float> adapted;
  ASSERT_EQ(ms::adapter(l.s(), final.data(), T, first, false, &adapted), VOCRIN_STATUS_OK);
  EXPECT_TRUE(vocrin_kit::all_close(adapted, vocrin_kit::read_reference(adapter_case), c.tol)) << "adapter";

  // A run fills the cross rows; the decoder steps over them give the prompt's log-probabilities.
  const vocrin_status ran = vocrin_run(l.session, pcm.data(), kSamples, nullptr);
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  // The stepped decoder reads this many cross rows, so a wrong count here would show up below as
  // wrong log-probabilities.
  ASSERT_EQ(l.s()->kv.n_cross, T);
  const std::vector<float> want_dec = vocrin_kit::read_reference(dec_case);
  ASSERT_EQ(want_dec.size(), prompt.size() * size_t(V));
  for (bool flash : {true, false})
    EXPECT_TRUE(vocrin_kit::all_close(stepped_logprobs(l, prompt, flash), want_dec, c.tol)) << "flash " << flash;

  // Whole runs, flash and plain attention.
  std::vector<int32_t> want;
  // The reference returns its ids as floats, which hold small integers exactly, so the cast loses
  // nothing.
  for (float f : vocrin_kit::read_reference(greedy_case)) want.push_back(int32_t(f));
  ASSERT_FALSE(want.empty()) << "pick a seed whose greedy decode emits text";
  const int G = ms::generation_budget(l.m()->hparams, T);
  // A decode that fills the whole budget was cut off and must report truncation; a shorter one
  // ended by itself and must report OK.
  const vocrin_status want_status = int(want.size()) == G ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
  for (bool flash : {true, false}) {
    SCOPED_TRACE(testing::Message() << "flash " << flash);
    // Both switches are set before the run, so encoder and decoder take the same attention path.
    // The session is reused, so the second run must also not depend on what the first left behind.
    l.s()->encoder_use_flash = l.s()->decoder_use_flash = flash;
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), kSamples, nullptr), want_status);
    EXPECT_EQ(ms::token_ids(l.session), want);
    ASSERT_EQ(vocrin_n_tokens(l.session), int32_t(want.size()));
    vocrin_token t;
    vocrin_token_init(&t);
    ASSERT_EQ(vocrin_get_token(l.session, 0, &t), VOCRIN_STATUS_OK);
    EXPECT_EQ(std::string(t.text), l.m()->tok.decode(&want[0], 1)) << "each token's piece is its own decoding";
  }
}

// The plain and f16 instances share geometry and seed and differ only in weight type and
// tolerance. A changed seed must still decode to at least one token, or the test stops at its
// check for an empty result.
INSTANTIATE_TEST_SUITE_P(
    Geometries, MoonshineStreamingNetwork,
    testing::Values(NetworkCase{"plain", geometry(0, 0.8f), 7, vocrin_kit::kF32Tolerance},
                    NetworkCase{"padded", geometry(16, 1.0f), 11, vocrin_kit::kF32Tolerance},
                    NetworkCase{"projected", geometry(0, 0.8f, GGML_TYPE_F32, true), 5, vocrin_kit::kF32Tolerance},
                    NetworkCase{"f16", geometry(0, 0.8f, GGML_TYPE_F16), 7, vocrin_kit::kF16Tolerance}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
