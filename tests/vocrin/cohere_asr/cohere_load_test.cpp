// Loading Cohere models: the defaults of the optional keys, the capabilities, the folded weights,
// and one damaged file per rule with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "cohere_asr/tiny_cohere.h"
#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace cohere_test;
using Edit = std::function<void(vocrin_kit::ModelWriter&)>;

TEST(CohereLoad, DefaultsCapabilitiesAndFoldedWeights) {
  const std::string path = write_model("load_ok.gguf", Geometry{}, 7, [](vocrin_kit::ModelWriter& w) {
    w.set_str("stt.variant", "");
    w.set_bool("stt.capability.translate", true);  // the file may say so
  });
  ASSERT_FALSE(path.empty());
  // Capture starts before the model is opened, since the message checked at the end of the test is
  // logged while loading.
  vocrin_test::LogCapture log;
  Loaded l;
  // A fatal failure inside a helper returns only from the helper; this macro also ends the test,
  // so l.m() is not read after a failed open.
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const auto* m = l.m();
  const auto& hp = m->hparams;
  EXPECT_TRUE(hp.enc.use_bias);
  EXPECT_TRUE(hp.log_softmax);
  EXPECT_TRUE(hp.tied_weights);
  EXPECT_EQ(hp.fe.pad_mode, "reflect");
  EXPECT_EQ(m->variant, "cohere_asr");
  EXPECT_EQ(hp.eos, kEnd);
  EXPECT_EQ(hp.vocab, vocab_size());
  EXPECT_GT(vocab_size(), 160);

  vocrin_capabilities caps;
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.max_audio_ms, 200 * 8 * 160 * 1000 / 16000);
  ASSERT_EQ(caps.n_languages, 3);
  EXPECT_STREQ(caps.languages[1], "de");
  EXPECT_EQ(m->features & 0x08, 0x08u);
  EXPECT_EQ(m->features & 0x70, 0u);

  // The batch norm folded per channel: scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale.
  ASSERT_EQ(m->weights.enc_layers.size(), 2u);
  for (const auto& L : m->weights.enc_layers) {
    std::vector<float> g(64), b(64), mu(64), var(64), scale(64), shift(64);
    ggml_backend_tensor_get(L.bn_w, g.data(), 0, 256);
    ggml_backend_tensor_get(L.bn_b, b.data(), 0, 256);
    ggml_backend_tensor_get(L.bn_mean, mu.data(), 0, 256);
    ggml_backend_tensor_get(L.bn_var, var.data(), 0, 256);
    ggml_backend_tensor_get(L.bn_scale, scale.data(), 0, 256);
    ggml_backend_tensor_get(L.bn_shift, shift.data(), 0, 256);
    for (size_t i = 0; i < 64; ++i) {
      // Batch norm is (x - mean) / sqrt(var + eps) * gamma + beta, which multiplies out to x *
      // scale + shift with the constants used here. The 1e-5 belongs under the root, where it
      // keeps the scale finite for a channel with zero variance.
      const float s = g[i] / std::sqrt(var[i] + 1e-5f);
      EXPECT_NEAR(scale[i], s, 1e-6f);
      EXPECT_NEAR(shift[i], b[i] - mu[i] * s, 1e-6f);
    }
    // In relative-position attention the query bias is a constant added alongside both pos_u and
    // pos_v, so folding it into those two keeps the scores and the separate tensor can go. The
    // logged count of 2 is one per encoder layer.
    EXPECT_EQ(L.q_b, nullptr);
  }
  EXPECT_TRUE(log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
}

