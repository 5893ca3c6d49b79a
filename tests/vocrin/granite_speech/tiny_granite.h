/*
 * Builds small GGUF model files from one Geometry, which sets the metadata keys as well as the
 * tensor shapes. write_model runs the whole path: write_keys stores hyperparameters, frontend
 * settings and the tokenizer, write_weights fills the tensors from the writer's seed, and the path
 * of the file comes back. The two steps derive sizes separately, through the key tables and
 * through hparams_of, so a new dimension has to be added to both. Tests bend a model through the
 * override maps and the two edit callbacks, which run after the defaults are set. A non-empty
 * script replaces the random decoder with fixed token transitions.
 */
#pragma once
// Tiny Granite Speech models for tests, written from the family's weight table: random ones with
// Granite's multipliers, and scripted ones whose decoder follows a transition table (the scripting
// of the Qwen3-ASR writer, whose decoder tensors have the same names; its multipliers stay 1).
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "granite_speech/granite.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/scripted_decoder.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "support/tiny_model.h"

namespace granite_test {

// Ids: the 256 bytes first (byte b has id b), then these pieces.
enum : int32_t {
  // The order must match the pieces that vocab() appends after the bytes: id 256 is the first of
  // them, and with nine pieces kVocab comes to 265.
  kEnd = 256,  // "<|end_of_text|>"
  kAudio, kPad, kStartRole, kEndRole, kHello, kWorld, kTagT, kSpeaker,
  kVocab
};
// A byte is its own id, so the colon is token 58.
constexpr int32_t kColon = ':';

// The position in the list is the token id. The bytes C4 A0 are the GPT-2 mark for a leading
// blank, so that " world" is one token.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(qwen3_asr_test::byte_piece(b));
  for (const char* p : {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>", "Hello",
                        "\xC4\xA0" "world", "\xC4\xA0[T:45]", "[Speaker 1]:"})
    v.push_back(p);
  return v;
}

constexpr char kChatTemplate[] =
    "{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>{{ message['content'] }}"
    "<|end_of_text|>\n{%- endfor %}";

struct Geometry {
  int enc_layers = 2, hidden = 32, enc_heads = 2, ff_mult = 2, kernel = 5, expansion = 2, max_pos = 8, context = 8;
  int mels = 16, output_dim = 24;
  // Each layer listed here widens the projector's input by one encoder width: with two entries and
  // hidden 32 it is 32 x 3 = 96.
  std::vector<int32_t> cat;  // cat_hidden_layers
  int q_layers = 2, q_hidden = 24, q_ffn = 32, q_heads = 2;
  int window = 15, downsample = 5;
  // The defaults keep heads x head_dim equal to h: 4 x 8 = 32.
  int dec_layers = 2, h = 32, ffn = 48, heads = 4, kv_heads = 2, head_dim = 8, max_positions = 1024;
  bool tied = true;
  int extra_tokens = 0;  // pieces after the table's vocabulary
  float emb_mult = 2.0f, logits_scaling = 4.0f, attn_mult = 0.25f, residual_mult = 0.5f;
  std::string variant;  // empty: no stt.variant key
  bool chat = false;    // the chat template and both role pieces
  bool word_timestamps = false, diarization = false;
  std::map<int32_t, int32_t> script;            // token -> next token; empty: random weights
  // These maps change keys only. The tensors still follow the fields above, so overriding a size
  // here makes a file whose keys and weights disagree.
  std::map<std::string, int> int_keys;          // extra or replaced u32 keys (negative: left out)
  std::map<std::string, std::string> str_keys;  // extra or replaced string keys
  std::map<std::string, float> float_keys;      // extra or replaced f32 keys
  std::vector<std::string> drop_pieces;         // vocabulary pieces renamed away
  ggml_type matrix_type = GGML_TYPE_F32;
  // Runs on the finished weight recipe just before the tensors are written, so it can override the
  // scripted decoder too.
  std::function<void(tivok::test::TinyModel&)> edit;
  std::function<void(vocrin_kit::ModelWriter&)> edit_keys;
};

// A scripted decoder: the multipliers that keep a transition table's arithmetic.
inline Geometry scripted(std::map<int32_t, int32_t> script) {
  Geometry g;
  g.script = std::move(script);
  // Only these three are set to 1; attn_mult keeps the default of the geometry.
  g.emb_mult = g.residual_mult = g.logits_scaling = 1.0f;
  return g;
}

