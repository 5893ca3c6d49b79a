/*
 * Turns a Geometry into a complete model file on disk: hyperparameter keys, a byte-level tokenizer
 * and weights. Keys and tensor shapes both come from hparams_of, so they agree unless an override
 * in the Geometry changes a key alone, which is how the load tests make inconsistent files. The
 * edit hooks run after the defaults are set, so a test's change wins. The network test calls
 * write_keys and write_weights a second time and relies on the same seed and Geometry giving the
 * same model.
 */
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
// The order must follow the enum above, since a piece's id is its place in this list. The two
// bytes before "world" are the byte-level form of a space, so the piece decodes to " world".
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(qwen3_asr_test::byte_piece(b));
  for (const char* p : {"<s>", "</s>", "[STREAMING_PAD]", "Hello", "\xC4\xA0" "world"}) v.push_back(p);
  return v;
}

// The defaults are consistent: heads times head size gives the width on both sides, 2 * 16 = 32
// and 4 * 8 = 32.
struct Geometry {
  int enc_layers = 2, d = 32, enc_heads = 2, head_dim = 16, enc_ffn = 64, mels = 16, window = 8, downsample = 4;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, dec_head_dim = 8, ada = 16;
  int max_pos = 4096, dec_window = 1024;
  std::map<int32_t, int32_t> script;  // token -> next token; empty: random weights
  std::map<std::string, int> int_keys;  // extra or replaced u32 keys (negative: left out)
  std::map<std::string, std::string> str_keys;
  bool pad_key = true;  // write the pad id kPad
  // Called when the standard keys are written, for what the two maps cannot express, such as a
  // boolean key or an extra tensor.
  std::function<void(vocrin_kit::ModelWriter&)> edit_keys;
  std::function<void(tivok::test::TinyModel&)> edit;
  // Adds pieces to the tokenizer and raises the vocabulary size with it, so the two still match.
  int extra_tokens = 0;
};

// Samples per audio token.
constexpr int kSamplesPerToken = 8 * 160;

inline vocrin::voxtral_realtime::Hparams hparams_of(const Geometry& g) {
  vocrin::voxtral_realtime::Hparams hp;
  // The head count is given twice because the encoder has as many key/value heads as heads; the
  // loader refuses other files.
  hp.enc = {g.enc_layers, g.d, g.enc_heads, g.enc_heads, g.head_dim, g.enc_ffn, g.mels, 8192, g.window,
            1000000.0f, 1e-5f, "silu"};
  hp.proj = {g.downsample, g.d * g.downsample, 8, "gelu"};
  hp.dec = {g.dec_layers, g.h, g.ffn, g.heads, g.kv_heads, g.dec_head_dim, "silu", 1e-5f, 1000000.0f,
            g.dec_window, g.max_pos, true, kVocab + g.extra_tokens};
  hp.time = {30, 10000.0f, g.h, g.ada};
  // 32 is the id that the loader uses when the key is absent.
  hp.streaming_pad_token_id = g.pad_key ? kPad : 32;
  auto& f = hp.fe;
  f.type = "mel";
  f.num_mels = g.mels;
  f.sample_rate = 16000;
  f.n_fft = f.win_length = 400;
  f.hop_length = 160;
  f.window = "hann_periodic";
  f.normalize = "global";
  f.global_log_mel_max = 1.5f;
  f.f_max = 8000.0f;
  f.mel_norm = "slaney";
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "voxtral_realtime");
  vocrin_kit::write_keys(w, vocrin::voxtral_realtime::key_table(), hparams_of(g), g.int_keys, g.str_keys);
  vocrin_kit::write_languages(w, {"en"});
  std::vector<std::string> pieces = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  // All pieces get type 1 except the three control tokens, which get 3.
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t c : {kBos, kEos, kPad}) types[size_t(c)] = 3;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // With this single merge, a space and a following w, other text is encoded byte by byte.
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
    // With E = 32 there are 16 frequencies, from 1 at i = 0 down through 0.01 at i = 8.
    for (int i = 0; i < half; ++i) v[size_t(i)] = float(std::pow(10000.0, -double(i) / half));
    return v;
  };
  auto zero = [](const auto&, std::vector<float> v) {
    std::fill(v.begin(), v.end(), 0.0f);
    return v;
  };
  // In a scripted model the audio projection's last weights and each layer's conditioning output
  // are zeroed. Otherwise the audio or the delay would add to the hidden state and could override
  // the table.
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
    m.values["proj.linear_2.weight"] = zero;
    for (int l = 0; l < g.dec_layers; ++l) m.values[vocrin::layer_tensor_name("dec.blocks.%d.", l, "ada.linear_2.weight")] = zero;
  } else {
    const int64_t h = g.h;
    // Bytes from 128 on are only parts of UTF-8 sequences. The output projection is tied to this
    // table, so a zeroed row gives its token a score of 0, and greedy decoding passes it over
    // while another score is positive.
    m.values["dec.token_embd.weight"] = [h](const auto&, std::vector<float> v) {
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      return v;
    };
  }
  if (g.edit) g.edit(m);
  tivok::test::write_tensors(w, tensors, m);
}

// Returns an empty string when the file could not be written.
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