// The session's flash switches by placement and environment.
TEST(CohereLoad, SessionFlashFollowsThePlacement) {
  const std::string path = write_model("load_flash.gguf");
  // On the CPU both switches are on; on Metal only the decoder's is. Forcing turns the encoder's
  // on as well, and forbidding turns both off. A null pointer means the variable is left unset.
  struct Case {
    int32_t kind;
    const char* force;
    const char* none;
    bool enc, dec;
  } cases[] = {
      {vocrin::kBackendCpu, nullptr, nullptr, true, true},
      {vocrin::kBackendMetal, nullptr, nullptr, false, true},
      {vocrin::kBackendMetal, "1", nullptr, true, true},
      {vocrin::kBackendMetal, nullptr, "1", false, false},
  };
  for (const Case& c : cases) {
    if (c.force != nullptr) setenv("VOCRIN_FORCE_FLASH", c.force, 1);
    if (c.none != nullptr) setenv("VOCRIN_NO_FLASH", c.none, 1);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, c.kind));
    EXPECT_EQ(l.s()->encoder_use_flash, c.enc) << c.kind;
    EXPECT_EQ(l.s()->decoder_use_flash, c.dec) << c.kind;
    // Both are cleared after each case, so the forced case does not carry over into the one that
    // forbids flash.
    unsetenv("VOCRIN_FORCE_FLASH");
    unsetenv("VOCRIN_NO_FLASH");
  }
}

// An embedding of a quantized type loads: only its width is checked.
TEST(CohereLoad, AQuantizedEmbeddingLoads) {
  Geometry g;
  // Q8_0 packs 32 values to a block, so the 64-wide embedding row is two whole blocks.
  g.embedding_type = GGML_TYPE_Q8_0;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("load_q8.gguf", g)));
  EXPECT_EQ(l.m()->weights.token_embd->type, GGML_TYPE_Q8_0);
  const std::vector<float> pcm = chirp(8000);
  // The text is not judged: reaching the end id and running out of budget both show that the
  // quantized table works in a run.
  const vocrin_status st = vocrin_run(l.session, pcm.data(), 8000, nullptr);
  EXPECT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
}

// The label also names the temporary file, so it must be unique in the table. The message need not
// be the full text: some rows give just a tensor name.
struct BadFile {
  const char* label;
  Edit edit;
  const char* message;
};

