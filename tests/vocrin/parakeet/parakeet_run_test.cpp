// The Parakeet offline run through vocrin_run on tiny models of every head and encoder kind, and
// the result built from decoded tokens: words, tags, times, timestamp kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "parakeet/tiny_parakeet.h"
#include "core/graph/compute.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace parakeet_test;
using vocrin::parakeet::ParakeetToken;

// Runs small random models end to end and checks what a caller sees: status, text, tokens and
// times. Most runs go through vocrin_run, while a few tests call a single step directly, such as
// the prompt lookup, the mask builders or the encoder graph, to reach cases a normal run does not
// produce. The result tests skip audio altogether: they put hand-written tokens into the session
// and build the result from them. Several tests change a loaded model or session in memory, so
// they open their own instead of sharing one.
std::string run_text(const Loaded& l, const std::vector<float>& pcm, vocrin_status* st = nullptr,
                     const vocrin_run_params* p = nullptr) {
  const vocrin_status s = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), p);
  if (st != nullptr) *st = s;
  return vocrin_full_text(l.session);
}

// Checks that the paths hold together, not what they say: random weights give arbitrary text, so
// it only has to be non-empty and repeatable.
TEST(ParakeetRun, EveryHeadAndEncoderKindTranscribes) {
  struct Case {
    const char* label;
    Geometry g;
  };
  std::vector<Case> cases;
  // The later cases keep the default TDT head and vary the encoder alone.
  for (auto head : {ParakeetHeadKind::tdt, ParakeetHeadKind::rnnt, ParakeetHeadKind::ctc}) {
    Geometry g;
    g.head = head;
    cases.push_back({head == ParakeetHeadKind::tdt ? "tdt" : head == ParakeetHeadKind::rnnt ? "rnnt" : "ctc", g});
  }
  {
    Geometry g;
    // Chunks of two frames (right context 1) with two chunks of left context.
    g.style = AttContextStyle::chunked_limited, g.att_left = 4, g.att_right = 1;
    cases.push_back({"chunked_limited", g});
  }
  {
    Geometry g;
    // A window limited on both sides, combined with the layer-norm, bias-free and unscaled
    // variants.
    g.att_left = 3, g.att_right = 2, g.norm = ConvNormType::layer_norm, g.use_bias = false, g.xscaling = false;
    cases.push_back({"banded, layer norm, no bias", g});
  }
  {
    Geometry g;
    // With a single block the first, middle and last block are the same one.
    g.layers = 1;
    cases.push_back({"one block", g});
  }
  {
    Geometry g;
    g.matrix_type = GGML_TYPE_F16, g.conv_type = GGML_TYPE_F16;
    cases.push_back({"f16", g});
  }
  {
    Geometry g;
    // No speaker supervision is passed, so a model with these kernels must also transcribe as an
    // ordinary one.
    g.speaker_kernel = true, g.background_kernel = true;
    cases.push_back({"speaker kernels", g});
  }
  const std::vector<float> pcm = chirp(24000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("run_") + c.label + ".gguf", c.g, 11)));
    vocrin_status st = VOCRIN_STATUS_OK;
    const std::string text = run_text(l, pcm, &st);
    EXPECT_EQ(st, VOCRIN_STATUS_OK);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(l.session->valid);
    // The second run reuses the session, so any state left over from the first would show up as
    // different text.
    EXPECT_EQ(run_text(l, pcm), text) << "the same audio again";
    EXPECT_EQ(l.s()->decoded.empty(), false);
    EXPECT_GT(vocrin_n_tokens(l.session), 0);
    // No parameters were given, so the default request must come back as token timestamps, the
    // finest kind.
    EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), VOCRIN_TIMESTAMPS_TOKEN) << "native granularity";
  }
}

