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
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.ffn_dim = g.enc_ffn;
  hp.enc.num_mel_bins = g.mels;
  hp.enc.max_source_positions = g.positions;
  hp.proj.input_dim = g.d * g.downsample;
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
  w.set_str("general.architecture", "voxtral");
  std::map<std::string, int> u = {
      {"stt.voxtral.encoder.n_layers", g.enc_layers},
      {"stt.voxtral.encoder.d_model", g.d},
      {"stt.voxtral.encoder.n_heads", g.enc_heads},
      {"stt.voxtral.encoder.head_dim", g.d / g.enc_heads},
      {"stt.voxtral.encoder.ffn_dim", g.enc_ffn},
      {"stt.voxtral.encoder.num_mel_bins", g.mels},
      {"stt.voxtral.encoder.max_source_positions", g.positions},
      {"stt.voxtral.projector.downsample_factor", g.downsample},
      {"stt.voxtral.projector.input_dim", g.d * g.downsample},
      {"stt.voxtral.decoder.n_layers", g.dec_layers},
      {"stt.voxtral.decoder.hidden_size", g.h},
      {"stt.voxtral.decoder.intermediate_size", g.ffn},
      {"stt.voxtral.decoder.n_heads", g.heads},
      {"stt.voxtral.decoder.n_kv_heads", g.kv_heads},
      {"stt.voxtral.decoder.head_dim", g.head_dim},
      {"stt.voxtral.decoder.max_position_embeddings", g.max_pos},
      {"stt.voxtral.decoder.vocab_size", kVocab + g.extra_tokens},
      {"stt.voxtral.audio_token_id", kAudio},
      {"stt.frontend.num_mels", g.mels},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 400},
      {"stt.frontend.win_length", 400},
      {"stt.frontend.hop_length", 160},
      {"stt.frontend.n_samples", g.window_samples},
      {"stt.frontend.nb_max_frames", g.window_frames},
  };
  std::map<std::string, std::string> s = {
      {"stt.voxtral.encoder.activation", "gelu"}, {"stt.voxtral.projector.hidden_act", "gelu"},
      {"stt.voxtral.decoder.hidden_act", "silu"}, {"stt.frontend.type", "mel"},
      {"stt.frontend.window", "hann_periodic"},   {"stt.frontend.normalize", "global"},
  };
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  w.set_f32("stt.voxtral.decoder.rms_norm_eps", 1e-5f);
  w.set_f32("stt.voxtral.decoder.rope_theta", 1000000.0f);
  w.set_bool("stt.voxtral.decoder.tie_word_embeddings", g.tied);
  w.set_f32("stt.frontend.dither", 0.0f);
  w.set_f32("stt.frontend.pre_emphasis", 0.0f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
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
