// vocrin's side of the Sortformer chunk peer benchmark (bench/peer/sortformer_peer.js drives it).
//
//   sortformer_peer DIR TYPE PRESET [SECONDS]
//                         writes DIR/model.gguf at the 4-speaker streaming model's geometry (17
//                         conformer layers 512 wide, 8 heads, feed-forward 2048, kernel 9,
//                         subsampling 8 with 256 channels, 128 mels; 18 transformer layers 192
//                         wide, 8 heads, feed-forward 768; random weights, matrices of TYPE f32, f16 or
//                         q8_0) and runs the chunked pass with PRESET (2 high latency, 3 low
//                         latency) over SECONDS (default 40) of two tones. The first chunk with a
//                         full speaker cache is captured: DIR/case.gguf holds the F32 weights and
//                         its inputs (mel window, speaker cache, FIFO), DIR/vocrin_<output>.f32 its
//                         outputs (the chunk's pre-encoded frames, the probabilities of cache, FIFO
//                         and chunk). Then it answers:
//     run N       that chunk's network at N threads (one chunk step for each N, its positions
//                 projected once as in a pass), first with its graph built and allocated anew, then
//                 again with the graph kept -> "ms <the one the pass pays: kept when the chunk after
//                 the captured one has the same shapes> warm_ms <kept> cold_ms <new> build_ms
//                 alloc_ms <of the new one> upd_ms <the FIFO and cache update after it, compression
//                 included>"
//     profile N   the kept graph's nodes timed one by one -> "profile pre <ms> conformer <ms> head
//                 <ms> build_alloc <ms> | <part> <operation> <ms> | ..."
//     rss         resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "key value" lines, the last one "ready"; "replica_diff" is
// the largest difference between the library's whole pass and the same pass chunk by chunk here.
//
// The replayed pass runs the library's chunk step (sortformer_chunk.h) chunk by chunk and must give
// the library's probabilities; "repeats" says whether the chunk after the captured one kept its
// graph.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/graph/compute.h"
#include "family_peer.h"
#include "sortformer/sortformer_chunk.h"
#include "sortformer/tiny_sortformer.h"

namespace {

namespace sf = vocrin::sortformer;
using Clock = std::chrono::steady_clock;

sortformer_test::Geometry geometry() {
  sortformer_test::Geometry g;
  g.speakers = 4, g.d = 512, g.heads = 8, g.layers = 17, g.ffn = 2048, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.tf_layers = 18, g.tf_d = 192, g.tf_heads = 8, g.tf_ffn = 768;
  g.chunk = 188, g.spkcache = 188, g.fifo = 188, g.period = 188;
  return g;
}

// Per-node times of one chunk through the scheduler's evaluation callback (every node asked
// for, so each is computed on its own), summed by operation and by part of the network.
struct Profile {
  std::unordered_map<const ggml_tensor*, int> index;
  int pre_end = 0, head_begin = 0;
  Clock::time_point last;
  std::map<std::string, double> by_op;
  double part[3] = {0, 0, 0};

  void prepare(ggml_cgraph* g, const ggml_tensor* pre) {
    index.clear();
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
      ggml_tensor* t = ggml_graph_node(g, i);
      index[t] = i;
      if (t == pre) pre_end = i;
      if (std::strcmp(ggml_get_name(t), "enc.encoder_proj.out") == 0) {
        head_begin = i;
        if (t->op == GGML_OP_ADD && i > 0 && ggml_graph_node(g, i - 1)->op == GGML_OP_MUL_MAT) head_begin = i - 1;
      }
    }
    last = Clock::now();
  }

  static bool weight(const ggml_tensor* t) { return t != nullptr && t->op == GGML_OP_NONE && t->buffer != nullptr &&
                                                    ggml_backend_buffer_get_usage(t->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS; }

  static bool eval(ggml_tensor* t, bool ask, void* user) {
    if (ask) return true;
    auto* p = static_cast<Profile*>(user);
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - p->last).count();
    p->last = now;
    std::string op = ggml_op_desc(t);
    if (t->op == GGML_OP_CUSTOM && std::strncmp(t->name, "ext.", 4) == 0) op += std::string(" ") + t->name;
    if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_CUSTOM)
      op += weight(t->src[0]) || weight(t->src[1]) ? " (weights)" : " (activations)";
    const auto it = p->index.find(t);
    const int i = it != p->index.end() ? it->second : -1;
    const int part = i >= 0 && i <= p->pre_end ? 0 : (i >= p->head_begin ? 2 : 1);
    p->by_op[std::string(part == 0 ? "pre " : part == 1 ? "conf " : "head ") + op] += ms;
    p->part[part] += ms;
    return true;
  }
};

// Columns [begin, end) of mel-major `f` of `n` frames.
std::vector<float> columns(const std::vector<float>& f, int mels, int n, int begin, int end) {
  std::vector<float> out(size_t(mels) * size_t(end - begin));
  for (int r = 0; r < mels; ++r)
    std::copy(f.begin() + ptrdiff_t(size_t(r) * n + begin), f.begin() + ptrdiff_t(size_t(r) * n + end),
              out.begin() + ptrdiff_t(size_t(r) * (end - begin)));
  return out;
}