TEST(ParakeetRun, EncoderOutputHasOneRowPerSubsampledFrame) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("frames.gguf")));
  // 16000 samples: 101 feature frames, then 51, 26, 13 encoder frames.
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // Thirteen rows of 32 values, 416 in all.
  EXPECT_EQ(l.s()->encoder_out.size(), size_t(13 * 32));
  for (const ParakeetToken& t : l.s()->decoded) {
    EXPECT_GE(t.frame, 0);
    EXPECT_LT(t.frame, 13);
  }
  // Tokens take their times from the frames: 80 ms a frame.
  for (int32_t i = 0; i < vocrin_n_tokens(l.session); ++i) {
    vocrin_token t;
    vocrin_token_init(&t);
    ASSERT_EQ(vocrin_get_token(l.session, i, &t), VOCRIN_STATUS_OK);
    // Both ends are whole frames: frame 12 starts at 960 ms, and a time off this grid would mean
    // the frames were scaled wrongly.
    EXPECT_EQ(t.start_ms % 80, 0);
    EXPECT_EQ(t.end_ms % 80, 0);
  }
}

TEST(ParakeetRun, APromptedModelPicksItsPromptByLanguage) {
  Geometry g;
  g.prompts = 3;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("prompted.gguf", g, 5)));
  const std::vector<float> pcm = chirp(20000);
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  vocrin_status st;
  // The parameters are freshly initialised and name no language, so this is the model's own choice
  // of prompt.
  const std::string auto_text = run_text(l, pcm, &st, &p);
  EXPECT_EQ(st, VOCRIN_STATUS_OK);
  p.language = "en-US";
  EXPECT_EQ(run_text(l, pcm, &st, &p), auto_text) << "no auto id: the first dictionary index, en-US's";
  EXPECT_EQ(st, VOCRIN_STATUS_OK);
  p.language = "de-DE";
  run_text(l, pcm, &st, &p);
  EXPECT_EQ(st, VOCRIN_STATUS_OK);
  // A copy, because the next run overwrites the session's encoder output.
  std::vector<float> de = l.s()->encoder_out;
  p.language = "en-US";
  run_text(l, pcm, &st, &p);
  // Compares encoder output rather than text, since two prompts can still lead to the same words.
  EXPECT_NE(l.s()->encoder_out, de) << "the prompt reaches the encoder output";

  vocrin_test::LogCapture log;
  // Calls the family's run directly. The parameters are static because the lambda returns their
  // address, which must outlive it.
  const vocrin_status fr = vocrin::parakeet::run(l.session, pcm.data(), int32_t(pcm.size()), [] {
    static vocrin_run_params q;
    vocrin_run_params_init(&q);
    q.language = "fr-FR";
    return &q;
  }());
  EXPECT_EQ(fr, VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("parakeet run: language \"fr-FR\" not in prompt dictionary"));
}

// Covers the lookup order: prompts off gives -1, a named locale gives its own index, and no name
// gives the auto id if there is one, otherwise the first index.
TEST(ParakeetRun, PromptLookupFollowsAutoIdThenTheFirstIndex) {
  vocrin::parakeet::ParakeetHParams hp;
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, "en-US"), -1) << "prompts off";
  hp.prompt_enabled = true;
  // The two lists run in parallel: en-US has index 4 and de-DE has index 2.
  hp.prompt_locales = {"en-US", "de-DE"};
  hp.prompt_indices = {4, 2};
  hp.prompt_auto_id = -1;
  // A null and an empty language mean the same, and with no auto id both take the first index, 4.
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, nullptr), 4);
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, ""), 4);
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, "de-DE"), 2);
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, "de"), -1) << "byte for byte";
  // 0 is a valid auto id and wins over the first index; -1 is the value that stands for none.
  hp.prompt_auto_id = 0;
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, ""), 0);
  hp.prompt_auto_id = -1;
  // With no auto id and no entries nothing is left to fall back on. The lists are cleared together
  // because they are read as pairs.
  hp.prompt_indices.clear();
  hp.prompt_locales.clear();
  EXPECT_EQ(vocrin::parakeet::lookup_prompt_id(hp, nullptr), -1);
}

