// vocrin's side of the causal decoder step peer benchmark (bench/peer/causal_peer.js drives it):
// the 0.6B speech-LLM decoder widths (1024 wide, 16 query and 8 key/value heads of 128, q/k
// norm, SwiGLU 3072, a tied head of 151936 tokens) over LAYERS layers (stated in the report).
//
//   causal_peer DIR LAYERS [POS] [TYPE]
//                         Writes DIR/causal.gguf (random weights, POS + 1 random tokens
//                         "in.tokens", the keys the export reads) and, for TYPE f16 or q8_0
//                         (default f32), DIR/causal_<TYPE>.gguf with the same values in matrices of
//                         that type; loads the one of TYPE, prefills the POS tokens into an F16
//                         cache once and answers one command per line:
//     step N              the last token at position POS through every layer and the head at N
//                         threads (flash attention, as the families decode) -> "ms <t>"
//     dump PATH           the last step's logits as raw float32 -> "ok"
//     quit
// Before the first command it prints "model <path>" (the file loaded), "case <path>" (the F32 one
// the export reads) and "threads_default <n>".
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/causal_lm/causal_lm.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/head.h"
#include "core/graph_common.h"
#include "kit/kit.h"
#include "peer_util.h"

namespace {

namespace clm = vocrin::causal_lm;

constexpr int64_t kD = 1024, kH = 16, kHkv = 8, kHd = 128, kFf = 3072, kVocab = 151936;

std::string layer(int l, const char* leaf) { return "dec.blocks." + std::to_string(l) + "." + leaf; }

// The same draws whatever `type` the matrices take.
bool write_case(const std::string& path, int L, const std::vector<int32_t>& tokens, ggml_type type) {
  vocrin_kit::ModelWriter w(23);
  w.set_u32("cfg.layers", uint32_t(L));
  w.set_u32("cfg.heads", kH);
  w.set_u32("cfg.kv_heads", kHkv);
  w.set_u32("cfg.head_dim", kHd);
  w.set_f32("cfg.rms_eps", 1e-6f);
  w.set_f32("cfg.rope_theta", 1e6f);
  auto m = [&](const std::string& n, int64_t a, int64_t b) { w.add(n, {a, b}, 1.0f / std::sqrt(float(a)), type); };
  auto norm = [&](const std::string& n, int64_t a) {
    std::vector<float> v = w.random(size_t(a), 0.1f);
    for (float& x : v) x += 1.0f;
    w.add_values(n, {a}, v);
  };
  w.add("dec.token_embd.weight", {kD, kVocab}, 1.0f, type);
  for (int l = 0; l < L; ++l) {
    norm(layer(l, "norm_attn.weight"), kD);
    norm(layer(l, "norm_ffn.weight"), kD);
    m(layer(l, "attn.q.weight"), kD, kH * kHd);
    m(layer(l, "attn.k.weight"), kD, kHkv * kHd);
    m(layer(l, "attn.v.weight"), kD, kHkv * kHd);
    m(layer(l, "attn.o.weight"), kH * kHd, kD);
    norm(layer(l, "attn.q_norm.weight"), kHd);
    norm(layer(l, "attn.k_norm.weight"), kHd);
    m(layer(l, "ffn.gate.weight"), kD, kFf);
    m(layer(l, "ffn.up.weight"), kD, kFf);
    m(layer(l, "ffn.down.weight"), kFf, kD);
  }
  norm("dec.output_norm.weight", kD);
  w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  return w.write(path);
}

// One graph over the decoder, its inputs uploaded once (kept: marked outputs).
struct Graph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> inputs;
  Graph() {
    ggml_init_params p{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr, true};
    ctx = ggml_init(p);
    gf = ggml_new_graph_custom(ctx, 8192, false);
  }
  ~Graph() {
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  template <typename T>
  ggml_tensor* input(ggml_type type, std::vector<int64_t> ne, const std::vector<T>& v) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    ggml_set_input(t);
    ggml_set_output(t);
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    inputs.emplace_back(t, std::move(b));
    return t;
  }
  bool finish(ggml_tensor* out) {
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    if (!ggml_gallocr_alloc_graph(alloc, gf)) return false;
    for (auto& [t, b] : inputs) ggml_backend_tensor_set(t, b.data(), 0, b.size());
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ggml_type type = GGML_TYPE_F32;
  if (argc < 3 || (argc > 4 && !peer::weight_type(argv[4], &type))) {
    std::fprintf(stderr, "usage: causal_peer DIR LAYERS [POS] [f32|f16|q8_0]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int L = std::atoi(argv[2]);
  const int32_t P = argc > 3 ? std::atoi(argv[3]) : 128;
  std::mt19937 rng(29);
  std::uniform_int_distribution<int32_t> tok(0, int32_t(kVocab) - 1);
  std::vector<int32_t> tokens(size_t(P) + 1);
  for (int32_t& t : tokens) t = tok(rng);
  const std::string case_path = dir + "/causal.gguf";
  const std::string path = type == GGML_TYPE_F32 ? case_path : dir + "/causal_" + ggml_type_name(type) + ".gguf";
  if (L < 1 || P < 1 || !write_case(case_path, L, tokens, GGML_TYPE_F32)) return 1;
  if (type != GGML_TYPE_F32 && !write_case(path, L, tokens, type)) return 1;
  vocrin_kit::CpuModel model;
  if (!model.open(path)) return 1;
  model.mark_as_weights();
  ggml_backend_t cpu = ggml_backend_cpu_init();
  std::vector<clm::LayerWeights> layers(static_cast<size_t>(L));
  std::vector<vocrin::GateUpEntry> entries;
  for (int l = 0; l < L; ++l) {
    clm::LayerWeights& w = layers[size_t(l)];
    auto t = [&](const char* leaf) { return model.tensor(layer(l, leaf)); };
    w.attn_norm = t("norm_attn.weight");
    w.ffn_norm = t("norm_ffn.weight");
    w.wq = t("attn.q.weight");
    w.wk = t("attn.k.weight");
    w.wv = t("attn.v.weight");
    w.wo = t("attn.o.weight");
    w.q_norm = t("attn.q_norm.weight");
    w.k_norm = t("attn.k_norm.weight");
    w.ffn_down = t("ffn.down.weight");
    entries.push_back({t("ffn.gate.weight"), t("ffn.up.weight"), &w.gate_up});
  }
  vocrin::GateUpPack pack;
  if (vocrin::pack_gate_up(cpu, int32_t(kD), int32_t(kFf), entries, &pack, "causal_peer") != VOCRIN_STATUS_OK) return 1;
  clm::Hparams hp;
  hp.n_head = kH;
  hp.n_head_kv = kHkv;
  hp.head_dim = kHd;
  hp.n_ctx_orig = 65536;
  hp.rms_eps = 1e-6f;
  hp.rope_freq_base = 1e6f;
  ggml_tensor* embd = model.tensor("dec.token_embd.weight");
  ggml_tensor* out_norm = model.tensor("dec.output_norm.weight");
  auto head = [&](ggml_context* ctx, ggml_tensor* x) {
    return vocrin::graph::tied_logits(ctx, vocrin::graph::rms_norm(ctx, x, out_norm, hp.rms_eps), embd);
  };
  clm::KvCache kv;
  const int32_t n_kv = P + 1;
  if (!clm::kv_init(&kv, cpu, n_kv, kHkv, kHd, L, 1)) return 1;

  // The prompt's keys and values.
  {
    Graph g;
    std::vector<int32_t> ids(tokens.begin(), tokens.end() - 1), pos(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(P) * size_t(P));
    clm::prefill_mask(mask.data(), P, P, 0);
    ggml_tensor* x = ggml_get_rows(g.ctx, embd, g.input(GGML_TYPE_I32, {P}, ids));
    ggml_tensor* m = g.input(GGML_TYPE_F16, {P, P}, mask);
    ggml_tensor* p = g.input(GGML_TYPE_I32, {P}, pos);
    for (int l = 0; l < L; ++l) {
      clm::PrefillOptions o;
      o.use_flash = true;
      o.last_only = l + 1 == L;
      x = clm::block_prefill(g.ctx, g.gf, x, layers[size_t(l)], hp, kv, l, P, m, p, o, 1);
    }
    if (!g.finish(x)) return 1;
    ggml_backend_cpu_set_n_threads(cpu, 4);
    if (ggml_backend_graph_compute(cpu, g.gf) != GGML_STATUS_SUCCESS) return 1;
  }
  // The step: the last token at position P over all P + 1 rows.
  Graph step;
  std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(0.0f));
  ggml_tensor* x = ggml_get_rows(step.ctx, embd, step.input(GGML_TYPE_I32, {1}, std::vector<int32_t>{tokens.back()}));
  ggml_tensor* m = step.input(GGML_TYPE_F16, {n_kv, 1}, mask);
  ggml_tensor* p = step.input(GGML_TYPE_I32, {1}, std::vector<int32_t>{P});
  ggml_tensor* r = step.input(GGML_TYPE_I64, {1}, std::vector<int64_t>{P});
  for (int l = 0; l < L; ++l) x = clm::block_step(step.ctx, step.gf, x, layers[size_t(l)], hp, kv, l, n_kv, m, p, r, true);
  ggml_tensor* logits = head(step.ctx, x);
  if (!step.finish(logits)) return 1;

  std::printf("model %s\ncase %s\nthreads_default %d\n", path.c_str(), case_path.c_str(),
              vocrin::set_backend_threads(nullptr, 0));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("step ", 0) == 0) {
      const int n = std::atoi(line.c_str() + 5);
      ggml_backend_cpu_set_n_threads(cpu, n > 0 ? n : 4);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = ggml_backend_graph_compute(cpu, step.gf) == GGML_STATUS_SUCCESS;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf(ok ? "ms %.4f\n" : "error compute\n", ms);
    } else if (line.rfind("dump ", 0) == 0) {
      std::vector<float> v(size_t(ggml_nelements(logits)));
      ggml_backend_tensor_get(logits, v.data(), 0, v.size() * sizeof(float));
      std::ofstream(line.substr(5), std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                                            std::streamsize(v.size() * sizeof(float)));
      std::printf("ok\n");
    } else if (line == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  kv.release();
  pack.release();
  ggml_backend_free(cpu);
  return 0;
}
