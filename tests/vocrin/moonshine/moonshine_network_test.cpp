// The Moonshine network of tiny random models against the torch reference: the stem's stages, the
// encoder layers and output, the decoder's log-probabilities through the cache (whole prompt and one
// token on top of it), the single-token step graph, and the greedy tokens of whole runs on the
// CPU path and the accelerator path, with and without flash attention, F32 and F16 weights; and
// widths that our convolution, product and attention kernels take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/graph/tap.h"
#include "kit/kit.h"
#include "moonshine/moonshine.h"
#include "moonshine/tiny_moonshine.h"

namespace {

using namespace moonshine_test;
using vocrin::moonshine::MoonshineModel;
using vocrin::moonshine::MoonshineSession;

constexpr int kSamples = 4000;  // 0.25 s: 40 encoder frames

// The model file plus the reference's inputs.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const char* block,
                       const std::vector<float>& pcm, const std::vector<int32_t>& tokens, const char* stage = "") {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  w.set_str("cfg.stage", stage);
  w.add_values("in.audio", {int64_t(pcm.size())}, pcm);
  if (!tokens.empty()) w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

std::vector<int32_t> as_tokens(const std::vector<float>& v) {
  std::vector<int32_t> t;
  for (float f : v) t.push_back(int32_t(f));
  return t;
}

// Text of greedy tokens as the run reports it: raw as decoded, final without one leading space.
std::pair<std::string, std::string> texts(const MoonshineModel* m, const std::vector<int32_t>& tokens) {
  std::string raw = m->tok.decode(tokens.data(), tokens.size());
  std::string text = raw;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return {raw, text};
}


// The encoder graph's stage `name`, computed alone.
std::vector<float> stage(const MoonshineModel* m, const std::vector<float>& pcm, const std::string& name) {
  vocrin::moonshine::EncoderGraph eg;
  vocrin::graph::TapList taps;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) {
        vocrin::moonshine::build_encoder_graph(&eg, ctx, m->weights, m->hparams, int(pcm.size()), true, taps.tap());
        return taps.find(name);
      },
      [&] {
        ggml_backend_tensor_set(eg.audio, pcm.data(), 0, pcm.size() * 4);
        if (eg.pos_ids->buffer == nullptr) return;  // a stem stage: no layer reads the positions
        std::vector<int32_t> pos(static_cast<size_t>(eg.T_enc));
        for (int i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(eg.pos_ids, pos.data(), 0, pos.size() * 4);
      });
}

// Log-probabilities [V, n] of tokens[from..] through the session's cache (its cross rows filled by a
// run), after tokens[0..from) were written by a cached pass of their own.
std::vector<float> cached_logprobs(const Loaded& l, const std::vector<int32_t>& tokens, int from, bool flash) {
  const MoonshineModel* m = l.m();
  MoonshineSession* s = l.s();
  auto pass = [&](int begin, int end) {
    const int n = end - begin;
    vocrin::moonshine::DecoderKvGraph g;
    return vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph* gf) {
          vocrin::moonshine::build_decoder_kv_graph(&g, ctx, m->weights, m->hparams, s->kv, n, begin, s->T_enc, false,
                                                    flash);
          // The cache writes are nodes of the builder's graph that the output does not reach.
          for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) ggml_build_forward_expand(gf, ggml_graph_node(g.graph, i));
          return g.out;
        },
        [&] {
          ggml_backend_tensor_set(g.token_ids, tokens.data() + begin, 0, size_t(n) * 4);
          std::vector<int32_t> pos;
          for (int i = begin; i < end; ++i) pos.push_back(i);
          ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
          if (g.causal_mask != nullptr) {
            const int64_t K = g.causal_mask->ne[0];
            std::vector<float> mask(size_t(K * n));
            for (int i = 0; i < n; ++i)
              for (int64_t j = 0; j < K; ++j) mask[size_t(i * K + j)] = j <= begin + i ? 0.0f : -INFINITY;
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
          }
        });
  };
  if (from > 0) pass(0, from);
  return pass(from, int(tokens.size()));
}