TEST(ParakeetRun, PositionTableAndChunkedMask) {
  std::vector<float> pos;
  // Width 4, 5 rows, and position 2 in the first row, which makes 20 values.
  vocrin::parakeet::fill_pos_table(&pos, 4, 5, 2);
  ASSERT_EQ(pos.size(), 20u);
  // Row r is position 2 - r; elements sin(p w0), cos(p w0), sin(p w1), cos(p w1), w1 = 1/100.
  for (int r = 0; r < 5; ++r) {
    const float p = float(2 - r);
    EXPECT_NEAR(pos[size_t(r * 4 + 0)], std::sin(p), 1e-6);
    EXPECT_NEAR(pos[size_t(r * 4 + 1)], std::cos(p), 1e-6);
    EXPECT_NEAR(pos[size_t(r * 4 + 2)], std::sin(p * 0.01f), 1e-6);
    EXPECT_NEAR(pos[size_t(r * 4 + 3)], std::cos(p * 0.01f), 1e-6);
  }
  // Chunks of 2 (right 1), one chunk of left context (left 2): query q sees [max(q/2 - 1, 0)*2, (q/2+1)*2).
  std::vector<float> mask;
  vocrin::parakeet::fill_chunked_mask(&mask, 6, 2, 1);
  // An 'o' marks a cell that is open. Query 4 lies in chunk 2 and sees from (2 - 1) * 2 = 2 up to
  // (2 + 1) * 2 = 6, which is "..oooo".
  const char* want[] = {"oo....", "oo....", "oooo..", "oooo..", "..oooo", "..oooo"};
  // The mask is added to the attention scores: 0 leaves a cell open and minus infinity closes it.
  for (int q = 0; q < 6; ++q)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(mask[size_t(q * 6 + k)] == 0.0f, want[q][k] == 'o') << "q " << q << " k " << k;
  // The chunk size is right + 1, which is 0 here, so this case must be caught before anything is
  // divided by it.
  vocrin::parakeet::fill_chunked_mask(&mask, 3, 2, -1);
  for (float v : mask) EXPECT_TRUE(std::isinf(v) && v < 0) << "right < 0 opens no cell";
}

TEST(ParakeetRun, PromptOneHotAndSpeakerMask) {
  std::vector<float> oh;
  // Three prompts, two frames and two batch items: four rows of 0 0 1, although one id was given.
  ASSERT_TRUE(vocrin::parakeet::fill_prompt_one_hot(&oh, 3, 2, 2, {2}));
  EXPECT_EQ(oh, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1})) << "the first id for every batch item";
  // The ids run from 0 to 2, so 3 is refused.
  EXPECT_FALSE(vocrin::parakeet::fill_prompt_one_hot(&oh, 3, 2, 1, {3}));
  // With a batch of 0 there is no row to fill, so even an id outside the range does no harm.
  EXPECT_TRUE(vocrin::parakeet::fill_prompt_one_hot(&oh, 3, 2, 0, {7}));
}

// ---- the result of decoded tokens --------------------------------------------------------------

struct Built {
  Loaded l;
  // A fatal assertion inside open() leaves only open() itself, so a test that uses this should
  // check the model before going on.
  explicit Built(const char* name) { open(&l, write_model(name)); }
  // Puts the given tokens where a decode would leave them and builds the result. The old result is
  // cleared first, so one instance can be built again and again with other parameters.
  void build(const std::vector<ParakeetToken>& toks, const vocrin_run_params* p) {
    l.session->reset_result();
    l.s()->decoded = toks;
    vocrin::parakeet::build_result(l.s(), l.m(), p);
  }
};

