// Moonshine streaming against ONNX Runtime on the same network, side by side in one process.
//
//   mss_peer WORK_DIR [--geometry tiny|medium] [--types f32,f16,q8_0] [--threads 1,2,4] [--iters 5]
//            [--seconds 5]
//
// Writes the network with random weights (F32, and F16 and Q8_0 from the same seed), exports the
// F32 one from its torch reference to the five graphs the application's ONNX pipeline reads
// (tests/vocrin/kit/export_moonshine_streaming_onnx.py), and times, interleaved, at each thread count:
//   enc      vocrin: the encoder window and the adapter; ONNX: the chunked frontend, the encoder
//            and the adapter (asr_onnx::moonshine::streaming)
//   step     one greedy decoder step over the cross keys and values, averaged over a decode of
//            vocrin's budget (ONNX: the same number of steps unless its repeat stop comes first)
//   run      enc + budget × step, the whole transcription at vocrin's budget, and its real-time factor
// ONNX Runtime always runs the F32 network (intra-op threads = N); the F16 and Q8_0 rows time
// vocrin's F16 and Q8_0 weights against it. Both engines decode from the start token; the F32 and
// F16 rows report how many leading tokens agree. Resident memory is the process's (both engines
// loaded).
// Geometries (frames of 80 samples, 32768 tokens, 4096 positions, windows (16, 4) in the first and
// last encoder layer and (16, 1) between, the end token never wins):
//   tiny    encoder and decoder 288 wide, 8 heads of 36, 6 + 6 layers, feed-forward 1152 (~38M)
//   medium  encoder and decoder 640 wide, 10 heads of 64, 16 + 14 layers, feed-forward 2560 (~240M)
// Run it as the application runs: OMP_WAIT_POLICY=passive, pinned with taskset.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "asr_onnx/moonshine/streaming.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "peer_util.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;
namespace ms = vocrin::moonshine_streaming;
namespace onnx_ms = asr_onnx::moonshine::streaming;
using moonshine_streaming_test::Geometry;

struct Options {
  std::string dir;
  std::string geometry = "tiny";
  std::vector<std::string> types = {"f32", "f16", "q8_0"};
  std::vector<int> threads = {1, 2, 4};
  int iters = 5;
  int seconds = 5;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->dir = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--geometry") o->geometry = v;
    else if (k == "--types") o->types = split(v);
    else if (k == "--threads") {
      o->threads.clear();
      for (const auto& t : split(v)) o->threads.push_back(std::atoi(t.c_str()));
    } else if (k == "--iters") o->iters = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds") o->seconds = std::max(1, std::atoi(v.c_str()));
    else return false;
  }
  return (argc % 2 == 0) && (o->geometry == "tiny" || o->geometry == "medium");
}

Geometry geometry(const std::string& name, ggml_type t) {
  Geometry g;
  g.frame_len = 80;
  g.max_pos = 4096;
  g.vocab = 32768;
  g.ending = moonshine_streaming_test::Ending::never;
  g.matrix_type = t;
  int enc_layers = 6;
  if (name == "tiny") {
    g.enc_d = g.dec_d = 288;
    g.enc_heads = g.dec_heads = 8;
    g.enc_head_dim = 36;
    g.enc_layers = g.dec_layers = 6;
    g.enc_ffn = g.dec_ffn = 1152;
  } else {
    g.enc_d = g.dec_d = 640;
    g.enc_heads = g.dec_heads = 10;
    g.enc_head_dim = 64;
    enc_layers = 16;
    g.enc_layers = enc_layers;
    g.dec_layers = 14;
    g.enc_ffn = g.dec_ffn = 2560;
  }
  g.windows.clear();
  for (int i = 0; i < g.enc_layers; ++i) {
    const bool edge = i == 0 || i == g.enc_layers - 1;
    g.windows.push_back(16);
    g.windows.push_back(edge ? 4 : 1);
  }
  return g;
}

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  const std::string want = std::string(field) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  return -1;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double ms_of(const std::function<bool()>& fn, bool* ok) {
  const auto t0 = std::chrono::steady_clock::now();
  *ok = fn() && *ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
  std::vector<double> v;
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
};

