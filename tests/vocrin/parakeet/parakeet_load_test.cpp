// Loading Parakeet files: every refused file with its message, the loads that pass with what they
// set, and the capabilities.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parakeet/tiny_parakeet.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace parakeet_test;
using Edit = std::function<void(vocrin_kit::ModelWriter&)>;
namespace key = vocrin::parakeet::key;

// The setters run on a file that already has its keys, so an edit replaces a value, and its type
// too when the setter differs from the stored one. That is how the wrong-type cases are made: u on
// a bool key, i on an unsigned one. Only the pointer k is captured, so it must outlive the edit,
// as the key constants do.
Edit u(const char* k, uint32_t v) { return [=](auto& w) { w.set_u32(k, v); }; }
Edit i(const char* k, int32_t v) { return [=](auto& w) { w.set_i32(k, v); }; }
// Both k and v are kept as pointers; pass literals or constants, not the c_str() of a temporary.
Edit s(const char* k, const char* v) { return [=](auto& w) { w.set_str(k, v); }; }
Edit f(const char* k, float v) { return [=](auto& w) { w.set_f32(k, v); }; }
Edit b(const char* k, bool v) { return [=](auto& w) { w.set_bool(k, v); }; }
Edit drop(const char* k) { return [=](auto& w) { gguf_remove_key(w.gguf(), k); }; }
// The vector is captured by value, so its data is still there when the edit runs. An empty vector
// writes a present key with an array of length 0, which the loader treats differently from an
// absent key.
Edit ints(const char* k, std::vector<int32_t> v) {
  return [=](auto& w) { gguf_set_arr_data(w.gguf(), k, GGUF_TYPE_INT32, v.data(), v.size()); };
}
// Runs a first and c second, so c wins if both touch the same key. It serves cases where one
// change alone would not reach the check under test.
Edit both(Edit a, Edit c) {
  return [=](auto& w) {
    a(w);
    c(w);
  };
}