TEST(ParakeetResult, WordsTagsTimesAndTimestampKinds) {
  Built b("result.gguf");
  ASSERT_NE(b.l.model, nullptr);
  // "▁b" "k" "▁c": two words; frame 10 with duration 2 is 800-960 ms.
  const std::vector<ParakeetToken> toks = {{1, 0.5f, 10, 2}, {23, 0.5f, 12, 1}, {kTag, 0.9f, 13, 1}, {2, 0.25f, 14, 3}};
  // A token is given as id, confidence, first frame and duration in frames, so the tag sits
  // between the two words, on frame 13.
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  b.build(toks, &p);
  // Stays valid over the later builds, which refill the same session.
  vocrin_session* s = b.l.session;
  EXPECT_TRUE(s->valid);
  EXPECT_STREQ(vocrin_full_text(s), "bk c");
  EXPECT_STREQ(vocrin_raw_text(s), " bk<en-US> c") << "raw text keeps the tag and is not normalised";
  ASSERT_EQ(vocrin_n_tokens(s), 3) << "the tag is dropped";
  ASSERT_EQ(vocrin_n_words(s), 2);
  vocrin_token t;
  vocrin_token_init(&t);
  ASSERT_EQ(vocrin_get_token(s, 0, &t), VOCRIN_STATUS_OK);
  // Start is 10 * 80 ms, and end is (10 + 2) * 80 ms.
  EXPECT_EQ(t.start_ms, 800);
  EXPECT_EQ(t.end_ms, 960);
  EXPECT_EQ(t.word_index, 0);
  float conf;
  // The score field holds the bits of a float, so they are copied out; converting the number would
  // give a different value.
  std::memcpy(&conf, &t.aux, sizeof conf);
  EXPECT_EQ(conf, 0.5f) << "the confidence travels as the token's score";
  vocrin_word w;
  vocrin_word_init(&w);
  ASSERT_EQ(vocrin_get_word(s, 0, &w), VOCRIN_STATUS_OK);
  EXPECT_STREQ(w.text, "bk");
  EXPECT_EQ(w.first_token, 0);
  EXPECT_EQ(w.n_tokens, 2);
  EXPECT_EQ(w.start_ms, 800);
  // A word ends with its last token: frame 12 plus 1 is 13, and 13 * 80 = 1040 ms.
  EXPECT_EQ(w.end_ms, 1040);
  ASSERT_EQ(vocrin_get_word(s, 1, &w), VOCRIN_STATUS_OK);
  EXPECT_STREQ(w.text, "c");
  // The second word starts at 14 * 80 = 1120 ms and ends at 17 * 80 = 1360 ms. The gap from 1040
  // ms is the dropped tag's frame.
  EXPECT_EQ(w.start_ms, 1120);
  EXPECT_EQ(w.end_ms, 1360);
  vocrin_segment g;
  vocrin_segment_init(&g);
  ASSERT_EQ(vocrin_n_segments(s), 1);
  ASSERT_EQ(vocrin_get_segment(s, 0, &g), VOCRIN_STATUS_OK);
  EXPECT_STREQ(g.text, "bk c");
  EXPECT_EQ(g.start_ms, 800);
  EXPECT_EQ(g.end_ms, 1360);

  // With this flag the tag counts as a token and stays in the text, which is still stripped of its
  // leading space.
  p.flags = VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS;
  b.build(toks, &p);
  EXPECT_EQ(vocrin_n_tokens(s), 4);
  EXPECT_STREQ(vocrin_full_text(s), "bk<en-US> c");
  // Back to dropping tags, which the token counts in the table below rely on.
  p.flags = 0;

  // The kind asked for, the kind that must be reported, how many tokens and words the result then
  // holds, and the segment's times.
  struct Kind {
    int32_t ask, got, tokens, words;
    int64_t seg_start, seg_end;
  };
  // A coarser kind leaves out the finer lists: segment has neither tokens nor words, and word has
  // no tokens. With none, even the segment's times are 0. The default gives the same as token.
  for (const Kind& k : {Kind{VOCRIN_TIMESTAMPS_NONE, 0, 0, 0, 0, 0}, Kind{VOCRIN_TIMESTAMPS_DEFAULT, 4, 3, 2, 800, 1360},
                        Kind{VOCRIN_TIMESTAMPS_SEGMENT, 2, 0, 0, 800, 1360},
                        Kind{VOCRIN_TIMESTAMPS_WORD, 3, 0, 2, 800, 1360}, Kind{VOCRIN_TIMESTAMPS_TOKEN, 4, 3, 2, 800, 1360}}) {
    SCOPED_TRACE(k.ask);
    p.timestamps = k.ask;
    b.build(toks, &p);
    EXPECT_EQ(vocrin_returned_timestamp_kind(s), k.got);
    EXPECT_EQ(vocrin_n_tokens(s), k.tokens);
    EXPECT_EQ(vocrin_n_words(s), k.words);
    ASSERT_EQ(vocrin_get_segment(s, 0, &g), VOCRIN_STATUS_OK);
    EXPECT_EQ(g.start_ms, k.seg_start);
    EXPECT_EQ(g.end_ms, k.seg_end);
    // The text does not depend on the kind of timestamps.
    EXPECT_STREQ(g.text, "bk c");
    if (k.got == VOCRIN_TIMESTAMPS_WORD) {
      ASSERT_EQ(vocrin_get_word(s, 1, &w), VOCRIN_STATUS_OK);
      EXPECT_EQ(w.n_tokens, 0) << "words without token references";
      EXPECT_EQ(g.n_tokens, 0);
    }
  }
}