// The exported folder's model with every component at `threads` intra-op threads.
bool load_onnx(const fs::path& dir, unsigned threads, onnx_ms::MoonshineStreamingOnnxModel** out) {
  auto config = onnx_ms::read_config(dir / "streaming_config.json");
  auto tokens = onnx_ms::read_token_table(dir / "tokenizer.bin");
  if (!config || !tokens) return false;
  auto open = [&](const char* name) { return asr_onnx::session::create_session(dir / (std::string(name) + ".onnx"), threads); };
  auto f = open("frontend"), e = open("encoder"), a = open("adapter"), c = open("cross_kv"), d = open("decoder_kv");
  if (!f || !e || !a || !c || !d) {
    std::fprintf(stderr, "mss_peer: an ONNX session failed to open\n");
    return false;
  }
  *out = new onnx_ms::MoonshineStreamingOnnxModel{std::move(*f), std::move(*e), std::move(*a), std::move(*c),
                                                   std::move(*d), std::move(*tokens), *config};
  return true;
}

vocrin_model* load_vocrin(const std::string& path) {
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  return vocrin_model_load_file(path.c_str(), &lp, &m) == VOCRIN_STATUS_OK ? m : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: mss_peer WORK_DIR [--geometry tiny|medium] [--types f32,f16,q8_0] [--threads 1,2,4] "
                 "[--iters 5] [--seconds 5]\n");
    return 2;
  }
  const fs::path work = fs::path(o.dir) / o.geometry;
  fs::create_directories(work / "onnx");
  const int samples = o.seconds * 16000;
  const std::vector<float> pcm = moonshine_streaming_test::chirp(samples);
  const uint32_t seed = 11;
  const auto write = [&](ggml_type t) {
    const std::string path = (work / (std::string("mss_") + ggml_type_name(t) + ".gguf")).string();
    vocrin_kit::ModelWriter w(seed);
    const Geometry g = geometry(o.geometry, t);
    moonshine_streaming_test::write_keys(w, g);
    moonshine_streaming_test::write_weights(w, g);
    return w.write(path) ? path : std::string();
  };
  const std::string f32_path = write(GGML_TYPE_F32);
  if (f32_path.empty()) return 1;
  std::printf("geometry %s, %d s of audio, %d iterations; exporting the torch network...\n", o.geometry.c_str(),
              o.seconds, o.iters);
  std::fflush(stdout);
  const std::string cmd = "/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/export_moonshine_streaming_onnx.py '" +
                          f32_path + "' '" + (work / "onnx").string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "mss_peer: the export failed\n");
    return 1;
  }
  std::printf("type | threads | enc ms vocrin / ORT (median) | step ms vocrin / ORT | run ms vocrin / ORT | "
              "ORT/vocrin run | vocrin RTF | tokens agree\n");
  double lowest = 1e9;
  for (const std::string& type : o.types) {
    ggml_type t = GGML_TYPE_F32;
    if (!peer::weight_type(type, &t)) {
      std::printf("%s: not a weight type of this benchmark, skipped\n", type.c_str());
      continue;
    }
    const std::string path = t == GGML_TYPE_F32 ? f32_path : write(t);
    const long before = status_kib("VmRSS");
    vocrin_model* model = load_vocrin(path);
    if (model == nullptr) {
      std::fprintf(stderr, "mss_peer: vocrin load failed\n");
      return 1;
    }
    const long after_vocrin = status_kib("VmRSS");
    for (int n : o.threads) {
      onnx_ms::MoonshineStreamingOnnxModel* onnx = nullptr;
      if (!load_onnx(work / "onnx", unsigned(n), &onnx)) return 1;
      vocrin_session_params sp;
      vocrin_session_params_init(&sp);
      sp.n_threads = n;
      vocrin_session* s = nullptr;
      if (vocrin_session_init(model, &sp, &s) != VOCRIN_STATUS_OK) return 1;
      auto* ss = static_cast<ms::MoonshineStreamingSession*>(s);
      const vocrin_status run = vocrin_run(s, pcm.data(), samples, nullptr);
      bool ok = run == VOCRIN_STATUS_OK || run == VOCRIN_STATUS_OUTPUT_TRUNCATED;
      std::vector<int64_t> vocrin_ids;
      for (const auto& tok : s->tokens) vocrin_ids.push_back(tok.id);
      const int T = ss->kv.n_cross;
      const int budget = ms::generation_budget(static_cast<const ms::MoonshineStreamingModel*>(ss->model)->hparams, T);
      // A sample count whose ONNX token limit is vocrin's budget.
      size_t limit_samples = size_t(double(budget) / 6.5 * 16000.0);
      while (onnx_ms::token_limit(limit_samples, onnx->config) < uint32_t(budget)) ++limit_samples;
      Stats ve, oe, vs, os;
      std::vector<int64_t> onnx_ids;
      for (int it = 0; it < o.iters && ok; ++it) {
        std::vector<float> frames, adapted;
        int frames_n = 0;
        ve.v.push_back(ms_of([&] {
          return ms::encode_window(ss, pcm.data(), samples, false, &frames, &frames_n) == VOCRIN_STATUS_OK &&
                 ms::adapter(ss, frames.data(), frames_n, 0, false, &adapted) == VOCRIN_STATUS_OK;
        }, &ok));
        onnx_ms::StreamingState state(onnx->config);
        oe.v.push_back(ms_of([&] {
          return bool(onnx_ms::run_frontend(*onnx, state, pcm)) && bool(onnx_ms::encode_new_frames(*onnx, state));
        }, &ok));
        ss->reset_result();
        const double vd = ms_of([&] { return ms::greedy_decode(ss, T, false) == VOCRIN_STATUS_OK; }, &ok);
        vs.v.push_back(vd / double(std::max<size_t>(1, s->tokens.size())));  // no end token: a step a token
        ok = ok && bool(onnx_ms::compute_cross_kv(*onnx, state));
        std::vector<int64_t> ids;
        const double od = ms_of([&] {
          auto r = onnx_ms::decode(*onnx, state, limit_samples);
          if (r) ids = *r;
          return bool(r);
        }, &ok);
        // A decode that ends on its repeat stop makes one step more than it keeps.
        os.v.push_back(od / double(ids.size() >= size_t(budget) ? ids.size() : ids.size() + 1));
        onnx_ids = ids;
      }
      if (!ok) {
        std::fprintf(stderr, "mss_peer: a run failed (%s, %d threads)\n", type.c_str(), n);
        return 1;
      }
      size_t agree = 0;
      while (agree < onnx_ids.size() && agree < vocrin_ids.size() && onnx_ids[agree] == vocrin_ids[agree]) ++agree;
      const double v_run = ve.median() + budget * vs.median(), o_run = oe.median() + budget * os.median();
      lowest = std::min(lowest, o_run / v_run);
      std::printf("%s | %d | %.1f / %.1f | %.2f / %.2f | %.0f / %.0f | %.2fx | %.4f | %s\n", type.c_str(), n,
                  ve.median(), oe.median(), vs.median(), os.median(), v_run, o_run, o_run / v_run,
                  v_run / (1000.0 * o.seconds),
                  t != GGML_TYPE_Q8_0 ? (std::to_string(agree) + " of " + std::to_string(onnx_ids.size())).c_str() : "-");
      std::fflush(stdout);
      vocrin_session_free(s);
      delete onnx;
    }
    std::printf("  %s: resident %.1f MiB before the vocrin load, %.1f after it; peak so far %.1f MiB\n", type.c_str(),
                before / 1024.0, after_vocrin / 1024.0, peak_kib() / 1024.0);
    vocrin_model_free(model);
  }
  std::printf("budget decode steps per run; lowest ORT / vocrin run ratio: %.2fx\n", lowest);
  return 0;
}
