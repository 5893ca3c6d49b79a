// Canary models: the load (special tokens, the language table, the checks with their messages),
// the prompts as id lists, the network against the torch reference, transcription and translation
// runs with their refusals, and batched runs.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "canary/tiny_canary.h"
#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace canary_test;
namespace ca = vocrin::canary;
using Edit = std::function<void(vocrin_kit::ModelWriter&)>;

// The written file has two language sources that overlap on "de", and "de" has no token id. The
// test then reads the merged table, the special ids and the capabilities from the loaded model.
TEST(CanaryLoad, SpecialTokensLanguagesAndCapabilities) {
  const std::string path = write_model("load_ok.gguf", Geometry{}, 7, [](vocrin_kit::ModelWriter& w) {
    // Candidates en, de from the tokenizer, then de, fr; no id for de.
    const char* lc[] = {"en", "de"};
    // The second list repeats "de" and adds "fr", so the candidates come to en, de, fr in
    // first-seen order. Without its id key "de" drops out, which leaves en and fr.
    gguf_set_arr_str(w.gguf(), "stt.canary.tokenizer.lang_codes", lc, 2);
    const char* gl[] = {"de", "fr"};
    gguf_set_arr_str(w.gguf(), "general.languages", gl, 2);
    gguf_remove_key(w.gguf(), "stt.canary.special.lang.de_id");
    gguf_remove_key(w.gguf(), "tokenizer.ggml.eos_token_id");
  });
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const auto& hp = l.m()->hparams;
  EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "fr"}));
  // The ids run parallel to lang_codes: entry i of one belongs to entry i of the other, so a
  // dropped language has to leave both lists.
  EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{kEn, kFr}));
  EXPECT_EQ(hp.eos, kEnd) << "the end-of-text id stands in for the tokenizer's";
  EXPECT_EQ(hp.special.startoftranscript, kStartOfTranscript);
  // -1 stands for a special token without an id, the same value language_token gives for a code it
  // cannot map.
  EXPECT_EQ(hp.special.nospeech, -1);
  EXPECT_FALSE(hp.projection);
  EXPECT_EQ(l.m()->variant, "canary");
  vocrin_capabilities caps;
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.translate, 1);
  // The product is taken before the division, so the integer result is exact: 256,000,000 / 16000
  // = 16000 ms, and the intermediate value still fits a 32-bit int.
  EXPECT_EQ(caps.max_audio_ms, 200 * 8 * 160 * 1000 / 16000);
  // The mask 0x78 picks bits 3 to 6. Bits 3 and 4 must be set and bits 5 and 6 clear; the other
  // bits are not checked here.
  EXPECT_EQ(l.m()->features & 0x78, 0x18u);
  EXPECT_EQ(ca::language_token(hp, "fr"), kFr);
  EXPECT_EQ(ca::language_token(hp, "de"), -1);
  // A null code is a legal argument and maps to -1 like an unknown one.
  EXPECT_EQ(ca::language_token(hp, nullptr), -1);

  // The file may say it does not translate.
  Loaded no;
  ASSERT_NO_FATAL_FAILURE(open(&no, write_model("load_notr.gguf", Geometry{}, 7, [](vocrin_kit::ModelWriter& w) {
    w.set_bool("stt.capability.translate", false);
  })));
  ASSERT_EQ(vocrin_model_get_capabilities(no.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.translate, 0);
}

// The pairs are plain "source>target" strings, so no model file is needed. An empty list allows
// every pair; once it has entries, an unlisted pair, an empty source or a null target is refused.
TEST(CanaryLoad, PairsAreAdvertisedOrNot) {
  ca::CanaryHParams hp;
  EXPECT_TRUE(ca::pair_advertised(hp, "en", "de")) << "no list: every pair";
  hp.pairs = {"en>de", "de>en"};
  EXPECT_TRUE(ca::pair_advertised(hp, "en", "de"));
  EXPECT_FALSE(ca::pair_advertised(hp, "en", "fr"));
  EXPECT_FALSE(ca::pair_advertised(hp, "", "de"));
  EXPECT_FALSE(ca::pair_advertised(hp, "en", nullptr));
}

