// Voxtral: windows, limits and budget, the transcription and translation prompts, the load
// checks, runs of scripted decoders (transcript, translation, end first, exhausted budget, the
// context edge), the chunked prefill against the single one, and batches on both paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "kit/loaded.h"
#include "ggml_ext/linear.h"
#include "test_family.h"
#include "voxtral/tiny_voxtral.h"
#include "kit/load_refused.h"

namespace {

namespace vx = vocrin::voxtral;
using namespace voxtral_test;
using qwen3_asr_test::chirp;

// Opens a model file and a session on it. The context edge test passes its own n_ctx, and the
// batch test passes two threads.
struct Loaded : vocrin_kit::LoadedFile<vx::VoxtralModel, vx::VoxtralSession> {
  explicit Loaded(const std::string& path, int32_t n_ctx = 0, int32_t n_threads = 0)
      : LoadedFile(path, [=](vocrin_session_params& p) { p.n_ctx = n_ctx, p.n_threads = n_threads; }) {}
  // The task changes to translation only when a target is given. A language alone stays a hint for
  // transcription.
  vocrin_status run(const std::vector<float>& pcm, const char* language = nullptr, const char* target = nullptr) const {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.language = language;
    if (target != nullptr) {
      rp.task = VOCRIN_TASK_TRANSLATE;
      rp.target_language = target;
    }
    return LoadedFile::run(pcm, &rp);
  }
};

// The window sizes follow from one another. 30 s at 16000 Hz are 480000 samples, a hop of 160
// makes 3000 frames of them, the encoder halves those to 1500 positions, and a downsample of 4
// leaves 375 tokens.
TEST(VoxtralLimits, WindowsBudgetAndAudioLimit) {
  vx::Hparams hp;
  hp.fe.sample_rate = 16000;
  hp.fe.hop_length = 160;
  hp.enc.max_source_positions = 1500;
  hp.proj.downsample = 4;
  vx::Windows w = vx::windows_of(hp);
  EXPECT_EQ(w.samples, 480000) << "30 s without a window key";
  EXPECT_EQ(w.frames, 3000);
  EXPECT_EQ(w.tokens, 375);
  // The count rounds up, so one sample past a full window opens a second one and a single sample
  // still takes a whole window.
  EXPECT_EQ(vx::window_count(480000, w), 1);
  EXPECT_EQ(vx::window_count(480001, w), 2);
  EXPECT_EQ(vx::window_count(1, w), 1);
  hp.fe.chunk_length = 10;
  EXPECT_EQ(vx::windows_of(hp).samples, 160000);
  // chunk_length is still 10 here, so this also shows that a sample count takes precedence over a
  // length in seconds. 2560 samples over a hop of 160 are 16 frames.
  hp.fe.n_samples = 2560;
  EXPECT_EQ(vx::windows_of(hp).samples, 2560);
  EXPECT_EQ(vx::windows_of(hp).frames, 16);

  // The budget is the larger of the audio token count and 448, then cut to what the context leaves
  // after the prompt. 375 tokens get 448 and 1125 get 1125. A context of 848 less a prompt of 400
  // leaves exactly 448, and one of 800 leaves only 400.
  EXPECT_EQ(vx::generation_budget(375, 32768, 400), 448);
  EXPECT_EQ(vx::generation_budget(1125, 32768, 1200), 1125);
  EXPECT_EQ(vx::generation_budget(375, 848, 400), 448);
  EXPECT_EQ(vx::generation_budget(375, 800, 400), 400);

  vx::Hparams lim;
  lim.enc.max_source_positions = 1500;
  lim.proj.downsample = 4;
  lim.fe.hop_length = 160;
  lim.fe.sample_rate = 16000;
  lim.fe.nb_max_frames = 3000;
  // 464 positions are taken before any audio fits, and each one after that is worth 30000 ms / 375
  // = 80 ms. So 465 gives 80, and 32768 gives 32304 * 80 = 2584320.
  for (auto [ctx, want] : {std::pair{464, 0}, std::pair{465, 80}, std::pair{32768, 2584320}}) {
    lim.dec.max_position_embeddings = ctx;
    EXPECT_EQ(vx::max_audio_ms(lim), want) << ctx;
  }
  lim.fe.nb_max_frames = 0;
  EXPECT_EQ(vx::max_audio_ms(lim), 0) << "no frame count";
}

TEST(VoxtralPrompt, TranscriptionAndTranslationAroundTheAudio) {
  Loaded l(write_model("voxtral_prompt.gguf"));
  ASSERT_NE(l.session, nullptr);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "voxtral-mini-3b-2507");
  // Both prompts open with the same three control tokens and one kAudio placeholder for each audio
  // token, here two. What follows the audio is all that differs between them.
  const std::vector<int32_t> head = {kBos, kInst, kBeginAudio, kAudio, kAudio};
  auto with = [&](std::vector<int32_t> tail) {
    std::vector<int32_t> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<int32_t> ids;
  // P counts the ids before the audio and S those after it, so P + 2 + S is the length of the
  // prompt in these calls.
  int32_t P = 0, S = 0;
  ASSERT_EQ(vx::build_transcribe_prompt(*l.m(), nullptr, 2, &ids, &P, &S), VOCRIN_STATUS_OK);
  EXPECT_EQ(ids, with({kInstEnd, kTranscribe}));
  EXPECT_EQ(P, 3);
  EXPECT_EQ(S, 2);
  // An empty language is the same as none. It must not leave a bare "lang:" in the prompt.
  ASSERT_EQ(vx::build_transcribe_prompt(*l.m(), "", 2, &ids, &P, &S), VOCRIN_STATUS_OK);
  EXPECT_EQ(ids, with({kInstEnd, kTranscribe}));
  ASSERT_EQ(vx::build_transcribe_prompt(*l.m(), "de", 2, &ids, &P, &S), VOCRIN_STATUS_OK);
  // The tiny vocabulary gives a byte its own value as id, so the characters can stand in the list
  // directly. "lang:de" is seven ids, and with kInstEnd before it and kTranscribe after it the
  // suffix is 9.
  EXPECT_EQ(ids, with({kInstEnd, 'l', 'a', 'n', 'g', ':', 'd', 'e', kTranscribe}));
  EXPECT_EQ(S, 9);

  struct Case {
    const char* target;
    std::string instruction;
  };
  // A null or empty target means English. A code without a name in the table comes back unchanged,
  // as "ja" does, so the instruction still names something.
  for (const Case& c : {Case{"fr", "Translate this to French."}, Case{"", "Translate this to English."},
                        Case{nullptr, "Translate this to English."}, Case{"ja", "Translate this to ja."},
                        Case{"hi", "Translate this to Hindi."}}) {
    EXPECT_EQ(std::string("Translate this to ") + vx::language_name(c.target) + ".", c.instruction);
  }
  // A translation has no kTranscribe. Its suffix is the encoded instruction and then kInstEnd, so
  // the decoder starts from a different last token than in a transcription.
  ASSERT_EQ(vx::build_translate_prompt(*l.m(), "Translate this to ja.", 2, &ids, &P, &S), VOCRIN_STATUS_OK);
  std::vector<int32_t> text;
  ASSERT_EQ(l.m()->tok.encode("Translate this to ja.", text), VOCRIN_STATUS_OK);
  text.push_back(kInstEnd);
  EXPECT_EQ(ids, with(text));
  // The count leaves out the kInstEnd pushed above, so only the instruction is decoded.
  EXPECT_EQ(l.m()->tok.decode(text.data(), text.size() - 1), "Translate this to ja.");
}

TEST(VoxtralLoad, RefusesInconsistentFilesWithTheirMessage) {
  using Case = vocrin_kit::Change<Geometry>;
  // Each case changes one thing in an otherwise valid Geometry, so the message can come only from
  // that check. The numbers in the messages follow from the default geometry: the encoder width of
  // 32 over 2 heads is 16, and 32 times the downsample of 2 is 64. The id kVocab + 3 = 269 means a
  // vocabulary of 266.
  const std::vector<Case> cases = {
      {"control token", [](Geometry& g) { g.drop_pieces = {"[TRANSCRIBE]"}; },
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"head size", [](Geometry& g) { g.int_keys["stt.voxtral.encoder.head_dim"] = 8; },
       "voxtral: encoder head_dim (8) != d_model/n_heads (16)"},
      {"adapter width", [](Geometry& g) { g.int_keys["stt.voxtral.projector.input_dim"] = 48; },
       "voxtral: projector input_dim (48) != enc_d_model*downsample (64)"},
      {"positions", [](Geometry& g) { g.positions = 9; },
       "voxtral: max_source_positions (9) not divisible by downsample (2)"},
      {"decoder activation", [](Geometry& g) { g.str_keys["stt.voxtral.decoder.hidden_act"] = "gelu"; },
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"projector activation", [](Geometry& g) { g.str_keys["stt.voxtral.projector.hidden_act"] = "relu"; },
       "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"kv heads", [](Geometry& g) { g.kv_heads = 3; }, "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"audio id", [](Geometry& g) { g.int_keys["stt.voxtral.audio_token_id"] = kVocab + 3; },
       "voxtral: stt.voxtral.audio_token_id=269 is outside the vocabulary"},
  };
  vocrin_kit::expect_changes_refused(cases, "voxtral_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
  // "swish" is "silu"; a tied file still reads its output projection.
  Geometry g;
  // These two settings must pass the checks that the cases above fail, so the load is expected to
  // succeed.
  g.str_keys["stt.voxtral.decoder.hidden_act"] = "swish";
  g.tied = true;
  Loaded l(write_model("voxtral_swish.gguf", g));
  ASSERT_NE(l.model, nullptr);
  // The tied flag must not make the output projection point at the embedding. The two stay
  // separate tensors.
  EXPECT_NE(l.m()->weights.output, l.m()->weights.token_embd);
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.translate, 1);
  // 1024 positions less the 464 taken first are 560 audio tokens, or 140 windows of 4 tokens. At
  // 2560 samples, 160 ms, a window, that is 22400 ms.
  EXPECT_EQ(caps.max_audio_ms, 160 * (1024 - 464) / 4) << "160 ms windows of 4 tokens";
  EXPECT_EQ(vocrin_model_supports(l.model, 0), 1);
  EXPECT_EQ(vocrin_model_supports(l.model, 3), 1);
}

// Each script maps the token just fed to the next one, so the expected text can be worked out by
// hand. The runs differ in their prompt, and the last prompt token picks where the script starts.
TEST(VoxtralRun, ScriptedDecodersTranscribeTranslateAndStop) {
  struct Case {
    std::map<int32_t, int32_t> script;
    const char* language;
    const char* target;
    vocrin_status status;
    // Null means that the text is the one built from the budget further down.
    const char* text;
  };
  // The second case shows that a language in the prompt does not change the scripted answer. The
  // third uses the same script with a target: its prompt ends in kInstEnd, which leads to another
  // word. The fourth ends at once, and an empty text is still a success. The last never reaches
  // the end token and must stop at the budget.
  const std::vector<Case> cases = {
      {hello_script(), nullptr, nullptr, VOCRIN_STATUS_OK, "Hello"},
      {hello_script(), "de", nullptr, VOCRIN_STATUS_OK, "Hello"},
      {hello_script(), nullptr, "fr", VOCRIN_STATUS_OK, "world"},
      {{{kTranscribe, kEos}}, nullptr, nullptr, VOCRIN_STATUS_OK, ""},
      {{{kTranscribe, kHello}, {kHello, kWorld}, {kWorld, kHello}}, nullptr, nullptr, VOCRIN_STATUS_OUTPUT_TRUNCATED,
       nullptr},
  };
  // 16000 / 2560 is 6.25, so the seventh window is mostly padding and still gives its full 4
  // tokens.
  const std::vector<float> pcm = chirp(16000);  // 7 windows of 2560 samples: 28 audio tokens
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Geometry g;
    g.script = c.script;
    Loaded l(write_model("voxtral_script_" + std::to_string(i) + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    ASSERT_EQ(l.run(pcm, c.language, c.target), c.status);
    // The session keeps the audio embeddings after the run, g.h values to a token, so their size
    // shows how many tokens the encoder made.
    EXPECT_EQ(l.s()->audio.size(), size_t(g.h) * 28);
    ASSERT_EQ(vocrin_n_segments(l.session), 1);
    vocrin_segment seg;
    vocrin_segment_init(&seg);
    ASSERT_EQ(vocrin_get_segment(l.session, 0, &seg), VOCRIN_STATUS_OK);
    // The segment ends with the clip, at 1000 ms, and not with the padded windows, which reach 7 *
    // 160 = 1120 ms.
    EXPECT_EQ(seg.end_ms, 1000);
    // No language is reported, even in the case that passed "de" as a hint.
    EXPECT_STREQ(vocrin_detected_language(l.session), "");
    if (c.text != nullptr) {
      EXPECT_STREQ(vocrin_full_text(l.session), c.text);
      continue;
    }
    // The budget: max(28 audio tokens, 448).
    std::string want = "Hello";
    // With the "Hello" already in place this makes 448 tokens, 224 of each word. Only the " world"
    // piece carries a space, so the next "Hello" follows it directly.
    for (int k = 1; k < 448; ++k) want += k % 2 == 1 ? " world" : "Hello";
    EXPECT_EQ(vocrin_full_text(l.session), want);
    EXPECT_TRUE(log.contains("voxtral run: output truncated at 448 tokens"));
  }
}

// A run needs room for its prompt and for a reserve of 448 tokens before it starts. The scripted
// answer is one word, so the refusal below depends on the reserve and not on what would have been
// generated.
TEST(VoxtralRun, ThePromptAndItsReserveMustFitTheContext) {
  Geometry g;
  g.script = hello_script();
  const std::string path = write_model("voxtral_ctx.gguf", g);
  const std::vector<float> pcm = chirp(16000);  // T_prompt 3 + 28 + 2 = 33
  {
    // One position short: 480 where 33 + 448 = 481 are needed. The message counts the 3 prefix and
    // 2 suffix tokens as "5 prompt".
    Loaded l(path, 33 + 448 - 1);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("voxtral run: input too long — 28 audio tokens + 5 prompt exceed the 480-token context "
                             "(need 481 incl. generation reserve)."));
  }
  // The exact fit must run, which fixes the comparison at the boundary.
  Loaded l(path, 33 + 448);
  EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "Hello");
}

