// The Moonshine family's load checks, sizes, stop conditions, cache reuse, flash switches, abort
// and the batched run (one by one on the CPU, batched on a pretended accelerator).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/arch_registry.h"
#include "core/backend_select.h"
#include "moonshine/moonshine.h"
#include "moonshine/tiny_moonshine.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace moonshine_test;
using vocrin::moonshine::MoonshineModel;
using vocrin::moonshine::MoonshineSession;

// A model file whose keys or weights `edit` changes after the valid ones are written.
std::string write_edited(const std::string& name, const std::function<void(vocrin_kit::ModelWriter&)>& edit,
                         const Geometry& g = {}) {
  // The order matters: `edit` runs after the valid keys and before the weights, and the weights
  // are sized from `g`, not from the edited keys. A case that changes a size key therefore gives a
  // file whose keys and tensors disagree.
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  if (edit) edit(w);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  // A failed write gives an empty path, so the failure shows up in the caller's load check and not
  // here.
  return w.write(path) ? path : std::string();
}

TEST(MoonshineLoad, ReadsTheFileAndSetsTheCapabilities) {
  Geometry g;
  g.max_pos = 200;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("caps.gguf", g)));
  EXPECT_STREQ(vocrin_model_arch_string(l.model), "moonshine");
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "moonshine");
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 50000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(caps.timestamps, 0);
  ASSERT_EQ(caps.n_languages, 1);
  EXPECT_STREQ(caps.languages[0], "en");
  EXPECT_TRUE(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3));
  EXPECT_FALSE(vocrin_model_supports(l.model, VOCRIN_FEATURE_INITIAL_PROMPT));
  // `write_keys` sets neither `rope_theta` nor the group norm keys, so the values expected for
  // them below are the loader's defaults. The kernel sizes are stored as u32 and the strides as
  // i32; both must end up in int32 vectors.
  const auto& hp = l.m()->hparams;
  EXPECT_EQ(hp.enc.n_kv_heads, g.heads) << "defaults to the head count";
  EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
  EXPECT_EQ(hp.kernel_sizes, (std::vector<int32_t>{31, 5, 3})) << "u32 array";
  EXPECT_EQ(hp.strides, (std::vector<int32_t>{16, 3, 2})) << "i32 array";
  EXPECT_EQ(hp.groupnorm_num_groups, 1);
  EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
}

TEST(MoonshineLoad, WeightsOfF16AndQuantizedTypesLoadAndRun) {
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
    Geometry g;
    // Q4_K packs 256 values to a block and Q8_0 packs 32, and a row must hold whole blocks. The
    // default width of 72 fits neither, so the model width and both feed-forward widths are 256
    // here.
    g.d = 256;  // rows of whole quantization blocks
    g.heads = 4;
    g.enc_layers = g.dec_layers = 1;
    g.enc_ffn = g.dec_ffn = 256;
    g.mid_channels = 32;
    g.matrix_type = t;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("types_") + ggml_type_name(t) + ".gguf", g)));
    EXPECT_EQ(l.m()->weights.enc_layers[0].q_w->type, t);
    EXPECT_EQ(l.m()->weights.token_embd->type, t);
    // Convolution kernels follow the matrix type only for F16. With a quantized matrix type
    // `write_weights` keeps them F32, so the expected type differs from `t` in those rounds.
    EXPECT_EQ(l.m()->weights.conv0_w->type, t == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    const std::vector<float> pcm = chirp(8000);
    const vocrin_status st = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr);
    // Random weights may or may not reach the end token before the position cap, so both outcomes
    // count as a completed run.
    EXPECT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ggml_type_name(t) << " " << st;
    // The default stem (kernels 31, 5, 3; strides 16, 3, 2) turns 8000 samples into 499, then 165,
    // then 82 frames, each length being (n - kernel) / stride + 1 rounded down. The encoder output
    // holds `d` floats for each of the 82.
    EXPECT_EQ(int(l.s()->encoder_out.size()), g.d * 82);
    for (float x : l.s()->encoder_out) ASSERT_TRUE(std::isfinite(x)) << ggml_type_name(t);
  }
}

// One damaged file: `edit` breaks it, `label` names its temporary file and the failed check, and
// `message` is the expected refusal text, which some entries give only in part.
struct BadFile {
  const char* label;
  std::function<void(vocrin_kit::ModelWriter&)> edit;
  const char* message;
};