// A lone tag is dropped, which leaves no token at all. The raw text is empty as well, although raw
// text otherwise keeps tags. Passing no parameters is allowed.
TEST(ParakeetResult, NoTokenLeavesAnInvalidEmptyResult) {
  Built b("empty.gguf");
  b.build({{kTag, 1.0f, 0, 1}}, nullptr);
  EXPECT_FALSE(b.l.session->valid);
  EXPECT_STREQ(vocrin_full_text(b.l.session), "");
  EXPECT_STREQ(vocrin_raw_text(b.l.session), "");
  EXPECT_EQ(vocrin_returned_timestamp_kind(b.l.session), 0);
}

TEST(ParakeetResult, LanguageTagsAndSpaces) {
  Built b("tags.gguf");
  vocrin::Tokenizer tok;
  // A tag has angle brackets, two or three lower-case letters, a hyphen and a region. The refused
  // ones lack the region or the brackets, have too long or too short a part, use capitals for the
  // language, or an underscore for the hyphen.
  tok.tokens = {"<en-US>", "<spa-ES>", "<en>", "<en-ABCDE>", "<EN-US>", "<en-U>", "<e-US>", "en-US", "<en_US>"};
  const bool want[] = {true, true, false, false, false, false, false, false, false};
  for (size_t i = 0; i < tok.tokens.size(); ++i)
    EXPECT_EQ(vocrin::parakeet::is_special_token(tok, int32_t(i)), want[i]) << tok.tokens[i];
  // Runs of spaces become one, and spaces at both ends go, so a string of spaces alone ends up
  // empty.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a   b  ", "a b"}, {"", ""}, {"a", "a"}, {"   ", ""}, {"a  b c", "a b c"}}) {
    std::string s = in;
    vocrin::parakeet::normalize_spaces(&s);
    EXPECT_EQ(s, out) << "'" << in << "'";
  }
  // 2.5 ms lies exactly between two values; rounding half to even would give 2.
  EXPECT_EQ(vocrin::parakeet::frame_ms(2.5, 1), 3) << "half away from zero";
  EXPECT_EQ(vocrin::parakeet::frame_ms(80.0, 12), 960);
}

TEST(ParakeetRun, ASessionOfAnotherFamilyIsRefused) {
  vocrin_model other;
  // A recognisable value that is never dereferenced; it shows whether a refused call writes to its
  // output.
  vocrin_session* out = reinterpret_cast<vocrin_session*>(&other);
  EXPECT_EQ(vocrin::parakeet::init_context(&other, nullptr, &out), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, reinterpret_cast<vocrin_session*>(&other)) << "left untouched";
}

