// vocrin's side of the Parakeet cache-aware stream-step peer benchmark (bench/peer/step_peer.js
// drives it through parakeet_stream_peer.js).
//
//   parakeet_stream_peer DIR TYPE RIGHT [LAYERS]
//                         writes DIR/model.gguf at the 0.6B cache-aware widths (1024 wide, 8 heads,
//                         feed-forward 4096, kernel 9 causal, 256 subsampling channels, 128 mels,
//                         left context 70; LAYERS conformer layers, default 8 of the real 24; random
//                         weights, matrices of TYPE f32, f16 or q8_0) and DIR/case.gguf (the same weights
//                         in F32 and the inputs of one steady-state step: the mel window, the
//                         per-layer key, value and convolution caches, the attention mask), and
//                         vocrin's outputs of that step as DIR/vocrin_<output>.f32. The chunks run
//                         as the stream runs them: vocrin subsamples only each chunk's new frames
//                         (the incremental pre-encode), the exported torch step its whole window.
//                         Then it answers:
//     run N       one steady-state step at N threads -> "ms <step> enc_ms <encoder> dec_ms <RNN-T>"
//     prof N R    R steps at N threads node by node; the time of each operation on stderr -> "ok"
//     rss         resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "key value" lines, the last one "ready".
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

#include "family_peer.h"
#include "node_profile.h"
#include "../parakeet_stream_geometry.h"

namespace {

using vocrin::parakeet::ParakeetModel;
using vocrin::parakeet::ParakeetSession;

parakeet_test::Geometry geometry(ggml_type type, int layers) {
  return parakeet_bench::cache_aware_transducer(type, layers);
}

// A session at `threads` whose stream runs steady-state steps over `mel` ([mels][frames]).
struct Stepper {
  vocrin_session* session = nullptr;
  ParakeetSession* s = nullptr;
  const ParakeetModel* m = nullptr;
  const std::vector<float>* mel = nullptr;
  int frames = 0;
  int64_t at = 0;  // the next chunk's first new mel frame
  bool first = true;
  std::vector<float> window, fresh;

  bool begin(vocrin_model* model, int threads, int right, const std::vector<float>& features, int n_frames) {
    session = peer::open_session(model, threads);
    if (session == nullptr) return false;
    vocrin_parakeet_stream_ext ext{};
    ext.struct_size = sizeof ext;
    ext.tag = VOCRIN_EXT_PARAKEET_STREAM;
    ext.att_context_right = right;
    vocrin_stream_params p;
    vocrin_stream_params_init(&p);
    p.extension = &ext;
    if (vocrin_stream_begin(session, nullptr, &p) != VOCRIN_STATUS_OK) return false;
    s = static_cast<ParakeetSession*>(session);
    m = static_cast<const ParakeetModel*>(s->model);
    mel = &features, frames = n_frames;
    // Until the attention cache is full, then once more.
    const int T = s->cache.chunk_frames / m->hparams.subsampling_factor;
    for (int i = 0, n = (s->cache.att_left + T - 1) / T + 1; i < n; ++i)
      if (step() != VOCRIN_STATUS_OK) return false;
    return s->cache.channel_len == s->cache.att_left;
  }

  // The next chunk's window (its cache columns, then its new frames) as the stream makes it,
  // wrapping round to the second chunk at the recording's end.
  void next_window() {
    const auto& c = s->cache;
    const int chunk = first ? c.first_chunk_frames : c.chunk_frames, cols = first ? c.first_window : c.window;
    const int mels = m->hparams.num_mels;
    if (at + chunk > frames) at = c.first_chunk_frames;
    window.assign(size_t(mels) * size_t(cols), 0.0f);
    for (int r = 0; r < mels; ++r)
      for (int j = 0; j < cols; ++j)
        if (const int64_t f = at + chunk - cols + j; f >= 0)
          window[size_t(r) * size_t(cols) + size_t(j)] = (*mel)[size_t(r) * size_t(frames) + size_t(f)];
    fresh.resize(size_t(mels) * size_t(chunk));
    for (int r = 0; r < mels; ++r)
      std::copy_n(window.data() + size_t(r) * size_t(cols) + size_t(cols - chunk), chunk,
                  fresh.data() + size_t(r) * size_t(chunk));
  }