TEST(MoonshineLoad, RefusesFilesItCannotRun) {
  // These helpers return closures that run later, inside `write_edited`, so they capture by value.
  // The captured `const char*` arguments are string literals and stay valid.
  auto u = [](const char* k, uint32_t v) { return [=](vocrin_kit::ModelWriter& w) { w.set_u32(k, v); }; };
  auto s = [](const char* k, const char* v) { return [=](vocrin_kit::ModelWriter& w) { w.set_str(k, v); }; };
  auto b = [](const char* k, bool v) { return [=](vocrin_kit::ModelWriter& w) { w.set_bool(k, v); }; };
  // Removing a key works only because the edit runs after `write_keys` has stored it.
  auto gone = [](const char* k) { return [=](vocrin_kit::ModelWriter& w) { gguf_remove_key(w.gguf(), k); }; };
  auto ints = [](const char* k, std::vector<int32_t> v) {
    return [=](vocrin_kit::ModelWriter& w) { gguf_set_arr_data(w.gguf(), k, GGUF_TYPE_INT32, v.data(), v.size()); };
  };
  // Each edit has to get past the checks that come before the one it aims at. A decoder width of
  // 64 still divides by 2 heads, so the encoder/decoder mismatch is what gets reported. A
  // vocabulary of 37 still contains the special tokens, so the load reaches the embedding: 72 x 38
  // x 4 = 10944 bytes stored against 72 x 37 x 4 = 10656 expected. With 3 encoder layers, blocks 0
  // and 1 are found and block 2 is the first one missing.
  const BadFile cases[] = {
      {"missing", gone("stt.moonshine.decoder.ffn_dim"),
       "moonshine: required KV \"stt.moonshine.decoder.ffn_dim\" missing or wrong type"},
      {"float_u32", [](auto& w) { w.set_f32("stt.moonshine.pad_head_dim_to_multiple_of", 8.0f); },
       "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
      {"u32_float", u("stt.moonshine.rope_theta", 10000), "moonshine: KV stt.moonshine.rope_theta has wrong type"},
      {"bool_type", u("stt.moonshine.attention_bias", 0),
       "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
      {"stem_missing", gone("stt.moonshine.conv_stem.strides"),
       "moonshine: missing required KV stt.moonshine.conv_stem.strides"},
      {"stem_scalar", u("stt.moonshine.conv_stem.strides", 2),
       "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"stem_floats",
       [](auto& w) {
         // The values are the right count and would be usable as numbers; only the element type is
         // wrong. The 6 in the expected message is GGUF's type number for float32.
         const float f[] = {1, 2, 3};
         gguf_set_arr_data(w.gguf(), "stt.moonshine.conv_stem.strides", GGUF_TYPE_FLOAT32, f, 3);
       },
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
      {"enc_zero", u("stt.moonshine.encoder.ffn_dim", 0), "moonshine: encoder hparams must be positive"},
      {"enc_heads", u("stt.moonshine.encoder.n_heads", 5), "moonshine: enc d_model (72) not divisible by n_heads (5)"},
      {"dec_zero", u("stt.moonshine.decoder.max_position_embeddings", 0), "moonshine: decoder hparams must be positive"},
      {"dec_heads", u("stt.moonshine.decoder.n_heads", 7), "moonshine: dec d_model (72) not divisible by n_heads (7)"},
      {"widths", u("stt.moonshine.decoder.d_model", 64),
       "moonshine: encoder d_model (72) != decoder d_model (64); cross-attn would mismatch"},
      {"enc_act", s("stt.moonshine.encoder.activation", "relu"),
       "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"dec_act", s("stt.moonshine.decoder.activation", "gelu"),
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"untied", b("stt.moonshine.decoder.tie_word_embeddings", false),
       "tie_word_embeddings=false is not supported"},
      {"attn_bias", b("stt.moonshine.attention_bias", true), "attention_bias=true is not supported"},
      {"rotary_zero", [](auto& w) { w.set_f32("stt.moonshine.partial_rotary_factor", 0.0f); },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary_big", [](auto& w) { w.set_f32("stt.moonshine.partial_rotary_factor", 1.5f); },
       "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"mel", s("stt.frontend.type", "mel"), "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"rate", u("stt.frontend.sample_rate", 8000), "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"stem_two", ints("stt.moonshine.conv_stem.strides", {16, 3}),
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
      {"stem_channels", ints("stt.moonshine.conv_stem.channels", {72, 48, 64}),
       "moonshine: conv stem channels [72, 48, 64] disagree with enc_d_model=72"},
      {"stride_zero", ints("stt.moonshine.conv_stem.strides", {16, 0, 2}),
       "moonshine: conv stem channels, kernel sizes and strides must be positive (entry 1)"},
      {"groups", u("stt.moonshine.conv_stem.groupnorm_num_groups", 2),
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"start_outside", u("stt.moonshine.decoder_start_token_id", 40),
       "moonshine: stt.moonshine.decoder_start_token_id=40 is outside the vocabulary of 38 tokens"},
      {"eos_outside", u("stt.moonshine.eos_token_id", 38),
       "moonshine: stt.moonshine.eos_token_id=38 is outside the vocabulary of 38 tokens"},
      {"vocab_shape", u("stt.moonshine.decoder.vocab_size", 37),
       "moonshine: tensor \"dec.token_embd.weight\" holds 10944 bytes, the hyperparameters give [72, 37] f32 "
       "(10656 bytes)"},
      {"layers", u("stt.moonshine.encoder.n_layers", 3), "moonshine: missing tensor \"enc.blocks.2.norm_attn.weight\""},
  };
  // The expected messages above spell out 38 tokens. This stops the test with a clear cause if
  // `vocab()` changes: 4 special pieces, 17 word starts and 17 continuations.
  ASSERT_EQ(vocab_size(), 38);
  for (const BadFile& c : cases) {
    const std::string path = write_edited(std::string("bad_") + c.label + ".gguf", c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message)) << c.label;
  }
}

// Sizes that would allocate without bound (or run off a table) are refused while the file is
// read, each with its own message: none of these loads gets to its weights.
TEST(MoonshineLoad, DamagedSizesAreRefusedBeforeAnythingIsAllocated) {
  auto u = [](const char* k, uint32_t v) { return [=](vocrin_kit::ModelWriter& w) { w.set_u32(k, v); }; };
  auto f = [](const char* k, float v) { return [=](vocrin_kit::ModelWriter& w) { w.set_f32(k, v); }; };
  // Writes the tokenizer a second time with only the first `n` pieces, while the `vocab_size` key
  // stays at 38. The list is then shorter than the key claims.
  auto tokens = [](size_t n) {
    return [=](vocrin_kit::ModelWriter& w) {
      std::vector<std::string> v = vocab();
      v.resize(n);
      vocrin_kit::write_tokenizer(w, "bpe", v);
    };
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The values sit where a simpler check could let them through. A factor of 1e-30 is above 0 and
  // so inside (0, 1], yet times a head width of 36 it truncates to no rotated dimension. The token
  // id 4000000000 does not fit in an int32. NaN compares false with everything, so a plain range
  // test may not catch it.
  const BadFile cases[] = {
      {"pad_huge", u("stt.moonshine.pad_head_dim_to_multiple_of", 2147483647u),
       "moonshine: stt.moonshine.pad_head_dim_to_multiple_of=2147483647 is outside [0, 256]"},
      {"enc_layers_huge", u("stt.moonshine.encoder.n_layers", 100000000u),
       "moonshine: stt.moonshine.encoder.n_layers=100000000 is outside [1, "},
      {"dec_layers_huge", u("stt.moonshine.decoder.n_layers", 100000000u),
       "moonshine: stt.moonshine.decoder.n_layers=100000000 is outside [1, "},
      {"positions_huge", u("stt.moonshine.decoder.max_position_embeddings", 1000000u),
       "moonshine: stt.moonshine.decoder.max_position_embeddings=1000000 is outside [1, 16384]"},
      {"ffn_huge", u("stt.moonshine.decoder.ffn_dim", 1u << 30),
       "moonshine: stt.moonshine.decoder.ffn_dim=1073741824 is outside [1, 65536]"},
      {"kv_heads_zero", u("stt.moonshine.decoder.n_kv_heads", 0),
       "moonshine: stt.moonshine.decoder.n_kv_heads=0 is outside [1, 2]"},
      {"kv_heads_more", u("stt.moonshine.encoder.n_kv_heads", 3),
       "moonshine: stt.moonshine.encoder.n_kv_heads=3 is outside [1, 2]"},
      {"bos_outside", u("stt.moonshine.bos_token_id", 38),
       "moonshine: stt.moonshine.bos_token_id=38 is outside the vocabulary of 38 tokens "
       "(stt.moonshine.decoder.vocab_size)"},
      {"pad_token_outside", u("stt.moonshine.pad_token_id", 4000000000u), "moonshine: special token IDs must be set"},
      {"rope_inf", f("stt.moonshine.rope_theta", inf),
       "moonshine: KV stt.moonshine.rope_theta=inf is not a finite number"},
      {"rope_nan", f("stt.moonshine.rope_theta", std::nanf("")),
       "moonshine: KV stt.moonshine.rope_theta=nan is not a finite number"},
      {"rope_negative", f("stt.moonshine.rope_theta", -10000.0f), "moonshine: stt.moonshine.rope_theta=-10000 must be above 0"},
      {"rotary_tiny", f("stt.moonshine.partial_rotary_factor", 1e-30f),
       "moonshine: partial_rotary_factor=1e-30 rotates no dimension of a head of 36"},
      {"eps_inf", f("stt.moonshine.conv_stem.groupnorm_eps", inf),
       "moonshine: KV stt.moonshine.conv_stem.groupnorm_eps=inf is not a finite number"},
      {"short_token_list", tokens(30),
       "moonshine: the token list holds 30 tokens, fewer than stt.moonshine.decoder.vocab_size=38"},
      {"kernel_huge",
       [](auto& w) {
         // Only the last kernel is changed, to 2^30. The file still stores 3 x 48 x 72 floats,
         // 41472 bytes, and the comparison of that size with the one the keys give is what refuses
         // it.
         const uint32_t k[] = {31, 5, 1u << 30};
         gguf_set_arr_data(w.gguf(), "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, k, 3);
       },
       "moonshine: tensor \"enc.conv.2.weight\" holds 41472 bytes, the hyperparameters give [1073741824, 48, 72] f32"},
  };
  for (const BadFile& c : cases) {
    const std::string path = write_edited(std::string("damaged_") + c.label + ".gguf", c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message)) << c.label;
  }
  // The largest sizes that pass: a head padded to 256 and the top of the position range.
  Geometry g;
  // Both values are the upper ends of the ranges quoted in the messages above, so this load shows
  // that those limits are inclusive.
  g.pad_multiple = 256;
  g.max_pos = 16384;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("widest_pad.gguf", g)));
  // The head width is 72 / 2 = 36, and rounding it up to a multiple of 256 gives 256.
  EXPECT_EQ(vocrin::moonshine::attention_dims(g.d, g.heads, l.m()->hparams).P, 256);
}

TEST(MoonshineLoad, TensorTypesOutsideTheirSetAreRefused) {
  // Norms are F32 only; a convolution kernel of a quantized type is refused.
  vocrin_kit::ModelWriter w(7);
  // This valid file is opened at the end of the test, to show that the same keys load when the
  // tensor types are right.
  const Geometry g;
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file("bad_types.gguf");
  ASSERT_TRUE(w.write(path));
  // The same file with one norm stored as F16.
  vocrin_kit::ModelWriter w2(7);
  // Only the stem's tensors up to its norm are added, not the blocks that follow. The expected
  // message names the norm, so the test relies on the loader checking the norm's type before it
  // reports an absent block.
  write_keys(w2, g);
  // This kernel is F16 too, and the expected message does not complain about it: F16 is accepted
  // for a convolution kernel but not for a norm.
  w2.add("enc.conv.0.weight", {g.kernels[0], 1, g.d}, 0.3f, GGML_TYPE_F16);
  w2.add("enc.conv.1.weight", {g.kernels[1], g.d, g.mid_channels}, 0.15f);
  w2.add("enc.conv.1.bias", {g.mid_channels}, 0.1f);
  w2.add("enc.conv.2.weight", {g.kernels[2], g.mid_channels, g.d}, 0.15f);
  w2.add("enc.conv.2.bias", {g.d}, 0.1f);
  w2.add("enc.conv.norm.weight", {g.d}, 0.2f, GGML_TYPE_F16);
  const std::string bad = vocrin_kit::temp_file("bad_norm_type.gguf");
  ASSERT_TRUE(w2.write(bad));
  EXPECT_TRUE(vocrin_kit::load_refused(bad, "moonshine: tensor \"enc.conv.norm.weight\" type mismatch")) << "F16 norm";
  Loaded ok;
  ASSERT_NO_FATAL_FAILURE(open(&ok, path));
}

// (factor, head width, rotated dimensions) as torch takes them: int(factor * hd) in double on the
// decimal factor, the lowest bit cleared. The first rows are the ones a float product gets wrong.
struct RotaryCase {
  // `hd` is the head width before padding, and `rot` is always even because dimensions rotate in
  // pairs.
  float factor;
  int hd, rot;
};
// 0.9f widened to double lies slightly below 0.9, so times 40 it truncates to 35 and then drops to
// 34 instead of 36. The decimal 0.9 gives 36. Rounding to nearest would be wrong as well: 0.58 x
// 100 in double falls just under 58, truncates to 57 and becomes 56, which is the value expected
// here.
constexpr RotaryCase kRotaryCases[] = {
    {0.9f, 40, 36}, {0.9f, 20, 18}, {0.9f, 60, 54},  {0.7f, 20, 14},   {0.45f, 80, 36}, {0.95f, 40, 38},
    {0.35f, 40, 14}, {0.58f, 100, 56}, {0.9f, 36, 32}, {0.9f, 52, 46}, {0.9f, 64, 56}, {0.8f, 64, 50},
    {0.8f, 24, 18}, {1.0f, 24, 24},  {0.62f, 50, 30}, {0.5f, 64, 32},  {0.1f, 21, 2},   {0.95f, 20, 18}};

TEST(MoonshineSizes, StemLengthsAndAttentionWidths) {
  vocrin::moonshine::MoonshineHParams hp;
  // With these kernels and strides 1000 samples give 249, 124 and 61 frames. 29 samples are the
  // shortest input that works: 7, 3, 1. One sample less gives 6, then 2, which is too short for
  // the last kernel of 3, and 4 samples do not even fill the first kernel of 5.
  hp.kernel_sizes = {5, 3, 3};
  hp.strides = {4, 2, 2};
  struct {
    int n;
    bool ok;
    int L1, L2, T;
  } stems[] = {{1000, true, 249, 124, 61}, {29, true, 7, 3, 1}, {28, false, 0, 0, 0}, {4, false, 0, 0, 0}};
  for (const auto& c : stems) {
    int L1 = 0, L2 = 0, T = 0;
    ASSERT_EQ(vocrin::moonshine::stem_lengths(hp, c.n, &L1, &L2, &T), c.ok) << c.n;
    // Lengths are compared only on success; for a refused input just the return value is checked.
    if (c.ok) {
      EXPECT_EQ((std::vector<int>{L1, L2, T}), (std::vector<int>{c.L1, c.L2, c.T})) << c.n;
    }
  }
  struct {
    int d, heads, pad;
    float rotary;
    int64_t hd, P;
    int rot;
  } widths[] = {{288, 8, 8, 0.9f, 36, 40, 32}, {288, 8, 0, 0.9f, 36, 36, 32}, {256, 4, 16, 0.5f, 64, 64, 32},
                {40, 2, 0, 0.95f, 20, 20, 18}, {42, 2, 4, 0.1f, 21, 24, 2}};
  // A multiple of 0 means no padding, so 36 stays 36, while a multiple of 8 makes it 40. The
  // rotated count comes from the unpadded width in both cases: 0.9 x 36 = 32.4, which gives 32.
  for (const auto& c : widths) {
    hp.pad_head_dim_to_multiple_of = c.pad;
    hp.partial_rotary_factor = c.rotary;
    const auto d = vocrin::moonshine::attention_dims(c.d, c.heads, hp);
    EXPECT_EQ(d.hd, c.hd) << c.d;
    EXPECT_EQ(d.P, c.P) << c.d;
    EXPECT_EQ(d.rot, c.rot) << c.d;
    // For a head of 36 padded to 40 the scale is 1/6, not 1/sqrt(40): padding must not change the
    // attention scores.
    EXPECT_FLOAT_EQ(d.scale, 1.0f / std::sqrt(float(c.hd))) << "the unpadded width scales";
  }
  for (const RotaryCase& c : kRotaryCases) {
    EXPECT_EQ(vocrin::moonshine::rotary_dims(c.factor, c.hd), c.rot) << c.factor << " x " << c.hd;
    hp.partial_rotary_factor = c.factor;
    // Two heads over a width of `hd * 2` give back a head of `hd`. The padding multiple is still 4
    // from the last row of `widths`, which does not matter because `rot` ignores padding.
    EXPECT_EQ(vocrin::moonshine::attention_dims(c.hd * 2, 2, hp).rot, c.rot) << c.factor << " x " << c.hd;
  }
}

TEST(MoonshineGraphs, DecoderShapesMasksAndRefusals) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("shapes.gguf")));
  const std::vector<float> pcm = chirp(4000);
  // The run is here for its side effect: it creates the session's cache, which the builders below
  // take as an argument. 4000 samples give 40 encoder frames, the 40 passed to them. Whether the
  // decode ends or is cut does not matter.
  ASSERT_NE(vocrin_run(l.session, pcm.data(), 4000, nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  const auto& m = *l.m();
  const auto& kv = l.s()->kv;
  // The last field is ggml's `no_alloc`: the 64 MiB hold tensor and graph descriptions but no
  // tensor data. The graphs are inspected here, never computed.
  ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  vocrin::moonshine::DecoderKvGraph g;
  vocrin::moonshine::build_decoder_kv_graph(&g, ctx, m.weights, m.hparams, kv, 1, 0, 40, false, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.causal_mask, nullptr) << "one token needs no mask";
  EXPECT_STREQ(ggml_get_name(g.out), "dec.logits");
  EXPECT_EQ(g.argmax, nullptr);
  // Two tokens after 3 cached ones: each of the 2 rows of the mask covers 3 + 2 = 5 positions.
  // With the argmax requested, the graph yields a single token id although two tokens are fed.
  vocrin::moonshine::build_decoder_kv_graph(&g, ctx, m.weights, m.hparams, kv, 2, 3, 40, true, true);
  ASSERT_NE(g.causal_mask, nullptr);
  EXPECT_EQ((std::vector<int64_t>{g.causal_mask->ne[0], g.causal_mask->ne[1]}), (std::vector<int64_t>{5, 2}));
  ASSERT_NE(g.argmax, nullptr);
  EXPECT_STREQ(ggml_get_name(g.argmax), "dec.argmax");
  EXPECT_EQ(g.argmax->type, GGML_TYPE_I32);
  EXPECT_EQ(ggml_nelements(g.argmax), 1);

  vocrin_test::LogCapture log;
  // 31 cached positions plus 2 new ones make 33, one more than the 32 of the default geometry. `g`
  // still holds the previous graph, so the null check also shows that a refusing builder clears
  // its result.
  vocrin::moonshine::build_decoder_kv_graph(&g, ctx, m.weights, m.hparams, kv, 2, 31, 40, true, true);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine decoder_kv: n_kv=33 exceeds n_ctx=32"));
  vocrin::moonshine::StepGraph sg;
  vocrin::moonshine::build_step_graph(&sg, ctx, m.weights, m.hparams, kv, 33, 40, true);
  EXPECT_EQ(sg.graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
  vocrin::moonshine::BatchedStepGraph bg;
  // The sizes here fit the cache; the last argument turns flash attention off, and that alone must
  // make the batched builder refuse.
  vocrin::moonshine::build_step_graph_batched(&bg, ctx, m.weights, m.hparams, kv, 16, 40, 1, false);
  EXPECT_EQ(bg.graph, nullptr);
  EXPECT_TRUE(log.contains("moonshine step(batched): requires flash path"));
  vocrin::moonshine::EncoderGraph eg;
  // 60 samples leave 2 frames after the first convolution, fewer than the second kernel of 5.
  vocrin::moonshine::build_encoder_graph(&eg, ctx, m.weights, m.hparams, 60, true);
  EXPECT_EQ(eg.graph, nullptr);
  EXPECT_EQ(eg.audio, nullptr);
  EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=60 produces T_enc<=0)"));
  ggml_free(ctx);
}

TEST(MoonshineRun, StopsAtTheEndTokenOrThePositionCap) {
  // The end token on the first step: success with no text and no segment.
  {
    Geometry g;
    g.ending = Ending::at_once;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("ends_at_once.gguf", g)));
    const std::vector<float> pcm = chirp(6000);
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 6000, nullptr), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(l.session), "");
    EXPECT_EQ(vocrin_n_segments(l.session), 0);
    // Only the start token was fed. Its prediction is the end token, which stops the loop without
    // being fed itself.
    EXPECT_EQ(l.s()->kv.n_past, 1) << "one decoder step";
    EXPECT_EQ(l.s()->truncated, 0);
  }
  // Two words, then the end token: the leading space is kept in the raw text only.
  {
    Geometry g;
    g.ending = Ending::two_words;
    // The same file runs as a CPU session and as one that pretends a Vulkan primary backend, and
    // both must give the same text and step count.
    for (int32_t kind : {vocrin::kBackendCpu, vocrin::kBackendVulkan}) {
      Loaded l;
      ASSERT_NO_FATAL_FAILURE(open(&l, write_model("two_words.gguf", g), kind));
      const std::vector<float> pcm = chirp(6000);
      EXPECT_EQ(vocrin_run(l.session, pcm.data(), 6000, nullptr), VOCRIN_STATUS_OK) << kind;
      EXPECT_STREQ(vocrin_raw_text(l.session), " k p") << kind;
      EXPECT_STREQ(vocrin_full_text(l.session), "k p") << kind;
      // The start token and the two words are fed; the third step predicts the end token, which
      // takes up no position.
      EXPECT_EQ(l.s()->kv.n_past, 3) << kind;
      ASSERT_EQ(vocrin_n_segments(l.session), 1) << kind;
      vocrin_segment seg;
      vocrin_segment_init(&seg);
      ASSERT_EQ(vocrin_get_segment(l.session, 0, &seg), VOCRIN_STATUS_OK);
      EXPECT_STREQ(seg.text, "k p");
      // The model reports no timestamps, so the one segment carries the text with both times at
      // zero.
      EXPECT_EQ(seg.start_ms, 0);
      EXPECT_EQ(seg.end_ms, 0);
      EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), 0);
    }
  }
  // No end token ever: every position is decoded, the text is kept, status 18 and a warning.
  {
    Geometry g;
    g.ending = Ending::never;
    // A cap of 24, below the default 32, shows that the limit comes from the file's key; the
    // position count and the warning below must both say 24.
    g.max_pos = 24;
    for (int32_t kind : {vocrin::kBackendCpu, vocrin::kBackendVulkan}) {
      Loaded l;
      ASSERT_NO_FATAL_FAILURE(open(&l, write_model("never_ends.gguf", g), kind));
      vocrin_test::LogCapture log;
      const std::vector<float> pcm = chirp(6000);
      EXPECT_EQ(vocrin_run(l.session, pcm.data(), 6000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED) << kind;
      EXPECT_EQ(l.s()->kv.n_past, 24) << kind;
      EXPECT_EQ(l.s()->truncated, 1) << kind;
      EXPECT_STRNE(vocrin_full_text(l.session), "") << kind;
      ASSERT_EQ(vocrin_n_segments(l.session), 1) << kind;
      EXPECT_TRUE(log.contains("moonshine run: output truncated at 24 tokens — decode reached the position cap (24)"))
          << kind;
    }
  }
}