// The session's cache is sized from the prompt and the budget before decoding, and it is kept
// between runs.
TEST(VoxtralRun, TheCacheGrowsForALongPromptAndStaysGrown) {
  Geometry g;
  // The three window sizes must agree: two frames to a position, 160 samples to a frame, and the
  // downsample of 2 turns 512 positions into 256 tokens.
  g.positions = 512;  // 1024 frames of 10 ms, 256 audio tokens a window
  g.window_frames = 1024;
  g.window_samples = 1024 * 160;
  // The model's own limit has to be above the 8197 positions of the long run, or the run would be
  // refused rather than the cache grown.
  g.max_pos = 16384;
  // The decoder ends at once, so the growth checked below comes from the budget and not from
  // tokens really produced.
  g.script = {{kTranscribe, kEos}};
  Loaded l(write_model("voxtral_grow.gguf", g));
  ASSERT_NE(l.session, nullptr);
  EXPECT_EQ(l.s()->kv.n_ctx, 4096) << "the cache a session starts with";
  // 16 windows: 4096 audio tokens, a 4101-token prompt prefilled in chunks of 2048, and as many
  // tokens of budget: 8197 positions, a cache of 12288.
  const std::vector<float> long_clip = chirp(16 * g.window_samples);
  ASSERT_EQ(l.run(long_clip), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "");
  // 8197 does not fit in twice the starting 4096, and 12288 is three times that size.
  EXPECT_EQ(l.s()->kv.n_ctx, 12288);
  // This clip fills one window at most and needs 256 + 5 + 448 = 709 positions, far below the size
  // the cache now has. The cache must not be cut back for it.
  ASSERT_EQ(l.run(chirp(16000)), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->kv.n_ctx, 12288) << "a larger cache stays";
}

