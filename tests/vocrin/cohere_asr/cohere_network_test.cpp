// The Cohere network of tiny random models against the torch reference, from the model's own mel
// features: the encoder output (the reference keeps the batch norm and the query bias unfolded),
// the decoder's log-probabilities through the cache, and the greedy text of whole runs on the
// per-token path and the fixed step graph, with and without flash attention, F32 and F16 weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cohere_asr/tiny_cohere.h"
#include "kit/kit.h"

namespace {

using namespace cohere_test;
using vocrin::cohere::CohereModel;
using vocrin::cohere::CohereSession;

constexpr int kSamples = 16000;  // 1 s: 101 mel frames, 13 encoder frames

std::vector<int32_t> prompt_of(const CohereModel* m, const char* lang) {
  std::vector<int32_t> ids;
  for (const std::string& p : vocrin::cohere::prompt_pieces(lang)) ids.push_back(m->tok.token_id(p));
  return ids;
}

std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const char* block,
                       const std::vector<float>& mel, int n_frames, const std::vector<int32_t>& tokens,
                       const std::vector<float>& encoder_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  w.set_u32("cfg.max_new", 60);
  w.add_values("in.mel", {n_frames, 128}, mel);
  w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  if (!encoder_out.empty())
    w.add_values("in.encoder_out", {int64_t(encoder_out.size() / 13), 13}, encoder_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Log-probabilities [V, n] of `tokens` through the session's cache in one pass from position 0.
std::vector<float> cached_logprobs(const Loaded& l, const std::vector<int32_t>& tokens, bool flash) {
  const CohereModel* m = l.m();
  CohereSession* s = l.s();
  const int n = int(tokens.size());
  vocrin::cohere::DecoderGraph g;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph* gf) {
        g = vocrin::cohere::build_decoder_graph_kv(ctx, m->weights, m->hparams, s->kv, n, 0, s->kv.T_enc, false, flash);
        if (g.graph == nullptr) return static_cast<ggml_tensor*>(nullptr);
        // The cache writes are nodes of the builder's graph that the output does not reach.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) ggml_build_forward_expand(gf, ggml_graph_node(g.graph, i));
        return g.logits;
      },
      [&] {
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, size_t(n) * 4);
        std::vector<int32_t> pos;
        for (int i = 0; i < n; ++i) pos.push_back(i);
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
        std::vector<float> mask(size_t(n * n));
        for (int q = 0; q < n; ++q)
          for (int c = 0; c < n; ++c) mask[size_t(q * n + c)] = c > q ? -1e9f : 0.0f;
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
      });
}

struct NetworkCase {
  const char* label;
  Geometry g;
  uint32_t seed;
  vocrin_kit::Tolerance tol;
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.label; }
};

Geometry geometry(ggml_type mt, const char* activation = "relu") {
  Geometry g;
  g.matrix_type = mt;
  g.embedding_type = mt;
  g.activation = activation;
  return g;
}

class CohereNetwork : public testing::TestWithParam<NetworkCase> {};

TEST_P(CohereNetwork, EncoderDecoderAndGreedyRunsMatchTorch) {
  const NetworkCase& c = GetParam();
  const std::string path = write_model(std::string("net_") + c.label + ".gguf", c.g, c.seed);
  ASSERT_FALSE(path.empty());
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(kSamples);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), kSamples, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.s()->kv.T_enc, 13);
  const int n_frames = int(l.s()->features.size() / 128);
  ASSERT_EQ(n_frames, 101);
  // Every layer's query bias went into its position biases.
  EXPECT_EQ(l.m()->q_bias_folded, c.g.enc_layers);
  for (const auto& L : l.m()->weights.enc_layers) {
    EXPECT_EQ(L.q_b, nullptr);
    // On the CPU the pointwise convolutions compute from F32 copies of F16 kernels.
    EXPECT_EQ(L.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(L.pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(L.dw_w->type, c.g.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
  }

  const std::vector<int32_t> prompt = prompt_of(l.m(), "en");
  std::vector<int32_t> longer = prompt;
  for (int32_t t : {40, 77, 15, 150}) longer.push_back(t);
  const std::string enc_case = write_case(std::string(c.label) + "_enc.case", c.g, c.seed, "cohere.encoder",
                                          l.s()->features, n_frames, prompt);
  const std::string dec_case = write_case(std::string(c.label) + "_dec.case", c.g, c.seed, "cohere.decoder",
                                          l.s()->features, n_frames, longer, l.s()->encoder_out);
  const std::string greedy_case = write_case(std::string(c.label) + "_greedy.case", c.g, c.seed, "cohere.greedy",
                                             l.s()->features, n_frames, prompt);
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, dec_case, greedy_case}));

  // The pre-encode's 2-D convolutions gather their columns in half precision, and flash attention
  // takes its scores so: the F16 tolerance for the encoder and the flash decoder.
  const std::vector<float> want_enc = vocrin_kit::read_reference(enc_case);
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->encoder_out, want_enc, vocrin_kit::kF16Tolerance)) << "encoder, flash";
  const std::vector<float> want_dec = vocrin_kit::read_reference(dec_case);
  EXPECT_TRUE(vocrin_kit::all_close(cached_logprobs(l, longer, true), want_dec, vocrin_kit::kF16Tolerance))
      << "decoder, flash";
  EXPECT_TRUE(vocrin_kit::all_close(cached_logprobs(l, longer, false), want_dec, c.tol)) << "decoder";
  l.s()->encoder_use_flash = false;
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), kSamples, nullptr), VOCRIN_STATUS_OK);
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->encoder_out, want_enc, vocrin_kit::kF16Tolerance)) << "encoder";
  l.s()->encoder_use_flash = true;

  std::vector<int32_t> want;
  for (float f : vocrin_kit::read_reference(greedy_case)) want.push_back(int32_t(f));
  ASSERT_FALSE(want.empty()) << "pick a seed whose greedy decode emits text";
  ASSERT_LT(want.size(), 60u) << "the decode must reach the end token";
  const std::string raw = l.m()->tok.decode(want.data(), want.size());
  std::string text = raw;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  auto expect_run = [&](const Loaded& r, const char* what) {
    ASSERT_EQ(vocrin_run(r.session, pcm.data(), kSamples, nullptr), VOCRIN_STATUS_OK) << what;
    EXPECT_EQ(vocrin_raw_text(r.session), raw) << what;
    EXPECT_EQ(vocrin_full_text(r.session), text) << what;
  };
  expect_run(l, "cpu, flash");
  l.s()->encoder_use_flash = l.s()->decoder_use_flash = false;
  expect_run(l, "cpu, no flash");
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
  expect_run(gpu, "step graph");
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, CohereNetwork,
    testing::Values(NetworkCase{"f32", geometry(GGML_TYPE_F32), 7, vocrin_kit::kF32Tolerance},
                    NetworkCase{"silu", geometry(GGML_TYPE_F32, "silu"), 11, vocrin_kit::kF32Tolerance},
                    NetworkCase{"f16", geometry(GGML_TYPE_F16), 7, vocrin_kit::kF16Tolerance}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