// One way to spoil an otherwise loadable model: `edit` changes the writer before the file is
// written, and `message` is the text the refusal must give. The label also names the file, so two
// rows must not share one.
struct BadFile {
  const char* label;
  Edit edit;
  const char* message;
};

TEST(CanaryLoad, EachRuleRefusesItsDamagedFile) {
  // Both lengths are set to 400 so that they still agree with each other and the power-of-two rule
  // is the one that is broken: 400 lies between 256 and 512.
  auto both_fft = []() -> Edit {
    return [](vocrin_kit::ModelWriter& w) {
      w.set_u32("stt.frontend.n_fft", 400);
      w.set_u32("stt.frontend.win_length", 400);
    };
  };
  // These helpers return closures that outlive the call, so they capture by value. What is copied
  // for a string is the pointer, which is enough for the literals in the table; a temporary
  // string's buffer would dangle.
  auto u = [](const char* k, uint32_t v) -> Edit { return [=](vocrin_kit::ModelWriter& w) { w.set_u32(k, v); }; };
  auto str = [](const char* k, const char* v) -> Edit { return [=](vocrin_kit::ModelWriter& w) { w.set_str(k, v); }; };
  auto drop = [](const char* k) -> Edit { return [=](vocrin_kit::ModelWriter& w) { gguf_remove_key(w.gguf(), k); }; };
  // Three rows store a string under an id key, because a required, an optional and a language id
  // each word the type error differently. The numeric rows miss their rule narrowly or plainly:
  // the vocabulary is one too large, and 64 heads-wise leaves 64 % 5 = 4. The vocabulary row gives
  // its message only up to the parenthesis.
  const BadFile cases[] = {
      {"activation", str("stt.canary.decoder.activation", "gelu"),
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"n_fft", both_fft(), "canary: frontend n_fft (400) must be a power of 2"},
      {"no_pad", drop("stt.canary.special.pad_id"),
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"special_type", str("stt.canary.special.startoftranscript_id", "x"),
       "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
      {"optional_special_type", str("stt.canary.special.pnc_id", "x"),
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"lang_type", str("stt.canary.special.lang.en_id", "x"), "canary: stt.canary.special.lang.en_id wrong type"},
      {"vocab", u("stt.canary.decoder.vocab_size", uint32_t(vocab_size() + 1)),
       "canary: tokenizer vocab ("},
      {"format", str("stt.canary.tokenizer.prompt_format", "whisper"),
       "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
      {"widths", u("stt.canary.decoder.d_model", 32),
       "canary: encoder d_model (64) != decoder d_model (32) without encoder_decoder_proj"},
      {"enc_zero", u("stt.canary.encoder.d_ff", 0), "canary: encoder hparams must be positive"},
      {"dec_heads", u("stt.canary.decoder.n_heads", 5), "canary: decoder d_model (64) not divisible by n_heads (5)"},
      {"window", str("stt.frontend.window", "hamming"), "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"pad_mode", str("stt.frontend.pad_mode", "edge"), "canary: unsupported frontend pad_mode \"edge\""},
      {"missing", drop("stt.canary.tokenizer.prompt_format"),
       "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
  };
  for (const BadFile& c : cases) {
    // Each row starts from the same geometry and seed, so its edit is the sole difference from a
    // file that loads.
    const std::string path = write_model(std::string("bad_") + c.label + ".gguf", Geometry{}, 7, c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message)) << c.label;
  }
}

TEST(CanaryPrompt, IdListsOfBothFormats) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("prompt.gguf")));
  const auto& hp = l.m()->hparams;
  // The id order is start, source, task, target, punctuation. The second and fourth rows both ask
  // for "asr", yet only the one whose source and target differ gets the translate token, so the
  // task name alone does not decide.
  struct Case {
    int32_t src, tgt;
    const char* task;
    bool pnc;
    std::vector<int32_t> want;
  } cases[] = {
      {kEn, kDe, "translate", true, {kStartOfTranscript, kEn, kTranslate, kDe, kPnc}},
      {kDe, kDe, "asr", true, {kStartOfTranscript, kDe, kTranscribe, kDe, kPnc}},
      {kEn, kEn, "asr", false, {kStartOfTranscript, kEn, kTranscribe, kEn, kNoPnc}},
      {kEn, kFr, "asr", true, {kStartOfTranscript, kEn, kTranslate, kFr, kPnc}},  // the languages differ
  };
  for (const Case& c : cases) EXPECT_EQ(ca::build_prompt_canary(hp, c.src, c.tgt, c.task, c.pnc), c.want) << c.task;
  // This format has no task token: source and target stand side by side, and en followed by de is
  // what asks for a translation.
  EXPECT_EQ(ca::build_prompt_canary2(*l.m(), kEn, kDe, true),
            (std::vector<int32_t>{kStartOfContext, kStartOfTranscript, kEmotion, kEn, kDe, kPnc, kNoItn, kNoTimestamp,
                                  kNoDiarize}));
  // The flag is changed in place on the loaded model, so the calls below depend on this order. It
  // puts one more piece in front, the U+2581 word marker, and each later id moves up by one:
  // punctuation goes from index 5 to 6.
  l.m()->hparams.single_sp = true;
  const auto ten = ca::build_prompt_canary2(*l.m(), kEn, kEn, false);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0], l.m()->tok.token_id("\xE2\x96\x81"));
  EXPECT_EQ(ten[6], kNoPnc);
  // Without a start-of-context id no prompt can be built. The empty list is the failure signal,
  // which a run turns into an invalid-argument status.
  l.m()->hparams.special.startofcontext = -1;
  EXPECT_TRUE(ca::build_prompt_canary2(*l.m(), kEn, kEn, true).empty());
}