// Feeding the prompt in pieces must leave the same cache as feeding it whole. A wrong position or
// mask at a piece's edge would change the greedy tokens that follow.
TEST(VoxtralRun, AChunkedPrefillGivesTheSingleOnesText) {
  Loaded l(write_model("voxtral_chunks.gguf", {}, 13));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(16000);
  // The run to compare with must not be chunked by a value already set in the environment.
  unsetenv("VOCRIN_PREFILL_CHUNK");
  const vocrin_status single = l.run(pcm);
  // With random weights the decoder may end by itself or use up its budget. Either will do, as
  // long as the chunked runs do the same.
  ASSERT_TRUE(single == VOCRIN_STATUS_OK || single == VOCRIN_STATUS_OUTPUT_TRUNCATED);
  const std::string want = vocrin_raw_text(l.session);
  ASSERT_FALSE(want.empty());
  // 33 prompt tokens: chunks inside the prefix, the audio and the suffix, and 32 + 1.
  for (const char* chunk : {"2", "5", "32"}) {
    setenv("VOCRIN_PREFILL_CHUNK", chunk, 1);
    EXPECT_EQ(l.run(pcm), single) << chunk;
    EXPECT_EQ(vocrin_raw_text(l.session), want) << "chunks of " << chunk;
  }
  // The variable belongs to the whole process, so it must not stay set for the tests that run
  // after this one.
  unsetenv("VOCRIN_PREFILL_CHUNK");
}

