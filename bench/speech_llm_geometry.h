// The real widths of the speech-LLM families that the benchmarks and their ONNX Runtime peer write
// with random weights; the caller picks the layer counts, the tokens beyond the test vocabulary and
// the matrix type.
#pragma once

#include <ggml.h>

#include "canary_qwen/tiny_canary_qwen.h"
#include "moss/tiny_moss.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "voxtral/tiny_voxtral.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"

namespace speech_llm_bench {

// Qwen3-ASR 0.6B.
inline qwen3_asr_test::Geometry qwen3_asr_geometry(int enc_layers, int dec_layers, int extra_tokens,
                                                   ggml_type t) {
  qwen3_asr_test::Geometry g;
  g.enc_layers = enc_layers;
  g.d = 896;
  g.enc_heads = 14;
  g.enc_ffn = 3584;
  g.mels = 128;
  g.channels = 480;
  g.n_window = 50;
  g.dec_layers = dec_layers;
  g.h = 1024;
  g.ffn = 3072;
  g.heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_pos = 4096;
  g.mrope[0] = 24;
  g.mrope[1] = 20;
  g.mrope[2] = 20;
  g.extra_tokens = extra_tokens;
  g.matrix_type = t;
  return g;
}

// Voxtral Mini.
inline voxtral_test::Geometry voxtral_geometry(int enc_layers, int dec_layers, int extra_tokens,
                                               ggml_type t) {
  voxtral_test::Geometry g;
  g.enc_layers = enc_layers;
  g.d = 1280;
  g.enc_heads = 20;
  g.enc_ffn = 5120;
  g.mels = 128;
  g.positions = 1500;
  g.downsample = 4;
  g.window_samples = 480000;
  g.window_frames = 3000;
  g.dec_layers = dec_layers;
  g.h = 3072;
  g.ffn = 8192;
  g.heads = 32;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_pos = 8192;
  g.extra_tokens = extra_tokens;
  g.matrix_type = t;
  return g;
}

// Canary-Qwen 2.5B.
inline canary_qwen_test::Geometry canary_qwen_geometry(int enc_layers, int dec_layers, int extra_tokens,
                                                       ggml_type t) {
  canary_qwen_test::Geometry g;
  g.enc_layers = enc_layers;
  g.d = 1024;
  g.enc_heads = 8;
  g.enc_ffn = 4096;
  g.kernel = 9;
  g.channels = 256;
  g.dec_layers = dec_layers;
  g.h = 2048;
  g.heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.ffn = 6144;
  g.max_pos = 4096;
  g.extra_tokens = extra_tokens;
  g.matrix_type = t;
  return g;
}

// Voxtral realtime 4B.
inline voxtral_realtime_test::Geometry voxtral_realtime_geometry(int enc_layers, int dec_layers,
                                                                 int extra_tokens, ggml_type t) {
  voxtral_realtime_test::Geometry g;
  g.enc_layers = enc_layers;
  g.d = 1280;
  g.enc_heads = 32;
  g.head_dim = 64;
  g.enc_ffn = 5120;
  g.mels = 128;
  g.window = 750;
  g.downsample = 4;
  g.dec_layers = dec_layers;
  g.h = 3072;
  g.heads = 32;
  g.kv_heads = 8;
  g.dec_head_dim = 128;
  g.ffn = 9216;
  g.ada = 32;
  g.max_pos = 4096;
  g.dec_window = 8192;
  g.extra_tokens = extra_tokens;
  g.edit = [t](tivok::test::TinyModel& m) { m.matrix_type = t; };
  return g;
}

// MOSS Transcribe Diarize: its own sizes are not published in anything we have, so it is sized to
// the catalog's 8B parameters: a Whisper-large class encoder (1280 wide, 20 heads, FFN 5120, 128
// mels, 1500 positions, 30 s windows), 4 frames merged into each audio token (12.5 a second,
// adaptor input 5120) and a Qwen3-8B class decoder (4096 wide, 32/8 heads of 128, FFN 12288, tied
// head). 32 + 36 layers and a 151936-token table make about 8.2B.
inline moss_test::Geometry moss_geometry(int enc_layers, int dec_layers, int extra_tokens, ggml_type t) {
  moss_test::Geometry g;
  g.enc_layers = enc_layers;
  g.d = 1280;
  g.enc_heads = 20;
  g.enc_ffn = 5120;
  g.mels = 128;
  g.max_source = 1500;
  g.merge = 4;
  g.dec_layers = dec_layers;
  g.h = 4096;
  g.ffn = 12288;
  g.heads = 32;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_pos = 40960;
  g.extra_tokens = extra_tokens;
  g.matrix_type = t;
  return g;
}

}  // namespace speech_llm_bench
