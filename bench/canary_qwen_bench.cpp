// Canary-Qwen at the widths of a 2.5B-class model with random weights: a FastConformer encoder
// 1024 wide with 8 heads, feed-forward 4096, kernel 9 and 256 subsampling channels over 128 mels;
// a causal decoder 2048 wide with 16 query and 8 key/value heads of 128 and feed-forward 6144. The
// full model has 32 encoder and 28 decoder layers and about 152K tokens (about 2.5B parameters);
// what fits here twice over is run: VOCRIN_BENCH_ENC_LAYERS (default 2) and VOCRIN_BENCH_DEC_LAYERS
// (default 2) layers and the test vocabulary plus VOCRIN_BENCH_EXTRA_TOKENS (default 0) tokens,
// all stated in the counters. A run decodes until the end token or its budget; "text_bytes" is the
// length of its text.
//   BM_CqRun  the offline run over 10 s at 1, 2 and 4 threads, F32 and Q8_0: "features_ms",
//             "encoder_ms", "decoder_ms" (the run's three phases) and "rtf" (compute over audio time)
// "peak_rss_mib" is the process's peak resident memory. Run it with OMP_WAIT_POLICY=passive, pinned.
#include "speech_llm_geometry.h"
#include "speech_llm_run.h"

namespace {

using canary_qwen_test::Geometry;
using namespace speech_llm_bench;

Geometry geometry(ggml_type t) { return canary_qwen_geometry(enc_layers(), dec_layers(), extra_tokens(), t); }

std::string write(ggml_type t) {
  return canary_qwen_test::write_model(std::string("bench_cq_") + ggml_type_name(t) + ".gguf", geometry(t), 11);
}

void BM_CqRun(benchmark::State& state) { run(state, "canary_qwen", write, canary_qwen_test::kVocab + extra_tokens()); }

BENCHMARK(BM_CqRun)->Apply(RunArgs)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
