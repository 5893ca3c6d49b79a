// The SenseVoice family on tiny random models: the load's checks and their messages, the prompt
// rows, greedy CTC and the text rules, the network against the torch reference, the 30 s warning,
// short input and the batch's fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blocks/conv.h"
#include "core/graph/tap.h"
#include "kit/kit.h"
#include "sensevoice/tiny_sensevoice.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace sensevoice_test;
namespace sv = vocrin::sensevoice;
namespace key = vocrin::sensevoice::key;

// Setting a key again replaces both its value and its type, so the cases below also use this to
// give a key the wrong type.
void set_u32(gguf_context* g, const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); }

using BadFile = vocrin_kit::BadFile<Geometry, KeyEdit>;

// Each case makes one file bad in a single respect: a geometry, an edit of the written keys or a
// list of tensors left out, followed by the message the load must give.
TEST(SenseVoiceLoad, EveryCheckRefusesItsFileWithItsMessage) {
  Geometry kernel10;
  kernel10.kernel = 10;
  // Its expected message stops after "n_blocks=1", so the rest of the hyperparameter list is left
  // open there.
  Geometry one_block;
  one_block.n_blocks = 1;
  Geometry wide_input;  // 80 mels x 7 is 560, not 512
  wide_input.d_input = 512;
  // 32 is not a multiple of 3, so the heads cannot share the model width evenly.
  Geometry odd_heads;
  odd_heads.heads = 3;
  const BadFile cases[] = {
      {"kernel 10", kernel10, {}, {},
       "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=32 d_input=56 n_heads=2 d_ff=48 "
       "kernel=10 — kernel must be positive and odd)"},
      {"one block", one_block, {}, {}, "sensevoice: encoder hparams invalid (n_blocks=1"},
      {"heads", odd_heads, {}, {}, "sensevoice: encoder d_model (32) not divisible by n_heads (3)"},
      {"hop 0", {}, [](gguf_context* g) { set_u32(g, key::kFrontendHopLength, 0); }, {},
       "sensevoice: frontend dimensions must be positive"},
      {"d_input", wide_input, [](gguf_context* g) { set_u32(g, key::kFrontendNumMels, 80); }, {},
       "sensevoice: encoder d_input (512) must equal num_mels (80) × lfr_m (7) = 560"},
      {"attention", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kAttentionType, "mha"); }, {},
       "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
      {"frontend", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kFrontendType, "mel"); }, {},
       "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kFrontendWindow, "hann"); }, {},
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"normalize", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kFrontendNormalize, "global"); }, {},
       "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
      {"fbank style", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kFrontendFbankStyle, "librosa"); }, {},
       "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
      {"missing key", {}, [](gguf_context* g) { gguf_remove_key(g, key::kWoItn); }, {},
       "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
      {"dither type", {}, [](gguf_context* g) { set_u32(g, key::kFrontendDither, 0); }, {},
       "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"optional type", {}, [](gguf_context* g) { set_u32(g, key::kFrontendUpscaleSamples, 1); }, {},
       "sensevoice: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
      {"prompt row", {}, [](gguf_context* g) { set_u32(g, key::kLangEn, 16); }, {},
       "sensevoice: stt.sensevoice.special.lang_en=16 is outside [0, 15]"},
      {"missing tensor", {}, {}, {"enc.tp_encoders.1.attn.fsmn.weight"},
       "sensevoice: missing tensor \"enc.tp_encoders.1.attn.fsmn.weight\""},
  };
  // write_model is called in this file with one argument and with three, so it goes in as a
  // generic lambda, which passes on whatever arguments the helper supplies.
  vocrin_kit::expect_refused(cases, "bad_", [](const auto&... a) { return write_model(a...); });
}

TEST(SenseVoiceLoad, AModelDeclaresItsWindowAndFeatures) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("caps.gguf")));
  EXPECT_STREQ(vocrin_model_arch_string(l.model), "sensevoice");
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "sensevoice-small");
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.sample_rate, 16000);
  // 0x28 is bits 3 and 5. The whole mask is compared, so a feature declared in addition fails the
  // test just as a lost one does.
  EXPECT_EQ(l.model->features, 0x28u);
  EXPECT_EQ(l.m()->hparams.vocab_size, vocab_size());
  ASSERT_NE(l.m()->fbank, nullptr);
}