TEST(CohereLoad, EachRuleRefusesItsDamagedFile) {
  // The edit runs after this helper has returned, so key and value are captured by copy. The keys
  // are string literals, so the copied pointers stay valid.
  auto u = [](const char* k, uint32_t v) -> Edit { return [=](vocrin_kit::ModelWriter& w) { w.set_u32(k, v); }; };
  // Float keys need their own helper: written through u they have the wrong type and are refused,
  // which the float_as_int row relies on.
  auto f = [](const char* k, float v) -> Edit { return [=](vocrin_kit::ModelWriter& w) { w.set_f32(k, v); }; };
  auto str = [](const char* k, const char* v) -> Edit {
    return [=](vocrin_kit::ModelWriter& w) { w.set_str(k, v); };
  };
  auto both = [](Edit a, Edit b) -> Edit { return [=](vocrin_kit::ModelWriter& w) { a(w), b(w); }; };
  auto drop = [](const char* k) -> Edit {
    return [=](vocrin_kit::ModelWriter& w) { gguf_remove_key(w.gguf(), k); };
  };
  // Heads must divide the width: 64 leaves 1 over 3 and 4 over 5. Equal band edges are refused
  // too. The win_length row has an n_fft of 400, itself no power of two, so its message shows that
  // the length is compared first; the n_fft row sets both to 384, so the length fits and the
  // power-of-two rule is reached. Three encoder layers are declared over two stored ones, so block
  // 2, counted from zero, is missing.
  const BadFile cases[] = {
      {"missing_key", drop("stt.cohere.encoder.d_ff"),
       "cohere: required KV \"stt.cohere.encoder.d_ff\" missing or wrong type"},
      {"float_as_int", u("stt.frontend.f_max", 8000),
       "cohere: required KV \"stt.frontend.f_max\" missing or wrong type"},
      {"optional_wrong_type", u("stt.cohere.head.log_softmax", 1),
       "cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"},
      {"enc_zero", u("stt.cohere.encoder.conv_kernel", 0), "cohere: encoder hparams must be positive"},
      {"enc_heads", u("stt.cohere.encoder.n_heads", 3), "cohere: encoder d_model (64) not divisible by n_heads (3)"},
      {"dec_zero", u("stt.cohere.decoder.max_seq_len", 0), "cohere: decoder hparams must be positive"},
      {"dec_heads", u("stt.cohere.decoder.n_heads", 5), "cohere: decoder hidden (64) not divisible by n_heads (5)"},
      {"activation", str("stt.cohere.decoder.activation", "gelu"),
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"fe_zero", u("stt.frontend.hop_length", 0), "cohere: frontend dimensions must be positive"},
      {"win_length", both(u("stt.frontend.win_length", 512), u("stt.frontend.n_fft", 400)),
       "cohere: frontend win_length (512) > n_fft (400)"},
      {"band", both(f("stt.frontend.f_min", 8000), f("stt.frontend.f_max", 8000)),
       "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {"type", str("stt.frontend.type", "raw"), "cohere: unsupported frontend type \"raw\" (only \"mel\")"},
      {"window", str("stt.frontend.window", "hamming"),
       "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalize", str("stt.frontend.normalize", "global"),
       "cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
      {"n_fft", both(u("stt.frontend.n_fft", 384), u("stt.frontend.win_length", 384)),
       "cohere: frontend n_fft (384) must be a power of 2"},
      {"pad_mode", str("stt.frontend.pad_mode", "edge"),
       "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
      {"no_eos", drop("tokenizer.ggml.eos_token_id"),
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"more_layers", u("stt.cohere.encoder.n_layers", 3), "enc.blocks.2.norm_ff1.weight"},
      {"too_many_decoder_layers", u("stt.cohere.decoder.n_layers", 65), "cohere: decoder n_layers (65) above the 64"},
      {"filterbank_size",
       [](vocrin_kit::ModelWriter& w) { w.add("frontend.mel_filterbank", {257, 127}); }, "frontend.mel_filterbank"},
  };
  for (const BadFile& c : cases) {
    const std::string path = write_model(std::string("bad_") + c.label + ".gguf", Geometry{}, 7, c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message)) << c.label;
  }
}

// The token embedding is checked on its own: absent, or of another width.
TEST(CohereLoad, TheEmbeddingIsCheckedByItsWidth) {
  struct Case {
    const char* label;
    // These edits change the tensors and not the keys, so they go to write_weights; a name put in
    // leave_out is not written.
    std::function<void(tivok::test::TinyModel&)> edit;
    const char* message;
  } cases[] = {
      {"absent", [](tivok::test::TinyModel& m) { m.leave_out.insert("dec.embed.token.weight"); },
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"no_head_bias", [](tivok::test::TinyModel& m) { m.leave_out.insert("head.bias"); }, "head.bias"},
  };
  for (const Case& c : cases) {
    vocrin_kit::ModelWriter w(7);
    write_keys(w, Geometry{});
    write_weights(w, Geometry{}, c.edit);
    const std::string path = vocrin_kit::temp_file(std::string("embd_") + c.label + ".gguf");
    // Without this, a file that could not be written might be mistaken for a refused one.
    ASSERT_TRUE(w.write(path));
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message)) << c.label;
  }
  // An embedding one short of the decoder width.
  vocrin_kit::ModelWriter w(7);
  write_keys(w, Geometry{});
  // The regular embedding is left out, so that the narrow one added next is the only tensor of
  // that name.
  write_weights(w, Geometry{}, [](tivok::test::TinyModel& m) { m.leave_out.insert("dec.embed.token.weight"); });
  // The first dimension is the width, one below the decoder's 64. The vocabulary size stays right,
  // so the refusal can only come from the width.
  w.add("dec.embed.token.weight", {63, vocab_size()});
  const std::string path = vocrin_kit::temp_file("embd_narrow.gguf");
  ASSERT_TRUE(w.write(path));
  EXPECT_TRUE(vocrin_kit::load_refused(path, "cohere: dec.embed.token.weight ne[0]=63, expected 64"));
}

}  // namespace
