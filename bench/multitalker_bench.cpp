// Parakeet's multitalker mode on a two-speaker recording, at the cache-aware 0.6B widths (1024 wide,
// 8 heads, feed-forward 4096, kernel 9 causal, 128 mels, contexts (70, 13), speaker and background
// kernels, an RNN-T head of a 2-layer LSTM of 640 and 1025 classes) with the 4-speaker streaming
// diarizer embedded (17 conformer layers 512 wide, 18 transformer layers 192 wide), random weights.
// The recording: espeak-ng's "en" and "en+f3" voices in turn (sox to 16 kHz), repeated to the
// length asked (two alternating tones when either tool is missing).
//
// Per weight type and thread count, two runs of vocrin_run with diarize on:
// - "diarizer": the embedded diarizer decides who speaks (random weights: any number of speakers);
// - "two speakers": the diarizer's probabilities replaced by the recording's turns (speaker 1 on
//   the first voice, speaker 2 on the second), so that exactly two speakers are transcribed;
// each with its time, real-time factor and the mean time per chunk (run time over the recording's
// chunks of 14 encoder frames), and the process's peak memory at the end.
//
//   multitalker_bench [--seconds 60] [--threads 1,2,4] [--types q8_0,f32] [--layers 24]
//
// Figures on a shared machine are noisy: pin the run with taskset -c.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parakeet_stream_geometry.h"
#include "sortformer/tiny_sortformer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

parakeet_test::Geometry transcriber(ggml_type type, int layers) {
  parakeet_test::Geometry g = parakeet_bench::cache_aware_transducer(type, layers);
  g.speaker_kernel = true, g.background_kernel = true;
  return g;
}

sortformer_test::Geometry diarizer() {
  sortformer_test::Geometry d;
  d.speakers = 4, d.d = 512, d.heads = 8, d.layers = 17, d.ffn = 2048, d.kernel = 9, d.channels = 256, d.mels = 128;
  d.tf_layers = 18, d.tf_d = 192, d.tf_heads = 8, d.tf_ffn = 768;
  d.chunk = 188, d.spkcache = 188, d.fifo = 188, d.period = 188;
  return d;
}

vocrin_model* load(ggml_type type, int layers) {
  const std::string path = vocrin_kit::temp_file("bench_multitalker_" + std::to_string(getpid()) + ".gguf");
  {
    vocrin_kit::ModelWriter w(5);
    const parakeet_test::Geometry g = transcriber(type, layers);
    const sortformer_test::Geometry d = diarizer();
    sortformer_test::write_keys(w, d);
    parakeet_test::write_keys(w, g);
    w.set_bool(vocrin::parakeet::key::kDiarizerEmbedded, true);
    tivok::test::TinyModel m;
    m.seed = 5;
    parakeet_test::write_weights(w, g, m);
    m.matrix_type = type;
    sortformer_test::write_weights(w, d, m, "sortformer.");
    if (!w.write(path)) return nullptr;
  }
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), &lp, &model);
  std::remove(path.c_str());
  return st == VOCRIN_STATUS_OK ? model : nullptr;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<float> v(size_t(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return v;
}

// The two voices in turn, repeated to `n` samples; `turn` receives each sample's speaker (0 or 1).
std::vector<float> two_speakers(size_t n, std::vector<uint8_t>* turn) {
  const std::string dir = "/tmp/multitalker_bench_" + std::to_string(getpid());
  const std::string a = dir + "_a.wav", b = dir + "_b.wav", fa = dir + "_a.f32", fb = dir + "_b.f32";
  const std::string cmd = "espeak-ng -v en -w '" + a + "' 'The first speaker reads a short sentence about the weather.' && " +
                          "espeak-ng -v en+f3 -w '" + b + "' 'Then the second voice answers it with another one.' && " +
                          "sox '" + a + "' -r 16000 -c 1 -t f32 '" + fa + "' && sox '" + b + "' -r 16000 -c 1 -t f32 '" +
                          fb + "'";
  std::vector<float> va, vb;
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) va = read_f32(fa), vb = read_f32(fb);
  for (const std::string& p : {a, b, fa, fb}) std::remove(p.c_str());
  if (va.empty() || vb.empty()) {
    std::fprintf(stderr, "espeak-ng or sox missing: two alternating tones instead\n");
    const std::vector<float> tones = sortformer_test::two_tones(16000);
    va.assign(tones.begin(), tones.begin() + 8000), vb.assign(tones.begin() + 8000, tones.end());
  }
  std::vector<float> pcm;
  turn->clear();
  while (pcm.size() < n) {
    for (int who = 0; who < 2 && pcm.size() < n; ++who) {
      const std::vector<float>& v = who == 0 ? va : vb;
      const size_t k = std::min(v.size(), n - pcm.size());
      pcm.insert(pcm.end(), v.begin(), v.begin() + ptrdiff_t(k));
      turn->insert(turn->end(), k, uint8_t(who));
    }
  }
  return pcm;
}