  // One chunk the way the stream runs it: the incremental pre-encode where it fits, else the window.
  vocrin_status step() {
    next_window();
    const auto& c = s->cache;
    const int chunk = first ? c.first_chunk_frames : c.chunk_frames, cols = first ? c.first_window : c.window;
    const int drop = first ? c.first_drop : c.drop;
    first = false;
    at += chunk;
    if (c.incremental) return vocrin::parakeet::stream_step_incremental(s, *m, fresh.data(), chunk, false);
    return vocrin::parakeet::stream_step(s, *m, window.data(), cols, drop, chunk, nullptr, nullptr, 0);
  }
};

std::vector<float> read_all(const std::vector<ggml_tensor*>& ts) {
  std::vector<float> out;
  for (ggml_tensor* t : ts) {
    const size_t n = size_t(ggml_nelements(t)), at = out.size();
    out.resize(at + n);
    ggml_backend_tensor_get(t, out.data() + at, 0, n * sizeof(float));
  }
  return out;
}

bool write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return bool(f);
}

// The step's attention mask as stream_step fills it: [T][Tc + T], 0 where a query sees a key.
std::vector<float> step_mask(const vocrin::parakeet::StreamCacheState& c, int T) {
  const int Tc = c.att_left, T_kv = Tc + T, X = c.att_right + 1, leftchunks = c.att_left / X;
  std::vector<float> mask(size_t(T) * size_t(T_kv), -INFINITY);
  for (int r = 0; r < T; ++r) {
    const int chunk = (T_kv - T + r) / X;
    const int start = std::max(chunk - leftchunks, 0) * X, end = (chunk + 1) * X;
    for (int u = std::max(start, Tc - c.channel_len); u < std::min(end, T_kv); ++u) mask[size_t(r) * T_kv + u] = 0.0f;
  }
  return mask;
}

std::string op_label(const ggml_tensor* t) {
  return std::string(ggml_op_desc(t)) + " [" + std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) + "x" +
         std::to_string(t->ne[2]) + "] " + ggml_type_name(t->src[0] != nullptr ? t->src[0]->type : t->type);
}

}  // namespace