TEST(MoonshineRun, ShortInputsFailAndTheCacheFollowsTheEncoderLength) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("cache.gguf")));
  const std::vector<float> pcm = chirp(8000);
  // The buffer holds 8000 samples but only the count passed matters, and 60 are too few for the
  // second convolution.
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 60, nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR) << "shorter than the stem";
  EXPECT_FALSE(l.s()->valid);

  auto run = [&](int n) {
    const vocrin_status st = vocrin_run(l.session, pcm.data(), n, nullptr);
    EXPECT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
    // Returns the cache tensor's address, to tell reuse from replacement, and a copy of the text,
    // since the session's text belongs to its latest run.
    return std::pair{l.s()->kv.k_self, std::string(vocrin_full_text(l.session))};
  };
  const auto [first, text] = run(4000);
  EXPECT_EQ(l.s()->kv.T, 40);
  const auto [again, text_again] = run(4000);
  EXPECT_EQ(again, first) << "same encoder length: the cache is reused";
  EXPECT_EQ(text_again, text) << "and the rows of the first run do not leak into the second";
  run(8000);
  // 8000 samples give 82 frames. The length is checked and not the address, because a newly made
  // tensor could land where the old one was.
  EXPECT_EQ(l.s()->kv.T, 82) << "another length: a new cache";
  EXPECT_EQ(l.s()->kv.k_self->type, GGML_TYPE_F32);

  Loaded half;
  // The last argument is the session's `kv_type`; 2 selects F16, while the default 0 gave F32
  // above.
  ASSERT_NO_FATAL_FAILURE(open(&half, write_model("cache.gguf"), vocrin::kBackendCpu, 2));
  ASSERT_TRUE(vocrin_run(half.session, pcm.data(), 4000, nullptr) <= VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(half.s()->kv.k_self->type, GGML_TYPE_F16) << "the session asked for an F16 cache";
  EXPECT_EQ(half.s()->kv.k_cross->type, GGML_TYPE_F16);
}

