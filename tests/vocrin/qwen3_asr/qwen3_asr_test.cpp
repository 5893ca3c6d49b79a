// Qwen3-ASR: the chunk plan, limits and budget, the prompt and its forced-language suffix, the
// parsing of the generated text, the load checks, and runs of scripted decoders (a language and a
// transcript, a forced language, an end token first, an exhausted budget, a context too small,
// batches one by one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mel_frontend_file.h"
#include "ggml_ext/linear.h"
#include "qwen3_asr/qwen3_asr.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

namespace q = vocrin::qwen3_asr;
using namespace qwen3_asr_test;

// Sets n_window and leaves the other parameters at their defaults, so the plans below vary with
// the window and the frame count alone.
q::HParams window(int n_window) {
  q::HParams hp;
  hp.enc.n_window = n_window;
  return hp;
}

// A chunk is twice the window long, and the token counts match three halvings that round up: 100
// frames go 50, 25, 13 and 50 frames go 25, 13, 7. So 250 frames at window 50 make chunks of 100,
// 100 and 50, with 3 * 13 = 39 padded tokens and 13 + 13 + 7 = 33 real ones.
TEST(Qwen3AsrPlan, ChunksFramesAndCountsTokensPerChunk) {
  struct Case {
    int n_window, frames;
    // Filled by position in the order listed below, so reordering the fields of ChunkPlan would
    // shift the expected numbers.
    q::ChunkPlan want;
  };
  // n_frames, chunk_len, n_chunks, last_len, per_chunk, last_tokens, padded, T_enc
  for (const Case& c : {Case{50, 250, {250, 100, 3, 50, 13, 7, 39, 33}},
                        Case{50, 100, {100, 100, 1, 100, 13, 13, 13, 13}},
                        Case{50, 1, {1, 100, 1, 1, 13, 1, 13, 1}},
                        Case{8, 100, {100, 16, 7, 4, 2, 1, 14, 13}},
                        Case{50, 0, {0, 100, 0, 0, 0, 0, 0, 0}},
                        Case{0, 10, {10, 0, 0, 0, 0, 0, 0, 0}}}) {
    // The edges: an exact multiple has a last chunk of full length, not of 0; a single frame still
    // gives one token out of a padded 13; no frames, or a window of 0, give a plan without chunks.
    const q::ChunkPlan p = q::plan_chunks(c.frames, window(c.n_window));
    const q::ChunkPlan& w = c.want;
    // Comparing vectors puts all eight values into one failure message.
    EXPECT_EQ(std::vector<int>({p.n_frames, p.chunk_len, p.n_chunks, p.last_len, p.per_chunk_tokens, p.last_tokens,
                                p.padded_tokens, p.n_tokens}),
              std::vector<int>({w.n_frames, w.chunk_len, w.n_chunks, w.last_len, w.per_chunk_tokens, w.last_tokens,
                                w.padded_tokens, w.n_tokens}))
        << c.n_window << " / " << c.frames;
  }
}

TEST(Qwen3AsrPlan, MelChunksAreZeroPaddedBlocksOfFrames) {
  // 2 mel rows of 5 frames, chunks of 4 frames.
  const std::vector<float> mel = {1, 2, 3, 4, 5, 10, 20, 30, 40, 50};
  // A window of 2 gives chunks of 4, so 5 frames need two. The output runs by chunk, then mel row,
  // then frame: the second chunk is 5, 0, 0, 0 for the first row and 50, 0, 0, 0 for the second.
  const q::ChunkPlan plan = q::plan_chunks(5, window(2));
  std::vector<float> out;
  q::pack_mel_chunks(mel.data(), 2, 5, plan, &out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 10, 20, 30, 40, 5, 0, 0, 0, 50, 0, 0, 0}));
}