int main(int argc, char** argv) {
  ggml_type type = GGML_TYPE_COUNT;
  if (argc < 4 || !peer::weight_type(argv[2], &type)) {
    std::fprintf(stderr, "usage: parakeet_stream_peer DIR f32|f16|q8_0 RIGHT [LAYERS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int right = std::atoi(argv[3]), layers = argc >= 5 ? std::atoi(argv[4]) : 8;
  const uint32_t seed = 5;
  const parakeet_test::Geometry g = geometry(type, layers);
  const std::string path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  {
    vocrin_kit::ModelWriter w(seed);
    parakeet_test::write_keys(w, g);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    parakeet_test::write_weights(w, g, tm);
    if (!w.write(path)) return 1;
  }
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "parakeet_stream_peer", &before, &after);
  if (model == nullptr) return 1;
  const auto* pm = static_cast<const ParakeetModel*>(model);
  const std::vector<float> pcm = parakeet_test::chirp(20 * 16000);
  std::vector<float> mel;
  int32_t n_mels = 0, n_frames = 0;
  if (pm->mel->compute(pcm.data(), int64_t(pcm.size()), mel, &n_mels, &n_frames, 0) != VOCRIN_STATUS_OK) return 1;

  // One captured step at one thread: its inputs, then vocrin's outputs.
  std::map<int, Stepper> steppers;
  Stepper& first = steppers[1];
  if (!first.begin(model, 1, right, mel, n_frames)) {
    std::fprintf(stderr, "parakeet_stream_peer: the stream did not reach its steady state\n");
    return 1;
  }
  const auto& c = first.s->cache;
  const int T = c.chunk_frames / pm->hparams.subsampling_factor;
  const std::vector<float> k_in = read_all(c.last_k), v_in = read_all(c.last_v), t_in = read_all(c.last_time);
  const std::vector<float> mask = step_mask(c, T);
  if (first.step() != VOCRIN_STATUS_OK) return 1;
  const std::vector<float>& win = first.window;
  if (!write_f32(dir + "/vocrin_encoded.f32", first.s->encoder_out) ||
      !write_f32(dir + "/vocrin_k_cache_out.f32", read_all(c.last_k)) ||
      !write_f32(dir + "/vocrin_v_cache_out.f32", read_all(c.last_v)) ||
      !write_f32(dir + "/vocrin_time_cache_out.f32", read_all(c.last_time)))
    return 1;
  {
    parakeet_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    parakeet_test::write_keys(w, f32);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    parakeet_test::write_weights(w, f32, tm);
    const int64_t L = layers, d = g.d, Tc = c.att_left, k1 = int64_t(c.last_time[0]->ne[0]);
    w.add_values("in.window", {c.window, n_mels}, win);
    w.add_values("in.k_cache", {d, Tc, L}, k_in);
    w.add_values("in.v_cache", {d, Tc, L}, v_in);
    w.add_values("in.time_cache", {k1, d, L}, t_in);
    w.add_values("in.mask", {Tc + T, T}, mask);
    w.set_i32("kit.drop", c.drop);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nlayers %d\nright %d\nchunk_ms %d\nrows %d\nrss_before_load %ld\n"
              "rss_after_load %ld\nready\n",
              path.c_str(), case_path.c_str(), layers, right, c.chunk_frames * 10, T, before, after);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "run") {
      int n = 0;
      cmd >> n;
      Stepper& st = steppers[n];
      if (st.session == nullptr && !st.begin(model, n, right, mel, n_frames)) {
        std::printf("error session\n");
        std::fflush(stdout);
        continue;
      }
      const int64_t enc0 = st.s->phase_us[1], dec0 = st.s->phase_us[2];
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status r = st.step();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (r != VOCRIN_STATUS_OK) std::printf("error %d\n", int(r));
      else
        std::printf("ms %.3f enc_ms %.3f dec_ms %.3f\n", ms, double(st.s->phase_us[1] - enc0) / 1e3,
                    double(st.s->phase_us[2] - dec0) / 1e3);
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      Stepper& st = steppers[n];
      if (st.session == nullptr && !st.begin(model, n, right, mel, n_frames)) {
        std::printf("error session\n");
        std::fflush(stdout);
        continue;
      }
      NodeProfile prof{op_label};
      ggml_backend_sched_set_eval_callback(st.s->sched, NodeProfile::step, &prof);
      for (int r = 0; r < std::max(1, runs); ++r) {
        prof.at = 0;
        st.step();
      }
      ggml_backend_sched_set_eval_callback(st.s->sched, nullptr, nullptr);
      std::vector<std::pair<double, std::string>> rows;
      double total = 0;
      for (const auto& [name, v] : prof.by_op()) rows.emplace_back(v.second, name + " (" + std::to_string(v.first) + ")");
      std::sort(rows.rbegin(), rows.rend());
      for (const auto& [ms, name] : rows) total += ms;
      for (const auto& [ms, name] : rows) std::fprintf(stderr, "%-52s %8.3f ms\n", name.c_str(), ms);
      std::fprintf(stderr, "%-52s %8.3f ms\n", "total", total);
      std::printf("ok\n");
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("RssAnon"), peer::status_kib("RssFile"));
    } else if (op == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  for (auto& [n, st] : steppers) vocrin_session_free(st.session);
  vocrin_model_free(model);
  return 0;
}