TEST(MoonshineSession, FlashSwitchesFollowTheBackendAndTheEnvironment) {
  const std::string path = write_model("flash.gguf");
  struct {
    int32_t kind;
    const char* env;
    bool encoder, decoder;
  } cases[] = {
      {vocrin::kBackendCpu, nullptr, true, true},
      {vocrin::kBackendMetal, nullptr, true, false},
      {vocrin::kBackendMetal, "VOCRIN_FORCE_FLASH", true, true},
      {vocrin::kBackendCpu, "VOCRIN_NO_FLASH", false, false},
  };
  for (const auto& c : cases) {
    // The variable has to be set before `open`, because the session picks its flash switches when
    // it is made.
    if (c.env != nullptr) setenv(c.env, "1", 1);
    Loaded l;
    // Not wrapped in `ASSERT_NO_FATAL_FAILURE`: that would return before `unsetenv` and leave the
    // variable set for the tests that follow. The null check after the cleanup catches a failed
    // open.
    open(&l, path, c.kind);
    if (c.env != nullptr) unsetenv(c.env);
    ASSERT_NE(l.session, nullptr);
    EXPECT_EQ(l.s()->encoder_use_flash, c.encoder) << c.kind << (c.env ? c.env : "");
    EXPECT_EQ(l.s()->decoder_use_flash, c.decoder) << c.kind << (c.env ? c.env : "");
  }
  // Another family's model is refused.
  vocrin_session* s = nullptr;
  // A plain base model that no loader filled in, so it does not belong to this family. The refusal
  // must also leave the session pointer null.
  vocrin_model other;
  EXPECT_EQ(vocrin::moonshine::init_context(&other, nullptr, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// Counts its calls through the user pointer, which must point to an int, and asks for the stop by
// returning nonzero.
int32_t abort_now(void* calls) {
  ++*static_cast<int*>(calls);
  return 1;
}

TEST(MoonshineRun, AnAbortStopsTheRun) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("abort.gguf")));
  int calls = 0;
  vocrin_session_set_abort_callback(l.session, abort_now, &calls);
  const std::vector<float> pcm = chirp(4000);
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 4000, nullptr), VOCRIN_STATUS_ABORTED);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(l.s()->aborted, 1);
  EXPECT_FALSE(l.s()->valid);
  const float* one[] = {pcm.data()};
  const int32_t n[] = {4000};
  // The batch goes straight to the family's `run_batch`, so the test clears the earlier results
  // itself. The abort callback is still set and must stop this path too.
  l.s()->batch_results.clear();
  EXPECT_EQ(l.m()->ops->run_batch(l.session, one, n, 1, nullptr), VOCRIN_STATUS_ABORTED);
}