TEST(ParakeetLoad, RefusedFilesNameTheirFault) {
  // Each case starts from a file that would load and applies one edit, so the message can be put
  // down to that edit.
  struct Bad {
    const char* label;
    Geometry g;
    Edit edit;
    // Several entries are only a piece of the loader's text, such as the one starting at "requires
    // non-empty", so this is matched as a part and not as the whole message.
    const char* message;
  };
  // Some checks are reached only with a certain geometry: the prompt dictionary is required only
  // when num_prompts is above 0, and duration outputs are a fault only for rnnt. Two prompts make
  // the valid index range [0, 2), so index 2 is the first one refused.
  Geometry rnnt, prompted, spk;
  rnnt.head = ParakeetHeadKind::rnnt;
  prompted.prompts = 2;
  spk.speaker_kernel = true;
  const Geometry tdt;
  // Some cases also fix the order of checks. An n_fft of 400 is not a power of two, yet with a
  // window of 512 the window message is expected, so that comparison comes first. Dropping
  // head_kind still asks for durations with head_kind=tdt, so tdt is the default. The max_symbols
  // value 0x80000000 is stored unsigned and read as signed, giving -2147483648. An empty choices
  // list is refused with the odd-length message, although 0 is even.
  const std::vector<Bad> cases = {
      {"no layers", tdt, drop(key::kNLayers),
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"layers as int32", tdt, i(key::kNLayers, 2),
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"use_bias as u32", tdt, u(key::kUseBias, 1), "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
      {"left as u32", tdt, u(key::kAttContextLeft, 1),
       "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
      {"three choices", tdt, ints(key::kAttContextSizeChoices, {-1, -1, 4}),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {"empty choices", tdt, ints(key::kAttContextSizeChoices, {}),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"choices as string", tdt, s(key::kAttContextSizeChoices, "x"),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {"first choice", tdt, ints(key::kAttContextSizeChoices, {70, 13, -1, -1}),
       "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is inconsistent"},
      {"chunk choices typed", tdt, s(key::kAttChunkLeftChoices, "1"),
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"style", tdt, s(key::kAttContextStyle, "causal"),
       "parakeet: unsupported att_context_style \"causal\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {"rc without choices", tdt, s(key::kAttContextStyle, "chunked_limited_with_rc"),
       "requires non-empty att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
      {"norm", tdt, s(key::kConvNormType, "group_norm"),
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"head", tdt, s(key::kHeadKind, "las"), "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
      {"durations needed without head_kind", tdt, both(drop(key::kHeadKind), drop(key::kTdtDurations)),
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"max_symbols as int32", tdt, i(key::kTdtMaxSymbols, 3),
       "parakeet: KV stt.parakeet.tdt.max_symbols has wrong type"},
      {"max_symbols negative", tdt, u(key::kTdtMaxSymbols, 0x80000000u),
       "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
      {"no predictor", tdt, drop(key::kPredHidden),
       "parakeet: required KV \"stt.parakeet.predictor.hidden\" missing or wrong type"},
      {"vocab 1", tdt, u(key::kPredVocab, 1), "parakeet: predictor hparams must be positive"},
      {"joint activation", tdt, s(key::kJointActivation, "gelu"),
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"rnnt with durations", rnnt, u(key::kJointExtraOutputs, 5),
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
      {"durations length", tdt, ints(key::kTdtDurations, {0, 1, 2}),
       "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
      {"durations empty", tdt, ints(key::kTdtDurations, {}),
       "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
      {"negative duration", tdt, ints(key::kTdtDurations, {0, 1, -2, 3, -4}),
       "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
      {"heads", tdt, u(key::kNHeads, 3), "parakeet: encoder d_model (32) not divisible by n_heads (3)"},
      {"zero kernel", tdt, u(key::kConvKernel, 0), "parakeet: encoder hparams must be positive"},
      {"n_fft 400", tdt, u(key::kFrontendNFft, 400),
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
      {"window over n_fft", tdt, both(u(key::kFrontendNFft, 400), u(key::kFrontendWinLength, 512)),
       "parakeet: frontend win_length (512) > n_fft (400)"},
      {"zero hop", tdt, u(key::kFrontendHopLength, 0), "parakeet: frontend dimensions must be positive"},
      {"band", tdt, f(key::kFrontendFMin, 9000.0f), "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
      {"dither", tdt, f(key::kFrontendDither, -1.0f), "parakeet: frontend dither must be >= 0 (got -1.000000)"},
      {"frontend", tdt, s(key::kFrontendType, "raw"), "parakeet: unsupported frontend type \"raw\" (only \"mel\")"},
      {"window", tdt, s(key::kFrontendWindow, "hamming"),
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalize", tdt, s(key::kFrontendNormalize, "all_features"),
       "parakeet: unsupported frontend normalize \"all_features\" (only \"per_feature\" and \"none\" are implemented)"},
      {"dither missing", tdt, drop(key::kFrontendDither),
       "parakeet: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"sample rate", tdt, u(key::kFrontendSampleRate, 8000), "parakeet: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"prompt activation", prompted, s(key::kPromptActivation, "gelu"),
       "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
      {"prompt hidden", prompted, u(key::kPromptHidden, 0), "parakeet: prompt.hidden must be > 0 (got 0)"},
      {"prompt field", prompted, drop(key::kPromptField),
       "parakeet: required KV \"stt.parakeet.prompt.field\" missing or wrong type"},
      {"prompt locales", prompted, drop(key::kPromptLocales),
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {"prompt locales typed", prompted, ints(key::kPromptLocales, {1, 2}),
       "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
      {"prompt indices", prompted, drop(key::kPromptIndices),
       "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
      {"prompt lengths", prompted, ints(key::kPromptIndices, {0}),
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"prompt index", prompted, ints(key::kPromptIndices, {0, 2}),
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {"prompt auto id", prompted, u(key::kPromptAutoId, 2), "parakeet: prompt.auto_id 2 out of range [0, 2)"},
      {"speaker layer 5", spk, ints(key::kSpkKernelLayers, {0, 5}),
       "parakeet: spk_kernel_layers entry 5 unsupported (only layer-0 injection implemented)"},
      {"speaker type", spk, s(key::kSpkKernelType, "conv"),
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {"speaker layers typed", spk, s(key::kSpkKernelLayers, "0"),
       "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
      {"diarizer flag typed", tdt, u(key::kDiarizerEmbedded, 1),
       "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
      // The file's pre-encode projection is 8 x 10 wide; chunked_limited's padding leaves 11 bins.
      {"pre-encode width", tdt, s(key::kAttContextStyle, "chunked_limited"),
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=88, got 80"},
      {"more layers than tensors", tdt, u(key::kNLayers, 3), "parakeet: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
  };
  // The cases share one file name, each overwriting the last. EXPECT lets the remaining cases run
  // after a failure, and the trace label tells which one failed.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = write_model("bad.gguf", c.g, 7, {}, c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message));
  }
}

// Here the keys are left valid and the fault is in a single tensor, so these files get past the
// key checks and fail when the tensors are looked up.
TEST(ParakeetLoad, TensorsAreCheckedByTypeShapeAndPresence) {
  struct Bad {
    const char* label;
    Geometry g;
    // A tensor to be replaced must be named here as well: the writer leaves its own copy out and
    // the edit adds the faulty one, so the name does not occur twice in the file.
    std::vector<std::string> leave_out;
    Edit edit;
    const char* message;
  };
  // head.ctc.weight is only looked up for this head, so its cases need a ctc geometry.
  Geometry ctc;
  ctc.head = ParakeetHeadKind::ctc;
  const Edit none = [](auto&) {};
  // Each replacement is right in all but one respect, so that the intended check is the one that
  // fires: the f16 norm has the correct length 32, and the two-row bias has the correct ne[0]. The
  // ctc class count is read from the weight itself, so a single class is no shape mismatch and has
  // a check of its own.
  const std::vector<Bad> cases = {
      {"running statistics", Geometry{}, {"enc.blocks.1.conv.bn.running_var"}, none,
       "parakeet: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"ctc weight", ctc, {"head.ctc.weight"}, none, "parakeet: missing tensor \"head.ctc.weight\""},
      {"ctc of one class", ctc, {"head.ctc.weight"}, [](auto& w) { w.add("head.ctc.weight", {1, 32, 1}); },
       "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {"f16 norm", Geometry{}, {"enc.blocks.0.norm_out.weight"},
       [](auto& w) { w.add("enc.blocks.0.norm_out.weight", {32}, 0.1f, GGML_TYPE_F16); },
       "parakeet: tensor \"enc.blocks.0.norm_out.weight\" type mismatch: expected one of {"},
      {"bias of two rows", Geometry{}, {"enc.pre_encode.out.bias"},
       [](auto& w) { w.add("enc.pre_encode.out.bias", {32, 2}); },
       "parakeet: tensor \"enc.pre_encode.out.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"embedding rows", Geometry{}, {"pred.embed.weight"}, [](auto& w) { w.add("pred.embed.weight", {16, 36}); },
       "parakeet: tensor \"pred.embed.weight\" shape mismatch: expected ne[1]=37, got 36"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so tensors left out by one case are back in the next.
    tivok::test::TinyModel m;
    m.leave_out.insert(c.leave_out.begin(), c.leave_out.end());
    const std::string path = write_model("bad_tensor.gguf", c.g, 7, m, c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message));
  }
}

TEST(ParakeetLoad, PassingFilesSetWhatTheyMean) {
  {
    SCOPED_TRACE("rnnt keeps 10 symbols with a stored max_symbols");
    Geometry g;
    g.head = ParakeetHeadKind::rnnt;
    Loaded l;
    // The stored 3 must have no effect: max_symbols is read for tdt only, and rnnt keeps its fixed
    // 10.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("rnnt_sym.gguf", g, 7, {}, u(key::kTdtMaxSymbols, 3))));
    EXPECT_EQ(l.m()->hparams.max_symbols, 10);
    EXPECT_TRUE(l.m()->hparams.durations.empty());
    EXPECT_EQ(l.m()->decoder.blank, kBlank);
  }
  {
    SCOPED_TRACE("tdt reads max_symbols");
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("tdt_sym.gguf", Geometry{}, 7, {}, u(key::kTdtMaxSymbols, 3))));
    EXPECT_EQ(l.m()->decoder.max_symbols, 3);
    // Five durations, matching the five extra joint outputs the loader insists on for tdt.
    EXPECT_EQ(l.m()->decoder.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  }
  {
    SCOPED_TRACE("ctc needs no predictor or joint keys; n_classes from the weight");
    Geometry g;
    g.head = ParakeetHeadKind::ctc;
    Loaded l;
    // The same key holds an activation that is checked for the other heads; removing it shows that
    // a ctc load does not ask for it.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("ctc.gguf", g, 7, {}, drop(key::kJointActivation))));
    EXPECT_EQ(l.m()->hparams.n_classes, vocab_size());
    // The blank is the last class, so its index is one less than the class count.
    EXPECT_EQ(l.m()->decoder.ctc_blank, vocab_size() - 1);
    EXPECT_EQ(l.m()->hparams.max_symbols, 0);
  }
  struct Streaming {
    const char* label;
    Geometry g;
    Edit edit;
    uint8_t want;
  };
  // chunked_open differs from chunked only in its left context. With -1 the history has no bound,
  // and such a file is not reported as streaming, while 4/1 is.
  Geometry chunked, chunked_open, rc;
  chunked.style = AttContextStyle::chunked_limited, chunked.att_left = 4, chunked.att_right = 1;
  chunked_open.style = AttContextStyle::chunked_limited, chunked_open.att_left = -1, chunked_open.att_right = 1;
  rc.style = AttContextStyle::chunked_limited_with_rc;
  // The style decides the capability unless the file states it: a regular encoder gives 0, and the
  // same encoder with the stored flag set gives 1.
  for (const Streaming& c : {Streaming{"regular", Geometry{}, [](auto&) {}, 0},
                             Streaming{"regular, file says streaming", Geometry{}, b("stt.capability.streaming", true), 1},
                             Streaming{"chunked_limited 4/1", chunked, [](auto&) {}, 1},
                             Streaming{"chunked_limited -1/1", chunked_open, [](auto&) {}, 0},
                             Streaming{"chunked_limited_with_rc", rc, [](auto&) {}, 1}}) {
    SCOPED_TRACE(c.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("streaming.gguf", c.g, 7, {}, c.edit)));
    EXPECT_EQ(l.m()->caps.streaming, c.want);
  }
  {
    SCOPED_TRACE("no prompts with num_prompts 0; no speaker kernels with an empty list");
    Loaded l;
    // Zero prompts must switch the feature off without asking for the dictionary, field or other
    // prompt keys, which are required only above 0.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("quiet.gguf", Geometry{}, 7, {}, [](auto& w) {
      w.set_u32(key::kPromptNum, 0);
      // A present but empty list means no speaker kernels. The type key after it is written as a
      // number where a string is expected, and would stop the load if it were looked at.
      gguf_set_arr_data(w.gguf(), key::kSpkKernelLayers, GGUF_TYPE_INT32, nullptr, 0);
      w.set_u32(key::kSpkKernelType, 3);  // not read
    })));
    EXPECT_FALSE(l.m()->hparams.prompt_enabled);
    EXPECT_FALSE(l.m()->hparams.spk_kernels_enabled);
  }
  {
    SCOPED_TRACE("an embedded diarizer whose tensors are missing fails the load");
    // The flag has its proper bool type here, unlike in the refused cases, so the load goes on to
    // the diarizer's tensors and fails there.
    const std::string path = write_model("diarizer.gguf", Geometry{}, 7, {}, b(key::kDiarizerEmbedded, true));
    vocrin_model_load_params lp;
    // Fills in the defaults; it has to come before the backend is set, or it would overwrite the
    // choice.
    vocrin_model_load_params_init(&lp);
    lp.backend = VOCRIN_BACKEND_CPU;
    // Only the prefix is matched: it shows that the error comes from the diarizer and not from the
    // Parakeet loader, without tying the test to which tensor is missed first.
    EXPECT_TRUE(vocrin_kit::load_refused(path, "sortformer: ", &lp)) << "the diarizer says what is missing";
  }
}

TEST(ParakeetLoad, VariantCapabilitiesAndFrontEnd) {
  // A null variant leaves the key out and an empty one stores an empty string; both fall back to
  // the same default name. Any other string is reported as stored.
  for (auto [variant, want] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "tdt-0.6b-v2"}, {"", "tdt-0.6b-v2"}, {"ctc-110m", "ctc-110m"}}) {
    SCOPED_TRACE(want);
    Loaded l;
    // The init-capture is needed because variant is a structured binding, which C++17 does not let
    // a lambda capture by its plain name.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("variant.gguf", Geometry{}, 7, {}, [v = variant](auto& w) {
      if (v != nullptr) w.set_str("stt.variant", v);
    })));
    EXPECT_STREQ(vocrin_model_variant_string(l.model), want);
  }
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("caps.gguf")));
  vocrin_capabilities caps;
  // The struct is initialised before the query, as with the load parameters.
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_TOKEN);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3), 1);
  // Fatal, because the next line dereferences the front end.
  ASSERT_NE(l.m()->mel, nullptr);
  const vocrin::MelFrontendConfig& mc = l.m()->mel->config();
  EXPECT_EQ(mc.pad_mode, "constant");
  // The file says "hann", the one window name the loader accepts, and the front end gets the
  // symmetric form of it.
  EXPECT_EQ(mc.window, "hann_symmetric");
  EXPECT_EQ(mc.normalize, "per_feature");
  EXPECT_EQ(mc.num_mels, 80);
  // For example, 16000 samples with a hop of 160 give 16000 / 160 + 1 = 101 frames.
  EXPECT_FALSE(mc.ceil_frame_count) << "samples / hop + 1 frames";
  // Batch-norm fold: scale = w / sqrt(var + 1e-5), shift = b - mean * scale.
  const auto& blk = l.m()->weights.blocks[0];
  // One value per encoder channel, d_model being 32 in the test geometry.
  std::vector<float> w(32), bb(32), mean(32), var(32), scale(32), shift(32);
  // Offset and size are in bytes: 32 floats of 4 bytes are 128. The values are copied out through
  // the backend, as a tensor's data need not be directly readable by the host.
  ggml_backend_tensor_get(blk.bn_w, w.data(), 0, 128);
  ggml_backend_tensor_get(blk.bn_b, bb.data(), 0, 128);
  ggml_backend_tensor_get(blk.bn_mean, mean.data(), 0, 128);
  ggml_backend_tensor_get(blk.bn_var, var.data(), 0, 128);
  ggml_backend_tensor_get(blk.bn_scale, scale.data(), 0, 128);
  ggml_backend_tensor_get(blk.bn_shift, shift.data(), 0, 128);
  // With the fold, x * scale + shift equals (x - mean) / sqrt(var + 1e-5) * w + b. For w = 1, b =
  // 0, mean = 2 and var = 4, scale is about 0.5 and shift about -1. The shift is checked against
  // the scale read back, so a wrong scale does not show up twice.
  for (size_t c = 0; c < 32; ++c) {
    EXPECT_NEAR(scale[c], w[c] / std::sqrt(var[c] + 1e-5f), 1e-6);
    EXPECT_NEAR(shift[c], bb[c] - mean[c] * scale[c], 1e-6);
  }
}

// The loaded type differs from the file's type here, so code that works on these weights must go
// by the tensor and not by what was stored.
TEST(ParakeetLoad, PointwiseWeightsInF16AreHeldInF32OnTheCpu) {
  Geometry g;
  g.conv_type = GGML_TYPE_F16;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("f16_pw.gguf", g)));
  for (const auto& blk : l.m()->weights.blocks) {
    EXPECT_EQ(blk.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(blk.pw2_w->type, GGML_TYPE_F32);
    // The depthwise weight was written as F16 too; that it keeps its type shows the widening is
    // not applied to every convolution.
    EXPECT_EQ(blk.dw_w->type, GGML_TYPE_F16) << "only the pointwise weights";
  }
}

TEST(ParakeetLoad, FrequencyBinsAfterSubsampling) {
  using vocrin::parakeet::frequency_bins_after_subsampling;
  // Three halvings with one extra bin each time: 128 / 2 + 1 = 65, then 33, then 17. The other two
  // styles halve evenly, 64, 32, 16, so the right-context style follows regular here despite its
  // name.
  EXPECT_EQ(frequency_bins_after_subsampling(128, AttContextStyle::chunked_limited), 17);
  EXPECT_EQ(frequency_bins_after_subsampling(128, AttContextStyle::regular), 16);
  EXPECT_EQ(frequency_bins_after_subsampling(128, AttContextStyle::chunked_limited_with_rc), 16);
  vocrin::parakeet::ParakeetHParams hp;
  hp.num_mels = 128;
  hp.subsampling_channels = 256;
  // The projection's input width is bins times channels: 16 * 256 = 4096, with the style left at
  // its default.
  EXPECT_EQ(vocrin::parakeet::table_widths(hp)[vocrin::parakeet::width::kPreOut], 4096);
  hp.att_context_style = AttContextStyle::chunked_limited;
  // The style alone moves the width to 17 * 256 = 4352. The tensor table therefore depends on it,
  // and a file whose style was changed without its weights is refused by shape.
  EXPECT_EQ(vocrin::parakeet::table_widths(hp)[vocrin::parakeet::width::kPreOut], 4352);
}

}  // namespace
