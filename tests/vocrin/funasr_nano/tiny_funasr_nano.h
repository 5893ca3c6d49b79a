#pragma once
// Tiny FunASR-Nano models for tests, written from the family's weight table: random ones, and
// scripted ones whose decoder is a transition table (the attention outputs and the later layers'
// feed-forwards are zero, so each step's next token follows from the fed token alone).
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "funasr_nano/funasr_nano.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "kit/scripted_decoder.h"
#include "support/tiny_model.h"

namespace funasr_nano_test {

// The byte-level alphabet: byte b as the piece the vocabulary holds for it.
inline std::string byte_piece(int b) {
  auto printable = [](int i) { return (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || i >= 174; };
  int cp = b;
  if (!printable(b)) {
    int extra = 0;
    for (int i = 0; i < b; ++i)
      if (!printable(i)) ++extra;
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
enum : int32_t { kEnd = 256, kImStart, kImEnd, kSystem, kUser, kAssistant, kHello, kWorld, kVocab };
constexpr int32_t kNewline = 10;  // "Ċ"
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(byte_piece(b));
  for (const char* p : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "Hello",
                        "\xC4\xA0" "world"})
    v.push_back(p);
  return v;
}

struct Geometry {
  int num_mels = 8, lfr_m = 7, lfr_n = 6;
  int d_model = 32, enc_heads = 2, d_ff = 48, kernel = 5, n_blocks = 3, tp_blocks = 2;
  int adaptor_blocks = 2, pre_ffn = 48, block_ffn = 64, adaptor_heads = 4, d_head = 8;
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, head_dim = 8;
  int max_pos = 1024;
  bool low_frame_rate = true;
  // Scripted decoders: token -> next token; empty: random weights.
  std::map<int32_t, int32_t> script;
  std::map<std::string, std::string> str_keys;  // extra or replaced string keys
  std::map<std::string, int> int_keys;          // extra or replaced u32 keys; a negative value leaves it out
  std::map<std::string, bool> bool_keys;        // extra or replaced bool keys
  std::map<std::string, int> i32_keys;          // keys written as INT32 in place of their type
  std::vector<std::string> drop_pieces;         // vocabulary pieces renamed away
  int extra_tokens = 0;                         // pieces appended after the vocabulary
  bool endless = false;                         // random weights whose end token never wins
  std::set<std::string> leave_out;              // tensors left out of the file
  std::map<std::string, ggml_type> types;       // tensors written in another element type
  ggml_type matrix_type = GGML_TYPE_F32;
  uint32_t languages = 3;  // "zh", "en", "ja" first ones of the list
};

inline vocrin::funasr_nano::FunAsrNanoHparams hparams_of(const Geometry& g) {
  vocrin::funasr_nano::FunAsrNanoHparams hp;
  hp.enc.n_blocks = g.n_blocks;
  hp.enc.tp_blocks = g.tp_blocks;
  hp.enc.d_model = g.d_model;
  hp.enc.d_input = g.num_mels * g.lfr_m;
  hp.enc.n_heads = g.enc_heads;
  hp.enc.d_ff = g.d_ff;
  hp.enc.kernel_size = g.kernel;
  hp.adaptor.n_blocks = g.adaptor_blocks;
  hp.adaptor.encoder_dim = g.d_model;
  hp.adaptor.llm_dim = g.h;
  hp.adaptor.pre_ffn_dim = g.pre_ffn;
  hp.adaptor.block_ffn_dim = g.block_ffn;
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
  w.set_str("general.architecture", "funasr_nano");
  const std::string p = "stt.funasr_nano.";
  std::map<std::string, int> u = {
      {p + "encoder.n_blocks", g.n_blocks},
      {p + "encoder.tp_blocks", g.tp_blocks},
      {p + "encoder.d_model", g.d_model},
      {p + "encoder.d_input", g.num_mels * g.lfr_m},
      {p + "encoder.n_heads", g.enc_heads},
      {p + "encoder.d_ff", g.d_ff},
      {p + "encoder.kernel_size", g.kernel},
      {p + "encoder.sanm_shift", 0},
      {p + "adaptor.n_blocks", g.adaptor_blocks},
      {p + "adaptor.encoder_dim", g.d_model},
      {p + "adaptor.llm_dim", g.h},
      {p + "adaptor.pre_ffn_dim", g.pre_ffn},
      {p + "adaptor.block_ffn_dim", g.block_ffn},
      {p + "adaptor.n_heads", g.adaptor_heads},
      {p + "adaptor.d_head", g.d_head},
      {p + "adaptor.downsample_rate", 1},
      {p + "decoder.n_layers", g.dec_layers},
      {p + "decoder.hidden_size", g.h},
      {p + "decoder.intermediate_size", g.ffn},
      {p + "decoder.n_heads", g.heads},
      {p + "decoder.n_kv_heads", g.kv_heads},
      {p + "decoder.head_dim", g.head_dim},
      {p + "decoder.vocab_size", kVocab + g.extra_tokens},
      {p + "decoder.max_position_embeddings", g.max_pos},
      {"stt.frontend.num_mels", g.num_mels},
      {"stt.frontend.sample_rate", 16000},
      {"stt.frontend.n_fft", 512},
      {"stt.frontend.win_length", 400},
      {"stt.frontend.hop_length", 160},
      {"stt.frontend.lfr_m", g.lfr_m},
      {"stt.frontend.lfr_n", g.lfr_n},
  };
  std::map<std::string, std::string> s = {
      {p + "encoder.attention_type", "sanm"}, {p + "adaptor.activation", "relu"},
      {p + "decoder.activation", "silu"},     {"stt.frontend.type", "kaldi_fbank_lfr"},
      {"stt.frontend.window", "hamming"},     {"stt.frontend.normalize", "none"},
      {"stt.frontend.fbank_style", "kaldi_htk"},
  };
  std::map<std::string, bool> b = {{p + "adaptor.use_low_frame_rate", g.low_frame_rate}};
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : g.bool_keys) b[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0 && g.i32_keys.count(k) == 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : g.i32_keys) w.set_i32(k.c_str(), v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  for (const auto& [k, v] : b) w.set_bool(k.c_str(), v);
  w.set_f32((p + "adaptor.layer_norm_eps").c_str(), 1e-5f);
  w.set_f32((p + "decoder.rms_norm_eps").c_str(), 1e-6f);
  w.set_f32((p + "decoder.rope_theta").c_str(), 1000000.0f);
  w.set_f32("stt.frontend.dither", 0.0f);
  std::vector<const char*> langs = {"zh", "en", "ja", "de", "fr"};
  langs.resize(std::min<size_t>(g.languages, langs.size()));
  vocrin_kit::write_languages(w, langs);
  std::vector<std::string> pieces = vocab();
  for (const std::string& d : g.drop_pieces)
    for (std::string& v : pieces)
      if (v == d) v = "<unused:" + d + ">";
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra" + std::to_string(i) + ">");
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  const char* merges[] = {"\xC4\xA0 w"};
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
  w.set_str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  const auto tensors = vocrin::funasr_nano::weight_table().list(vocrin::funasr_nano::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  m.conv_type = g.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.leave_out = g.leave_out;
  m.types = g.types;
  // Small rows, so the layers (and through them the audio) rather than the fed token decide.
  m.scale["dec.token_embd.weight"] = 0.05f;
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers, "dec.layers.%d."});
  } else {
    // Bytes from 0x80 on never win (a zero row scores 0, below the best of the others), so the
    // random text stays valid UTF-8.
    const int64_t h = g.h;
    const bool endless = g.endless;
    m.values["dec.token_embd.weight"] = [h, endless](const auto&, std::vector<float> v) {
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      if (endless) std::fill(v.begin() + long(kEnd * h), v.begin() + long((kEnd + 1) * h), 0.0f);
      return v;
    };
  }
  // Rows a quantized block cannot hold stay in F16.
  std::vector<vocrin::TableTensor> quantized, wide;
  for (const auto& t : tensors)
    (ggml_is_quantized(g.matrix_type) && t.kind == vocrin::TensorKind::matrix &&
             t.ne[0] % ggml_blck_size(g.matrix_type) != 0
         ? wide
         : quantized)
        .push_back(t);
  tivok::test::write_tensors(w, quantized, m);
  m.matrix_type = GGML_TYPE_F16;
  tivok::test::write_tensors(w, wide, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Fun-ASR-Nano-2512's sizes, for benchmarks: a SAN-M encoder of 50 + 20 layers 512 wide (4 heads,
// feed-forward 2048, memory kernel 11) over 80 mels stacked 7 at a shift of 6, an adaptor of 2
// blocks 1024 wide (8 heads of 128, feed-forward 2048 after a 2048 projection), and the Qwen3-0.6B
// decoder (28 layers 1024 wide, 16 query and 8 key/value heads of 128, gate/up 3072, 151,936 tokens).
inline Geometry released_geometry() {
  Geometry g;
  g.num_mels = 80, g.lfr_m = 7, g.lfr_n = 6;
  g.d_model = 512, g.enc_heads = 4, g.d_ff = 2048, g.kernel = 11, g.n_blocks = 50, g.tp_blocks = 20;
  g.adaptor_blocks = 2, g.pre_ffn = 2048, g.block_ffn = 2048, g.adaptor_heads = 8, g.d_head = 128;
  g.dec_layers = 28, g.h = 1024, g.ffn = 3072, g.heads = 16, g.kv_heads = 8, g.head_dim = 128;
  g.max_pos = 40960;
  g.extra_tokens = 151936 - kVocab;
  return g;
}

// Transcribes "Hello world": the prompt ends on a line break.
inline std::map<int32_t, int32_t> hello_script() {
  return {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kEnd}};
}

using vocrin_kit::chirp;

}  // namespace funasr_nano_test