TEST(Qwen3AsrPlan, PositionTableIsSinesThenCosinesRestartingAtZero) {
  // Three positions of width 4 give 12 values; in a row the two sines come first, then the two
  // cosines of the same angles.
  const std::vector<float> t = q::position_table(4, 3);
  // Width 4: inc = ln(10000), frequencies 1 and 1e-4.
  const std::vector<float> want = {0, 0, 1, 1,  // position 0
                                   std::sin(1.0f), std::sin(1e-4f), std::cos(1.0f), std::cos(1e-4f),
                                   std::sin(2.0f), std::sin(2e-4f), std::cos(2.0f), std::cos(2e-4f)};
  ASSERT_EQ(t.size(), want.size());
  for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], want[i], 1e-6) << i;
  // An odd width cannot be split into sine and cosine halves; the table keeps its size of 3 * 2
  // and holds zeros.
  EXPECT_EQ(q::position_table(3, 2), std::vector<float>(6, 0.0f)) << "an odd width";
}

TEST(Qwen3AsrLimits, BudgetCapAndAudioLimit) {
  // The budget has a floor of 256, which 13 audio tokens do not lift, and the room left in the
  // context caps it. Here the room is 1024 - 28 = 996, so the floor decides.
  EXPECT_EQ(q::generation_budget(80.0, 13, 1024 - 28), 256);
  // The cache size is a power of two of at least 1024, cut to the second argument: 284 gives 1024,
  // 1025 gives 2048, and 5000 gives 8192 or, with a limit of 6000, just 6000.
  EXPECT_EQ(q::kv_cap(28 + 256, 65536), 1024);
  EXPECT_EQ(q::generation_budget(80.0, 300, 4096), 288);
  EXPECT_EQ(q::generation_budget(80.0, 300, 270), 270) << "the room of the context";
  EXPECT_EQ(q::generation_budget(0.0, 300, 4096), 300) << "no audio rate: one token per audio token";
  EXPECT_EQ(q::generation_budget(80.0, 0, 4096), 256);
  EXPECT_EQ(q::kv_cap(1025, 65536), 2048);
  EXPECT_EQ(q::kv_cap(5000, 65536), 8192);
  EXPECT_EQ(q::kv_cap(5000, 6000), 6000);
  q::HParams hp;
  hp.fe.hop_length = 160;
  hp.fe.sample_rate = 16000;
  // One audio token covers 8 hops of 10 ms, or 80 ms, and 304 positions are held back: 305 leaves
  // one token, and 65536 leaves 65232 * 80 = 5218560 ms. Smaller contexts give 0, not a negative
  // length.
  for (auto [P, want] : {std::pair{304, 0}, std::pair{305, 80}, std::pair{0, 0}, std::pair{65536, 5218560}}) {
    hp.dec.max_position_embeddings = P;
    EXPECT_EQ(q::max_audio_ms(hp), want) << P;
  }
}

// The first <asr_text> splits the output, and without one the whole string is the transcript. An
// unknown language name is dropped while the text after it stays, and a forced language means that
// none is reported as detected.
TEST(Qwen3AsrOutput, ParsesTheLanguageAndTheTranscript) {
  struct Case {
    const char* raw;
    bool forced;
    const char* text;
    const char* language;  // "" when none is detected
  };
  // Space, tab and newline after the name are trimmed but a carriage return is not, so "German\r"
  // matches no language. A second marker belongs to the transcript.
  for (const Case& c : {
           Case{"language English<asr_text>Hello", false, "Hello", "en"},
           Case{"language Klingon<asr_text>Hello", false, "Hello", ""},
           Case{"language Esperanto<asr_text>Hello", false, "Hello", ""},
           Case{"language German \t\n<asr_text>Hallo", false, "Hallo", "de"},
           Case{"language German\r<asr_text>Hallo", false, "Hallo", ""},
           Case{"language English<asr_text>Hello", true, "Hello", ""},
           Case{"just words", false, "just words", ""},
           Case{"<asr_text>language English<asr_text>x", false, "language English<asr_text>x", ""},
           Case{"", false, "", ""},
       }) {
    std::string text, language;
    q::parse_output(c.raw, c.forced, &text, &language);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(language, c.language) << c.raw;
  }
}

// A loaded tiny model and a session.
struct Loaded : vocrin_kit::LoadedFile<q::QwenAsrModel, q::QwenAsrSession> {
  // n_ctx is captured by value, so the callback does not depend on the constructor's argument
  // staying alive.
  explicit Loaded(const std::string& path, int32_t n_ctx = 0)
      : LoadedFile(path, [=](vocrin_session_params& p) { p.n_ctx = n_ctx; }) {}
  // Hides the base class's run to take a language directly; null means that none is forced.
  vocrin_status run(const std::vector<float>& pcm, const char* language = nullptr) const {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.language = language;
    return LoadedFile::run(pcm, &rp);
  }
};