// Works on bare hyperparameters without a model. The non-auto rows all differ, so a code mapped to
// the wrong key shows up as a wrong number.
TEST(SenseVoicePrompt, LanguageAndTextNormalisationRows) {
  sv::Hparams hp;
  hp.lang_auto = 0, hp.lang_zh = 3, hp.lang_en = 4, hp.lang_yue = 7, hp.lang_ja = 11, hp.lang_ko = 12;
  hp.lang_nospeech = 13, hp.withitn = 14, hp.woitn = 15;
  const std::pair<const char*, int> langs[] = {{nullptr, 0}, {"", 0},      {"auto", 0}, {"zh", 3},
                                               {"en", 4},     {"yue", 7},   {"ja", 11},  {"ko", 12},
                                               {"nospeech", 13}, {"fr", 0}, {"EN", 0}};
  // Null, the empty string and unknown codes all fall back to the auto row. Codes are
  // case-sensitive: "EN" gives 0 where "en" gives 4.
  for (const auto& [code, row] : langs) EXPECT_EQ(sv::language_id(hp, code), row) << (code ? code : "null");
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  EXPECT_EQ(sv::textnorm_id(hp, nullptr), 14);
  // Of the three control values tried only 1 selects the row without normalisation; 0 and 2 give
  // the same row as null parameters.
  for (const auto& [itn, row] : {std::pair{0, 14}, {1, 15}, {2, 14}}) {
    p.itn = itn;
    EXPECT_EQ(sv::textnorm_id(hp, &p), row) << "itn " << itn;
  }
}

// Rows of a V-wide table whose arg-max is each id.
std::vector<float> rows_of(const std::vector<int>& ids, int V) {
  // The values are not normalised probabilities; greedy decoding looks only at their order. With V
  // = 10, ids {0, 5} raise elements 0 and 15. Each id must lie in [0, V), or the write lands in
  // another row or past the end.
  std::vector<float> r(ids.size() * size_t(V), -5.0f);
  for (size_t t = 0; t < ids.size(); ++t) r[t * size_t(V) + size_t(ids[t])] = -0.1f;
  return r;
}

// Id 0 is the blank. Equal neighbours merge and a blank separates them: in the last case 7, 0, 7,
// 7 gives two 7s, and 8, 0, 0, 8 gives two 8s.
TEST(SenseVoiceCtc, GreedyCollapseWithTheBlankBetweenRepeats) {
  const struct {
    std::vector<int> argmax;
    std::vector<int32_t> emitted;
  } cases[] = {
      {{0, 5, 5, 0, 5}, {5, 5}},
      {{5, 5, 5}, {5}},
      {{0, 0, 0}, {}},
      {{7, 0, 7, 7, 8, 0, 0, 8}, {7, 7, 8, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::ctc_greedy(rows_of(c.argmax, 10).data(), int(c.argmax.size()), 10), c.emitted);
  // One frame of four scores in which ids 1 and 2 tie at 0.9.
  std::vector<float> tie{0.5f, 0.9f, 0.9f, 0.1f};
  EXPECT_EQ(sv::ctc_greedy(tie.data(), 1, 4), std::vector<int32_t>{1}) << "the first maximum wins";
  // Two frames with a single column: the arg-max can only be 0, the blank, in both.
  std::vector<float> one{0.0f, 0.0f};
  EXPECT_TRUE(sv::ctc_greedy(one.data(), 2, 1).empty()) << "a vocabulary of one emits nothing";
}

// One call of fill_result: the emitted ids and the request, then the expected text, raw text and
// session language.
struct TextCase {
  const char* label;
  std::vector<int32_t> ids;
  const char* language;  // asked
  uint8_t flags;
  std::string text, raw, detected;
};

// The ids go straight into fill_result, because a network with random weights cannot be made to
// emit a chosen sequence. The model is loaded for its vocabulary.
TEST(SenseVoiceText, TagsGiveTheLanguageAndStayOutOfTheText) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("text.gguf")));
  // b and c begin a new word and k continues one, so b, k, c reads "bb c".
  const int32_t b = kFirstWord, c = kFirstWord + 1, k = kFirstWord + 17;  // "▁b", "▁c", "b"
  // The session language is filled only if the caller left it open (null, empty or "auto") and the
  // first token is a language tag. With "en" asked, a leading zh tag therefore reports nothing. A
  // tag further back is still removed from the text, and the raw text keeps the tags and the
  // leading space in every case.
  const TextCase cases[] = {
      {"auto", {kTagEn, kTagEmotion, kTagSpeech, kTagWoItn, b, k, c}, "auto", 0, "bb c",
       "<|en|><|NEUTRAL|><|Speech|><|woitn|> bb c", "en"},
      {"none asked", {kTagYue, b}, nullptr, 0, "b", "<|yue|> b", "yue"},
      {"empty asked", {kTagKo, b}, "", 0, "b", "<|ko|> b", "ko"},
      {"en asked", {kTagZh, b}, "en", 0, "b", "<|zh|> b", ""},
      {"not a language", {kTagNospeech, b}, "auto", 0, "b", "<|nospeech|> b", ""},
      {"tag not first", {b, kTagJa}, "auto", 0, "b", " b<|ja|>", ""},
      {"flag keeps tags", {kTagJa, b, c}, "auto", VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS, "<|ja|> b c",
       "<|ja|> b c", "ja"},
  };
  for (const TextCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    vocrin_run_params p;
    vocrin_run_params_init(&p);
    p.language = tc.language;
    p.flags = tc.flags;
    // The session is shared by all cases, so the previous result has to go before the next one is
    // filled in.
    l.session->reset_result();
    sv::fill_result(l.session, *l.m(), &p, tc.ids, 24000);
    EXPECT_TRUE(l.session->valid);
    EXPECT_EQ(l.session->text, tc.text);
    EXPECT_EQ(l.session->raw_text, tc.raw);
    EXPECT_EQ(l.session->language, tc.detected);
    // The token list keeps the tags even where the text drops them, so both its length and the
    // segment's n_tokens equal the number of emitted ids.
    ASSERT_EQ(l.session->tokens.size(), tc.ids.size());
    for (size_t i = 0; i < tc.ids.size(); ++i) EXPECT_EQ(l.session->tokens[i].id, tc.ids[i]);
    ASSERT_EQ(l.session->segments.size(), 1u);
    // 24000 samples at 16 kHz last 1500 ms.
    EXPECT_EQ(l.session->segments[0].end_ms, 1500);
    EXPECT_EQ(l.session->segments[0].n_tokens, int32_t(tc.ids.size()));
  }
  l.session->reset_result();
  // Null parameters are accepted here, and an empty id list leaves the result invalid without a
  // segment.
  sv::fill_result(l.session, *l.m(), nullptr, {}, 24000);
  EXPECT_FALSE(l.session->valid) << "nothing emitted";
  EXPECT_TRUE(l.session->segments.empty());
}