TEST(ParakeetRun, AFrontEndThatFailsReturnsItsStatus) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("short.gguf")));
  // Takes the front end away after a good load, so the failure occurs during the run and its
  // status has to pass through vocrin_run unchanged.
  l.m()->mel.reset();
  vocrin_test::LogCapture log;
  const std::vector<float> pcm = chirp(1600);
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet run: model has no MelFrontend (load skipped?)"));
}

}  // namespace

namespace {

TEST(ParakeetRun, EncoderRefusalsAndDiarizationWithoutADiarizer) {
  const std::vector<float> pcm = parakeet_test::chirp(16000);
  {
    // Refused by the load, before a run could meet it.
    SCOPED_TRACE("100 mels");
    parakeet_test::Geometry g;
    // 100 leaves a remainder of 4 when divided by 8.
    g.mels = 100;
    const std::string path = parakeet_test::write_model("mels100.gguf", g);
    EXPECT_TRUE(vocrin_kit::load_refused(path, "parakeet: stt.frontend.num_mels=100 is not a multiple of the subsampling factor 8"));
  }
  {
    SCOPED_TRACE("subsampling 4");
    parakeet_test::Loaded l;
    ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&l, parakeet_test::write_model("sub4.gguf")));
    // The file itself is valid; the value is changed in memory, so the encoder's own check is what
    // refuses it.
    l.m()->hparams.subsampling_factor = 4;
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"));
    // Put back so that the same session can show that a failed run leaves nothing behind that
    // blocks the next one.
    l.m()->hparams.subsampling_factor = 8;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK) << "the session stays usable";
  }
  {
    SCOPED_TRACE("diarize on, no diarizer");
    parakeet_test::Loaded l;
    ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&l, parakeet_test::write_model("nodiar.gguf")));
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    const std::string single = vocrin_full_text(l.session);
    vocrin_run_params p;
    vocrin_run_params_init(&p);
    // Asks for diarization from a model that has no diarizer: the run succeeds and gives the same
    // text as without the request.
    p.diarize = 2;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &p), VOCRIN_STATUS_OK);
    EXPECT_EQ(vocrin_full_text(l.session), single);
  }
  {
    SCOPED_TRACE("a single block");
    parakeet_test::Geometry g;
    g.layers = 1;
    parakeet_test::Loaded l;
    ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&l, parakeet_test::write_model("single.gguf", g)));
    // The graph is built by hand below, without a run, so the session needs an empty context of 4
    // MiB to hold its tensors.
    ASSERT_TRUE(vocrin::graph::reset_compute_ctx(l.session, 4 << 20));
    vocrin::parakeet::ParakeetEncoderGraph eg;
    vocrin::parakeet::build_encoder_graph(&eg, l.session->compute_ctx, l.m()->weights, l.m()->hparams, 101, 0, "CPU",
                                          nullptr, 1, 0);
    ASSERT_NE(eg.graph, nullptr);
    // Middle and last block are both block 0, whose output is already kept as block0_out, so the
    // two separate outputs stay null.
    EXPECT_EQ(eg.mid_index, 0);
    EXPECT_EQ(eg.last_index, 0);
    EXPECT_EQ(eg.mid_out, nullptr);
    EXPECT_EQ(eg.last_out, nullptr);
    EXPECT_NE(eg.block0_out, nullptr);
    EXPECT_STREQ(ggml_get_name(eg.block0_attn), "enc.block.0.after_attn");
    // 101 feature frames become 13 encoder frames, which gives 25 positions, from 12 to -12.
    EXPECT_EQ(eg.pos_emb_in->ne[1], 2 * 13 - 1) << "2T - 1 rows without a window";
    vocrin::parakeet::ParakeetHParams banded = l.m()->hparams;
    banded.att_context_left = 70, banded.att_context_right = 13;
    vocrin::parakeet::build_encoder_graph(&eg, l.session->compute_ctx, l.m()->weights, banded, 101, 0, "CPU", nullptr,
                                          1, vocrin::parakeet::encoder_flags(true, 0, 0));
    ASSERT_NE(eg.graph, nullptr);
    // 70 to the left, 13 to the right and the frame itself: 84 rows, set by the window and not by
    // the 13 frames.
    EXPECT_EQ(eg.pos_emb_in->ne[1], 84);
    EXPECT_EQ(eg.attn_pad_mask_in, nullptr) << "a batch of one makes no batched masks";
    EXPECT_EQ(eg.chunked_mask_in, nullptr);
    vocrin_test::LogCapture log;
    // Zero frames are refused, and the graph pointer left by the build before must be cleared,
    // since callers test it to detect failure.
    vocrin::parakeet::build_encoder_graph(&eg, l.session->compute_ctx, l.m()->weights, banded, 0, 0, "CPU", nullptr, 1,
                                          0);
    EXPECT_EQ(eg.graph, nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: invalid arg (ctx="));
  }
}

}  // namespace