struct Result {
  double ms = 0;
  int speakers = 0;
  vocrin_timings t{};
};

bool run(vocrin_session* s, const std::vector<float>& pcm, Result* r) {
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.diarize = 2;
  const auto t0 = Clock::now();
  const vocrin_status st = vocrin_run(s, pcm.data(), int32_t(pcm.size()), &rp);
  r->ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (st != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "multitalker run failed: %s\n", vocrin_status_string(st));
    return false;
  }
  vocrin_timings_init(&r->t);
  vocrin_get_timings(s, &r->t);
  std::set<int32_t> who;
  for (const auto& seg : static_cast<vocrin::parakeet::ParakeetSession*>(s)->speaker_segments)
    who.insert(seg.speaker);
  r->speakers = int(who.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> threads = {"1", "2", "4"}, types = {"q8_0", "f32"};
  int seconds = 60, layers = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(v.c_str());
    else if (a == "--threads") threads = split(v);
    else if (a == "--types") types = split(v);
    else if (a == "--layers") layers = std::atoi(v.c_str());
  }
  std::vector<uint8_t> turn;
  const std::vector<float> pcm = two_speakers(size_t(seconds) * 16000, &turn);
  // Diarizer rows of 80 ms: a speaker is on where the row's first sample is theirs.
  const int rows = (seconds * 16000 + 1279) / 1280;
  std::vector<float> probs(size_t(rows) * 4, 0.05f);
  for (int r = 0; r < rows; ++r) probs[size_t(r) * 4 + turn[size_t(r) * 1280]] = 0.95f;
  const double chunks = std::ceil(double(seconds) * 1000.0 / 1120.0);
  std::printf("recording %d s, two voices in turn; %d transcriber layers of 1024; chunks of 1120 ms (%.0f)\n", seconds,
              layers, chunks);
  for (const std::string& t : types) {
    const ggml_type type = t == "f32" ? GGML_TYPE_F32 : GGML_TYPE_Q8_0;
    vocrin_model* model = load(type, layers);
    if (model == nullptr) {
      std::fprintf(stderr, "could not load the %s model\n", t.c_str());
      return 1;
    }
    for (const std::string& th : threads) {
      vocrin_session_params sp;
      vocrin_session_params_init(&sp);
      sp.n_threads = std::atoi(th.c_str());
      vocrin_session* s = nullptr;
      if (vocrin_session_init(model, &sp, &s) != VOCRIN_STATUS_OK) return 1;
      auto* ps = static_cast<vocrin::parakeet::ParakeetSession*>(s);
      Result found, turns;
      if (!run(s, pcm, &found)) return 1;
      ps->probability_hook = [&probs, rows](std::vector<float>* p, int* n) {
        *p = probs;
        *n = rows;
      };
      if (!run(s, pcm, &turns)) return 1;
      for (const auto& [label, r] : {std::make_pair("diarizer", found), std::make_pair("two speakers", turns)})
        std::printf("%-5s threads %s  %-12s  %9.1f ms  rtf %.4f  per chunk %7.1f ms  speakers %d  "
                    "(features %.1f, diarizer and encoder %.1f, decoder %.1f ms)\n",
                    t.c_str(), th.c_str(), label, r.ms, r.ms / (1000.0 * seconds), r.ms / chunks, r.speakers, r.t.t1_ms,
                    r.t.t2_ms, r.t.t3_ms);
      std::fflush(stdout);
      vocrin_session_free(s);
    }
    vocrin_model_free(model);
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("peak rss %.1f MiB\n", double(u.ru_maxrss) / 1024.0);
  return 0;
}