// Windows of `positions` encoder frames; from 32 frames a window on, the encoder's products take the
// packed kernel, and one window alone our attention kernel.
struct WindowCase {
  // Encoder positions in a window, and how many windows the clip fills.
  int positions, windows;
};
class VoxtralNetwork : public ::testing::TestWithParam<WindowCase> {};

// The run's encoder output and its first greedy tokens are compared with a torch reference. The
// reference reads case files that hold the same model together with the inputs this run used.
TEST_P(VoxtralNetwork, EncoderAdapterAndGreedyDecodeMatchTorch) {
  Geometry g;
  // Frames and samples are derived from the positions, because a window that did not match them
  // would fail or be padded differently. 8 positions are 16 frames and 2560 samples.
  g.positions = GetParam().positions;
  g.window_frames = 2 * g.positions;
  g.window_samples = 160 * g.window_frames;
  // 3 windows of 8 positions give 12 audio tokens, 1 of 32 gives 16 and 2 of 32 give 32.
  const int windows = GetParam().windows, n_audio = windows * g.positions / g.downsample;
  // The seed decides the random weights. It must be the one used in write_case below, or the
  // reference would compute with another model.
  vocrin_kit::ModelWriter w(19);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file("voxtral_net.gguf");
  ASSERT_TRUE(w.write(path));
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  // The last window is only a third full, so the padding is compared as well. With 3 windows of
  // 2560 samples the clip has 5120 + 853 = 5973.
  const std::vector<float> pcm = chirp(g.window_samples * (windows - 1) + g.window_samples / 3);
  const vocrin_status ran = l.run(pcm);
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  const int64_t frames = int64_t(l.s()->mel.size()) / g.mels;
  std::vector<int32_t> prompt;
  int32_t P = 0, S = 0;
  // The run keeps no copy of its prompt for the test, so it is built again, with the same number
  // of audio placeholders.
  ASSERT_EQ(vx::build_transcribe_prompt(*l.m(), nullptr, n_audio, &prompt, &P, &S), VOCRIN_STATUS_OK);
  // Writes the keys and weights again under the seed 19, then adds the inputs and the name of the
  // block that the reference has to compute.
  auto write_case = [&](const char* name, const char* block) {
    vocrin_kit::ModelWriter c(19);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    // The mel of the session's own run goes in, so a difference found below lies in the network
    // and not in the audio front end.
    c.add_values("in.mel", {frames, g.mels}, l.s()->mel);
    c.add_i32("in.prompt", {int64_t(prompt.size())}, prompt);
    c.set_i32("cfg.frames", g.window_frames);
    c.set_i32("cfg.windows", windows);
    // The reference decodes 24 steps at most, while the run may go on to its budget.
    c.set_i32("cfg.steps", 24);
    const std::string p = vocrin_kit::temp_file(name);
    EXPECT_TRUE(c.write(p));
    return p;
  };
  const std::string enc_case = write_case("voxtral_enc.case", "voxtral.encoder");
  const std::string greedy_case = write_case("voxtral_greedy.case", "voxtral.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, greedy_case}));
  // Flash attention in the encoder: half-precision products.
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->audio, vocrin_kit::read_reference(enc_case), vocrin_kit::kF16Tolerance));
  // The tolerance check above compares values. This one makes sure that there is one row for each
  // audio token.
  ASSERT_EQ(l.s()->audio.size(), size_t(g.h) * size_t(n_audio));
  std::vector<int32_t> tokens;
  // The reference file holds floats. The ids are far below 2^24, so the conversion back is exact.
  for (float t : vocrin_kit::read_reference(greedy_case)) tokens.push_back(int32_t(t));
  ASSERT_FALSE(tokens.empty());
  // The end token is not part of the text, so it is taken off before decoding.
  if (tokens.back() == kEos) tokens.pop_back();
  const std::string want = l.m()->tok.decode(tokens.data(), tokens.size());
  const std::string got = vocrin_raw_text(l.session);
  // Only the beginning can be compared, since the run may continue past the reference's 24 steps.
  EXPECT_EQ(got.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
}

