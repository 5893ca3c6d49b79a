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
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.ffn_dim = g.enc_ffn;
  hp.enc.num_mel_bins = g.mels;
  hp.enc.downsample_hidden = g.channels;
  hp.enc.output_dim = g.h;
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
  w.set_str("general.architecture", "qwen3_asr");
  std::map<std::string, int> u = {
      {"stt.qwen3_asr.encoder.n_layers", g.enc_layers},
      {"stt.qwen3_asr.encoder.d_model", g.d},
      {"stt.qwen3_asr.encoder.n_heads", g.enc_heads},
      {"stt.qwen3_asr.encoder.ffn_dim", g.enc_ffn},
      {"stt.qwen3_asr.encoder.num_mel_bins", g.mels},
      {"stt.qwen3_asr.encoder.downsample_hidden", g.channels},
      {"stt.qwen3_asr.encoder.output_dim", g.h},
      {"stt.qwen3_asr.encoder.max_source_positions", 1500},
      {"stt.qwen3_asr.encoder.n_window", g.n_window},
      {"stt.qwen3_asr.encoder.n_window_infer", 4 * g.n_window},
      {"stt.qwen3_asr.encoder.conv_chunksize", 500},
      {"stt.qwen3_asr.decoder.n_layers", g.dec_layers},
      {"stt.qwen3_asr.decoder.hidden_size", g.h},
      {"stt.qwen3_asr.decoder.intermediate_size", g.ffn},
      {"stt.qwen3_asr.decoder.n_heads", g.heads},
      {"stt.qwen3_asr.decoder.n_kv_heads", g.kv_heads},
      {"stt.qwen3_asr.decoder.head_dim", g.head_dim},
      {"stt.qwen3_asr.decoder.rope_mrope_section_t", g.mrope[0]},
      {"stt.qwen3_asr.decoder.rope_mrope_section_h", g.mrope[1]},
      {"stt.qwen3_asr.decoder.rope_mrope_section_w", g.mrope[2]},
      {"stt.qwen3_asr.decoder.max_position_embeddings", g.max_pos},
      {"stt.qwen3_asr.decoder.vocab_size", kVocab + g.extra_tokens},
      {"stt.qwen3_asr.audio_token_id", kAudioPad},
      {"stt.qwen3_asr.audio_start_token_id", kAudioStart},
      {"stt.qwen3_asr.audio_end_token_id", kAudioEnd},
      {"stt.frontend.num_mels", g.mels},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 400},
      {"stt.frontend.win_length", 400},
      {"stt.frontend.hop_length", 160},
  };
  std::map<std::string, std::string> s = {
      {"stt.qwen3_asr.encoder.activation", "gelu"}, {"stt.qwen3_asr.decoder.hidden_act", "silu"},
      {"stt.frontend.type", "mel"},                 {"stt.frontend.window", "hann_periodic"},
      {"stt.frontend.normalize", "global"},
  };
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  w.set_f32("stt.qwen3_asr.decoder.rms_norm_eps", 1e-6f);
  w.set_f32("stt.qwen3_asr.decoder.rope_theta", 1000000.0f);
  w.set_f32("stt.frontend.dither", 0.0f);
  w.set_f32("stt.frontend.pre_emphasis", 0.0f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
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