// The case file: the model's tensors and keys, the library's features and the prompt rows.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const std::vector<float>& feats,
                       int T, int lid, int textnorm, const char* stage) {
  // The weights come from the seed and the geometry, so both must equal those of the model under
  // test, or the reference computes a different network.
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "sensevoice.network");
  w.set_str("cfg.stage", stage);
  w.set_u32("cfg.lid", uint32_t(lid));
  w.set_u32("cfg.textnorm", uint32_t(textnorm));
  // Dimensions are in ggml order, innermost first: T rows of d_input values each.
  w.add_values("in.features", {g.d_input, T}, feats);
  const std::string path = vocrin_kit::temp_file(name);
  // An empty path tells the caller that writing failed.
  return w.write(path) ? path : std::string();
}

// For each matrix type the library runs once, then four stages of its graph are rebuilt on that
// run's features and compared with the reference, so a mismatch can be placed at the first stage
// that differs.
TEST(SenseVoiceNetwork, StacksWithPromptRowsMatchTheTorchReference) {
  for (const auto& [type, tol] : {std::pair{GGML_TYPE_F32, vocrin_kit::kF32Tolerance},
                                  std::pair{GGML_TYPE_F16, vocrin_kit::kF16Tolerance}}) {
    SCOPED_TRACE(ggml_type_name(type));
    Geometry g;
    g.matrix_type = type;
    const uint32_t seed = 11;
    Loaded l;
    // The type is part of the file name, which keeps the files of the two passes apart.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("net_") + ggml_type_name(type) + ".gguf", g, seed)));
    const std::vector<float> pcm = chirp(8000);
    vocrin_run_params p;
    vocrin_run_params_init(&p);
    // These two settings must select the rows kRowJa and kRowWoItn, which the case files and the
    // hand-fed graph below name directly.
    p.language = "ja";
    p.itn = VOCRIN_CONTROL_OFF;
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &p), VOCRIN_STATUS_OK);
    const int T = int(l.s()->features.size() / size_t(g.d_input));
    // 8000 samples give 1 + (8000 - 400) / 160 = 48 whole frames.
    ASSERT_EQ(T, 8) << "48 fbank frames, 6 per LFR frame";
    // ctc.log_probs has to stay last: the checks after the loop read cases.back() as the
    // log-probabilities.
    const char* stages[] = {"enc.encoders0.0.out", "enc.after_norm.out", "enc.tp_norm.out", "ctc.log_probs"};
    std::vector<std::string> cases;
    for (const char* st : stages)
      cases.push_back(write_case(std::string("net_") + ggml_type_name(type) + "_" + st + ".case", g, seed,
                                 l.s()->features, T, kRowJa, kRowWoItn, st));
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    for (size_t i = 0; i < cases.size(); ++i) {
      sv::EncoderGraph eg;
      vocrin::graph::TapList taps;
      // The first callback builds the graph and returns the tapped tensor to compute. The second
      // fills the inputs, which is possible only once they have memory.
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) {
            sv::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, T, 1, false, taps.tap());
            return taps.find(stages[i]);
          },
          [&] {
            // Language, event, emotion and normalisation take one row each, four rows in front of
            // the features. The ids are 32-bit, hence 4 bytes for a single one and 8 for the pair.
            const int32_t lid = kRowJa, tn = kRowWoItn, ee[2] = {1, 2};
            ggml_backend_tensor_set(eg.features, l.s()->features.data(), 0, l.s()->features.size() * 4);
            ggml_backend_tensor_set(eg.lid, &lid, 0, 4);
            ggml_backend_tensor_set(eg.event_emo, ee, 0, 8);
            ggml_backend_tensor_set(eg.textnorm, &tn, 0, 4);
            std::vector<float> pe;
            // Positions cover the prompt rows too: T + 4 = 12 rows of d_input values.
            vocrin::sinusoidal_positions(pe, g.d_input, T + 4);
            ggml_backend_tensor_set(eg.positions, pe.data(), 0, pe.size() * 4);
          });
      EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(cases[i]), tol)) << stages[i];
    }
    // The run decoded the same log-probabilities.
    const std::vector<float> want = vocrin_kit::read_reference(cases.back());
    // So far only graphs built by the test were compared; this checks what vocrin_run itself left
    // in the session.
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->log_probs, want, tol));
    // The ids must match exactly, so the tolerated differences may not change the arg-max of any
    // row in a way that alters the output.
    EXPECT_EQ(l.s()->emitted, sv::ctc_greedy(want.data(), T + 4, vocab_size()));
  }
}