namespace {

TEST(ParakeetRun, SpeakerSupervisionFromAHandMadeRecord) {
  const std::vector<float> pcm = parakeet_test::chirp(16000);  // 13 encoder frames
  parakeet_test::Geometry g;
  // Supervision in mode 1 needs these kernels; the last part of the test shows the refusal without
  // them.
  g.speaker_kernel = true, g.background_kernel = true;
  parakeet_test::Loaded l;
  ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&l, parakeet_test::write_model("supervised.gguf", g, 9)));
  vocrin::parakeet::SpeakerSupervision sup;
  sup.mode = 1;
  sup.kept = {0, 2, 4, 6, 40, -1};  // the last two lie outside the frames and are dropped
  // Target and background hold one value for each encoder frame, before any frame is dropped.
  sup.target.assign(13, 1.0f);
  sup.background.assign(13, 0.0f);
  // run_single is called directly here, so the test clears the previous result itself before each
  // call.
  l.session->reset_result();
  ASSERT_EQ(vocrin::parakeet::run_single(l.s(), l.m(), pcm.data(), int32_t(pcm.size()), nullptr, &sup),
            VOCRIN_STATUS_OK);
  // Of the six entries 0, 2, 4 and 6 lie within 0 to 12, so 4 rows of 32 values remain.
  EXPECT_EQ(l.s()->encoder_out.size(), size_t(4 * g.d)) << "the kept frames alone";
  const std::vector<float> kept_out = l.s()->encoder_out;
  // Nothing else changes between the two runs, so a different output can come from the background
  // mask alone.
  sup.background.assign(13, 1.0f);
  l.session->reset_result();
  ASSERT_EQ(vocrin::parakeet::run_single(l.s(), l.m(), pcm.data(), int32_t(pcm.size()), nullptr, &sup),
            VOCRIN_STATUS_OK);
  EXPECT_NE(l.s()->encoder_out, kept_out) << "the background mask reaches the kernels";

  // Masked features: no target activity leaves only the fill value and zeros.
  sup = {};
  sup.mode = 0;
  sup.target.assign(13, 0.0f);
  l.session->reset_result();
  ASSERT_EQ(vocrin::parakeet::run_single(l.s(), l.m(), pcm.data(), int32_t(pcm.size()), nullptr, &sup),
            VOCRIN_STATUS_OK);
  size_t filled = 0;
  for (float v : l.s()->features) {
    // Exact comparison is right here: these values are written as constants, not computed.
    EXPECT_TRUE(v == 0.0f || v == sup.fill) << v;
    filled += v == sup.fill ? 1 : 0;
  }
  EXPECT_EQ(filled, size_t(g.mels)) << "the zeroed last frame of every band";

  parakeet_test::Loaded plain;
  ASSERT_NO_FATAL_FAILURE(parakeet_test::open(&plain, parakeet_test::write_model("unsupervised.gguf")));
  // The record is otherwise the one just used; the switch to mode 1 on a model without kernels is
  // what must be refused.
  sup.mode = 1;
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin::parakeet::run_single(plain.s(), plain.m(), pcm.data(), int32_t(pcm.size()), nullptr, &sup),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet run: speaker supervision requested but model has no spk kernel"));
}

}  // namespace
