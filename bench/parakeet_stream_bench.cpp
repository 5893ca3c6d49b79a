// Parakeet streaming at the geometry of the 0.6B cache-aware models (random weights: 24 conformer
// layers of width 1024, 8 heads, feed-forward 4096, kernel 9 causal, 128 mels, an RNN-T head of a
// 2-layer LSTM of 640 and 1025 classes; contexts (70, 1) and (70, 13)):
// - cache-aware: the recording fed in 100 ms blocks, with the latency of every feed that encoded
//   a chunk (median and worst), encoder and decoder time and the real-time factor;
// - buffered: the same feeds with the largest window of the menu (L 70, C 13, R 13 frames);
// - batched: 8 utterances of 10 s in one padded pass against one by one;
// at each thread count and weight type, and the peak resident memory of the process.
//
//   parakeet_stream_bench [--seconds 60] [--threads 1,2,4] [--types f32,q8_0] [--modes cache,buffered,batch]
//
// Figures on a shared machine are noisy: pin the run with taskset -c and compare runs made side by side.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parakeet_stream_geometry.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

parakeet_test::Geometry geometry(ggml_type type, bool buffered) {
  parakeet_test::Geometry g = parakeet_bench::transducer_widths(type, 24);
  g.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (buffered) {
    g.style = parakeet_test::AttContextStyle::chunked_limited_with_rc;
    g.chunk_left = {70}, g.chunk_chunk = {1, 13}, g.chunk_right = {1, 13};
  } else {
    parakeet_bench::make_cache_aware(g);
  }
  return g;
}

vocrin_model* load(const parakeet_test::Geometry& g, const std::string& tag) {
  const std::string path =
      parakeet_test::write_model("bench_parakeet_stream_" + tag + "_" + std::to_string(getpid()) + ".gguf", g, 5);
  if (path.empty()) return nullptr;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), &lp, &m);
  std::remove(path.c_str());
  return st == VOCRIN_STATUS_OK ? m : nullptr;
}

// Feeds `pcm` in 100 ms blocks; prints the latency of the feeds that moved the processed time.
bool stream(vocrin_model* m, int threads, const std::vector<float>& pcm, const void* ext, const char* label,
            const std::string& type, int seconds) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  if (vocrin_session_init(m, &sp, &s) != VOCRIN_STATUS_OK) return false;
  vocrin_stream_params p;
  vocrin_stream_params_init(&p);
  p.extension = ext;
  if (vocrin_stream_begin(s, nullptr, &p) != VOCRIN_STATUS_OK) return false;
  std::vector<double> latency;
  const auto t0 = Clock::now();
  for (size_t at = 0; at < pcm.size(); at += 1600) {
    vocrin_stream_update u;
    vocrin_stream_update_init(&u);
    const auto a = Clock::now();
    if (vocrin_stream_feed(s, pcm.data() + at, int32_t(std::min<size_t>(1600, pcm.size() - at)), &u) != 0) return false;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    if (u.changed || ms > 1.0) latency.push_back(ms);
  }
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  if (vocrin_stream_finalize(s, &u) != VOCRIN_STATUS_OK) return false;
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  vocrin_timings tm;
  vocrin_timings_init(&tm);
  vocrin_get_timings(s, &tm);
  std::sort(latency.begin(), latency.end());
  const double median = latency.empty() ? 0 : latency[latency.size() / 2];
  const double worst = latency.empty() ? 0 : latency.back();
  std::printf("%-9s %-5s threads %d audio %3d s  features %8.1f ms  encoder %9.1f ms  decoder %8.1f ms  rtf %.4f  "
              "feed latency median %.1f ms worst %.1f ms  tokens %d\n",
              label, type.c_str(), threads, seconds, tm.t1_ms, tm.t2_ms, tm.t3_ms, total / (1000.0 * seconds), median,
              worst, vocrin_n_tokens(s));
  std::fflush(stdout);
  vocrin_session_free(s);
  return true;
}

bool batch(vocrin_model* m, int threads, const std::string& type) {
  std::vector<std::vector<float>> clips;
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (int i = 0; i < 8; ++i) clips.push_back(parakeet_test::chirp(16000 * 10 - 800 * i));
  for (const auto& c : clips) ptrs.push_back(c.data()), counts.push_back(int32_t(c.size()));
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  if (vocrin_session_init(m, &sp, &s) != VOCRIN_STATUS_OK) return false;
  auto a = Clock::now();
  for (const auto& c : clips)
    if (vocrin_run(s, c.data(), int32_t(c.size()), nullptr) != VOCRIN_STATUS_OK) return false;
  const double single = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  a = Clock::now();
  if (m->ops->run_batch(s, ptrs.data(), counts.data(), 8, nullptr) != VOCRIN_STATUS_OK) return false;
  const double batched = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  std::printf("batch     %-5s threads %d  8 x 10 s  one by one %9.1f ms  batched %9.1f ms  (%.2fx)\n", type.c_str(),
              threads, single, batched, batched > 0 ? single / batched : 0.0);
  std::fflush(stdout);
  vocrin_session_free(s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> threads = {"1", "2", "4"}, types = {"f32", "q8_0"}, modes = {"cache", "buffered", "batch"};
  int seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(v.c_str());
    else if (a == "--threads") threads = split(v);
    else if (a == "--types") types = split(v);
    else if (a == "--modes") modes = split(v);
  }
  const auto has = [&](const char* m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  const std::vector<float> pcm = parakeet_test::chirp(seconds * 16000);
  for (const std::string& t : types) {
    const ggml_type type = t == "q8_0" ? GGML_TYPE_Q8_0 : t == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (has("cache") || has("batch")) {
      vocrin_model* m = load(geometry(type, false), "cache_" + t);
      if (m == nullptr) {
        std::fprintf(stderr, "could not load the %s cache-aware model\n", t.c_str());
        return 1;
      }
      for (const std::string& th : threads) {
        const int n = std::atoi(th.c_str());
        if (has("cache")) {
          for (int right : {1, 13}) {
            vocrin_parakeet_stream_ext ext{};
            ext.struct_size = sizeof ext;
            ext.tag = VOCRIN_EXT_PARAKEET_STREAM;
            ext.att_context_right = right;
            if (!stream(m, n, pcm, &ext, right == 1 ? "cache(70,1)" : "cache(70,13)", t, seconds)) return 1;
          }
        }
        if (has("batch") && !batch(m, n, t)) return 1;
      }
      vocrin_model_free(m);
    }
    if (has("buffered")) {
      vocrin_model* m = load(geometry(type, true), "buffered_" + t);
      if (m == nullptr) {
        std::fprintf(stderr, "could not load the %s buffered model\n", t.c_str());
        return 1;
      }
      for (const std::string& th : threads)
        if (!stream(m, std::atoi(th.c_str()), pcm, nullptr, "buffered", t, seconds)) return 1;
      vocrin_model_free(m);
    }
  }
  std::printf("peak rss %ld KiB\n", status_kib("VmHWM:"));
  return 0;
}
