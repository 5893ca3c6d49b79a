// vocrin's side of the Cohere peer benchmark (bench/peer/cohere_peer.js drives it).
//
//   cohere_peer DIR TYPE LAYERS [SECONDS]
//                         writes DIR/model.gguf (random weights, matrices of TYPE f32, f16 or q8_0) and
//                         DIR/case.gguf (the same weights in F32, the library's mel frames of SECONDS
//                         of a chirp, default 10, and the keys the torch reference reads), loads the
//                         model and answers:
//     the commands of family_peer.h
//     encprof N R R node-by-node encoder graph runs at N threads on a scheduler of its own; the
//                 per-operation times (each node's best) to stderr -> "ok"
// The geometry: the decoder as the ONNX pipeline's cache gives it (8 layers of width 1024, 8 heads
// of 128, 1024 positions, feed-forward 4096) behind LAYERS conformer layers of an encoder sized
// so that 48 of them and the decoder make about the catalog's 2B parameters: width 1280, 16 heads,
// feed-forward 5120, kernel 9, subsampling 8 with 256 channels, 128 mels (the model's own sizes
// are not known here). The decode ends at its first step: the encoder is what is compared.
// Before the first command it prints "model <path>", "case <path>", "frames <F>", "vocab <V>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cohere_asr/tiny_cohere.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph_common.h"
#include "family_peer.h"
#include "node_profile.h"

namespace {

cohere_test::Geometry stand_in(ggml_type type, int layers) {
  cohere_test::Geometry g;
  g.d = 1280, g.heads = 16, g.enc_layers = layers, g.enc_ffn = 5120, g.kernel = 9, g.channels = 256;
  g.H = 1024, g.dec_heads = 8, g.dec_layers = 8, g.dec_ffn = 4096, g.max_seq = 1024;
  g.pos_emb_max_len = 5000;
  g.activation = "relu";
  g.ending = cohere_test::Ending::at_once;
  g.matrix_type = type;
  return g;
}

// A node's label: its operation, products with their weight type, our kernels by name and width.
std::string label(const ggml_tensor* t) {
  if (std::strncmp(t->name, "ext.", 4) == 0) return std::string(t->name) + " [" + std::to_string(t->ne[0]) + "]";
  std::string op = ggml_op_desc(t);
  if (t->op == GGML_OP_MUL_MAT) op += std::string(" ") + ggml_type_name(t->src[0]->type);
  if (t->op != GGML_OP_CUSTOM || t->name[0] == '\0') return op;
  return op + " " + t->name;
}

// The encoder graph of `mel` run `runs` times node by node; the per-operation sums to stderr.
bool profile_encoder(const vocrin::cohere::CohereModel* m, const std::vector<float>& mel, int F, int threads,
                     int runs) {
  const vocrin::aed::ModelView v = m->view();
  ggml_init_params ip{size_t(8) << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return false;
  const vocrin::aed::EncoderGraph eg =
      vocrin::aed::build_encoder_graph(ctx, v.w, v.g, F, vocrin::conformer::kKvTypeAuto, true, v.backend_name.c_str());
  std::vector<ggml_backend_t> backends = v.placement.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 16384, false, true);
  bool ok = eg.graph != nullptr && sched != nullptr && ggml_backend_sched_alloc_graph(sched, eg.graph);
  if (ok) {
    ggml_backend_tensor_set(eg.mel, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<float> inv_freq, table;
    if (eg.pos_emb != nullptr) {
      vocrin::aed::relative_position_table(int((eg.pos_emb->ne[1] + 1) / 2), v.g.enc.d_model, &inv_freq, &table);
      ggml_backend_tensor_set(eg.pos_emb, table.data(), 0, table.size() * sizeof(float));
    }
    vocrin::set_backend_threads(sched, threads);
    // Whole-graph times first: the first run touches the fresh compute buffer, the rest reuse it.
    double first = 0, best = 1e30;
    for (int r = 0; ok && r < 1 + std::max(1, runs); ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      ok = ggml_backend_sched_graph_compute(sched, eg.graph) == GGML_STATUS_SUCCESS;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (r == 0) first = ms;
      else best = std::min(best, ms);
    }
    std::fprintf(stderr, "graph: first run %.2f ms, best of the next %d %.2f ms\n", first, std::max(1, runs), best);
    NodeProfile prof{label};
    ggml_backend_sched_set_eval_callback(sched, NodeProfile::step, &prof);
    for (int r = 0; ok && r < std::max(1, runs); ++r) {
      prof.at = 0;
      ok = ggml_backend_sched_graph_compute(sched, eg.graph) == GGML_STATUS_SUCCESS;
    }
    double total = 0;
    for (auto& [name, n_ms] : prof.by_op()) {
      std::fprintf(stderr, "%-44s %4d nodes %9.2f ms\n", name.c_str(), n_ms.first, n_ms.second);
      total += n_ms.second;
    }
    std::fprintf(stderr, "%-44s %4zu nodes %9.2f ms\n", "total", prof.nodes.size(), total);
    if (std::getenv("COHERE_PEER_NODES") != nullptr)
      for (int i = 0; i < ggml_graph_n_nodes(eg.graph) && size_t(i) < prof.nodes.size(); ++i) {
        const ggml_tensor* t = ggml_graph_node(eg.graph, i);
        std::fprintf(stderr, "  %-28s %-24s [%lld %lld %lld %lld] %8.2f ms\n", ggml_op_desc(t), t->name,
                     (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3],
                     prof.nodes[size_t(i)].second);
      }
  }
  if (sched != nullptr) ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  const int layers = argc >= 4 ? std::atoi(argv[3]) : 0;
  if (!peer::weight_type(type_name, &type) || layers < 1) {
    std::fprintf(stderr, "usage: cohere_peer DIR f32|f16|q8_0 LAYERS [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 5 ? std::atoi(argv[4]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const cohere_test::Geometry g = stand_in(type, layers);
  const uint32_t seed = 11;
  {
    vocrin_kit::ModelWriter w(seed);
    cohere_test::write_keys(w, g);
    cohere_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = cohere_test::chirp(seconds * 16000);
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "cohere_peer", &before, &after);
  if (model == nullptr) return 1;
  auto* m = static_cast<vocrin::cohere::CohereModel*>(model);
  std::vector<float> mel;
  int32_t n_mels = 0, F = 0;
  m->mel_frontend->compute(pcm.data(), int64_t(pcm.size()), mel, &n_mels, &F, 0);
  {
    cohere_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    cohere_test::write_keys(w, f32);
    cohere_test::write_weights(w, f32);
    w.add_values("in.mel", {F, n_mels}, mel);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nvocab %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), F, cohere_test::vocab_size(), before, after);
  std::fflush(stdout);

  peer::Serving how;
  how.command = [&](const std::string& op, std::istringstream& args) {
    if (op != "encprof") return false;
    int n = 1, runs = 1;
    args >> n >> runs;
    std::printf(profile_encoder(m, mel, F, n, runs) ? "ok\n" : "error prof\n");
    return true;
  };
  peer::serve(
      model, pcm,
      [](vocrin_session* s) -> const std::vector<float>& {
        return static_cast<vocrin::cohere::CohereSession*>(s)->encoder_out;
      },
      how);
  return 0;
}