// A decoder width of 48 differs from the encoder's 64, and such a file loads only with the
// projection. Prompt format and activation keep their defaults here, unlike in with_projection.
Geometry with_projection_geometry() {
  Geometry g;
  g.projection = true;
  g.D = 48;
  return g;
}

// The factor is changed on a copy of the hyperparameters, so the shared model stays usable. The
// builder reports the unsupported geometry as a null graph plus a log line, and the caller holds
// the log capture that checks the line.
void expect_no_encoder_for_subsampling_4(ggml_context* ctx, const ca::CanaryModel* m) {
  ca::CanaryHParams hp = m->hparams;
  hp.enc.subsampling_factor = 4;
  EXPECT_EQ(ca::build_encoder_graph(ctx, m->weights, hp, 101, 43, true, "CPU").graph, nullptr);
}

// The encoder names layers 0, n / 2 and n - 1, the native output and, through the projection, the
// final one; the decoder's causal mask covers the prompt.
TEST(CanaryGraphs, NamesAndShapes) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("graphs.gguf", with_projection_geometry())));
  const std::vector<float> pcm = chirp(16000);
  // The run comes first because the decoder graph below is built over the session's cache.
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  const auto* m = l.m();
  // The last field is no_alloc: the context holds tensor descriptions without data, which is
  // enough to read names and shapes. Nothing is computed here.
  ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const auto eg = ca::build_encoder_graph(ctx, m->weights, m->hparams, 101, 43, true, "CPU");
  ASSERT_NE(eg.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(eg.layer0), "enc.block.0.out");
  EXPECT_EQ(eg.layer_mid, eg.layer_last) << "2 layers: layer 1 is the middle and the last";
  EXPECT_STREQ(ggml_get_name(eg.native), "enc.native");
  EXPECT_STREQ(ggml_get_name(eg.out), "enc.final");
  // 48 is the decoder's width, so this is the output after the projection and not the 64 wide
  // native one.
  EXPECT_EQ(eg.out->ne[0], 48);
  const auto d5 = ca::build_decoder_graph_kv(ctx, m->weights, m->hparams, l.s()->kv, 5, 0, 13, true, true);
  ASSERT_NE(d5.causal_mask, nullptr);
  // Five tokens fed in one step need a square mask, with one row per querying token and one column
  // per token it may look at.
  EXPECT_EQ(d5.causal_mask->ne[0], 5);
  EXPECT_EQ(d5.causal_mask->ne[1], 5);
  {
    vocrin_test::LogCapture log;
    expect_no_encoder_for_subsampling_4(ctx, m);
    EXPECT_TRUE(log.contains("canary encoder: unsupported geometry subsampling_factor=4 num_mels=128"));
  }
  ggml_free(ctx);
  EXPECT_TRUE(vocrin::aed::direct_depthwise("CPU", true)) << "direct depthwise everywhere by default";
}