TEST(Qwen3AsrPrompt, ChatTurnAroundTheAudioAndTheForcedLanguage) {
  Geometry g;
  Loaded l(write_model("qwen3_prompt.gguf", g));
  ASSERT_NE(l.session, nullptr);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "qwen3-asr");
  std::vector<int32_t> suffix;
  // The hint is the text the model would otherwise generate itself, "language German<asr_text>",
  // turned into tokens that are appended to the prompt.
  ASSERT_EQ(q::render_language_hint(l.m()->tok, "de", &suffix), VOCRIN_STATUS_OK);
  // "language" and " German" in bytes, the second merged at its start.
  const std::vector<int32_t> german = {'l', 'a', 'n', 'g', 'u', 'a', 'g', 'e', kSpaceG, 'e', 'r', 'm', 'a', 'n', kAsrText};
  EXPECT_EQ(suffix, german);
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  // The fixed part has 15 tokens, 9 before the audio and 6 after it, so three placeholders stand
  // at 9, 10 and 11 and the suffix follows the last newline.
  q::build_prompt(l.m()->hparams, l.m()->chat, 3, &suffix, &ids, &at);
  std::vector<int32_t> want = {kImStart, kSystem, kNewline, kImEnd, kNewline, kImStart, kUser, kNewline, kAudioStart,
                               kAudioPad, kAudioPad, kAudioPad, kAudioEnd, kImEnd, kNewline, kImStart, kAssistant,
                               kNewline};
  want.insert(want.end(), german.begin(), german.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(at, (std::vector<int64_t>{9, 10, 11}));
  // Reuses ids and at, so the size of 28 also shows that the earlier contents are replaced and not
  // extended.
  q::build_prompt(l.m()->hparams, l.m()->chat, 13, nullptr, &ids, &at);
  EXPECT_EQ(ids.size(), 28u) << "15 + T_enc";

  vocrin_test::LogCapture log;
  // suffix still holds the German tokens here; the check below proves that a refusal empties it,
  // so a stale hint cannot slip into a prompt.
  EXPECT_EQ(q::render_language_hint(l.m()->tok, "xx", &suffix), VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("qwen3_asr: no canonical publisher name for language=\"xx\""));
  EXPECT_TRUE(suffix.empty());
  // An empty language is a wrong argument, while an unknown code is an unsupported language;
  // callers can tell the two apart.
  EXPECT_EQ(q::render_language_hint(l.m()->tok, "", &suffix), VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(Qwen3AsrLoad, RefusesInconsistentFilesWithTheirMessage) {
  using Case = vocrin_kit::Change<Geometry>;
  // Each case starts from the default Geometry and breaks one rule, paired with text that
  // identifies the refusal. The audio id is set to kVocab, the first value past the end, which
  // catches a check that is off by one.
  const std::vector<Case> cases = {
      {"no newline piece", [](Geometry& g) { g.drop_pieces = {"\xC4\x8A"}; },
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"sections", [](Geometry& g) { g.head_dim = 128, g.heads = 1, g.kv_heads = 1, g.mrope[0] = 24, g.mrope[1] = 20, g.mrope[2] = 21; },
       "qwen3_asr: mrope_section t+h+w (65) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
      {"activation", [](Geometry& g) { g.str_keys["stt.qwen3_asr.decoder.hidden_act"] = "gelu"; },
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"encoder activation", [](Geometry& g) { g.str_keys["stt.qwen3_asr.encoder.activation"] = "relu"; },
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"front end", [](Geometry& g) { g.str_keys["stt.frontend.type"] = "raw"; },
       "qwen3_asr: unsupported frontend type \"raw\""},
      {"kv heads", [](Geometry& g) { g.kv_heads = 3; }, "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"output width", [](Geometry& g) { g.int_keys["stt.qwen3_asr.encoder.output_dim"] = 16; },
       "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
      {"audio id", [](Geometry& g) { g.int_keys["stt.qwen3_asr.audio_token_id"] = kVocab; },
       "qwen3_asr: stt.qwen3_asr.audio_token_id=272 is outside the vocabulary"},
      {"start id", [](Geometry& g) { g.int_keys["stt.qwen3_asr.audio_start_token_id"] = 5000; },
       "qwen3_asr: stt.qwen3_asr.audio_start_token_id=5000 is outside the vocabulary"},
      {"mel bins", [](Geometry& g) { g.int_keys["stt.frontend.num_mels"] = 20; },
       "qwen3_asr: encoder num_mel_bins (16) != frontend num_mels (20)"},
      {"missing key", [](Geometry& g) { g.int_keys["stt.qwen3_asr.encoder.n_window"] = -1; },
       "stt.qwen3_asr.encoder.n_window"},
  };
  vocrin_kit::expect_changes_refused(cases, "qwen3_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
  // The sections that do sum to half the head load.
  Geometry g;
  // Differs from the refused case above in the last section alone: 24 + 20 + 20 = 64 is half of
  // 128, so the sum is what caused that refusal.
  g.head_dim = 128, g.heads = 1, g.kv_heads = 1, g.mrope[0] = 24, g.mrope[1] = 20, g.mrope[2] = 20;
  Loaded l(write_model("qwen3_sections.gguf", g));
  EXPECT_NE(l.session, nullptr);
}

struct Scripted {
  // Maps the token just fed to the token the decoder emits next. The first lookup is kNewline, the
  // last token of a prompt without a forced language.
  std::map<int32_t, int32_t> script;
  const char* language;  // forced, or null
  vocrin_status status;
  // Null marks the case that runs out of budget, whose long text is built in the test.
  const char* text;
  const char* raw;
  const char* detected;
};

// The first two cases share a script. Unforced, the decoder writes the language prefix itself, so
// raw text and transcript differ; forced, the prefix is already in the prompt, so the raw text is
// just "Hello" and no language is detected. An end token at once still gives a result with one
// empty segment.
TEST(Qwen3AsrRun, ScriptedDecodersGiveTheirTextLanguageAndStatus) {
  const std::vector<Scripted> cases = {
      {hello_script(), nullptr, VOCRIN_STATUS_OK, "Hello", "language English<asr_text>Hello", "en"},
      {hello_script(), "de", VOCRIN_STATUS_OK, "Hello", "Hello", ""},
      {{{kNewline, kEnd}}, nullptr, VOCRIN_STATUS_OK, "", "", ""},
      {{{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, nullptr, VOCRIN_STATUS_OUTPUT_TRUNCATED, nullptr,
       nullptr, ""},
  };
  const std::vector<float> pcm = chirp(16000);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Scripted& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Geometry g;
    g.script = c.script;
    Loaded l(write_model("qwen3_script_" + std::to_string(i) + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    // Starts after the load, so the messages it holds come from the run.
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm, c.language), c.status);
    EXPECT_STREQ(vocrin_detected_language(l.session), c.detected);
    ASSERT_EQ(vocrin_n_segments(l.session), 1);
    vocrin_segment seg;
    vocrin_segment_init(&seg);
    ASSERT_EQ(vocrin_get_segment(l.session, 0, &seg), VOCRIN_STATUS_OK);
    EXPECT_STREQ(seg.text, vocrin_full_text(l.session));
    EXPECT_EQ(seg.start_ms, 0);
    // 16000 samples at 16 kHz are one second; the segment spans the whole clip, whatever the text.
    EXPECT_EQ(seg.end_ms, 1000);
    if (c.text != nullptr) {
      EXPECT_STREQ(vocrin_full_text(l.session), c.text);
      EXPECT_STREQ(vocrin_raw_text(l.session), c.raw);
      continue;
    }
    // Budget exhausted: 256 tokens of the two-word cycle, kept, with the warning.
    std::string want = "Hello";
    // The first token is "Hello", then odd steps add " world" and even ones "Hello", which makes
    // 128 pairs. The words cycle without reaching kEnd, so the budget is what stops the run.
    for (int k = 1; k < 256; ++k) want += k % 2 == 1 ? " world" : "Hello";
    EXPECT_EQ(vocrin_full_text(l.session), want);
    EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens"));
  }
}

// The prompt takes 15 + 13 = 28 tokens and the budget is 256, so 284 is the smallest context that
// works. The test stands on both sides of that edge.
TEST(Qwen3AsrRun, RefusesAPromptThatLeavesNoRoomForTheOutput) {
  Geometry g;
  g.script = hello_script();
  const std::string path = write_model("qwen3_ctx.gguf", g);
  const std::vector<float> pcm = chirp(16000);  // T_enc 13, T_prompt 28
  {
    // Leaves 283 - 28 = 255 tokens, one short of the budget. The run is refused outright and not
    // shortened.
    Loaded l(path, 283);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("qwen3_asr run: input too long — 13 audio + 15 prompt tokens leave no room for output "
                             "within the 283-token context (need 284)."));
  }
  // The same file with one more token of context, so the context size alone makes the difference.
  Loaded l(path, 284);
  EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "Hello");
}

// The library's convolutions (8 channels) and our channel-last kernels (32: odd image sides reach
// the right and bottom padding).
struct FrontCase {
  // The channel count picks the convolution path; the window and the mel count change the shapes
  // that go through it.
  int channels, n_window, mels;
  int samples = 20000;  // 3 s and more: enough frames for the packed products and our attention kernel
};
class Qwen3AsrNetwork : public ::testing::TestWithParam<FrontCase> {};

// Runs the model once, then hands its mel and its prompt to the torch reference as inputs. The
// comparison therefore starts after the front end, and a difference points at the encoder or the
// decoder.
TEST_P(Qwen3AsrNetwork, EncoderAndGreedyDecodeMatchTorch) {
  Geometry g;
  g.channels = GetParam().channels;
  g.n_window = GetParam().n_window;
  g.mels = GetParam().mels;
  // The same seed as in write_case below, so the reference files carry the same random weights as
  // the model under test.
  vocrin_kit::ModelWriter w(11);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file("qwen3_net.gguf");
  ASSERT_TRUE(w.write(path));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(GetParam().samples);
  const vocrin_status ran = l.run(pcm);
  // Random weights need not reach the end token, so a run that uses up its budget is fine here.
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  auto* s = static_cast<q::QwenAsrSession*>(l.session);
  const int64_t frames = int64_t(s->mel.size()) / g.mels;
  // Recomputed from the mel's frame count, which makes the size check on enc_out below independent
  // of what the session reports.
  const int32_t T_enc = q::plan_chunks(int32_t(frames), l.m()->hparams).n_tokens;
  ASSERT_GT(T_enc, 8);
  std::vector<int32_t> prompt;
  std::vector<int64_t> at;
  // Null for the suffix, because the run above forced no language; the reference has to see the
  // same prompt.
  q::build_prompt(l.m()->hparams, l.m()->chat, T_enc, nullptr, &prompt, &at);

  // The same file with the run's mel and the prompt as the reference's inputs.
  auto write_case = [&](const char* name, const char* block) {
    vocrin_kit::ModelWriter c(11);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    // The first GGUF dimension varies fastest, so the mel is stored row by row with the frames of
    // one mel bin next to each other.
    c.add_values("in.mel", {frames, g.mels}, s->mel);
    c.add_i32("in.prompt", {int64_t(prompt.size())}, prompt);
    // The first position is enough, as the placeholders are consecutive.
    c.set_i32("cfg.audio_at", int32_t(at.front()));
    c.set_i32("cfg.steps", 24);
    const std::string p = vocrin_kit::temp_file(name);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns a string.
    EXPECT_TRUE(c.write(p));
    return p;
  };
  const std::string enc_case = write_case("qwen3_enc.case", "qwen3_asr.encoder");
  const std::string greedy_case = write_case("qwen3_greedy.case", "qwen3_asr.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, greedy_case}));
  EXPECT_TRUE(vocrin_kit::all_close(s->enc_out, vocrin_kit::read_reference(enc_case), vocrin_kit::kF32Tolerance));
  ASSERT_EQ(s->enc_out.size(), size_t(g.h) * size_t(T_enc));

  std::vector<int32_t> tokens;
  // The reference stores token ids as floats, which hold whole numbers this small exactly.
  for (float t : vocrin_kit::read_reference(greedy_case)) tokens.push_back(int32_t(t));
  ASSERT_FALSE(tokens.empty());
  // The end token is no part of the run's text, so it is dropped before decoding.
  if (tokens.back() == kEnd) tokens.pop_back();
  const std::string want = l.m()->tok.decode(tokens.data(), tokens.size());
  const std::string got = vocrin_raw_text(l.session);
  // The reference stops after at most 24 steps while the run may go on to its budget, so its text
  // only has to be a prefix.
  EXPECT_EQ(got.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
}

INSTANTIATE_TEST_SUITE_P(Fronts, Qwen3AsrNetwork,
                         ::testing::Values(FrontCase{8, 8, 16}, FrontCase{32, 6, 20}, FrontCase{8, 8, 16, 64000}),
                         [](const auto& info) {
                           // Test names have to be unique. The window and the mel count are not in
                           // the name, so two cases that differ in those alone would clash.
                           return "Channels" + std::to_string(info.param.channels) + "Samples" +
                                  std::to_string(info.param.samples);
                         });

// Where our packed kernel runs, the load packs the encoder's product weights (and, with 32
// channels, the two wider convolutions of the front), an encoding of enough frames packs nothing
// more, and freeing the model frees the copies.
TEST(Qwen3AsrLoad, PacksTheEncoderWeightsTheRunsRead) {
  // Has to be set before the model is loaded, since packing happens during the load.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  // The counter covers more than this one model, so the checks below compare with this starting
  // value.
  const size_t before = vocrin::ggml_ext::packed_weight_copies();
  size_t copies[2] = {0, 0};
  for (int channels : {8, 32}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    Geometry g;
    g.channels = channels;
    vocrin_kit::ModelWriter w(5);
    write_keys(w, g);
    write_weights(w, g);
    const std::string path = vocrin_kit::temp_file("qwen3_pack.gguf");
    ASSERT_TRUE(w.write(path));
    {
      Loaded l(path);
      ASSERT_NE(l.session, nullptr);
      const size_t loaded = vocrin::ggml_ext::packed_weight_copies();
      // q, k, v, out and the two feed-forward products per block; the convolution output, the projector
      EXPECT_GE(loaded, before + 6 * size_t(g.enc_layers) + 3);
      // The comparison serves as the index: 0 for 8 channels, 1 for 32.
      copies[channels == 32] = loaded - before;
      const std::vector<float> pcm = chirp(64000);
      int32_t T = 0;
      // Calls the encoder directly, so nothing the decoder might pack enters the count.
      ASSERT_EQ(q::encode(static_cast<q::QwenAsrSession*>(l.session), l.m(), pcm.data(), int32_t(pcm.size()), &T),
                VOCRIN_STATUS_OK);
      // Makes sure that the clip was long enough for the check that follows to mean something.
      ASSERT_GE(T, 32);
      EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), loaded) << "the encoder packed nothing more";
    }
    // The model went out of scope with the block above, so a count above the start would be a
    // leaked copy.
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), before);
  }
  EXPECT_EQ(copies[1], copies[0] + 2) << "the second and third convolutions are kept packed";
}

TEST(Qwen3AsrRun, AForcedLanguageNeedsATokenizerThatEncodes) {
  Geometry g;
  g.script = hello_script();
  // Without merges the tokenizer can still decode but not encode, and a language hint needs
  // encoding.
  g.merges = false;
  Loaded l(write_model("qwen3_no_merges.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> a = chirp(16000);
  vocrin_test::LogCapture log;
  EXPECT_EQ(l.run(a, "de"), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"));
  // The same session runs normally after the refusal, so the failed call left nothing behind that
  // blocks it.
  EXPECT_EQ(l.run(a), VOCRIN_STATUS_OK) << "without a language nothing is encoded";
  // The batched path says the same, not "unsupported language".
  const float* pcm[] = {a.data(), a.data()};
  const int32_t n[] = {int32_t(a.size()), int32_t(a.size())};
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.language = "de";
  EXPECT_EQ(l.model->ops->run_batch(l.session, pcm, n, 2, &rp), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  // An unknown code is reported as such even though this tokenizer could not encode a hint either:
  // the language check comes first.
  rp.language = "xx";
  EXPECT_EQ(l.model->ops->run_batch(l.session, pcm, n, 2, &rp), VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
}

// Running together takes both more than one utterance and decoder flash attention; the last two
// cases remove one condition each.
TEST(Qwen3AsrBatchPath, OneUtteranceOrNoDecoderFlashRunsOneByOne) {
  Loaded l(write_model("qwen3_triggers.gguf", {}, 11));
  ASSERT_NE(l.session, nullptr);
  auto* s = static_cast<q::QwenAsrSession*>(l.session);
  const std::vector<float> a = chirp(16000), b = chirp(8000);
  struct Case {
    const char* what;
    bool dec_flash;
    int32_t count;
    bool together;
  };
  for (const Case& c : {Case{"batched", true, 2, true}, Case{"one utterance", true, 1, false},
                        Case{"no decoder flash", false, 2, false}}) {
    SCOPED_TRACE(c.what);
    // Drops the cache of the previous case. Otherwise its buffer would still be there and the
    // one-by-one cases would look batched.
    s->kv_batched.release();
    s->decoder_use_flash = c.dec_flash;
    const float* pcm[] = {a.data(), b.data()};
    // Both arrays hold two clips; with a count of 1 the second is not part of the batch.
    const int32_t n[] = {int32_t(a.size()), int32_t(b.size())};
    // The call goes straight to the model's ops, so the test clears the previous results itself.
    l.session->batch_results.clear();
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, c.count, nullptr), VOCRIN_STATUS_OK);
    // The batched cache is allocated on the lock-step path alone, which makes its buffer the sign
    // of the path taken.
    EXPECT_EQ(s->kv_batched.buffer != nullptr, c.together);
    ASSERT_EQ(l.session->batch_results.size(), size_t(c.count));
    EXPECT_FALSE(l.session->batch_results[0].text.empty());
  }
}

TEST(MelFrontendFile, TakesTheFilesWindowAndFilterbankAndRefusesWrongOnes) {
  vocrin::MelFrontendConfig c;
  c.num_mels = 4;
  c.n_fft = 16;
  c.win_length = 16;
  c.hop_length = 8;
  struct Case {
    const char* what;
    std::function<void(vocrin_kit::ModelWriter&)> add;
    vocrin_status want;
  };
  // An FFT of 16 has 16 / 2 + 1 = 9 bins, so the filterbank holds 4 * 9 values. 0.5 and 0.25 are
  // exact in binary, which allows the exact comparisons below.
  const std::vector<float> window(16, 0.5f), bank(4 * 9, 0.25f);
  // Both tensors are optional, but one that is present has to fit: a window of 15 values fails
  // against win_length 16, and an F16 filterbank fails for its type although its shape is right.
  for (const Case& k : {
           Case{"none", [](auto&) {}, VOCRIN_STATUS_OK},
           Case{"both", [&](auto& w) { w.add_values("frontend.window", {16}, window);
                                       w.add_values("frontend.mel_filterbank", {9, 4}, bank); }, VOCRIN_STATUS_OK},
           Case{"short window", [&](auto& w) { w.add_values("frontend.window", {15}, std::vector<float>(15, 0.5f)); },
                VOCRIN_STATUS_GGUF_LOAD_ERROR},
           Case{"F16 filterbank", [&](auto& w) { w.add_values("frontend.mel_filterbank", {9, 4}, bank, GGML_TYPE_F16); },
                VOCRIN_STATUS_GGUF_LOAD_ERROR},
       }) {
    SCOPED_TRACE(k.what);
    vocrin_kit::ModelWriter w(3);
    // Gives the file a tensor of its own, so the "none" case is a model with contents that merely
    // lacks the two front-end tensors.
    w.add("x", {4});
    k.add(w);
    const std::string path = vocrin_kit::temp_file(std::string("mel_file_") + k.what + ".gguf");
    ASSERT_TRUE(w.write(path));
    // no_alloc is true and no ggml context is asked for, so this reads the metadata and not the
    // tensor data; the loader also gets the path.
    gguf_init_params ip{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), ip);
    ASSERT_NE(g, nullptr);
    std::unique_ptr<vocrin::MelFrontend> fe;
    EXPECT_EQ(vocrin::load_mel_frontend(g, path.c_str(), "test", c, &fe), k.want);
    // Freed before the front end is used below, so the front end must not depend on this context.
    gguf_free(g);
    if (k.want != VOCRIN_STATUS_OK) {
      EXPECT_EQ(fe, nullptr);
      continue;
    }
    ASSERT_NE(fe, nullptr);
    if (std::string(k.what) == "both") {
      EXPECT_EQ(fe->filterbank(), bank);
      EXPECT_DOUBLE_EQ(fe->window()[0], 0.5);
    }
  }
  c.win_length = 32;  // longer than the FFT
  std::unique_ptr<vocrin::MelFrontend> fe;
  vocrin_test::LogCapture log;
  // Passes no file at all: the window length is refused from the configuration, before the file
  // would be needed.
  EXPECT_EQ(vocrin::load_mel_frontend(nullptr, "", "test", c, &fe), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("test: stt.frontend.win_length=32 is outside [1, 16] (stt.frontend.n_fft)"));
}

// Both batch paths: all utterances in lock step (decoder flash attention) and one by one.
class Qwen3AsrBatch : public ::testing::TestWithParam<bool> {};

// Runs the clips one at a time first, then as one batch on the same session, and compares the
// results field by field. The single runs are the reference, so no expected text is written down
// here.
TEST_P(Qwen3AsrBatch, EachUtteranceGetsWhatItsOwnRunGivesTruncatedTextIncluded) {
  const bool together = GetParam();
  struct Case {
    std::map<int32_t, int32_t> script;
    const char* language;
    int channels = 8;  // 32: the channel-last convolution kernels
  };
  const std::vector<Case> cases = {
      {hello_script(), nullptr},      // ends, with a detected language
      {hello_script(), "de", 32},     // ends after the forced suffix
      {{{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, nullptr},  // runs out of budget
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    Geometry g;
    g.script = cases[i].script;
    g.channels = cases[i].channels;
    Loaded l(write_model("qwen3_batch_" + std::to_string(i) + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    // Selects the path; it is set before the single runs too, so both sides use the same
    // attention.
    static_cast<q::QwenAsrSession*>(l.session)->decoder_use_flash = together;
    // Clips of 1, 0.5 and 1.5 seconds, so the utterances of a batch differ in prompt length.
    const std::vector<float> a = chirp(16000), b = chirp(8000), c = chirp(24000);
    const std::vector<const std::vector<float>*> clips = {&a, &b, &c};
    std::vector<vocrin::RunResult> want;
    for (const auto* clip : clips) {
      const vocrin_status st = l.run(*clip, cases[i].language);
      // The next run overwrites the session's result, so each one is copied right away.
      want.push_back(vocrin::snapshot_result(l.session, st));
    }
    // The null clip in the middle has to fail in its own slot without stopping the batch or
    // shifting the results after it.
    const float* pcm[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t n[] = {int32_t(a.size()), 5, int32_t(b.size()), int32_t(c.size())};
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.language = cases[i].language;
    l.session->batch_results.clear();
    // The call returns OK even with a bad clip or truncated texts; those are reported in the
    // status of each utterance.
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, 4, &rp), VOCRIN_STATUS_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(static_cast<q::QwenAsrSession*>(l.session)->kv_batched.buffer != nullptr, together)
        << "the path taken";
    EXPECT_EQ(r[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].valid);
    // Pairs a batch slot with its single run: the null clip has no single run, so slots 2 and 3
    // match runs 1 and 2.
    for (auto [got, w] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
      SCOPED_TRACE("utterance " + std::to_string(got));
      EXPECT_EQ(r[size_t(got)].status, want[size_t(w)].status);
      EXPECT_EQ(r[size_t(got)].text, want[size_t(w)].text);
      // Two empty texts would also be equal, so this rules out a match between runs that produced
      // nothing.
      EXPECT_FALSE(r[size_t(got)].text.empty());
      EXPECT_EQ(r[size_t(got)].raw_text, want[size_t(w)].raw_text);
      EXPECT_EQ(r[size_t(got)].language, want[size_t(w)].language);
      // Fatal, because the next line reads the first segment.
      ASSERT_EQ(r[size_t(got)].segments.size(), 1u);
      EXPECT_EQ(r[size_t(got)].segments[0].end_ms, want[size_t(w)].segments[0].end_ms);
    }
  }
}

// Runs the test for false and true; the parameter becomes the readable name of the path.
INSTANTIATE_TEST_SUITE_P(Paths, Qwen3AsrBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Together" : "OneByOne"; });

}  // namespace
