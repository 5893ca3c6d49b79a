#pragma once
// Tiny Voxtral realtime models for tests, written from the family's weight table: random ones, and
// scripted ones whose decoder is a transition table (the audio rows and the time conditioning
// zeroed, so only the fed token decides).
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/scripted_decoder.h"
#include "qwen3_asr/tiny_qwen3_asr.h"  // the byte-level alphabet and the scripted decoder
#include "support/tiny_model.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace voxtral_realtime_test {

// Ids: the 256 bytes first, then these pieces.
enum : int32_t { kBos = 256, kEos, kPad, kHello, kWorld, kVocab };
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(qwen3_asr_test::byte_piece(b));
  for (const char* p : {"<s>", "</s>", "[STREAMING_PAD]", "Hello", "\xC4\xA0" "world"}) v.push_back(p);
  return v;
}

struct Geometry {
  int enc_layers = 2, d = 32, enc_heads = 2, head_dim = 16, enc_ffn = 64, mels = 16, window = 8, downsample = 4;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, dec_head_dim = 8, ada = 16;
  int max_pos = 4096, dec_window = 1024;
  std::map<int32_t, int32_t> script;  // token -> next token; empty: random weights
  std::map<std::string, int> int_keys;  // extra or replaced u32 keys (negative: left out)
  std::map<std::string, std::string> str_keys;
  bool pad_key = true;  // write the pad id kPad
  std::function<void(vocrin_kit::ModelWriter&)> edit_keys;
  std::function<void(tivok::test::TinyModel&)> edit;
  int extra_tokens = 0;
};

// Samples per audio token.
constexpr int kSamplesPerToken = 8 * 160;

inline vocrin::voxtral_realtime::Hparams hparams_of(const Geometry& g) {
  vocrin::voxtral_realtime::Hparams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.n_heads = g.enc_heads;
  hp.enc.head_dim = g.head_dim;
  hp.enc.ffn_dim = g.enc_ffn;
  hp.enc.num_mel_bins = g.mels;
  hp.proj.downsample_factor = g.downsample;
  hp.proj.input_dim = g.d * g.downsample;
  hp.dec.n_layers = g.dec_layers;
  hp.dec.hidden_size = g.h;
  hp.dec.intermediate_size = g.ffn;
  hp.dec.n_heads = g.heads;
  hp.dec.n_kv_heads = g.kv_heads;
  hp.dec.head_dim = g.dec_head_dim;
  hp.dec.vocab_size = kVocab + g.extra_tokens;
  hp.time.embed_dim = g.h;
  hp.time.ada_hidden = g.ada;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "voxtral_realtime");
  const std::string p = "stt.voxtral_realtime.";
  std::map<std::string, int> u = {
      {p + "encoder.n_layers", g.enc_layers},
      {p + "encoder.d_model", g.d},
      {p + "encoder.n_heads", g.enc_heads},
      {p + "encoder.n_kv_heads", g.enc_heads},
      {p + "encoder.head_dim", g.head_dim},
      {p + "encoder.ffn_dim", g.enc_ffn},
      {p + "encoder.num_mel_bins", g.mels},
      {p + "encoder.max_position_embeddings", 8192},
      {p + "encoder.sliding_window", g.window},
      {p + "projector.downsample_factor", g.downsample},
      {p + "projector.input_dim", g.d * g.downsample},
      {p + "projector.audio_length_per_tok", 8},
      {p + "decoder.n_layers", g.dec_layers},
      {p + "decoder.hidden_size", g.h},
      {p + "decoder.intermediate_size", g.ffn},
      {p + "decoder.n_heads", g.heads},
      {p + "decoder.n_kv_heads", g.kv_heads},
      {p + "decoder.head_dim", g.dec_head_dim},
      {p + "decoder.sliding_window", g.dec_window},
      {p + "decoder.max_position_embeddings", g.max_pos},
      {p + "decoder.vocab_size", kVocab + g.extra_tokens},
      {p + "time.default_num_delay_tokens", 30},
      {p + "time.embed_dim", g.h},
      {p + "time.ada_hidden", g.ada},
      {"stt.frontend.num_mels", g.mels},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 400},
      {"stt.frontend.win_length", 400},
      {"stt.frontend.hop_length", 160},
  };
  if (g.pad_key) u[p + "streaming_pad_token_id"] = kPad;
  std::map<std::string, std::string> s = {
      {p + "encoder.hidden_act", "silu"},     {p + "projector.hidden_act", "gelu"},
      {p + "decoder.hidden_act", "silu"},     {"stt.frontend.type", "mel"},
      {"stt.frontend.window", "hann_periodic"}, {"stt.frontend.normalize", "global"},
  };
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  w.set_f32((p + "encoder.rope_theta").c_str(), 1000000.0f);
  w.set_f32((p + "encoder.rms_norm_eps").c_str(), 1e-5f);
  w.set_f32((p + "decoder.rms_norm_eps").c_str(), 1e-5f);
  w.set_f32((p + "decoder.rope_theta").c_str(), 1000000.0f);
  w.set_f32((p + "time.embed_theta").c_str(), 10000.0f);
  w.set_f32("stt.frontend.global_log_mel_max", 1.5f);
  w.set_f32("stt.frontend.dither", 0.0f);
  w.set_f32("stt.frontend.pre_emphasis", 0.0f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
  vocrin_kit::write_languages(w, {"en"});
  std::vector<std::string> pieces = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t c : {kBos, kEos, kPad}) types[size_t(c)] = 3;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  const char* merges[] = {"\xC4\xA0 w"};
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  w.set_u32("tokenizer.ggml.eos_token_id", kEos);
  if (g.edit_keys) g.edit_keys(w);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors =
      vocrin::voxtral_realtime::weight_table().list(vocrin::voxtral_realtime::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.scale["dec.token_embd.weight"] = 0.05f;
  // Frequencies of a real time embedding: theta^(-2i / E).
  const int half = g.h / 2;
  m.values["dec.time_embed.inv_freq"] = [half](const auto&, std::vector<float> v) {
    for (int i = 0; i < half; ++i) v[size_t(i)] = float(std::pow(10000.0, -double(i) / half));
    return v;
  };
  auto zero = [](const auto&, std::vector<float> v) {
    std::fill(v.begin(), v.end(), 0.0f);
    return v;
  };
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
    m.values["proj.linear_2.weight"] = zero;
    for (int l = 0; l < g.dec_layers; ++l) m.values[vocrin::layer_tensor_name("dec.blocks.%d.", l, "ada.linear_2.weight")] = zero;
  } else {
    const int64_t h = g.h;
    m.values["dec.token_embd.weight"] = [h](const auto&, std::vector<float> v) {
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      return v;
    };
  }
  if (g.edit) g.edit(m);
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// The prompt's pad tokens lead to "Hello", then the end.
inline std::map<int32_t, int32_t> hello_script() { return {{kPad, kHello}, {kHello, kEos}}; }

using qwen3_asr_test::chirp;

}  // namespace voxtral_realtime_test