// Writes an input file for the torch reference. Keys and weights are generated again from the
// geometry and seed, so both must equal those of the model under test, or the two sides compute
// with different weights. An empty path reports a failed write.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const char* block,
                       const std::vector<float>& mel, int n_frames, const std::vector<int32_t>& tokens,
                       const std::vector<float>& encoder_out = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", block);
  // An upper bound for the reference's greedy loop. The network test asserts fewer than 60 tokens,
  // which shows that the loop ended before reaching the bound.
  w.set_u32("cfg.max_new", 60);
  w.add_values("in.mel", {n_frames, 128}, mel);
  w.add_i32("in.tokens", {int64_t(tokens.size())}, tokens);
  // Only the decoder case passes an encoder output. Its width is derived by dividing by 13, the
  // column count of the 16000-sample clip, so a clip of another length needs another divisor.
  if (!encoder_out.empty())
    w.add_values("in.encoder_out", {int64_t(encoder_out.size() / 13), 13}, encoder_out);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// gtest finds PrintTo by argument-dependent lookup and prints the label in place of the raw bytes.
// The label also becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
struct NetworkCase {
  const char* label;
  Geometry g;
  friend void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.label; }
};

// Changes projection, prompt format and activation together, so that this case and the default
// geometry cover both settings of each between them.
Geometry with_projection() {
  Geometry g;
  g.projection = true;
  g.D = 48;
  g.prompt_format = "canary2";
  g.activation = "silu";
  return g;
}

class CanaryNetwork : public testing::TestWithParam<NetworkCase> {};

