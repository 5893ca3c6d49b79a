#pragma once
// Tiny Voxtral models for tests, written from the family's weight table: random ones, and
// scripted ones whose decoder is a transition table (zero attention outputs, one feed-forward
// unit per transition in the first layer, one-hot token rows in both tables).
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/scripted_decoder.h"
#include "qwen3_asr/tiny_qwen3_asr.h"  // the byte-level alphabet
#include "support/tiny_model.h"
#include "voxtral/voxtral.h"

namespace voxtral_test {

// Ids: the 256 bytes first, then these pieces.
enum : int32_t {
  kBos = 256, kEos, kInst, kBeginAudio, kInstEnd, kTranscribe, kAudio, kHello, kWorld, kSpaceW,
  kVocab
};
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(qwen3_asr_test::byte_piece(b));
  for (const char* p : {"<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]", "Hello",
                        "\xC4\xA0" "world", "\xC4\xA0w"})
    v.push_back(p);
  return v;
}

struct Geometry {
  int enc_layers = 2, d = 32, enc_heads = 2, enc_ffn = 64, mels = 16, positions = 8, downsample = 2;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, head_dim = 8;
  int max_pos = 1024;
  int window_samples = 2560, window_frames = 16;  // 16 frames of 160 samples
  std::map<int32_t, int32_t> script;             // token -> next token; empty: random weights
  std::map<std::string, std::string> str_keys;
  std::map<std::string, int> int_keys;  // a negative value leaves the key out
  std::vector<std::string> drop_pieces;
  bool tied = false;
  int extra_tokens = 0;  // pieces after the table's vocabulary (a real model's size)
  ggml_type matrix_type = GGML_TYPE_F32;  // projections and embeddings
};

inline vocrin::voxtral::Hparams hparams_of(const Geometry& g) {
  vocrin::voxtral::Hparams hp;
  hp.enc = {g.enc_layers, g.d, g.enc_heads, g.d / g.enc_heads, g.enc_ffn, g.mels, g.positions, "gelu"};
  hp.proj = {g.downsample, g.d * g.downsample, "gelu"};
  hp.dec = {g.dec_layers, g.h, g.ffn, g.heads, g.kv_heads, g.head_dim, "silu", 1e-5f, 1e6f, g.max_pos, g.tied,
            kVocab + g.extra_tokens};
  hp.audio_token_id = kAudio;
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
  f.n_samples = g.window_samples;
  f.nb_max_frames = g.window_frames;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "voxtral");
  vocrin_kit::write_keys(w, vocrin::voxtral::key_table(), hparams_of(g), g.int_keys, g.str_keys);
  vocrin_kit::write_languages(w, {"en", "de", "fr", "ja"});
  const char* targets[] = {"en", "fr", "de", "ja"};
  gguf_set_arr_str(w.gguf(), "stt.translation.target_languages", targets, 4);
  std::vector<std::string> pieces = vocab();
  for (const std::string& p : g.drop_pieces)
    for (std::string& v : pieces)
      if (v == p) v = "<unused:" + p + ">";
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  const char* merges[] = {"\xC4\xA0 w"};
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.bos_token_id", kBos);
  w.set_u32("tokenizer.ggml.eos_token_id", kEos);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors = vocrin::voxtral::weight_table().list(vocrin::voxtral::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.scale["dec.token_embd.weight"] = 0.05f;
  const int64_t h = g.h, I = g.ffn;
  if (g.script.empty()) {
    // Bytes from 0x80 on never win, so the random text stays valid UTF-8.
    m.values["dec.output.weight"] = [h](const auto&, std::vector<float> v) {
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      return v;
    };
    tivok::test::write_tensors(w, tensors, m);
    return;
  }
  vocrin_kit::script_decoder(m, {g.script, h, I, g.dec_layers, "dec.blocks.%d.", true});
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// "Hello" after a transcription prompt, " world" after a translation prompt.
inline std::map<int32_t, int32_t> hello_script() {
  return {{kTranscribe, kHello}, {kHello, kEos}, {kInstEnd, kWorld}, {kWorld, kEos}};
}

}  // namespace voxtral_test
