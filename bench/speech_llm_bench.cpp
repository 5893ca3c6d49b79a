// Qwen3-ASR and Voxtral at their models' widths with random weights, through the whole offline
// run over 10 s (features, encoder and adaptor, prefill and greedy decode):
//   Qwen3-ASR 0.6B class: encoder 896 wide, 14 heads, feed-forward 3584, 128 mels, 480 convolution
//     channels, chunks of 100 frames, output 1024; decoder 1024 wide, 16 query and 8 key/value
//     heads of 128 with q/k norm, feed-forward 3072, rotary sections (24, 20, 20). Full model:
//     18 encoder and 28 decoder layers, 151936 tokens.
//   Voxtral Mini 3B: encoder 1280 wide, 20 heads, feed-forward 5120, 128 mels over 30 s windows
//     (1500 positions), adapter stacking 4 frames into 3072; decoder 3072 wide, 32 query and 8
//     key/value heads of 128, feed-forward 8192. Full model: 32 encoder and 30 decoder layers,
//     131072 tokens.
// What fits here twice over is run: VOCRIN_BENCH_ENC_LAYERS (default 2) and VOCRIN_BENCH_DEC_LAYERS
// (default 2) layers and the test vocabulary, stated in the counters. A run decodes until the end
// token or its budget; "text_bytes" is the length of its text.
//   BM_Qwen3AsrRun, BM_VoxtralRun  at 1, 2 and 4 threads, F32 and Q8_0: "features_ms", "encoder_ms",
//                 "decoder_ms" (the run's three phases) and "rtf" (compute over audio time)
// "peak_rss_mib" is the process's peak resident memory. Run it with OMP_WAIT_POLICY=passive, pinned.
#include "speech_llm_geometry.h"
#include "speech_llm_run.h"

namespace {

using namespace speech_llm_bench;

std::string write_qwen3(ggml_type t) {
  return qwen3_asr_test::write_model(std::string("bench_qwen3_") + ggml_type_name(t) + ".gguf",
                                     qwen3_asr_geometry(enc_layers(), dec_layers(), 0, t), 11);
}

std::string write_voxtral(ggml_type t) {
  return voxtral_test::write_model(std::string("bench_voxtral_") + ggml_type_name(t) + ".gguf",
                                   voxtral_geometry(enc_layers(), dec_layers(), 0, t), 11);
}

void BM_Qwen3AsrRun(benchmark::State& state) { run(state, "qwen3_asr", write_qwen3); }
void BM_VoxtralRun(benchmark::State& state) { run(state, "voxtral", write_voxtral); }

BENCHMARK(BM_Qwen3AsrRun)->Apply(RunArgs)->Iterations(2);
BENCHMARK(BM_VoxtralRun)->Apply(RunArgs)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
