// A family's decoder bound through the kit: the shared layer rows in a family's name table (with
// a row of the family's own), then the gate/up fusion and the Decoder record from the loaded file;
// a fusion that fails leaves no buffer and no decoder behind.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <string>
#include <utility>
#include <vector>

#include "core/causal_lm/decoder_table.h"
#include "core/name_table.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

namespace clm = vocrin::causal_lm;
using vocrin::Dim;

// A family's decoder layer with a tensor of its own after the shared ones.
struct Layer : clm::LayerWeights {
  ggml_tensor* extra = nullptr;
};

struct Weights {
  ggml_tensor* token_embd = nullptr;
  std::vector<Layer> layers;
  ggml_tensor* output_norm = nullptr;
};

// The decoder hyperparameters as the families name them.
struct DecoderHParams {
  // Four heads of 16 values give queries 64 wide, equal to hidden_size, and two key-value heads
  // give keys 32 wide.
  int n_layers = 2, hidden_size = 64, intermediate_size = 6, n_heads = 4, n_kv_heads = 2, head_dim = 16;
  int max_position_embeddings = 512, vocab_size = 10;
  float rms_norm_eps = 1e-5f, rope_theta = 5e5f;
};

// The table's own widths are numbered from kEncDecCount, just after the shared ones, so one vector
// can hold both without an index meaning two things. kCount stays last because widths_of uses it
// as the vector's length.
enum : int8_t { kQueries = vocrin::width::kEncDecCount, kKeys, kHead, kVocab, kCount };

vocrin::NameTable<Weights> table() {
  using W = Weights;
  constexpr auto V = vocrin::TensorKind::vector, M = vocrin::TensorKind::matrix;
  auto rows = clm::layer_rows<Layer>({vocrin::kModelDim, vocrin::kFfnDim, Dim{kQueries}, Dim{kKeys}, Dim{kHead}, true});
  rows.push_back({&Layer::extra, "extra.weight", V, {vocrin::kModelDim}});
  vocrin::NameTable<W> t;
  // The order of these calls is the order in which list() returns the tensors: the embedding, the
  // blocks, then the output norm. The test below finds layer 1 by counting, so a new row ahead of
  // the blocks would shift its index.
  t.tensors({{&W::token_embd, "dec.token_embd.weight", M, {Dim{vocrin::width::kDecModel}, Dim{kVocab}}}});
  t.layers(vocrin::tensor::kDecBlock, &W::layers, vocrin::kDecoderStack, rows);
  t.tensors({{&W::output_norm, "dec.output_norm.weight", V, {Dim{vocrin::width::kDecModel}}}});
  return t;
}

vocrin::Widths widths_of(const DecoderHParams& d) {
  vocrin::Widths w(kCount, 0);
  w[vocrin::width::kDecLayers] = d.n_layers;
  w[vocrin::width::kDecModel] = d.hidden_size;
  w[vocrin::width::kDecFfn] = d.intermediate_size;
  // The cast comes first so the product is taken in 64 bits. With the defaults this is 4 * 16 =
  // 64, and the key width is 2 * 16 = 32.
  w[kQueries] = int64_t(d.n_heads) * d.head_dim;
  w[kKeys] = int64_t(d.n_kv_heads) * d.head_dim;
  w[kHead] = d.head_dim;
  w[kVocab] = d.vocab_size;
  return w;
}

