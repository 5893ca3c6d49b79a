// The Moonshine streaming family's load: keys, defaults and checks in their order, the weights, the
// capabilities, and the sizes its graphs and runs derive from the keys.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/arch_registry.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace moonshine_streaming_test;
namespace ms = vocrin::moonshine_streaming;

using Edit = std::function<void(vocrin_kit::ModelWriter&)>;

// These builders capture the key, and in str also the value, as bare pointers. The text must
// outlive the returned edit, as string literals do.
Edit u32(const char* k, uint32_t v) {
  return [=](vocrin_kit::ModelWriter& w) { w.set_u32(k, v); };
}
Edit str(const char* k, const char* v) {
  return [=](vocrin_kit::ModelWriter& w) { w.set_str(k, v); };
}
Edit flag(const char* k, bool v) {
  return [=](vocrin_kit::ModelWriter& w) { w.set_bool(k, v); };
}
Edit f32(const char* k, float v) {
  return [=](vocrin_kit::ModelWriter& w) { w.set_f32(k, v); };
}
// Removal affects only a key that is already present, so the edit has to run after the default
// keys are written.
Edit gone(const char* k) {
  return [=](vocrin_kit::ModelWriter& w) { gguf_remove_key(w.gguf(), k); };
}

// Takes the geometry by value, so the caller's copy stays as it was; an edit already stored in it
// is replaced.
std::string write_edited(const std::string& name, Edit edit, Geometry g = {}) {
  g.edit_keys = std::move(edit);
  return write_model(name, g);
}

TEST(MoonshineStreamingLoad, ReadsTheFileWithItsDefaultsAndCapabilities) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mss_load.gguf")));
  EXPECT_STREQ(vocrin_model_arch_string(l.model), "moonshine_streaming");
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "moonshine-streaming");
  const ms::MoonshineStreamingHParams& hp = l.m()->hparams;
  EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
  EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
  EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
  EXPECT_TRUE(hp.streaming);
  EXPECT_EQ(hp.enc.n_kv_heads, hp.enc.n_heads) << "absent: the head count";
  EXPECT_EQ(hp.dec.n_kv_heads, hp.dec.n_heads);
  EXPECT_EQ(hp.encoder_hidden_size, hp.enc.d_model);
  EXPECT_EQ(hp.enc.windows, (std::vector<int32_t>{3, 2, 2, 1}));
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.lang_detect, 0);
  // 96 positions of 320 samples (20 ms): the adapter's table, below 250 ms per position.
  EXPECT_EQ(caps.max_audio_ms, 96 * 20);
  EXPECT_EQ(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3), 1);
  // The default geometry has equal widths and no projection, so the pointer stays null and code
  // that uses it has to test for that.
  EXPECT_EQ(l.m()->weights.proj, nullptr);
  EXPECT_EQ(l.m()->weights.enc_layers.size(), 2u);
  EXPECT_NE(l.m()->weights.lm_head, l.m()->weights.token_embd) << "the head is its own tensor";

  // A variant in the file wins; the window array may hold INT32 values.
  Geometry g;
  // Rewrites the window array with the same four numbers under another element type, so a
  // difference in the parsed windows can come only from the type.
  g.edit_keys = [](vocrin_kit::ModelWriter& w) {
    w.set_str("stt.variant", "streaming-tiny");
    const int32_t win[] = {3, 2, 2, 1};
    gguf_set_arr_data(w.gguf(), ms::key::kEncoderSlidingWindows, GGUF_TYPE_INT32, win, 4);
  };
  Loaded v;
  ASSERT_NO_FATAL_FAILURE(open(&v, write_model("mss_variant.gguf", g)));
  EXPECT_STREQ(vocrin_model_variant_string(v.model), "streaming-tiny");
  EXPECT_EQ(v.m()->hparams.enc.windows, (std::vector<int32_t>{3, 2, 2, 1}));
}