TEST(SenseVoiceRun, WarnsBeyondThirtyWholeSecondsAndRefusesShortInput) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("long.gguf")));
  const char* warning = "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on";
  // The limit shows in whole milliseconds: 480015 samples are 30000.9 ms, cut to 30000 and still
  // allowed, while 480016 are 30001 ms and warn, though the message prints 30.0 s.
  for (const auto& [n, warns] : {std::pair{480015, false}, std::pair{480016, true}}) {
    const std::vector<float> pcm = chirp(n);
    // A new capture for each length, so a warning from one run cannot count for the other.
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), n, nullptr), VOCRIN_STATUS_OK) << n;
    EXPECT_EQ(log.contains(warning), warns) << n;
  }
  // One sample fewer than the 400 that one fbank frame takes, so no feature row comes out.
  const std::vector<float> shortest = chirp(399);
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin_run(l.session, shortest.data(), 399, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"));
  const std::vector<float> one_frame = chirp(400);
  EXPECT_EQ(vocrin_run(l.session, one_frame.data(), 400, nullptr), VOCRIN_STATUS_OK) << "one fbank frame runs";
}

TEST(SenseVoiceBatch, UtterancesOfDifferentLengthsGiveTheirOwnRuns) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch.gguf", {}, 5)));
  // Three different lengths, the longest first, and a constant signal as the third, so that
  // results mixed up between utterances can show in the texts.
  const std::vector<float> a = chirp(16000), b = chirp(7000), c(12000, 0.2f);
  const std::vector<const float*> ptrs{a.data(), b.data(), c.data()};
  const std::vector<int32_t> counts{16000, 7000, 12000};
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  std::vector<std::vector<float>> single;
  std::vector<std::string> texts;
  // The single runs come first and their texts are copied, because each run replaces the session's
  // result.
  for (size_t i = 0; i < ptrs.size(); ++i) {
    ASSERT_EQ(vocrin_run(l.session, ptrs[i], counts[i], &p), VOCRIN_STATUS_OK);
    single.push_back(l.s()->log_probs);
    texts.push_back(l.session->text);
  }
  // The test calls run_batch directly through ops and clears the results itself, so the size check
  // counts this batch alone.
  l.session->batch_results.clear();
  ASSERT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 3, &p), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.session->batch_results[i].status, VOCRIN_STATUS_OK);
    EXPECT_EQ(l.session->batch_results[i].text, texts[i]) << i;
  }
  // One empty utterance: every other one through its own run, the empty one refused.
  l.session->batch_results.clear();
  // The second utterance has a valid pointer and a count of 0, so the length alone makes it
  // invalid.
  const std::vector<const float*> with_empty{a.data(), c.data(), b.data()};
  const std::vector<int32_t> empty_counts{16000, 0, 7000};
  // The call as a whole still returns OK; the refusal appears only in that utterance's own status.
  ASSERT_EQ(l.m()->ops->run_batch(l.session, with_empty.data(), empty_counts.data(), 3, &p), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  EXPECT_EQ(l.session->batch_results[0].text, texts[0]);
  EXPECT_EQ(l.session->batch_results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(l.session->batch_results[1].valid);
  // Results keep the order of the input, so slot 2 holds b, whose single run is texts[1].
  EXPECT_EQ(l.session->batch_results[2].text, texts[1]);
}

}  // namespace