TEST(DecoderBinding, TheTableBindsTheFileAndTheKitFillsTheDecoder) {
  const DecoderHParams hp;
  const auto t = table();
  const auto tensors = t.list(widths_of(hp));
  // The layer leaves every speech-LLM file uses, in lookup order, with their shapes.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> layer1 = {
      {"dec.blocks.1.norm_attn.weight", {64}},        {"dec.blocks.1.norm_ffn.weight", {64}},
      {"dec.blocks.1.attn.q.weight", {64, 64}},       {"dec.blocks.1.attn.k.weight", {64, 32}},
      {"dec.blocks.1.attn.v.weight", {64, 32}},       {"dec.blocks.1.attn.o.weight", {64, 64}},
      {"dec.blocks.1.attn.q_norm.weight", {16}},      {"dec.blocks.1.attn.k_norm.weight", {16}},
      {"dec.blocks.1.ffn.gate.weight", {64, 6}},      {"dec.blocks.1.ffn.up.weight", {64, 6}},
      {"dec.blocks.1.ffn.down.weight", {6, 64}},      {"dec.blocks.1.extra.weight", {64}},
  };
  ASSERT_EQ(tensors.size(), 2 + 2 * layer1.size());
  for (size_t i = 0; i < layer1.size(); ++i) {
    // Index 0 is the embedding and 1 to 12 are layer 0, so layer 1 starts at 13.
    const auto& got = tensors[1 + layer1.size() + i];
    EXPECT_EQ(got.name, layer1[i].first);
    EXPECT_EQ(got.ne, layer1[i].second) << got.name;
    EXPECT_EQ(got.layer, 1) << got.name;
  }

  vocrin_kit::ModelWriter w(7);
  // The file is written from the same list that bind() looks up, so names and shapes agree by
  // construction and a failure further down points at the binding.
  for (const auto& e : tensors) w.add(e.name, e.ne);
  const std::string path = vocrin_kit::temp_file("decoder_binding.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  Weights weights;
  ASSERT_EQ(t.bind(m.context(), widths_of(hp), "test", &weights), VOCRIN_STATUS_OK);
  ASSERT_EQ(weights.layers.size(), 2u);
  // Pointer equality shows that binding refers to the loaded context's own tensors and makes no
  // copies, so m has to outlive weights and the decoder.
  EXPECT_EQ(weights.layers[1].k_norm, m.tensor("dec.blocks.1.attn.k_norm.weight"));
  EXPECT_EQ(weights.layers[1].extra, m.tensor("dec.blocks.1.extra.weight"));

  ggml_backend_t cpu = ggml_backend_cpu_init();
  {
    // A fusion that fails (the file's halves are 6 rows, not 5) keeps nothing.
    DecoderHParams wrong = hp;
    // The fused tensor would have 2 * 5 = 10 rows while the two halves bring 12.
    wrong.intermediate_size = 5;
    vocrin_test::LogCapture log;
    vocrin::GateUpPack pack;
    clm::Decoder dec;
    EXPECT_EQ(clm::bind_decoder(cpu, wrong, &weights.layers, {weights.token_embd, weights.output_norm}, "test", &pack,
                                &dec),
              VOCRIN_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("test: pack_gate_up size mismatch"));
    EXPECT_EQ(pack.buffer, nullptr);
    EXPECT_EQ(pack.ctx, nullptr);
    EXPECT_TRUE(dec.layers.empty());
    // The layer records must come out untouched, since the same weights are bound again below with
    // the right sizes.
    EXPECT_EQ(weights.layers[0].gate_up, nullptr);
  }

  // The pack owns the memory behind the fused weights, while the remaining tensor pointers in the
  // decoder lead into m; both have to stay alive as long as dec is used.
  vocrin::GateUpPack pack;
  clm::Decoder dec;
  ASSERT_EQ(clm::bind_decoder(cpu, hp, &weights.layers, {weights.token_embd, weights.output_norm}, "test", &pack, &dec),
            VOCRIN_STATUS_OK);
  ASSERT_EQ(dec.layers.size(), 2u);
  for (size_t l = 0; l < 2; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    const clm::LayerWeights& d = dec.layers[l];
    EXPECT_EQ(d.attn_norm, m.tensor(b + "norm_attn.weight"));
    EXPECT_EQ(d.ffn_norm, m.tensor(b + "norm_ffn.weight"));
    EXPECT_EQ(d.wo, m.tensor(b + "attn.o.weight"));
    EXPECT_EQ(d.q_norm, m.tensor(b + "attn.q_norm.weight"));
    EXPECT_EQ(d.ffn_down, m.tensor(b + "ffn.down.weight"));
    ASSERT_NE(d.gate_up, nullptr);
    EXPECT_EQ(d.gate_up, weights.layers[l].gate_up) << "the family's record holds the fused weight too";
    EXPECT_EQ(d.gate_up->ne[0], 64);
    EXPECT_EQ(d.gate_up->ne[1], 12);
  }
  EXPECT_EQ(dec.token_embd, m.tensor("dec.token_embd.weight"));
  EXPECT_EQ(dec.output_norm, m.tensor("dec.output_norm.weight"));
  EXPECT_EQ(dec.output, nullptr) << "tied";
  EXPECT_EQ(dec.vocab, 10);
  EXPECT_STREQ(dec.who, "test");
  EXPECT_EQ(dec.hp.n_head, 4);
  EXPECT_EQ(dec.hp.n_head_kv, 2);
  EXPECT_EQ(dec.hp.head_dim, 16);
  EXPECT_EQ(dec.hp.n_ctx_orig, 512);
  EXPECT_FLOAT_EQ(dec.hp.rms_eps, 1e-5f);
  EXPECT_FLOAT_EQ(dec.hp.rope_freq_base, 5e5f);
  // The family's hyperparameters have no fields for these two scales, so they show what a decoder
  // gets when a family says nothing about them.
  EXPECT_FLOAT_EQ(dec.hp.attn_scale, 0.0f);
  EXPECT_FLOAT_EQ(dec.hp.residual_scale, 1.0f);
  // The pack's buffer was made with this backend, so it goes first.
  pack.release();
  ggml_backend_free(cpu);
}

}  // namespace