// One refusal: the label names both the trace and the file written, so labels must be unique. The
// message may be just the beginning of the logged line, as in the positions row, which stops
// before the sizes.
struct BadFile {
  const char* label;
  Edit edit;
  const char* message;
};

// Every check of the keys in its order: a file that fails one check and none before it.
TEST(MoonshineStreamingLoad, RefusesEachBadKeyWithItsMessage) {
  namespace k = ms::key;
  // Rows follow the loader's order of checks, and each edit has to leave the earlier checks
  // satisfied. The encoder may be wider than its heads but not narrower: 2 * 32 = 64 exceeds 48.
  // The decoder must match exactly: 2 * 20 = 40 is refused. In the layers row, three layers call
  // for six window values while the file has four, so the length check fires before a tensor of
  // the third layer is looked up.
  const BadFile cases[] = {
      {"missing", gone("stt.moonshine_streaming.decoder.ffn_dim"),
       "moonshine_streaming: required KV \"stt.moonshine_streaming.decoder.ffn_dim\" missing or wrong type"},
      {"kv_heads_i32", [](auto& w) { w.set_i32("stt.moonshine_streaming.decoder.n_kv_heads", 2); },
       "moonshine_streaming: KV stt.moonshine_streaming.decoder.n_kv_heads has wrong type"},
      {"frame_ms_u32", u32(k::kEncoderFrameMs, 5),
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
      {"cmvn_u32", u32(k::kCmvnEps, 1), "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
      {"windows_missing", gone(k::kEncoderSlidingWindows),
       "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
      {"windows_scalar", u32(k::kEncoderSlidingWindows, 3),
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
      {"windows_float",
       [](auto& w) {
         // The message ends in 6 because that is the number of GGUF_TYPE_FLOAT32 in gguf's type
         // enum.
         const float f[] = {3, 2, 2, 1};
         gguf_set_arr_data(w.gguf(), ms::key::kEncoderSlidingWindows, GGUF_TYPE_FLOAT32, f, 4);
       },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
       "(got 6)"},
      {"bool_type", u32(k::kAdapterHasProj, 1),
       "moonshine_streaming: optional KV \"stt.moonshine_streaming.adapter_has_proj\" has wrong type"},
      // The checks, 1 to 15.
      {"enc_zero", u32(k::kEncoderHeadDim, 0), "moonshine_streaming: encoder hparams must be positive"},
      {"enc_narrow", u32(k::kEncoderHeadDim, 32), "moonshine_streaming: encoder d_model (48) < n_heads (2) * head_dim (32)"},
      {"dec_zero", u32(k::kDecoderMaxPositionEmbeddings, 0), "moonshine_streaming: decoder hparams must be positive"},
      {"dec_heads", u32(k::kDecoderHeadDim, 20), "moonshine_streaming: decoder d_model (48) != n_heads (2) * head_dim (20)"},
      {"enc_act", str("stt.moonshine_streaming.encoder.activation", "relu"),
       "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
      {"dec_act", str("stt.moonshine_streaming.decoder.activation", "gelu"),
       "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
      {"tied", flag(k::kDecoderTieWordEmbeddings, true),
       "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
       "proj_out.weight)"},
      {"attn_bias", flag(k::kAttentionBias, true), "moonshine_streaming: attention_bias=true is not supported"},
      {"rotary_zero", f32(k::kPartialRotaryFactor, 0.0f),
       "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary_big", f32(k::kPartialRotaryFactor, 1.5f),
       "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"mel", str("stt.frontend.type", "mel"), "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
      {"rate", u32("stt.frontend.sample_rate", 8000), "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"frame_len", u32(k::kEncoderFrameLen, 0), "moonshine_streaming: invalid encoder frame_len=0"},
      {"windows_short",
       [](auto& w) {
         // Two layers need four values, a left and a right width for each; two values are one
         // layer's worth.
         const uint32_t v[] = {3, 2};
         gguf_set_arr_data(w.gguf(), ms::key::kEncoderSlidingWindows, GGUF_TYPE_UINT32, v, 2);
       },
       "moonshine_streaming: encoder.sliding_windows length 2 != 2 * n_layers (2)"},
      {"hidden", u32(k::kEncoderHiddenSize, 64),
       "moonshine_streaming: encoder_hidden_size (64) disagrees with encoder.d_model (48)"},
      {"special", u32(k::kPadTokenId, 0x80000000u), "moonshine_streaming: special token IDs must be set"},
      // After the checks: the sizes against the file.
      {"no_proj_widths",
       [](auto& w) {
         // Both keys change together: two heads of 32 make 64, so the decoder's width check still
         // passes and the load gets as far as comparing the encoder's 48 with the decoder's 64.
         w.set_u32("stt.moonshine_streaming.decoder.d_model", 64);
         w.set_u32(ms::key::kDecoderHeadDim, 32);
       },
       "moonshine_streaming: enc_h (48) != dec_h (64) but adapter_has_proj=false"},
      {"eos_outside", u32(k::kEosTokenId, 38),
       "moonshine_streaming: stt.moonshine_streaming.eos_token_id=38 is outside the vocabulary of 38 tokens"},
      {"positions", u32(k::kDecoderMaxPositionEmbeddings, 95),
       "moonshine_streaming: tensor \"adapter.pos_emb.weight\" holds"},
      {"proj_absent", flag(k::kAdapterHasProj, true), "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
      {"layers", u32("stt.moonshine_streaming.encoder.n_layers", 3),
       "moonshine_streaming: encoder.sliding_windows length 4 != 2 * n_layers (3)"},
  };
  // The eos_outside row depends on this size. Valid ids run from 0 to 37, so 38 is the first one
  // outside, and the expected message quotes the count too.
  ASSERT_EQ(vocab_size(), 38);
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.label);
    Geometry g;
    const std::string path = write_edited(std::string("mss_bad_") + c.label + ".gguf", c.edit, g);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message));
  }
}

TEST(MoonshineStreamingLoad, AProjectionJoinsUnequalWidthsAndTypedWeightsLoad) {
  Geometry g;
  g.dec_d = 64;
  g.adapter_proj = true;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mss_proj.gguf", g)));
  ASSERT_NE(l.m()->weights.proj, nullptr);
  // ggml puts the input width in ne[0] and the output width in ne[1] of a matrix, so this one maps
  // 48 encoder values to 64 decoder values.
  EXPECT_EQ(l.m()->weights.proj->ne[0], 48);
  EXPECT_EQ(l.m()->weights.proj->ne[1], 64);
  // 8000 samples make 8000 / 320 = 25 encoder frames, well within the 96 positions.
  const std::vector<float> pcm = chirp(8000);
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr) <= VOCRIN_STATUS_OUTPUT_TRUNCATED, true);
  // The typed models are only loaded and run; their output is not compared with a reference here.
  for (ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(t));
    Geometry q;
    // Q8_0 stores each row in blocks of 32 values. A width of 48 would leave half a block, while
    // 64 fills two; the head width rises to 32 so that two heads still span the encoder.
    q.enc_d = q.dec_d = 64;
    q.enc_head_dim = 32;
    q.enc_ffn = q.dec_ffn = 64;
    q.frame_len = 64;  // the embedder's rows hold whole quantized blocks
    q.matrix_type = t;
    Loaded m;
    ASSERT_NO_FATAL_FAILURE(open(&m, write_model("mss_typed.gguf", q)));
    EXPECT_EQ(m.m()->weights.token_embd->type, t);
    const vocrin_status st = vocrin_run(m.session, pcm.data(), int32_t(pcm.size()), nullptr);
    EXPECT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
  }
}

TEST(MoonshineStreamingSizes, EncoderLengthsAndTheirRefusals) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mss_sizes.gguf")));
  // T is the expected number of encoder frames. Samples are divided by 80, then halved twice with
  // rounding up: 400 gives 5, 3, 2 and 3200 gives 40, 20, 10, while 160 and 320 both end at 1.
  struct Case {
    int samples;
    int T;                // 0: refused
    const char* message;  // the refusal's line
  };
  // The last row, 40, is no multiple of 80 either, yet it expects the too-short message, so the
  // length check has to come before the multiple check.
  const Case cases[] = {
      {160, 1, nullptr},
      {320, 1, nullptr},
      {400, 2, nullptr},
      {3200, 10, nullptr},
      {100, 0, "moonshine_streaming encoder: n_samples=100 not a multiple of frame_len=80 (caller must right-pad"},
      {40, 0, "moonshine_streaming encoder: input too short (n_samples=40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    // The third field is no_alloc: the context holds tensor descriptions without data. The graph
    // is built and its shapes inspected, but nothing is computed.
    ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // Created anew for each case, so a message logged by an earlier refusal cannot satisfy this
    // one.
    vocrin_test::LogCapture log;
    ms::EncoderGraph g;
    ms::build_encoder_graph(&g, ctx, l.m()->weights, l.m()->hparams, c.samples, true);
    if (c.T > 0) {
      EXPECT_EQ(g.T, c.T);
      ASSERT_NE(g.out, nullptr);
      EXPECT_EQ(g.out->ne[0], 48);
      EXPECT_EQ(g.out->ne[1], c.T);
      // One mask for each of the two encoder layers, as their window widths differ.
      EXPECT_EQ(g.masks.size(), 2u);
    } else {
      // A refused build has to leave both pointers null, since they are how a caller can tell that
      // there is no graph to run.
      EXPECT_EQ(g.out, nullptr);
      EXPECT_EQ(g.graph, nullptr);
      EXPECT_TRUE(log.contains(c.message));
    }
    // The tensors behind g live in this context, so it is freed only after the last check on them.
    ggml_free(ctx);
  }
  // The offline run pads one sample to a frame.
  const float one = 0.25f;
  EXPECT_EQ(ms::pad_to_frames(&one, 1, 80).size(), 80u);
}

// (factor, head width, rotated dimensions) as torch takes them: int(factor * hd) in double on the
// decimal factor, the lowest bit cleared. The first rows are the ones a float product gets wrong.
struct RotaryCase {
  // The factor is stored as a float, so its decimal value has to be recovered before multiplying.
  // 0.9f widened to double is about 0.89999998; times 40 that is just under 36, which would
  // truncate to 35 and then drop to 34 instead of the expected 36.
  float factor;
  int hd, rot;
};
// Truncation comes first, then the drop to an even count: 0.8 * 64 = 51.2 becomes 51, then 50. In
// the row 0.58 with 100 the double product is itself just below 58, so it truncates to 57 and
// gives 56. An exact decimal product would give 58 and disagree with torch.
constexpr RotaryCase kRotaryCases[] = {
    {0.9f, 40, 36}, {0.9f, 20, 18}, {0.9f, 60, 54},  {0.7f, 20, 14},   {0.45f, 80, 36}, {0.95f, 40, 38},
    {0.35f, 40, 14}, {0.58f, 100, 56}, {0.9f, 36, 32}, {0.9f, 52, 46}, {0.9f, 64, 56}, {0.8f, 64, 50},
    {0.8f, 24, 18}, {1.0f, 24, 24},  {0.62f, 50, 30}, {0.5f, 64, 32},  {0.1f, 21, 2},   {0.95f, 20, 18}};

TEST(MoonshineStreamingSizes, MasksRotaryBudgetIntervalAndDumpLayers) {
  // Both widths count the row's own frame. With (3, 2), row 3 sees two keys back and one ahead, 1
  // to 4; row 0 is cut at the start and sees 0 and 1. With (1, 1) a row sees just itself, and with
  // (0, 0) nothing.
  struct Mask {
    int left, right, q;
    std::vector<int> visible;
  };
  for (const Mask& c : {Mask{1, 1, 3, {3}}, Mask{3, 2, 3, {1, 2, 3, 4}}, Mask{3, 2, 0, {0, 1}}, Mask{0, 0, 2, {}},
                        Mask{2, 3, 5, {4, 5}}}) {
    SCOPED_TRACE(testing::Message() << "(" << c.left << ", " << c.right << ") row " << c.q);
    const int T = 6;
    std::vector<float> m(T * T);
    ms::fill_sliding_window_mask(T, c.left, c.right, m.data());
    for (int k = 0; k < T; ++k) {
      const bool open = std::find(c.visible.begin(), c.visible.end(), k) != c.visible.end();
      // The mask is stored row by row, query first. Zero leaves an attention score unchanged and
      // minus infinity removes the key in the softmax, so swapping q and k would exchange past and
      // future.
      EXPECT_EQ(m[size_t(c.q * T + k)], open ? 0.0f : -INFINITY) << "key " << k;
    }
  }
  for (const RotaryCase& c : kRotaryCases) {
    EXPECT_EQ(ms::rotary_dims(c.factor, c.hd), c.rot) << c.factor << " x " << c.hd;
    ms::MoonshineStreamingHParams rp;
    rp.partial_rotary_factor = c.factor;
    // The attention's own dimensions have to agree with rotary_dims, or the graph would rotate a
    // different part of each head than the one checked above.
    EXPECT_EQ(ms::attention_dims(c.hd, 3, rp).rot, c.rot) << c.factor << " x " << c.hd;
  }

  ms::MoonshineStreamingHParams hp = hparams_of(Geometry{});
  hp.enc.frame_len = 80;
  // G is the expected token budget, the smaller of what the audio length allows and the position
  // count. For 50 frames the audio allows 30: 40 positions leave it at 30 and 20 positions cut it
  // to 20. It is not proportional to length, as 500 frames give 89 and not 300.
  struct Budget {
    int positions, frames, G;
  };
  for (const Budget& b : {Budget{40, 50, 30}, Budget{30, 50, 30}, Budget{20, 50, 20}, Budget{2048, 500, 89}}) {
    hp.dec.max_position_embeddings = b.positions;
    EXPECT_EQ(ms::generation_budget(hp, b.frames), b.G) << b.positions << " positions, " << b.frames << " frames";
  }
  // 320 samples at 16 kHz last 20 ms, and a partial frame rounds up: 240 ms is 12 frames, 250 ms
  // is 12.5 and becomes 13. Zero still gives one frame, and -1 selects the default of 12.
  for (auto [value, frames] : std::vector<std::pair<int, int>>{{0, 1}, {-1, 12}, {240, 12}, {250, 13}, {1, 1}})
    EXPECT_EQ(ms::interval_frames(value, 320), frames) << value << " ms";
  // Each layer adds its width less one, since the width includes the frame itself: back (3 - 1) +
  // (2 - 1) = 3, ahead (2 - 1) + (1 - 1) = 1. The third layer's zero widths must add 0, not -1.
  hp.enc.windows = {3, 2, 2, 1, 0, 0};
  EXPECT_EQ(ms::total_lookback(hp), 3);
  EXPECT_EQ(ms::total_lookahead(hp), 1);

  // The expected choices fit five layers spread evenly from first to last, with halves rounded to
  // the even number. Of 24 layers that is 0, 6, 12, 17 and 23. The middle of 10 layers is 4.5 and
  // gives 4, the middle of 12 is 5.5 and gives 6, so ordinary rounding up would fail the rows for
  // 10.
  struct Dump {
    int layer, n;
    bool chosen;
  };
  for (const Dump& d : {Dump{5, 8, true}, Dump{0, 24, true}, Dump{23, 24, true}, Dump{6, 24, true},
                        Dump{12, 24, true}, Dump{17, 24, true}, Dump{18, 24, false}, Dump{4, 10, true},
                        Dump{5, 10, false}, Dump{6, 12, true}, Dump{5, 12, false}, Dump{1, 9, false}})
    EXPECT_EQ(ms::is_dump_layer(d.layer, d.n), d.chosen) << d.layer << " of " << d.n;
}

}  // namespace