// Results of run_batch by utterance: status and text.
std::vector<std::pair<vocrin_status, std::string>> batch(const Loaded& l, const std::vector<std::vector<float>>& pcm) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& p : pcm) {
    // An empty utterance is passed as a null pointer with a count of 0, so the batch has to handle
    // both together.
    ptrs.push_back(p.empty() ? nullptr : p.data());
    counts.push_back(int32_t(p.size()));
  }
  l.s()->batch_results.clear();
  // The call as a whole must succeed even when some utterances fail; each failure shows only in
  // that utterance's own status.
  EXPECT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), int32_t(pcm.size()), nullptr),
            VOCRIN_STATUS_OK);
  std::vector<std::pair<vocrin_status, std::string>> out;
  for (const auto& r : l.s()->batch_results) out.emplace_back(r.status, r.text);
  return out;
}

TEST(MoonshineRun, BatchedRunsGiveEachUtterancesOwnResult) {
  for (Ending e : {Ending::random, Ending::never}) {
    Geometry g;
    g.ending = e;
    const std::string path = write_model("batch.gguf", g, 5);
    // A mix of usable and unusable inputs: an empty one at index 1 and one too short for the stem
    // at index 3, between three of different lengths. Results must keep their index, and shorter
    // inputs must not pick up anything from the padding to the longest.
    const std::vector<std::vector<float>> pcm{chirp(4000), {}, chirp(7000), std::vector<float>(60, 0.1f),
                                              chirp(5200)};
    // The single run of each utterance.
    Loaded single;
    ASSERT_NO_FATAL_FAILURE(open(&single, path));
    std::vector<std::pair<vocrin_status, std::string>> want;
    for (const auto& p : pcm) {
      if (p.empty()) {
        want.emplace_back(VOCRIN_STATUS_INVALID_ARGUMENT, "");
        continue;
      }
      const vocrin_status st = vocrin_run(single.session, p.data(), int32_t(p.size()), nullptr);
      // Text is taken only from a run that left a valid result; for a failed run the expected text
      // is empty.
      want.emplace_back(st, st <= VOCRIN_STATUS_OUTPUT_TRUNCATED && single.s()->valid ? vocrin_full_text(single.session)
                                                                                       : "");
    }
    ASSERT_EQ(want[3].first, VOCRIN_STATUS_GGUF_LOAD_ERROR) << "shorter than the stem";
    EXPECT_EQ(batch(single, pcm), want) << "one by one on the CPU";

    // Batched: the too-short utterance is unusable (status 1); the others decode alike.
    want[3].first = VOCRIN_STATUS_INVALID_ARGUMENT;
    Loaded accel;
    ASSERT_NO_FATAL_FAILURE(open(&accel, path, vocrin::kBackendVulkan));
    vocrin_test::LogCapture log;
    EXPECT_EQ(batch(accel, pcm), want) << "batched";
    // The cache has a row for each of the 5 utterances, the two unusable ones included. Its length
    // comes from the 7000 samples, which give 436, 144 and then 71 frames.
    EXPECT_EQ(accel.s()->kv.B, 5);
    EXPECT_EQ(accel.s()->kv.T, 71) << "the longest encoder length";
    const int cut = int(std::count_if(want.begin(), want.end(),
                                      [](const auto& r) { return r.first == VOCRIN_STATUS_OUTPUT_TRUNCATED; }));
    EXPECT_EQ(accel.s()->truncated, cut > 0 ? 1 : 0);
    if (cut > 0) {
      EXPECT_TRUE(log.contains("moonshine run_batch: " + std::to_string(cut) + " of 5 utterances truncated"));
    }
    if (e == Ending::never) {
      // With no end token the three usable utterances run to the cap; the empty and the too-short
      // one never decode, so they do not count as truncated.
      EXPECT_EQ(cut, 3);
    }
    // Rows left from the first batch would change the text or status of the second, so equal
    // results show that the cache is cleared between them.
    EXPECT_EQ(batch(accel, pcm), want) << "a second batch of the same shape reuses the cleared cache";
  }
}

}  // namespace