INSTANTIATE_TEST_SUITE_P(Windows, VoxtralNetwork,
                         ::testing::Values(WindowCase{8, 3}, WindowCase{32, 1}, WindowCase{32, 2}),
                         [](const auto& info) {
                           // Gives names such as 3WindowsOf8. A test name may hold only letters,
                           // digits and underscores.
                           return std::to_string(info.param.windows) + "WindowsOf" +
                                  std::to_string(info.param.positions);
                         });

// Where our packed kernel runs, the load packs the encoder's and adapter's weights, an encoding packs
// nothing more, and freeing the model frees the copies.
TEST(VoxtralLoad, PacksTheEncoderWeightsTheRunsRead) {
  // Must be set before the load, because the packing happens there.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  // The counter covers the whole process, so the checks compare with this value and not with zero.
  const size_t before = vocrin::ggml_ext::packed_weight_copies();
  {
    Geometry g;
    g.positions = 32;
    g.window_frames = 64;
    g.window_samples = 160 * 64;
    vocrin_kit::ModelWriter w(5);
    write_keys(w, g);
    write_weights(w, g);
    const std::string path = vocrin_kit::temp_file("voxtral_pack.gguf");
    ASSERT_TRUE(w.write(path));
    Loaded l(path);
    ASSERT_NE(l.session, nullptr);
    // Taken before anything is encoded, so later packing would show as a rise.
    const size_t loaded = vocrin::ggml_ext::packed_weight_copies();
    // q, k and v together, out and the two feed-forward products per block; the adapter's two
    EXPECT_GE(loaded, before + 4 * size_t(g.enc_layers) + 2);
    const std::vector<float> pcm = chirp(2 * g.window_samples);
    int32_t A = 0;
    // Calls the encoder without the decoder, so the count afterwards speaks for the encoder alone.
    ASSERT_EQ(vx::encode(l.s(), l.m(), pcm.data(), int32_t(pcm.size()), &A), VOCRIN_STATUS_OK);
    // 2 windows of 32 positions over the downsample of 2 are 32 audio tokens.
    EXPECT_EQ(A, 2 * g.positions / g.downsample);
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), loaded) << "the encoder packed nothing more";
  }
  // The model went out of scope with the block above, so its copies must be gone by now.
  EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), before);
}

