#pragma once
// Tiny random Whisper models for tests and benchmarks, in GGUF.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mel_frontend.h"
#include "kit/family_keys.h"
#include "kit/kit.h"

namespace whisper_test {

struct Geometry {
  int d = 32, heads = 2, enc_layers = 2, dec_layers = 2, mels = 16, src_pos = 100, n_ctx = 24;
  int n_samples = 32000, frames = 200;  // 2 s windows
  bool multilingual = false;
};

// Vocabulary: 0..27 text pieces, then the special tokens below, then 11 timestamps.
constexpr int32_t kEot = 28, kSot = 29, kEn = 30, kDe = 31, kTranslate = 32, kTranscribe = 33, kPrev = 34,
                  kNoSpeech = 35, kNoTs = 36, kT0 = 37, kVocab = 48;

inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  v.push_back("\xC4\xA0");  // the byte-level space
  v.push_back(".");
  for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
                        "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
    v.push_back(s);
  for (int k = 0; k < 11; ++k) {
    char b[32];
    std::snprintf(b, sizeof b, "<|%.2f|>", k * 0.02);
    v.push_back(b);
  }
  return v;
}

// Keys of a valid model; `edit` may change the writer before the weights are added.
inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "whisper");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  vocrin_kit::write_stack_keys(w, "stt.whisper.encoder.", {g.enc_layers, g.d, g.heads, 4 * g.d, "gelu"});
  u("stt.whisper.encoder.num_mel_bins", g.mels);
  u("stt.whisper.encoder.max_source_positions", g.src_pos);
  vocrin_kit::write_stack_keys(w, "stt.whisper.decoder.", {g.dec_layers, g.d, g.heads, 4 * g.d, "gelu"});
  u("stt.whisper.decoder.max_target_positions", g.n_ctx);
  u("stt.whisper.decoder.vocab_size", kVocab);
  u("stt.whisper.decoder_start_token_id", kSot);
  u("stt.whisper.no_timestamps_token_id", kNoTs);
  u("stt.whisper.transcribe_token_id", kTranscribe);
  u("stt.whisper.translate_token_id", kTranslate);
  const int32_t sup[] = {kSot, kEn, kDe, kTranslate, kTranscribe, kPrev, kNoSpeech};
  gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup, 7);
  const int32_t begin[] = {kEot};
  gguf_set_arr_data(w.gguf(), "stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, begin, 1);
  w.set_str("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", g.mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  w.set_str("stt.frontend.window", "hann_periodic");
  w.set_str("stt.frontend.normalize", "whisper_logmel");
  u("stt.frontend.n_samples", g.n_samples);
  u("stt.frontend.nb_max_frames", g.frames);
  w.set_bool("stt.capability.lang_detect", g.multilingual);
  w.set_bool("stt.capability.translate", g.multilingual);
  if (g.multilingual) vocrin_kit::write_languages(w, {"en", "de"});
  vocrin_kit::write_tokenizer(w, "gpt2", vocab());
  w.set_u32("tokenizer.ggml.eos_token_id", kEot);
}

// Every weight of the table, random; norms near 1.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, ggml_type mt = GGML_TYPE_F32) {
  const int64_t E = g.d, F = 4 * g.d;
  auto norm = [&](const std::string& n) {
    std::vector<float> v = w.random(static_cast<size_t>(E), 0.2f);
    for (float& x : v) x += 1.0f;
    w.add_values(n + ".weight", {E}, v);
    w.add(n + ".bias", {E}, 0.1f);
  };
  auto lin = [&](const std::string& n, int64_t in, int64_t out, bool bias) {
    w.add(n + ".weight", {in, out}, 1.0f / std::sqrt(float(in)), mt);
    if (bias) w.add(n + ".bias", {out}, 0.1f);
  };
  vocrin::MelFrontendConfig fc;
  fc.num_mels = g.mels;
  fc.n_fft = 400;
  fc.win_length = 400;
  fc.window = "hann_periodic";
  fc.pre_emphasis = 0.0f;
  vocrin::MelFrontend fe(fc);
  w.add_values("frontend.mel_filterbank", {201, g.mels}, fe.filterbank());
  w.add_values("frontend.window", {400}, std::vector<float>(fe.window().begin(), fe.window().end()));
  w.add("enc.conv.0.weight", {3, g.mels, E}, 0.3f);
  w.add("enc.conv.0.bias", {E}, 0.1f);
  w.add("enc.conv.1.weight", {3, E, E}, 0.1f);
  w.add("enc.conv.1.bias", {E}, 0.1f);
  w.add("enc.pos_emb.weight", {E, g.src_pos}, 0.5f);
  norm("enc.final_norm");
  for (int i = 0; i < g.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    norm(p + "norm_attn");
    lin(p + "attn.q", E, E, true);
    lin(p + "attn.k", E, E, false);
    lin(p + "attn.v", E, E, true);
    lin(p + "attn.out", E, E, true);
    norm(p + "norm_ffn");
    lin(p + "ffn.fc1", E, F, true);
    lin(p + "ffn.fc2", F, E, true);
  }
  w.add("dec.token_embd.weight", {E, kVocab}, 1.0f, mt);
  w.add("dec.pos_emb.weight", {E, g.n_ctx}, 0.5f);
  norm("dec.final_norm");
  for (int i = 0; i < g.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    norm(p + "norm_self");
    lin(p + "self_attn.q", E, E, true);
    lin(p + "self_attn.k", E, E, false);
    lin(p + "self_attn.v", E, E, true);
    lin(p + "self_attn.out", E, E, true);
    norm(p + "norm_cross");
    lin(p + "cross_attn.q", E, E, true);
    lin(p + "cross_attn.k", E, E, false);
    lin(p + "cross_attn.v", E, E, true);
    lin(p + "cross_attn.out", E, E, true);
    norm(p + "norm_ffn");
    lin(p + "ffn.fc1", E, F, true);
    lin(p + "ffn.fc2", F, E, true);
  }
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A model whose text and end-of-text tokens are suppressed: every attempt is made of timestamps
// (pairs), so each window ends on a pair inside it.
inline std::string write_pairs_model(const std::string& name, const Geometry& g = {}) {
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  std::vector<int32_t> sup;
  for (int32_t id = 0; id < kT0; ++id)
    if (id != kNoTs) sup.push_back(id);
  gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup.data(), int(sup.size()));
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

}  // namespace whisper_test
