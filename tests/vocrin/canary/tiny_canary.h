/*
 * Builds small, randomly weighted Canary models on disk so that tests can load and run them. A
 * Geometry flows through two writers that share one ModelWriter: write_keys stores the
 * hyperparameters and the tokenizer, write_weights stores tensors whose shapes come from
 * hparams_of, and write_model runs both and returns the path that open takes. Keys and shapes must
 * describe the same model, so a change on one side needs its match on the other. The last part of
 * the weight code steers when decoding meets the end token.
 */
#pragma once
// Tiny random Canary models for tests, in GGUF, written from the family's weight table.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "canary/canary.h"
#include "canary/canary_names.h"
#include "core/backend_select.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "support/tiny_model.h"

namespace canary_test {

enum class Ending {
  random,       // as the random weights fall
  after_three,  // positions from 13 on hold a direction that only the end token follows
  at_once,      // the end token wins the first step
};

// The fields depend on one another: the widths d and D have to split evenly over their heads (64 /
// 2 = 32), and max_pos must exceed kEndPosition for Ending::after_three, since otherwise no
// position row receives the ending direction.
struct Geometry {
  int d = 64, heads = 2, enc_layers = 2, enc_ffn = 128, kernel = 9, channels = 16;
  int D = 64, dec_heads = 2, dec_layers = 2, dec_ffn = 128, max_pos = 64;
  int pos_emb_max_len = 200;
  bool projection = false;
  const char* prompt_format = "canary";
  bool single_sp = false;
  const char* activation = "relu";
  Ending ending = Ending::after_three;
  ggml_type matrix_type = GGML_TYPE_F32;
  int extra_pieces = 0;  // more word pieces, for a vocabulary of a real model's size
};

// The special pieces (typed control), then word pieces without vowels.
enum Special : int32_t {
  // The values are piece ids, so this order has to match the strings in controls(): kEnd is 1 for
  // "<|endoftext|>", kTranslate is 15 for the last one. kSpecialCount, 16, is then the id of the
  // first word piece.
  kUnk, kEnd, kStartOfContext, kStartOfTranscript, kEmotion, kEn, kDe, kFr, kPnc, kNoPnc, kNoItn, kNoTimestamp,
  kNoDiarize, kPad, kTranscribe, kTranslate, kSpecialCount
};
inline const std::vector<std::string>& controls() {
  static const std::vector<std::string> c{
      "<unk>",     "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
      "<|de|>",    "<|fr|>",        "<|pnc|>",            "<|nopnc|>",             "<|noitn|>",         "<|notimestamp|>",
      "<|nodiarize|>", "<pad>",     "<|transcribe|>",     "<|translate|>"};
  return c;
}
// A piece's id is its index here. Without extras there are 16 controls, the bare word marker, 19
// marked consonants, 19 * 7 = 133 pairs and 19 single consonants, 188 in all. Extras go at the
// end, from id 188, so they shift no other id.
inline std::vector<std::string> vocab(int extra_pieces = 0) {
  std::vector<std::string> v = controls();
  v.push_back("\xE2\x96\x81");
  const char* cons[] = {"b", "c", "d", "f", "g", "j", "k", "l", "m", "n", "p", "q", "r", "s", "t", "v", "w", "x", "z"};
  for (const char* c : cons) v.push_back(std::string("\xE2\x96\x81") + c);
  for (const char* a : cons)
    for (const char* b : {"b", "d", "k", "n", "s", "t", "z"}) v.push_back(std::string(a) + b);
  for (const char* c : cons) v.push_back(c);
  for (int i = 0; i < extra_pieces; ++i) {  // three consonants each
    const int n = int(sizeof cons / sizeof cons[0]);
    // Takes i as base-19 digits, lowest first: i = 20 gives c, c, b and so "ccb#20". The triples
    // repeat after 19 * 19 * 19 = 6859 pieces; the number at the end keeps the pieces distinct.
    v.push_back(std::string(cons[i % n]) + cons[(i / n) % n] + cons[(i / n / n) % n] + "#" + std::to_string(i));
  }
  return v;
}
inline int32_t vocab_size(int extra_pieces = 0) { return int32_t(vocab(extra_pieces).size()); }

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "canary");
  auto u = [&](const std::string& k, int v) { vocrin_kit::set_int(w, k, v); };
  const std::string p = "stt.canary.";
  u(p + "encoder.n_layers", g.enc_layers);
  u(p + "encoder.d_model", g.d);
  u(p + "encoder.n_heads", g.heads);
  u(p + "encoder.d_ff", g.enc_ffn);
  u(p + "encoder.conv_kernel", g.kernel);
  u(p + "encoder.subsampling_factor", 8);
  u(p + "encoder.subsampling_channels", g.channels);
  u(p + "encoder.pos_emb_max_len", g.pos_emb_max_len);
  u(p + "decoder.n_layers", g.dec_layers);
  u(p + "decoder.d_model", g.D);
  u(p + "decoder.n_heads", g.dec_heads);
  u(p + "decoder.d_ff", g.dec_ffn);
  u(p + "decoder.max_position", g.max_pos);
  u(p + "decoder.vocab_size", vocab_size(g.extra_pieces));
  w.set_str((p + "decoder.activation").c_str(), g.activation);
  // Written only when true, so a default model has no such key at all rather than a false one.
  // single_sp below works the same way.
  if (g.projection) w.set_bool((p + "decoder.encoder_decoder_proj").c_str(), true);
  w.set_str((p + "tokenizer.prompt_format").c_str(), g.prompt_format);
  if (g.single_sp) w.set_bool((p + "tokenizer.single_sp").c_str(), true);
  const std::pair<const char*, int32_t> special[] = {
      {"startoftranscript_id", kStartOfTranscript}, {"endoftext_id", kEnd},       {"pad_id", kPad},
      {"startofcontext_id", kStartOfContext},      {"pnc_id", kPnc},             {"nopnc_id", kNoPnc},
      {"noitn_id", kNoItn},                        {"notimestamp_id", kNoTimestamp}, {"nodiarize_id", kNoDiarize},
      {"transcribe_id", kTranscribe},              {"translate_id", kTranslate},  {"lang.en_id", kEn},
      {"lang.de_id", kDe},                         {"lang.fr_id", kFr}};
  for (const auto& [name, id] : special) u(p + "special." + name, id);
  const char* codes[] = {"en", "de", "fr"};
  gguf_set_arr_str(w.gguf(), "stt.canary.tokenizer.lang_codes", codes, 3);
  w.set_str("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", 128);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  w.set_str("stt.frontend.window", "hann");
  w.set_str("stt.frontend.normalize", "per_feature");
  w.set_f32("stt.frontend.dither", 1e-5f);
  w.set_f32("stt.frontend.pre_emphasis", 0.97f);
  w.set_f32("stt.frontend.f_min", 0.0f);
  w.set_f32("stt.frontend.f_max", 8000.0f);
  vocrin_kit::write_languages(w, {"en", "de", "fr"});
  const std::vector<std::string> v = vocab(g.extra_pieces);
  vocrin_kit::write_tokenizer(w, "bpe", v);
  // In GGUF's token types 1 is a normal piece and 3 a control piece. The controls hold the first
  // ids, so marking the front of the array is enough.
  std::vector<int32_t> types(v.size(), 1);
  for (size_t i = 0; i < controls().size(); ++i) types[i] = 3;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  w.set_u32("tokenizer.ggml.eos_token_id", kEnd);
  w.set_u32("tokenizer.ggml.unknown_token_id", kUnk);
}