// A batch goes through the network together only when there are at least two clips, both flash
// settings are on and each prompt fits in the prefill chunk. Otherwise the clips run one by one,
// with the same kind of results.
TEST(VoxtralBatchPath, EachSerialTriggerRunsTheClipsOneByOne) {
  Loaded l(write_model("voxtral_triggers.gguf", {}, 17));
  ASSERT_NE(l.session, nullptr);
  // 5000 samples need 2 windows. With the 5 other prompt tokens the prompts are 33 and 13 long, so
  // a chunk of 20 is too small for the first clip only, and one of 40 holds both.
  const std::vector<float> a = chirp(16000), b = chirp(5000);  // 28 and 8 audio tokens
  struct Case {
    const char* what;
    bool enc_flash, dec_flash;
    int32_t count;
    const char* chunk;  // VOCRIN_PREFILL_CHUNK, or null
    // Whether the batched path is expected.
    bool together;
  };
  for (const Case& c : {Case{"batched", true, true, 2, nullptr, true}, Case{"one clip", true, true, 1, nullptr, false},
                        Case{"no encoder flash", false, true, 2, nullptr, false},
                        Case{"no decoder flash", true, false, 2, nullptr, false},
                        Case{"a clip above the prefill chunk", true, true, 2, "20", false},
                        Case{"every clip within the chunk", true, true, 2, "40", true}}) {
    SCOPED_TRACE(c.what);
    if (c.chunk != nullptr) setenv("VOCRIN_PREFILL_CHUNK", c.chunk, 1);
    // Releasing the batched cache first makes its buffer a witness: it is non-null afterwards only
    // if this case took the batched path.
    l.s()->kv_batched.release();
    l.s()->encoder_use_flash = c.enc_flash;
    l.s()->decoder_use_flash = c.dec_flash;
    const float* pcm[] = {a.data(), b.data()};
    const int32_t n[] = {int32_t(a.size()), int32_t(b.size())};
    // run_batch is called through the model's table, past the public entry, so the test clears the
    // old results itself.
    l.session->batch_results.clear();
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, c.count, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(l.s()->kv_batched.buffer != nullptr, c.together);
    ASSERT_EQ(l.session->batch_results.size(), size_t(c.count));
    EXPECT_FALSE(l.session->batch_results[0].text.empty());
    unsetenv("VOCRIN_PREFILL_CHUNK");
  }
}

