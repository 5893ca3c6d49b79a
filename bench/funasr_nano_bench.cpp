// FunASR-Nano at the released Fun-ASR-Nano-2512 geometry (funasr_nano_test::released_geometry)
// with random weights. 10 s of audio, F32 and Q8_0 weights, 1, 2 and 4 threads. The
// session's context leaves the prompt exactly 256 tokens, and the end token never wins, so every
// run decodes the same 256 tokens (reported as truncated). Counters: encoder (with the adaptor)
// and decoder milliseconds of the last run, decoder milliseconds a token, "rtf" compute over audio
// time, "peak_rss_mb" the process's peak.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "funasr_nano/tiny_funasr_nano.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;
constexpr int kTokens = 256;

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

vocrin_model* model_of(ggml_type type) {
  static std::map<int, vocrin_model*> models;
  auto it = models.find(int(type));
  if (it != models.end()) return it->second;
  funasr_nano_test::Geometry g = funasr_nano_test::released_geometry();
  g.endless = true;
  g.matrix_type = type;
  const std::string path =
      funasr_nano_test::write_model(std::string("bench_funasr_nano_") + ggml_type_name(type) + ".gguf", g, 5);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  std::remove(path.c_str());
  models[int(type)] = m;
  return m;
}

// The prompt length of the clip on this model: no language, ITN off.
int32_t prompt_length(const vocrin_model* model, const std::vector<float>& pcm) {
  const auto* m = static_cast<const vocrin::funasr_nano::FunAsrNanoModel*>(model);
  std::vector<float> feats;
  const int32_t T_lfr = m->fbank->compute(pcm.data(), int64_t(pcm.size()), feats);
  std::vector<int32_t> ids;
  int32_t prefix = 0;
  vocrin::funasr_nano::build_prompt(m->tok, m->chat.im_start, m->chat.im_end, nullptr, false,
                                    vocrin::funasr_nano::audio_token_count(T_lfr, true), &ids, &prefix);
  return int32_t(ids.size());
}

void BM_FunAsrNanoRun(benchmark::State& state) {
  const ggml_type type = state.range(1) == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0;
  vocrin_model* model = model_of(type);
  if (model == nullptr) {
    state.SkipWithError("load");
    return;
  }
  const std::vector<float> pcm = funasr_nano_test::chirp(kSamples);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int32_t(state.range(0));
  sp.n_ctx = prompt_length(model, pcm) + kTokens;
  vocrin_session* s = nullptr;
  if (vocrin_session_init(model, &sp, &s) != VOCRIN_STATUS_OK) {
    state.SkipWithError("session");
    return;
  }
  for (auto _ : state) {
    const vocrin_status st = vocrin_run(s, pcm.data(), kSamples, nullptr);
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) state.SkipWithError("run");
  }
  state.counters["encoder_ms"] = double(s->phase_us[1]) / 1000.0;
  state.counters["decoder_ms"] = double(s->phase_us[2]) / 1000.0;
  state.counters["ms_per_token"] = double(s->phase_us[2]) / 1000.0 / kTokens;
  state.counters["truncated"] = s->truncated;
  state.counters["rtf"] = benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.SetLabel(ggml_type_name(type));
  vocrin_session_free(s);
}

BENCHMARK(BM_FunAsrNanoRun)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