// The encoder (F16 tolerance: the pre-encode gathers its columns in half precision) and whole runs
// on both decode paths against the torch reference.
TEST_P(CanaryNetwork, EncoderAndGreedyRunsMatchTorch) {
  const NetworkCase& c = GetParam();
  const std::string path = write_model(std::string("net_") + c.label + ".gguf", c.g, 7);
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(16000);
  // This run leaves the features, the encoder output and the filled cache in the session, and the
  // rest of the test reads all three. The reference gets these same features, so the comparison
  // starts behind the front end.
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  const int n_frames = int(l.s()->features.size() / 128);
  // Must equal the prompt that the run above built from null parameters: English to English with
  // punctuation. With another prompt the greedy reference would answer a different question.
  std::vector<int32_t> prompt =
      std::string(c.g.prompt_format) == "canary"
          ? ca::build_prompt_canary(l.m()->hparams, kEn, kEn, "asr", true)
          : ca::build_prompt_canary2(*l.m(), kEn, kEn, true);
  ASSERT_FALSE(prompt.empty());
  // Four extra ids carry the decoder comparison past the prompt. Their values need only be valid
  // token ids.
  std::vector<int32_t> longer = prompt;
  for (int32_t t : {40, 77, 15, 150}) longer.push_back(t);
  const std::string enc_case = write_case(std::string(c.label) + "_enc.case", c.g, 7, "canary.encoder",
                                          l.s()->features, n_frames, prompt);
  // The decoder case receives the session's own encoder output, so encoder rounding does not add
  // to the decoder's error. The greedy case starts from the features and covers the whole chain.
  const std::string dec_case = write_case(std::string(c.label) + "_dec.case", c.g, 7, "canary.decoder",
                                          l.s()->features, n_frames, longer, l.s()->encoder_out);
  const std::string greedy_case = write_case(std::string(c.label) + "_greedy.case", c.g, 7, "canary.greedy",
                                             l.s()->features, n_frames, prompt);
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, dec_case, greedy_case}));
  const std::vector<float> want_enc = vocrin_kit::read_reference(enc_case);
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->encoder_out, want_enc, vocrin_kit::kF16Tolerance));
  // The output has the decoder's width: 64 * 13 = 832 values by default, 48 * 13 = 624 with the
  // projection.
  ASSERT_EQ(l.s()->encoder_out.size(), size_t(c.g.D) * 13);

  // The decoder over the prompt and four more tokens, through the cache the run left.
  const auto* m = l.m();
  auto* s = l.s();
  const int n = int(longer.size());
  // The same logits are computed through both attention variants against one reference, each with
  // its own tolerance.
  for (bool flash : {false, true}) {
    // Declared outside the callbacks because the first one builds the graph and the second fills
    // that graph's input tensors.
    vocrin::aed::DecoderGraph g;
    const std::vector<float> got = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph* gf) {
          g = ca::build_decoder_graph_kv(ctx, m->weights, m->hparams, s->kv, n, 0, 13, false, flash);
          // Every node is added and not the logits alone, since expanding from the logits would
          // reach only what they depend on. A null graph skips the loop.
          for (int i = 0; g.graph != nullptr && i < ggml_graph_n_nodes(g.graph); ++i)
            ggml_build_forward_expand(gf, ggml_graph_node(g.graph, i));
          return g.logits;
        },
        [&] {
          ggml_backend_tensor_set(g.token_ids, longer.data(), 0, size_t(n) * 4);
          std::vector<int32_t> pos;
          for (int i = 0; i < n; ++i) pos.push_back(i);
          ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
          // Row q hides each key k > q with a large negative score. For three tokens the rows are
          // (0, -1e9, -1e9), (0, 0, -1e9) and (0, 0, 0).
          std::vector<float> mask(size_t(n * n));
          for (int q = 0; q < n; ++q)
            for (int k = 0; k < n; ++k) mask[size_t(q * n + k)] = k > q ? -1e9f : 0.0f;
          ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
        });
    EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(dec_case),
                                      flash ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance))
        << "flash " << flash;
  }

  // The reference returns its tokens as floats, which hold ids of this size exactly, so the cast
  // loses nothing.
  std::vector<int32_t> want;
  for (float f : vocrin_kit::read_reference(greedy_case)) want.push_back(int32_t(f));
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), 60u);
  // The raw text keeps control tokens, the full text does not. The expected full text is therefore
  // decoded from the filtered ids and loses one leading space, not more.
  std::vector<int32_t> text_tokens;
  for (int32_t t : want)
    if (!m->tok.is_control(t)) text_tokens.push_back(t);
  std::string text = m->tok.decode(text_tokens.data(), text_tokens.size());
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  EXPECT_EQ(vocrin_raw_text(l.session), m->tok.decode(want.data(), want.size()));
  EXPECT_EQ(vocrin_full_text(l.session), text);
  // The Vulkan back end takes the other decode path, so equal text here ties both paths to the
  // same reference.
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
  ASSERT_EQ(vocrin_run(gpu.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(vocrin_full_text(gpu.session), text) << "step graph";
}

INSTANTIATE_TEST_SUITE_P(Geometries, CanaryNetwork,
                         testing::Values(NetworkCase{"canary", Geometry{}},
                                         NetworkCase{"canary2_projected", with_projection()}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CanaryRun, TranslationLanguagesAndRefusals) {
  // All three languages have token ids but fr>de is not listed, which lets the last refusal below
  // come from the pair check and not from a missing language.
  const std::string path = write_model("run.gguf", Geometry{}, 9, [](vocrin_kit::ModelWriter& w) {
    const char* pairs[] = {"en>de", "de>en", "en>fr"};
    gguf_set_arr_str(w.gguf(), "stt.translation.pairs", pairs, 3);
  });
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  const std::vector<float> pcm = chirp(16000);
  // Each call sets the defaults first and then overrides them, and returns status and text
  // together so that two runs can be compared in one step.
  auto run = [&](int32_t task, const char* src, const char* tgt, int32_t pnc = 0) {
    vocrin_run_params p;
    vocrin_run_params_init(&p);
    p.task = task;
    p.language = src;
    p.target_language = tgt;
    p.pnc = pnc;
    const vocrin_status st = ca::run(l.session, pcm.data(), 16000, &p);
    return std::make_pair(st, std::string(l.s()->text));
  };
  const auto en = run(VOCRIN_TASK_TRANSCRIBE, "en", nullptr);
  const auto to_de = run(VOCRIN_TASK_TRANSLATE, "en", "de");
  ASSERT_EQ(en.first, VOCRIN_STATUS_OK);
  ASSERT_EQ(to_de.first, VOCRIN_STATUS_OK);
  // Different texts show that the parameters reach the decoder; otherwise the equality check that
  // follows would prove little.
  EXPECT_NE(en.second, to_de.second) << "the prompt's task and target steer the text";
  EXPECT_EQ(run(VOCRIN_TASK_TRANSCRIBE, "en", "de"), en) << "a target is read only for translation";
  {
    vocrin_test::LogCapture log;
    EXPECT_EQ(run(VOCRIN_TASK_TRANSCRIBE, "xx", nullptr).first, VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: source language 'xx' has no token id (model supports 3 langs)"));
    EXPECT_EQ(run(VOCRIN_TASK_TRANSLATE, "en", "zz").first, VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: target language 'zz' has no token id"));
    EXPECT_EQ(run(VOCRIN_TASK_TRANSLATE, "fr", "de").first, VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: translation pair 'fr>de' is not advertised"));
  }
  // A "canary2" file without the start-of-context id cannot build its prompt.
  Geometry g2;
  g2.prompt_format = "canary2";
  Loaded two;
  // The file still loads, since the id is optional there. The failure appears at the run, when the
  // "canary2" prompt needs it.
  ASSERT_NO_FATAL_FAILURE(open(&two, write_model("run_c2.gguf", g2, 9, [](vocrin_kit::ModelWriter& w) {
    gguf_remove_key(w.gguf(), "stt.canary.special.startofcontext_id");
  })));
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin_run(two.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("canary run: failed to build prompt for format='canary2'"));
}

TEST(CanaryRun, CapacityTruncationAndTheEndToken) {
  const std::string path = write_model("cap.gguf");
  const std::vector<float> pcm = chirp(16000);
  // One size lies below the prompt length and one equals it: with n_ctx = 5 the prompt fits, but
  // not a single output token would.
  for (int n_ctx : {3, 5}) {  // no room after the 5-token prompt
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendCpu, n_ctx));
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT) << n_ctx;
    EXPECT_TRUE(log.contains("canary run: n_ctx=" + std::to_string(n_ctx) + " leaves no room after the 5-token prompt"));
  }
  // Both decode paths must stop at the same place: 7 - 5 = 2 tokens. Truncation has its own
  // status, yet the shortened result stays valid.
  for (int32_t kind : {vocrin::kBackendCpu, vocrin::kBackendVulkan}) {
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, kind, 7));  // two tokens
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED) << kind;
    EXPECT_TRUE(log.contains("canary run: output truncated at 2 tokens")) << kind;
    EXPECT_TRUE(l.s()->valid);
  }
  // The first predicted token is already the end token. That is a successful run without a result,
  // not an error.
  Geometry g;
  g.ending = Ending::at_once;
  Loaded none;
  ASSERT_NO_FATAL_FAILURE(open(&none, write_model("cap_end.gguf", g)));
  EXPECT_EQ(vocrin_run(none.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_FALSE(none.s()->valid);
  EXPECT_TRUE(none.s()->segments.empty());
}

// Runs all clips in one batch and returns status and text per clip. An empty clip is passed as a
// null pointer with count 0. The call itself must return OK even when single clips fail, because
// their failures are reported in the results.
std::vector<std::pair<vocrin_status, std::string>> batch(const Loaded& l, const std::vector<std::vector<float>>& pcm,
                                                         const vocrin_run_params* params = nullptr) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& p : pcm) {
    ptrs.push_back(p.empty() ? nullptr : p.data());
    counts.push_back(int32_t(p.size()));
  }
  // Results are appended behind earlier ones, so old entries would shift the comparison.
  l.s()->batch_results.clear();
  EXPECT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), int32_t(pcm.size()), params),
            VOCRIN_STATUS_OK);
  std::vector<std::pair<vocrin_status, std::string>> out;
  for (const auto& r : l.s()->batch_results) out.emplace_back(r.status, r.text);
  return out;
}