// The parameter is whether the clips run together; the test sets both flash settings from it.
class VoxtralBatch : public ::testing::TestWithParam<bool> {};

// Text, raw text, status and segment end of each clip must be what the clip gets alone, whichever
// path the batch takes.
TEST_P(VoxtralBatch, EachClipGetsWhatItsOwnRunGivesTruncatedTextIncluded) {
  const bool together = GetParam();
  // Model 0 has random weights, model 1 answers with a short text and ends, and model 2 never ends
  // and so is truncated at its budget.
  for (int scripted = 0; scripted < 3; ++scripted) {
    SCOPED_TRACE("model " + std::to_string(scripted));
    Geometry g;
    if (scripted == 1) g.script = hello_script();
    if (scripted == 2) g.script = {{kTranscribe, kHello}, {kHello, kWorld}, {kWorld, kHello}};
    // Two threads: at four and more the batched graphs' sums split otherwise than one run's, and the
    // random model's 448 greedy steps then part late on a near tie.
    Loaded l(write_model("voxtral_batch_" + std::to_string(scripted) + ".gguf", g, 17), 0, 2);
    ASSERT_NE(l.session, nullptr);
    l.s()->decoder_use_flash = l.s()->encoder_use_flash = together;
    // Clips of 7, 1 and 2 windows. 2560 samples fill one window exactly and 2561 open another, so
    // the rows of the batch have different lengths.
    const std::vector<float> a = chirp(16000), b = chirp(2560), c = chirp(2561);
    std::vector<vocrin::RunResult> want;
    // Each run replaces the session's results, so they are copied out before the next clip runs.
    for (const auto* clip : {&a, &b, &c}) want.push_back(vocrin::snapshot_result(l.session, l.run(*clip)));
    // The second clip has no samples. It must get its own error and must not shift or stop the
    // clips after it.
    const float* pcm[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t n[] = {int32_t(a.size()), 9, int32_t(b.size()), int32_t(c.size())};
    l.session->batch_results.clear();
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, 4, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(l.s()->kv_batched.buffer != nullptr, together) << "the path taken";
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    // Index in the batch against index in the single runs, which do not have the null clip: clip 2
    // pairs with run 1 and clip 3 with run 2.
    for (auto [got, w] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
      SCOPED_TRACE("clip " + std::to_string(got));
      EXPECT_EQ(r[size_t(got)].status, want[size_t(w)].status);
      EXPECT_EQ(r[size_t(got)].raw_text, want[size_t(w)].raw_text);
      EXPECT_EQ(r[size_t(got)].text, want[size_t(w)].text);
      if (scripted != 1) EXPECT_FALSE(r[size_t(got)].text.empty());
      ASSERT_EQ(r[size_t(got)].segments.size(), 1u);
      EXPECT_EQ(r[size_t(got)].segments[0].end_ms, want[size_t(w)].segments[0].end_ms);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, VoxtralBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Together" : "OneByOne"; });

}  // namespace
