#pragma once
// Tiny Qwen3-ASR models for tests, written from the family's weight table: random ones, and
// scripted ones whose decoder is a transition table (the attention outputs and the later layers'
// feed-forwards are zero, so each step's next token follows from the fed token alone).
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "kit/scripted_decoder.h"
#include "qwen3_asr/qwen3_asr.h"
#include "support/tiny_model.h"

namespace qwen3_asr_test {

// The byte-level alphabet: byte b as the piece the vocabulary holds for it.
inline std::string byte_piece(int b) {
  int cp = b;
  const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
  if (!printable) {
    int extra = 0;
    for (int i = 0; i < b; ++i)
      if (!((i >= 33 && i <= 126) || (i >= 161 && i <= 172) || i >= 174)) ++extra;
    cp = 256 + extra;
  }
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Ids: the 256 bytes first (byte b has id b), then these pieces.
enum : int32_t {
  kEnd = 256,  // "<|endoftext|>"
  kImStart, kImEnd, kSystem, kUser, kAssistant, kAsrText, kAudioStart, kAudioEnd, kAudioPad,
  kLanguage, kEnglish, kEsperanto, kHello, kWorld, kSpaceG,
  kVocab
};
constexpr int32_t kNewline = 10;  // "Ċ"
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(byte_piece(b));
  for (const char* p : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<asr_text>",
                        "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>", "language", "\xC4\xA0" "English",
                        "\xC4\xA0" "Esperanto", "Hello", "\xC4\xA0" "world", "\xC4\xA0G"})
    v.push_back(p);
  return v;
}

struct Geometry {
  int enc_layers = 2, d = 32, enc_heads = 2, enc_ffn = 64, mels = 16, channels = 8, n_window = 8;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, head_dim = 8;
  int max_pos = 1024;
  int mrope[3] = {2, 1, 1};
  // Scripted decoders: token -> next token; empty: random weights.
  std::map<int32_t, int32_t> script;
  std::map<std::string, std::string> str_keys;  // extra or replaced string keys
  std::map<std::string, int> int_keys;          // extra or replaced u32 keys
  std::vector<std::string> drop_pieces;         // vocabulary pieces renamed away
  ggml_type matrix_type = GGML_TYPE_F32;
  bool merges = true;  // false: a vocabulary that cannot encode text
  int extra_tokens = 0;  // pieces after the table's vocabulary (a real model's size)
};

inline vocrin::qwen3_asr::HParams hparams_of(const Geometry& g) {
  vocrin::qwen3_asr::HParams hp;
  hp.enc = {g.enc_layers, g.d, g.enc_heads, g.enc_ffn, g.mels, g.channels, g.h, 1500, g.n_window, 4 * g.n_window,
            500, "gelu"};
  hp.dec = {g.dec_layers, g.h, g.ffn, g.heads, g.kv_heads, g.head_dim, "silu", 1e-6f, 1e6f, g.mrope[0], g.mrope[1],
            g.mrope[2], true, g.max_pos, true, kVocab + g.extra_tokens};
  hp.audio_token_id = kAudioPad;
  hp.audio_start_token_id = kAudioStart;
  hp.audio_end_token_id = kAudioEnd;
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
  w.set_str("general.architecture", "qwen3_asr");
  vocrin_kit::write_keys(w, vocrin::qwen3_asr::key_table(), hparams_of(g), g.int_keys, g.str_keys);
  vocrin_kit::write_languages(w, {"en", "de", "fr"});
  std::vector<std::string> pieces = vocab();
  for (const std::string& p : g.drop_pieces)
    for (std::string& v : pieces)
      if (v == p) v = "<unused:" + p + ">";
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  const char* merges[] = {"\xC4\xA0 G"};
  if (g.merges) gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors = vocrin::qwen3_asr::weight_table().list(vocrin::qwen3_asr::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Small rows, so the layers (and through them the audio) rather than the fed token decide.
  m.scale["dec.token_embd.weight"] = 0.05f;
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
  } else {
    // Bytes from 0x80 on never win (a zero row scores 0, below the best of the others), so the
    // random text stays valid UTF-8.
    const int64_t h = g.h;
    m.values["dec.token_embd.weight"] = [h](const auto&, std::vector<float> v) {
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      return v;
    };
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

// Transcribes "language English<asr_text>Hello" without a forced language and "Hello" with one.
inline std::map<int32_t, int32_t> hello_script() {
  return {{kNewline, kLanguage}, {kLanguage, kEnglish}, {kEnglish, kAsrText}, {kAsrText, kHello}, {kHello, kEnd}};
}

// Two tones, the same for every test.
using vocrin_kit::chirp;

}  // namespace qwen3_asr_test