// The last row of a [V, n] block.
std::vector<float> last_row(const std::vector<float>& v, int64_t V) { return {v.end() - V, v.end()}; }

struct NetworkCase {
  const char* label;
  Geometry g;
  uint32_t seed;
  vocrin_kit::Tolerance tol;
  bool starts_word;  // the seed's first token begins with a space
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.label; }
};

Geometry geometry(int pad, float rotary, ggml_type mt = GGML_TYPE_F32) {
  Geometry g;
  g.pad_multiple = pad;
  g.rotary = rotary;
  g.matrix_type = mt;
  return g;
}

// Widths our CPU kernels take: convolutions and products of whole panels of 32 rows, heads of 40
// (padded inside the attention kernel), 32 of them rotating.
Geometry kernel_geometry(ggml_type mt) {
  Geometry g = geometry(8, 0.8f, mt);
  g.d = 160;
  g.heads = 4;
  g.mid_channels = 64;
  return g;
}

class MoonshineNetwork : public testing::TestWithParam<NetworkCase> {};

TEST_P(MoonshineNetwork, StagesDecoderAndGreedyRunsMatchTorch) {
  const NetworkCase& c = GetParam();
  const std::string path = write_model(std::string("net_") + c.label + ".gguf", c.g, c.seed);
  ASSERT_FALSE(path.empty());
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(kSamples);
  const vocrin_status ran = vocrin_run(l.session, pcm.data(), kSamples, nullptr);
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  ASSERT_EQ(l.s()->T_enc, 40);
  const int64_t V = vocab_size(), D = c.g.d;
  if (c.g.d % 32 == 0) {  // the encoder graph takes our convolutions (no im2col, no padding) and attention
    ggml_init_params ip{size_t(8) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    vocrin::moonshine::EncoderGraph eg;
    vocrin::moonshine::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, kSamples, true);
    ASSERT_NE(eg.graph, nullptr);
    int stock = 0, attentions = 0;
    for (int i = 0; i < ggml_graph_n_nodes(eg.graph); ++i) {
      const ggml_tensor* t = ggml_graph_node(eg.graph, i);
      stock += t->op == GGML_OP_IM2COL || t->op == GGML_OP_PAD || t->op == GGML_OP_MUL_MAT;
      attentions += std::strcmp(t->name, "ext.attention") == 0;
    }
    ggml_free(ctx);
    EXPECT_EQ(stock, 0) << "im2col, padding or a stock product";
    EXPECT_EQ(attentions, c.g.enc_layers);
  }

  // Cases for the reference: every stage, the decoder over a prompt, the greedy tokens.
  const std::vector<int32_t> prompt{kStart, 9, 30, 12, 22, 5};
  const std::vector<std::string> stages{"conv1", "groupnorm", "conv2", "conv3", "block0", "block1", "final"};
  const std::vector<std::string> taps{"enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out",
                                      "enc.block.0.out", "enc.block.1.out", "enc.final"};
  std::vector<std::string> cases;
  for (const std::string& st : stages)
    cases.push_back(write_case(std::string(c.label) + "_" + st + ".case", c.g, c.seed, "moonshine.stage", pcm, {},
                               st.c_str()));
  const std::string dec_case =
      write_case(std::string(c.label) + "_dec.case", c.g, c.seed, "moonshine.decoder", pcm, prompt);
  const std::string greedy_case =
      write_case(std::string(c.label) + "_greedy.case", c.g, c.seed, "moonshine.greedy", pcm, {});
  cases.push_back(dec_case);
  cases.push_back(greedy_case);
  ASSERT_TRUE(vocrin_kit::run_reference(cases));

  for (size_t i = 0; i < stages.size(); ++i)
    EXPECT_TRUE(vocrin_kit::all_close(stage(l.m(), pcm, taps[i]), vocrin_kit::read_reference(cases[i]), c.tol))
        << stages[i];
  const std::vector<float> want_enc = vocrin_kit::read_reference(cases[stages.size() - 1]);
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->encoder_out, want_enc, c.tol)) << "the run's encoder output";
  ASSERT_EQ(l.s()->encoder_out.size(), size_t(D) * 40);

  // The prompt in one cached pass and, on top of its first five tokens, the sixth alone.
  const std::vector<float> want_dec = vocrin_kit::read_reference(dec_case);
  for (bool flash : {true, false}) {
    EXPECT_TRUE(vocrin_kit::all_close(cached_logprobs(l, prompt, 0, flash), want_dec, c.tol)) << "flash " << flash;
    EXPECT_TRUE(vocrin_kit::all_close(cached_logprobs(l, prompt, 5, flash), last_row(want_dec, V), c.tol))
        << "one token at n_past 5, flash " << flash;
  }

  // The step graph for the sixth token at row 5, over the cache the passes left: its logits (the
  // argmax's operand) as log-probabilities.
  {
    vocrin::moonshine::StepGraph sg;
    const MoonshineModel* m = l.m();
    std::vector<float> got = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) {
          vocrin::moonshine::build_step_graph(&sg, ctx, m->weights, m->hparams, l.s()->kv, 16, l.s()->T_enc, true);
          return sg.argmax != nullptr ? sg.argmax->src[0] : nullptr;
        },
        [&] {
          const int32_t tok = prompt[5], pos = 5;
          const int64_t row = 5;
          ggml_backend_tensor_set(sg.token_id, &tok, 0, 4);
          ggml_backend_tensor_set(sg.pos_id, &pos, 0, 4);
          ggml_backend_tensor_set(sg.kv_idx, &row, 0, 8);
          std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
          for (int i = 0; i <= 5; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
          ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * 2);
        });
    ASSERT_EQ(got.size(), size_t(V));
    double sum = 0.0;
    const float top = *std::max_element(got.begin(), got.end());
    for (float x : got) sum += std::exp(double(x - top));
    for (float& x : got) x = float(x - top - std::log(sum));
    EXPECT_TRUE(vocrin_kit::all_close(got, last_row(want_dec, V), c.tol)) << "step graph";
  }

  // Whole runs: the CPU path with both flash settings, then the accelerator path's step graph.
  const std::vector<int32_t> want = as_tokens(vocrin_kit::read_reference(greedy_case));
  const auto [raw, text] = texts(l.m(), want);
  const vocrin_status want_status =
      int(want.size()) == c.g.max_pos ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
  auto expect_run = [&](const Loaded& r, const char* what) {
    ASSERT_EQ(vocrin_run(r.session, pcm.data(), kSamples, nullptr), want_status) << what;
    EXPECT_EQ(vocrin_raw_text(r.session), raw) << what;
    EXPECT_EQ(vocrin_full_text(r.session), text) << what;
  };
  ASSERT_FALSE(want.empty()) << "pick a seed whose greedy decode emits text";
  ASSERT_EQ(raw[0] == ' ', c.starts_word) << raw;
  expect_run(l, "cpu, flash");
  l.s()->encoder_use_flash = l.s()->decoder_use_flash = false;
  expect_run(l, "cpu, no flash");
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
  expect_run(gpu, "step graph");
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, MoonshineNetwork,
    testing::Values(NetworkCase{"padded", geometry(8, 0.9f), 7, vocrin_kit::kF32Tolerance, false},
                    NetworkCase{"unpadded", geometry(0, 1.0f), 11, vocrin_kit::kF32Tolerance, true},
                    NetworkCase{"f16", geometry(8, 0.9f, GGML_TYPE_F16), 7, vocrin_kit::kF16Tolerance, false},
                    NetworkCase{"kernels", kernel_geometry(GGML_TYPE_F32), 7, vocrin_kit::kF32Tolerance, false},
                    NetworkCase{"kernels_f16", kernel_geometry(GGML_TYPE_F16), 7, vocrin_kit::kF16Tolerance, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
