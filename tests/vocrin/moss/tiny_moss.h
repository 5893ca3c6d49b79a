#pragma once
// Tiny MOSS models for tests, written from the family's weight table: random ones, and scripted
// ones whose decoder is a transition table (zero attention outputs; layer 0's feed-forward maps
// each fed token to the next, as for the other speech-LLM families).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/scripted_decoder.h"
#include "moss/moss.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "support/tiny_model.h"

namespace moss_test {

// Ids: "0" .. "9" first, then these pieces.
enum : int32_t {
  kEnd = 10,  // "<|endoftext|>"
  kStart, kAudio, kUser, kAssistant, kOpen, kClose, kS, kHello, kWorld,
  kHalf, kS1, kS2, kSpaceHello, kSpaceWorld,
  kVocab
};
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int d = 0; d < 10; ++d) v.push_back(std::string(1, char('0' + d)));
  for (const char* p : {"<|endoftext|>", "<|im_start|>", "<|audio_pad|>", "user", "assistant", "[", "]", "S", "hello",
                        "world", "[0.5]", "[S1]", "[S2]", "\xC4\xA0hello", "\xC4\xA0world"})
    v.push_back(p);
  return v;
}

struct Geometry {
  int enc_layers = 2, d = 16, enc_heads = 2, enc_ffn = 32, mels = 8, merge = 2;
  int max_source = 1500;  // the encoder frames of a 30 s window
  int dec_layers = 2, h = 16, ffn = 24, heads = 4, kv_heads = 2, head_dim = 4;
  int max_pos = 1024;
  int extra_tokens = 0;  // pieces after the table's vocabulary (a real model's size)
  std::vector<int32_t> prefix = {kStart, kUser}, suffix = {kAssistant}, digits = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::map<std::string, std::string> str_keys;  // extra or replaced string keys
  std::map<std::string, int> int_keys;          // extra or replaced u32 keys (negative: absent)
  bool untied = false;                          // tie_word_embeddings false
  bool eos = true;
  ggml_type matrix_type = GGML_TYPE_F32;
  std::map<int32_t, int32_t> script;  // token -> next token; empty: random weights
};

inline vocrin::moss::HParams hparams_of(const Geometry& g) {
  vocrin::moss::HParams hp;
  hp.enc = {g.enc_layers, g.d, g.enc_heads, g.enc_ffn, g.mels, g.max_source, "gelu"};
  hp.adaptor_input_dim = g.merge * g.d;
  hp.audio_merge_size = g.merge;
  hp.dec = {g.dec_layers, g.h, g.ffn, g.heads, g.kv_heads, g.head_dim, "silu", 1e-6f, 1e6f, g.max_pos, !g.untied,
            kVocab + g.extra_tokens};
  hp.audio_token_id = kAudio;
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 1;
  auto& f = hp.fe;
  f.type = "mel";
  f.num_mels = g.mels;
  f.sample_rate = 16000;
  f.n_fft = f.win_length = 400;
  f.hop_length = 160;
  f.window = "hann_periodic";
  f.normalize = "global";
  f.f_max = 8000.0f;
  f.mel_norm = "slaney";
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "moss");
  vocrin_kit::write_keys(w, vocrin::moss::key_table(), hparams_of(g), g.int_keys, g.str_keys);
  auto arr = [&](const char* key, const std::vector<int32_t>& v) {
    gguf_set_arr_data(w.gguf(), key, GGUF_TYPE_INT32, v.data(), v.size());
  };
  arr("stt.moss.prompt_prefix_tokens", g.prefix);
  arr("stt.moss.prompt_suffix_tokens", g.suffix);
  arr("stt.moss.digit_tokens", g.digits);
  vocrin_kit::write_languages(w, {"en", "zh"});
  std::vector<std::string> pieces = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  if (g.eos) w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors = vocrin::moss::weight_table().list(vocrin::moss::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
  }
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Windows of 3200 samples (20 mel frames, 10 encoder frames, 5 audio tokens), so that the tiny
// encoder's positions cover a window.
constexpr int kWindow = 3200;
inline Geometry short_windows() {
  Geometry g;
  g.int_keys["stt.frontend.n_samples"] = kWindow;
  return g;
}

// "[0.5][S1] hello[S2] world" after the prompt's last token: the text "hello world".
inline std::map<int32_t, int32_t> dialogue() {
  return {{kAssistant, kHalf}, {kHalf, kS1}, {kS1, kSpaceHello}, {kSpaceHello, kS2}, {kS2, kSpaceWorld},
          {kSpaceWorld, kEnd}};
}

// The scripted dialogue model the application tests install.
inline std::string write_dialogue_model(const std::string& name) {
  Geometry g = short_windows();
  g.script = dialogue();
  return write_model(name, g);
}

}  // namespace moss_test