// Restates in struct form what write_keys stores, because the weight table needs the widths before
// there is a file to load. The factor 8 and the 128 mel bins are fixed in both places and must
// change together.
inline vocrin::canary::CanaryHParams hparams_of(const Geometry& g) {
  vocrin::canary::CanaryHParams hp;
  hp.enc.n_layers = g.enc_layers;
  hp.enc.d_model = g.d;
  hp.enc.n_heads = g.heads;
  hp.enc.d_ff = g.enc_ffn;
  hp.enc.conv_kernel = g.kernel;
  hp.enc.subsampling_factor = 8;
  hp.enc.subsampling_channels = g.channels;
  hp.dec.n_layers = g.dec_layers;
  hp.dec.hidden_size = g.D;
  hp.dec.n_heads = g.dec_heads;
  hp.dec.inner_size = g.dec_ffn;
  hp.dec.max_seq_len = g.max_pos;
  hp.fe.num_mels = 128;
  hp.vocab = vocab_size(g.extra_pieces);
  hp.projection = g.projection;
  return hp;
}

constexpr int kEndPosition = 13;

inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g,
                          const std::function<void(tivok::test::TinyModel&)>& edit = {}) {
  const auto tensors =
      vocrin::canary::weight_table(g.projection).list(vocrin::canary::table_widths(hparams_of(g)));
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = g.matrix_type;
  // Convolutions take F32 or F16 only: any matrix type other than F32, BF16 for example, gives F16
  // kernels.
  m.conv_type = g.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const int64_t D = g.D;
  for (int i = 0; i < g.enc_layers; ++i) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name("enc.blocks.%d.", i, leaf); };
    m.values[name("conv.bn.running_var")] = [](const auto&, std::vector<float> v) {
      // A variance must be positive, which raw random values are not: -0.1 becomes 0.6 + 0.4 =
      // 1.0, and nothing falls below 0.6.
      for (float& x : v) x = 0.6f + 4.0f * std::fabs(x);
      return v;
    };
    m.values[name("conv.bn.weight")] = [](const auto&, std::vector<float> v) {
      for (float& x : v) x += 1.0f;
      return v;
    };
  }
  for (int i = 0; i < g.dec_layers; ++i)
    m.scale[vocrin::layer_tensor_name("dec.layer.%d.", i, "cross_attn.o.weight")] = 0.6f;
  m.scale["dec.embed.token.weight"] = 1.0f;
  m.scale["dec.head.weight"] = 1.0f;
  std::vector<float> dir(static_cast<size_t>(D));
  // The signs alternate, so for an even D the entries sum to zero and subtracting a mean, as layer
  // normalization does, leaves the direction intact.
  for (int64_t i = 0; i < D; ++i) dir[size_t(i)] = i % 2 == 0 ? 1.0f : -1.0f;
  if (g.ending == Ending::after_three)
    m.values["dec.embed.pos_enc"] = [&](const auto&, std::vector<float> v) {
      for (int p = kEndPosition; p < g.max_pos; ++p)
        for (int64_t i = 0; i < D; ++i) v[size_t(p * D + i)] = 30.0f * dir[size_t(i)];
      return v;
    };
  m.values["dec.head.weight"] = [&](const auto&, std::vector<float> e) {
    for (int64_t i = 0; i < D; ++i) {
      // Scales the end token's row too, so the assignment below has to come after it to leave that
      // row at plus or minus 1.2.
      for (size_t c = 0; c < controls().size(); ++c) e[c * size_t(D) + size_t(i)] *= 0.2f;  // rarely decoded
      if (g.ending != Ending::random) e[size_t(kEnd * D + i)] = 1.2f * dir[size_t(i)];
    }
    return e;
  };
  m.values["dec.head.bias"] = [&](const auto&, std::vector<float> b) {
    // A final state equal to dir scores 1.2 * 64 - 4 = 72.8 for the end token; a state with none
    // of dir in it scores -4, which holds the end back at earlier positions.
    if (g.ending == Ending::after_three) b[size_t(kEnd)] = -4.0f;
    if (g.ending == Ending::at_once) b[size_t(kEnd)] = 100.0f;
    return b;
  };
  // Runs after the settings above, so a test can replace any of them. Those lambdas refer to
  // locals of this function and must be used before it returns.
  if (edit) edit(m);
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  // The keys and tensors are already in the writer here, so the edit can change what they set.
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  // A failed write gives an empty path, which the caller has to check for.
  return w.write(path) ? path : std::string();
}

using vocrin_kit::chirp;
inline std::vector<float> noise(int n, uint32_t seed = 3) {
  return tivok::test::seeded_values("noise", size_t(n), 0.3f, seed);
}

using Loaded = vocrin_kit::Loaded<vocrin::canary::CanaryModel, vocrin::canary::CanarySession>;

inline void open(Loaded* l, const std::string& path, int32_t kind = vocrin::kBackendCpu, int32_t n_ctx = 0) {
  vocrin_kit::open_cpu(&l->model, &l->session, path, kind, [&](vocrin_session_params& sp) { sp.n_ctx = n_ctx; });
}

}  // namespace canary_test