TEST(CanaryBatch, EveryUtteranceAsItsOwnRunOnBothPaths) {
  Geometry g;
  // At the 8 * 160 samples per position used for the limit in the load test, 20 positions cover
  // 25600 samples. The clips of 16000 and 12000 fit, the one of 30000 does not.
  g.pos_emb_max_len = 20;
  const std::string path = write_model("batch.gguf", g, 9);
  const std::vector<std::vector<float>> pcm{chirp(16000), {}, noise(12000), chirp(30000)};
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  p.task = VOCRIN_TASK_TRANSLATE;
  p.language = "en";
  p.target_language = "de";
  const std::vector<const vocrin_run_params*> runs{nullptr, &p};
  for (const vocrin_run_params* params : runs) {
    // Running the clips one after another gives the expected results. The empty clip is not run;
    // its expected entry is written by hand.
    Loaded single;
    ASSERT_NO_FATAL_FAILURE(open(&single, path));
    std::vector<std::pair<vocrin_status, std::string>> want;
    for (const auto& a : pcm) {
      if (a.empty()) {
        want.emplace_back(VOCRIN_STATUS_INVALID_ARGUMENT, "");
        continue;
      }
      const vocrin_status st = vocrin_run(single.session, a.data(), int32_t(a.size()), params);
      // These two statuses come with a text. For any other the batch must report an empty one.
      const bool text = st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED;
      want.emplace_back(st, text ? std::string(vocrin_full_text(single.session)) : std::string());
    }
    // Guards the comparison itself: one clip must really be refused, and the two transcribed clips
    // must differ, or swapped rows would go unnoticed.
    ASSERT_EQ(want[3].first, VOCRIN_STATUS_INPUT_TOO_LONG);
    ASSERT_NE(want[0].second, want[2].second);
    Loaded cpu, gpu;
    ASSERT_NO_FATAL_FAILURE(open(&cpu, path));
    ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
    EXPECT_EQ(batch(cpu, pcm, params), want);
    EXPECT_EQ(batch(gpu, pcm, params), want);
    // The cache is laid out for all four clips, including the two that are refused.
    EXPECT_EQ(gpu.s()->kv.n_batch, 4);
  }
}

}  // namespace