bool write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return bool(f);
}

// The captured chunk: its inputs, the state before it and the bounds.
struct Captured {
  std::vector<float> mel;
  int T = 0;
  sf::ChunkBounds b;
  sf::StreamState before;
};

}  // namespace

int main(int argc, char** argv) {
  ggml_type type = GGML_TYPE_COUNT;
  const int preset = argc >= 4 ? std::atoi(argv[3]) : 0;
  if (argc < 4 || !peer::weight_type(argv[2], &type) || preset < 1 || preset > 3) {
    std::fprintf(stderr, "usage: sortformer_peer DIR f32|f16|q8_0 PRESET(1-3) [SECONDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int seconds = argc >= 5 ? std::atoi(argv[4]) : 40;
  const uint32_t seed = 3;
  const sortformer_test::Geometry g = geometry();
  const std::string path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  {
    vocrin_kit::ModelWriter w(seed);
    sortformer_test::write_keys(w, g);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    tm.matrix_type = type;
    sortformer_test::write_weights(w, g, tm);
    if (!w.write(path)) return 1;
  }
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "sortformer_peer", &before, &after);
  if (model == nullptr) return 1;
  const auto* m = static_cast<const sf::SortformerModel*>(model);
  const sf::Diarizer& d = m->diarizer;
  const int D = d.encoder.d_model, S = d.hparams.max_speakers, sub = d.encoder.subsampling_factor;
  const std::vector<float> pcm = sortformer_test::two_tones(seconds * 16000);
  std::vector<float> mel;
  int32_t n_mels = 0, N = 0;
  if (m->mel->compute(pcm.data(), int32_t(pcm.size()), mel, &n_mels, &N, 0) != VOCRIN_STATUS_OK) return 1;
  const sf::StreamConfig cfg = sf::stream_config(d.hparams, uint32_t(preset));

  std::map<int, vocrin_session*> sessions;
  auto session = [&](int n) -> vocrin_session* {
    vocrin_session*& s = sessions[n];
    if (s == nullptr) s = peer::open_session(model, n);
    if (s != nullptr && !vocrin::graph::ensure_scheduler(s)) return nullptr;
    return s;
  };
  vocrin_session* s4 = session(4);
  if (s4 == nullptr) return 1;

  // The library's pass, then the same pass chunk by chunk, capturing the first chunk with a full cache.
  sf::StreamState lib;
  if (sf::stream_diarize(&lib, d.hparams, d.encoder, d.weights, m->backend_name, s4->sched, 4, cfg, mel.data(), n_mels,
                         N, s4) != VOCRIN_STATUS_OK)
    return 1;
  sf::StreamState rep;
  sf::reset_stream_state(&rep, D);
  Captured cap;
  bool captured = false;
  int repeats = -1;  // whether the chunk after the captured one kept its graph
  std::vector<float> cap_emb, cap_probs;
  {
    sf::ChunkStep step(d.hparams, d.encoder, d.weights, m->backend_name, s4->sched, 4, sf::max_chunk_rows(cfg, sub));
    int start = 0, built_after_capture = -1;
    for (int k = 0; start < N; ++k) {
      const sf::ChunkBounds b = sf::chunk_bounds(cfg, sub, N, start, k);
      start = b.next;
      const int T = b.end - b.begin;
      if (T < 1) break;
      const bool take = !captured && rep.cache_rows == cfg.spkcache_len && rep.fifo_rows > 0 && b.next < N;
      if (take) {
        cap.mel = columns(mel, n_mels, N, b.begin, b.end), cap.T = T, cap.b = b;
        cap.b.begin = 0, cap.b.end = T;
        cap.before.cache_emb = rep.cache_emb, cap.before.cache_probs = rep.cache_probs;
        cap.before.cache_rows = rep.cache_rows, cap.before.cache_probs_valid = rep.cache_probs_valid;
        cap.before.fifo_emb = rep.fifo_emb, cap.before.fifo_probs = rep.fifo_probs, cap.before.fifo_rows = rep.fifo_rows;
        cap.before.silence_mean = rep.silence_mean, cap.before.silence_count = rep.silence_count;
      }
      int rows = 0;
      if (step.run(&rep, mel.data(), n_mels, N, b, &rows) != VOCRIN_STATUS_OK) return 1;
      if (built_after_capture >= 0 && repeats < 0) repeats = step.graphs_built() == built_after_capture ? 1 : 0;
      if (take) cap_emb = rep.chunk_emb, cap_probs = rep.step_probs, captured = true, built_after_capture = step.graphs_built();
      if (rows == 0) continue;
      sf::streaming_update(&rep, cfg, S, D, rep.chunk_emb.data(), rows, rep.step_probs.data(), b.trim_left, b.trim_right);
    }
  }
  if (!captured || rep.probs.size() != lib.probs.size()) {
    std::fprintf(stderr, "sortformer_peer: %s\n", captured ? "the replayed pass differs in length" : "no chunk with a full cache");
    return 1;
  }
  double diff = 0;
  for (size_t i = 0; i < lib.probs.size(); ++i) diff = std::max(diff, double(std::fabs(lib.probs[i] - rep.probs[i])));
  sf::destroy_stream_state(&lib);
  sf::destroy_stream_state(&rep);
  if (!write_f32(dir + "/vocrin_chunk_emb.f32", cap_emb) || !write_f32(dir + "/vocrin_probs.f32", cap_probs)) return 1;
  {
    vocrin_kit::ModelWriter w(seed);
    sortformer_test::write_keys(w, g);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    sortformer_test::write_weights(w, g, tm);
    w.add_values("in.chunk", {cap.T, n_mels}, cap.mel);
    w.add_values("in.cache", {D, cap.before.cache_rows}, cap.before.cache_emb);
    w.add_values("in.fifo", {D, cap.before.fifo_rows}, cap.before.fifo_emb);
    w.set_i32("kit.drop", cap.b.drop);
    if (!w.write(case_path)) return 1;
  }
  const int Tp = int(cap_emb.size()) / D;
  const double ms_per_row = double(d.hparams.frame_hop) * 1000.0 / 16000.0;
  std::printf("model %s\ncase %s\npreset %d\nchunk_ms %.0f\ncache %d\nfifo %d\nrows %d\nrepeats %d\n"
              "replica_diff %.3g\nrss_before_load %ld\nrss_after_load %ld\nready\n",
              path.c_str(), case_path.c_str(), preset, (Tp - cap.b.trim_left - cap.b.trim_right) * ms_per_row,
              cap.before.cache_rows, cap.before.fifo_rows, Tp, repeats, diff, before, after);
  std::fflush(stdout);

  std::map<int, std::unique_ptr<sf::ChunkStep>> steps;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "run" || op == "profile") {
      int n = 0;
      cmd >> n;
      vocrin_session* s = session(n);
      if (s == nullptr) {
        std::printf("error session\n");
        std::fflush(stdout);
        continue;
      }
      // One step for each thread count, its positions projected by a first run as in a pass; the
      // chunk then builds and allocates its graph anew (cold), and runs again with it kept (warm).
      std::unique_ptr<sf::ChunkStep>& kept = steps[n];
      sf::StreamState st = cap.before;
      int rows = 0;
      if (kept == nullptr) {
        kept = std::make_unique<sf::ChunkStep>(d.hparams, d.encoder, d.weights, m->backend_name, s->sched, n,
                                               sf::max_chunk_rows(cfg, sub));
        if (kept->run(&st, cap.mel.data(), n_mels, cap.T, cap.b, &rows) != VOCRIN_STATUS_OK) {
          std::printf("error chunk\n");
          std::fflush(stdout);
          continue;
        }
      }
      sf::ChunkStep& step = *kept;
      step.forget_graph();
      auto t0 = Clock::now();
      bool ok = step.run(&st, cap.mel.data(), n_mels, cap.T, cap.b, &rows) == VOCRIN_STATUS_OK;
      const double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const sf::ChunkStep::Times cold_parts = step.last_times();
      const std::vector<float> first = st.step_probs;
      Profile prof;
      if (op == "profile") {
        prof.prepare(step.graph(), step.pre_encoded());
        ggml_backend_sched_set_eval_callback(s->sched, Profile::eval, &prof);
      }
      t0 = Clock::now();
      ok = ok && step.run(&st, cap.mel.data(), n_mels, cap.T, cap.b, &rows) == VOCRIN_STATUS_OK;
      const double warm = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (op == "profile") ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
      if (!ok) {
        std::printf("error chunk\n");
      } else if (st.step_probs != first) {
        std::printf("error the kept graph gave other probabilities\n");
      } else if (op == "profile") {
        std::vector<std::pair<double, std::string>> ops;
        for (const auto& [name, ms] : prof.by_op) ops.emplace_back(ms, name);
        std::sort(ops.rbegin(), ops.rend());
        std::printf("profile pre %.2f conformer %.2f head %.2f build_alloc %.2f", prof.part[0], prof.part[1],
                    prof.part[2], cold - warm);
        for (const auto& [ms, name] : ops) std::printf(" | %s %.2f", name.c_str(), ms);
        std::printf("\n");
      } else {
        const auto t1 = Clock::now();
        sf::streaming_update(&st, cfg, S, D, st.chunk_emb.data(), rows, st.step_probs.data(), cap.b.trim_left,
                             cap.b.trim_right);
        const double upd = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        std::printf("ms %.3f warm_ms %.3f cold_ms %.3f build_ms %.3f alloc_ms %.3f upd_ms %.3f\n",
                    repeats == 1 ? warm : cold, warm, cold, cold_parts.build_ms, cold_parts.alloc_ms, upd);
      }
      sf::destroy_stream_state(&st);
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("RssAnon"), peer::status_kib("RssFile"));
    } else if (op == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  steps.clear();
  for (auto& [n, s] : sessions) vocrin_session_free(s);
  vocrin_model_free(model);
  return 0;
}