// Holds the sizes from which the tensor shapes are computed. The derived ones must repeat the
// arithmetic of write_keys: input_dim is 2 x 16 = 32 and the encoder's head_dim 32 / 2 = 16.
inline vocrin::granite::Hparams hparams_of(const Geometry& g) {
  vocrin::granite::Hparams hp;
  auto& e = hp.enc;
  e.n_layers = g.enc_layers, e.hidden = g.hidden, e.n_heads = g.enc_heads, e.head_dim = g.hidden / g.enc_heads;
  e.input_dim = 2 * g.mels, e.output_dim = g.output_dim, e.feedforward_mult = g.ff_mult;
  e.conv_kernel_size = g.kernel, e.conv_expansion = g.expansion, e.max_pos_emb = g.max_pos, e.context_size = g.context;
  e.cat_hidden_layers = g.cat;
  auto& p = hp.proj;
  p.n_layers = g.q_layers, p.hidden = g.q_hidden, p.intermediate = g.q_ffn, p.n_heads = g.q_heads;
  p.encoder_hidden_size = g.hidden * (1 + int(g.cat.size()));
  auto& d = hp.dec;
  d.n_layers = g.dec_layers, d.hidden_size = g.h, d.intermediate_size = g.ffn, d.n_heads = g.heads;
  d.n_kv_heads = g.kv_heads, d.head_dim = g.head_dim, d.vocab_size = kVocab + g.extra_tokens;
  d.tie_word_embeddings = g.tied;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "granite_speech");
  if (!g.variant.empty()) w.set_str("stt.variant", g.variant);
  const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
  // Keys are gathered in maps first, so that an override replaces its default before anything
  // reaches the file.
  std::map<std::string, int> u = {
      {e + "n_layers", g.enc_layers}, {e + "hidden", g.hidden}, {e + "n_heads", g.enc_heads},
      {e + "head_dim", g.hidden / g.enc_heads}, {e + "input_dim", 2 * g.mels}, {e + "output_dim", g.output_dim},
      {e + "feedforward_mult", g.ff_mult}, {e + "conv_kernel_size", g.kernel}, {e + "conv_expansion", g.expansion},
      {e + "max_pos_emb", g.max_pos}, {e + "context_size", g.context},
      {p + "n_layers", g.q_layers}, {p + "hidden", g.q_hidden}, {p + "intermediate", g.q_ffn},
      {p + "n_heads", g.q_heads}, {p + "encoder_hidden_size", g.hidden * (1 + int(g.cat.size()))},
      {p + "cross_attn_frequency", 1}, {p + "max_pos_emb", 2048},
      {d + "n_layers", g.dec_layers}, {d + "hidden_size", g.h}, {d + "intermediate_size", g.ffn},
      {d + "n_heads", g.heads}, {d + "n_kv_heads", g.kv_heads}, {d + "head_dim", g.head_dim},
      {d + "max_position_embeddings", g.max_positions}, {d + "vocab_size", kVocab + g.extra_tokens},
      {"stt.granite.audio_token_id", kAudio}, {"stt.granite.downsample_rate", g.downsample},
      {"stt.granite.window_size", g.window},
      {"stt.frontend.num_mels", g.mels}, {"stt.frontend.sample_rate", 16000}, {"stt.frontend.n_fft", 512},
      {"stt.frontend.win_length", 400}, {"stt.frontend.hop_length", 160},
  };
  std::map<std::string, std::string> s = {
      {p + "hidden_act", "gelu"}, {p + "position_embedding_type", "absolute"}, {d + "hidden_act", "silu"},
      {"stt.frontend.type", "mel"}, {"stt.frontend.window", "hann_periodic"},
      {"stt.frontend.normalize", "per_utterance"},
  };
  std::map<std::string, float> f = {
      {p + "layer_norm_eps", 1e-12f}, {d + "rms_norm_eps", 1e-5f}, {d + "rope_theta", 10000.0f},
      {d + "embedding_multiplier", g.emb_mult}, {d + "logits_scaling", g.logits_scaling},
      {d + "attention_multiplier", g.attn_mult}, {d + "residual_multiplier", g.residual_mult},
      {"stt.frontend.dither", 0.0f}, {"stt.frontend.pre_emphasis", 0.0f}, {"stt.frontend.f_min", 0.0f},
      {"stt.frontend.f_max", 8000.0f},
  };
  // The overrides go in last and may also add new keys. A negative integer stays in the map but is
  // skipped when writing, which is how a test leaves out a required key.
  for (const auto& [k, v] : g.int_keys) u[k] = v;
  for (const auto& [k, v] : g.str_keys) s[k] = v;
  for (const auto& [k, v] : g.float_keys) f[k] = v;
  for (const auto& [k, v] : u)
    if (v >= 0) vocrin_kit::set_int(w, k, v);
  for (const auto& [k, v] : s) w.set_str(k.c_str(), v);
  for (const auto& [k, v] : f) w.set_f32(k.c_str(), v);
  // Without extra layers the key is absent, not an empty array.
  if (!g.cat.empty()) gguf_set_arr_data(w.gguf(), (e + "cat_hidden_layers").c_str(), GGUF_TYPE_INT32, g.cat.data(), g.cat.size());
  w.set_bool((d + "tie_word_embeddings").c_str(), g.tied);
  if (g.word_timestamps) w.set_bool("stt.capability.word_timestamps", true);
  if (g.diarization) w.set_bool("stt.capability.speaker_diarization", true);
  vocrin_kit::write_languages(w, {"en", "fr", "de", "es", "pt"});
  std::vector<std::string> pieces = vocab();
  for (int i = 0; i < g.extra_tokens; ++i) pieces.push_back("<extra_" + std::to_string(i) + ">");
  // Without a chat template the role pieces must not be found in the vocabulary either.
  std::vector<std::string> dropped = g.drop_pieces;
  if (!g.chat) dropped.insert(dropped.end(), {"<|start_of_role|>", "<|end_of_role|>"});
  // Pieces are renamed and not erased: removing one would shift the ids after it and break the
  // enum and every script.
  for (const std::string& x : dropped)
    for (std::string& v : pieces)
      if (v == x) v = "<unused:" + x + ">";
  vocrin_kit::write_tokenizer(w, "gpt2", pieces);
  const char* merges[] = {"\xC4\xA0 w"};
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.merges", merges, 1);
  w.set_str("tokenizer.ggml.pre", "qwen2");
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
  w.set_u32("tokenizer.ggml.bos_token_id", kEnd);
  if (g.chat) w.set_str("tokenizer.chat_template", kChatTemplate);
  // Comes after all other keys, the tokenizer's included, so it can replace or remove any of them.
  if (g.edit_keys) g.edit_keys(w);
}

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g) {
  // The table is asked for a separate output matrix only when the embeddings are not tied.
  const auto tensors = vocrin::granite::weight_table(!g.tied).list(vocrin::granite::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  // Takes over the writer's seed, so the same geometry and seed give the same weights in another
  // file.
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  for (int i = 0; i < g.enc_layers; ++i)
    m.values[vocrin::layer_tensor_name("enc.blocks.%d.", i, "conv.bn.running_var")] = [](const auto&,
                                                                                         std::vector<float> v) {
      // A variance has to be positive, since its square root is a divisor. This maps any random
      // value to 0.6 or more: -0.1 becomes 1.0.
      for (float& x : v) x = 0.6f + 4.0f * std::fabs(x);
      return v;
    };
  m.scale["dec.token_embd.weight"] = 0.05f;
  m.scale["proj.query"] = 1.0f;
  if (!g.script.empty()) {
    vocrin_kit::script_decoder(m, {g.script, g.h, g.ffn, g.dec_layers});
  } else {
    // Control bytes and bytes from 0x80 on never win, so the random text stays valid UTF-8 without
    // a NUL inside.
    const int64_t h = g.h;
    auto no_high_bytes = [h](const auto&, std::vector<float> v) {
      std::fill(v.begin(), v.begin() + long(32 * h), 0.0f);
      std::fill(v.begin() + long(128 * h), v.begin() + long(256 * h), 0.0f);
      return v;
    };
    // Both names get the same rule, because the scores come from the embedding when tied and from
    // the output matrix when not.
    m.values["dec.token_embd.weight"] = no_high_bytes;
    m.values["dec.output.weight"] = no_high_bytes;
  }
  if (g.edit) g.edit(m);
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  // An empty string tells the caller that writing failed.
  return w.write(path) ? path : std::string();
}

// The plain prompt ends in ":", the chat prompt in <|end_of_role|>: either leads to "Hello", then
// to the end.
inline std::map<int32_t, int32_t> hello_script() {
  return {{kColon, kHello}, {kEndRole, kHello}, {kHello, kEnd}};
}

// A model of `variant` whose every prompt leads to "Hello".
inline std::string write_hello_model(const std::string& name, const std::string& variant = "") {
  Geometry g = scripted(hello_script());
  g.variant = variant;
  return write_model(name, g);
}

using qwen3_asr_test::chirp;

}  // namespace granite_test