namespace {

// The "canary2" prompts of nine and ten tokens leave no room in a context of their own size.
TEST(CanaryRun, TheLongerPromptsNeedTheirRoomToo) {
  const std::vector<float> pcm = chirp(16000);
  struct Case {
    bool single_sp;
    int prompt;
  };
  // The single_sp flag accounts for the tenth token, the extra piece in front.
  for (const Case& c : {Case{false, 9}, Case{true, 10}}) {
    SCOPED_TRACE(c.prompt);
    Geometry g;
    g.prompt_format = "canary2";
    g.single_sp = c.single_sp;
    // Both cases write to the same file name. This works because the models of one case are
    // released at the end of its iteration, before the file is written again.
    const std::string path = write_model("cap2.gguf", g);
    for (int n_ctx : {c.prompt - 1, c.prompt}) {
      Loaded l;
      ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendCpu, n_ctx));
      vocrin_test::LogCapture log;
      EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT) << n_ctx;
      EXPECT_TRUE(log.contains("canary run: n_ctx=" + std::to_string(n_ctx) + " leaves no room after the " +
                               std::to_string(c.prompt) + "-token prompt"));
    }
    Loaded l;
    // One slot more than the prompt, 10 or 11, is the smallest context that runs: it yields one
    // token and then counts as truncated.
    ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendCpu, c.prompt + 1));
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED) << "one token";
  }
}

}  // namespace
