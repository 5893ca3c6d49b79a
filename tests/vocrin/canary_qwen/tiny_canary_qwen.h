#pragma once
// Tiny Canary-Qwen models for tests, written from the family's weight table: random ones, and
// scripted ones whose decoder follows a transition table (the scripting of the Qwen3-ASR writer,
// whose decoder tensors have the same names).
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "canary_qwen/canary_qwen.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/scripted_decoder.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "support/tiny_model.h"

namespace canary_qwen_test {

// Ids: the 256 bytes first (byte b has id b), then these pieces.
enum : int32_t {
  kEnd = 256,  // "<|endoftext|>"
  kImStart, kImEnd, kUser, kAssistant, kLocator, kHello, kWorld,
  kVocab
};
constexpr int32_t kNewline = 10;
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(qwen3_asr_test::byte_piece(b));
  for (const char* p : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "user", "assistant", "<|audio_locator|>", "Hello",
                        "\xC4\xA0" "world"})
    v.push_back(p);
  return v;
}

struct Geometry {
  int enc_layers = 2, d = 32, enc_heads = 2, enc_ffn = 64, kernel = 9, channels = 8;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, head_dim = 8;
  int max_pos = 1024;
  // Scripted decoders: token -> next token; empty: random weights.
  std::map<int32_t, int32_t> script;
  std::map<std::string, int> int_keys;          // extra or replaced u32 keys (negative: left out)
  std::map<std::string, std::string> str_keys;  // extra or replaced string keys
  std::vector<std::string> drop_pieces;         // vocabulary pieces renamed away
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  bool merges = true;  // false: a vocabulary that cannot encode text
  int extra_tokens = 0;  // pieces after the table's vocabulary
  std::function<void(tivok::test::TinyModel&)> edit;      // changes to the written tensors
  std::function<void(vocrin_kit::ModelWriter&)> edit_keys;  // changes to the written keys
};

inline vocrin::canary_qwen::Hparams hparams_of(const Geometry& g) {
  vocrin::canary_qwen::Hparams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.n_heads = g.enc_heads;
  hp.enc.d_ff = g.enc_ffn;
  hp.enc.conv_kernel = g.kernel;
  hp.enc.subsampling_factor = 8;
  hp.enc.subsampling_channels = g.channels;
  hp.fe.num_mels = 128;
  hp.output_dim = g.h;
  hp.dec.n_layers = g.dec_layers;
  hp.dec.hidden_size = g.h;
  hp.dec.intermediate_size = g.ffn;
  hp.dec.n_heads = g.heads;
  hp.dec.n_kv_heads = g.kv_heads;
  hp.dec.head_dim = g.head_dim;
  hp.dec.vocab_size = kVocab + g.extra_tokens;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "canary_qwen");
  const std::string p = "stt.canary_qwen.";
  std::map<std::string, int> u = {
      {p + "encoder.n_layers", g.enc_layers},
      {p + "encoder.d_model", g.d},
      {p + "encoder.n_heads", g.enc_heads},
      {p + "encoder.d_ff", g.enc_ffn},
      {p + "encoder.conv_kernel", g.kernel},
      {p + "encoder.subsampling_factor", 8},
      {p + "encoder.subsampling_channels", g.channels},
      {p + "encoder.pos_emb_max_len", 5000},
      {p + "perception.output_dim", g.h},
      {p + "perception.audio_locator_id", kLocator},
      {p + "decoder.n_layers", g.dec_layers},
      {p + "decoder.hidden_size", g.h},
      {p + "decoder.intermediate_size", g.ffn},
      {p + "decoder.n_heads", g.heads},
      {p + "decoder.n_kv_heads", g.kv_heads},
      {p + "decoder.head_dim", g.head_dim},
      {p + "decoder.max_position_embeddings", g.max_pos},
      {p + "decoder.vocab_size", kVocab + g.extra_tokens},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.num_mels", 128},
      {"stt.frontend.n_fft", 512},
      {"stt.frontend.win_length", 400},
      {"stt.frontend.hop_length", 160},
  };
  std::map<std::string, std::string> s = {{"stt.frontend.pad_mode", "constant"},
                                          {"stt.frontend.normalize", "per_feature"}};
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  w.set_f32((p + "decoder.rms_norm_eps").c_str(), 1e-6f);
  w.set_f32((p + "decoder.rope_theta").c_str(), 1000000.0f);
  w.set_f32("stt.frontend.pre_emphasis", 0.97f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
  vocrin_kit::write_languages(w, {"en"});
  std::vector<std::string> pieces = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  for (const std::string& d : g.drop_pieces)
    for (std::string& v : pieces)
      if (v == d) v = "<unused:" + d + ">";
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  const char* merges[] = {"\xC4\xA0 w"};
  if (g.merges) gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
  if (g.edit_keys) g.edit_keys(w);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors = vocrin::canary_qwen::weight_table().list(vocrin::canary_qwen::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.conv_type;
  for (int i = 0; i < g.enc_layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name("enc.blocks.%d.", i, leaf); };
    m.values[name("conv.bn.running_var")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x = 0.6f + 4.0f * std::fabs(x);
      return v;
    };
  }
  m.scale["dec.token_embd.weight"] = 0.05f;
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
  } else {
    // Bytes from 0x80 on never win, so the random text stays valid UTF-8.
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

// The prompt ends in "assistant\n": its newline leads to "Hello", then the end.
inline std::map<int32_t, int32_t> hello_script() { return {{kNewline, kHello}, {kHello, kEnd}}; }

using qwen3_asr_test::chirp;

}  // namespace canary_qwen_test
