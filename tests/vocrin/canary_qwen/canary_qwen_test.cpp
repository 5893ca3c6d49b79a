// Canary-Qwen: the load checks with their messages, the defaults and the chat prompt, the position
// table, budget and cache sizing, the widened weights, runs of scripted decoders (text, an end token
// first, an exhausted budget, a context too small, an abort), the network against torch, and
// batches against runs one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "canary_qwen/canary_qwen.h"
#include "canary_qwen/tiny_canary_qwen.h"
#include "core/causal_lm/decoder.h"
#include "kit/batch_paths.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

namespace cq = vocrin::canary_qwen;
namespace lm = vocrin::causal_lm;
using namespace canary_qwen_test;

// Loads a model file with a session on it, typed as this family's classes so that tests can look
// at internal state such as the cache, the audio embeddings and the decoder switch.
struct Loaded : vocrin_kit::LoadedFile<cq::CanaryQwenModel, cq::CanaryQwenSession> {
  explicit Loaded(const std::string& path, int32_t n_ctx = 0, int32_t threads = 2)
      : LoadedFile(path, [=](vocrin_session_params& p) { p.n_ctx = n_ctx, p.n_threads = threads; }) {}
};

// Gives the ids of text spelled in single-byte pieces, where the id is the byte's value: "us"
// gives 117, 115. The unsigned loop variable keeps bytes above 127 from turning into negative ids.
std::vector<int32_t> bytes_of(const std::string& s) {
  std::vector<int32_t> ids;
  for (unsigned char c : s) ids.push_back(c);
  return ids;
}

TEST(CanaryQwenLoad, RefusesInconsistentFilesWithTheirMessage) {
  const std::string p = "stt.canary_qwen.";
  using Case = vocrin_kit::Change<Geometry>;
  // The full message is compared because many of these files would be refused by some check
  // anyway; the text shows that the intended one fired. An int_keys value of -1 leaves the key
  // out, which is how the "missing" cases work, and why the string case sets both maps: the key is
  // then present only as a string. The kv_heads value 0 has to be caught before it is used as a
  // divisor.
  const std::vector<Case> cases = {
      {"subsampling", [&](Geometry& g) { g.int_keys[p + "encoder.subsampling_factor"] = 4; },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"mels", [&](Geometry& g) { g.int_keys["stt.frontend.num_mels"] = 80; },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"locator as u32 -1",
       [&](Geometry& g) {
         // 4294967295 is the bit pattern of -1 as a 32-bit integer, so the key is present and the
         // range check answers, not the one for a missing key. It goes through edit_keys since -1
         // in int_keys would drop the key.
         g.edit_keys = [&](vocrin_kit::ModelWriter& w) { w.set_u32((p + "perception.audio_locator_id").c_str(), 4294967295u); };
       },
       "canary_qwen: audio_locator_id must be >= 0"},
      {"locator missing", [&](Geometry& g) { g.int_keys[p + "perception.audio_locator_id"] = -1; },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator as a string",
       [&](Geometry& g) { g.str_keys[p + "perception.audio_locator_id"] = "272"; g.int_keys[p + "perception.audio_locator_id"] = -1; },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator past the vocabulary", [&](Geometry& g) { g.int_keys[p + "perception.audio_locator_id"] = kVocab; },
       "canary_qwen: stt.canary_qwen.perception.audio_locator_id=264 is outside the vocabulary"},
      {"kv heads", [&](Geometry& g) { g.kv_heads = 3; }, "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"no kv heads", [&](Geometry& g) { g.int_keys[p + "decoder.n_kv_heads"] = 0; }, "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
      {"head width", [&](Geometry& g) { g.head_dim = 4; }, "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
      {"projection width", [&](Geometry& g) { g.int_keys[p + "perception.output_dim"] = 16; },
       "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
      {"no end piece", [](Geometry& g) { g.drop_pieces = {"<|im_end|>"}; },
       "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"no assistant piece", [](Geometry& g) { g.drop_pieces = {"assistant"}; },
       "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
      {"no merges", [](Geometry& g) { g.merges = false; },
       "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
      {"vocabulary", [&](Geometry& g) { g.int_keys[p + "decoder.vocab_size"] = kVocab + 1; },
       "canary_qwen: tokenizer vocab (264) != decoder vocab_size (265)"},
      {"tie as a string", [&](Geometry& g) { g.str_keys[p + "decoder.tie_word_embeddings"] = "yes"; },
       "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
      {"missing key", [&](Geometry& g) { g.int_keys[p + "encoder.pos_emb_max_len"] = -1; },
       "canary_qwen: required KV \"stt.canary_qwen.encoder.pos_emb_max_len\" missing or wrong type"},
      {"pad mode", [](Geometry& g) { g.str_keys["stt.frontend.pad_mode"] = ""; g.int_keys["stt.frontend.hop_length"] = -1; },
       "canary_qwen: required KV \"stt.frontend.hop_length\" missing or wrong type"},
  };
  vocrin_kit::expect_changes_refused(cases, "cq_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
}

// Checks what a load derives without being told: the projection width, the capabilities, the
// prompt ids and the session's starting state. No audio is run, so the cache size seen here is the
// one a session is created with.
TEST(CanaryQwenLoad, DefaultsCapabilitiesAndTheChatPrompt) {
  Geometry g;
  g.int_keys["stt.canary_qwen.perception.output_dim"] = -1;  // absent: the decoder's width
  Loaded l(write_model("cq_defaults.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const cq::CanaryQwenModel* m = l.m();
  EXPECT_EQ(m->hparams.output_dim, g.h);
  EXPECT_EQ(m->variant, "canary-qwen-2.5b");
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);
  // One audio token covers 8 hops of 160 samples, 80 ms at 16 kHz, and 1024 - 288 = 736 positions
  // are left for audio: 736 * 80 = 58880 ms. The uint64_t keeps the product out of int arithmetic.
  EXPECT_EQ(caps.max_audio_ms, uint64_t(8) * (1024 - 288) * 160 * 1000 / 16000);
  EXPECT_EQ(m->features & 0x08, 0x08u);
  EXPECT_DOUBLE_EQ(m->ms_per_audio_token, 80.0);
  // <|im_start|> "user\nTranscribe the following: " | audio | <|im_end|> "\n" <|im_start|> "assistant\n"
  std::vector<int32_t> prefix{kImStart}, suffix{kImEnd, kNewline, kImStart};
  for (int32_t b : bytes_of("user\nTranscribe the following: ")) prefix.push_back(b);
  for (int32_t b : bytes_of("assistant\n")) suffix.push_back(b);
  EXPECT_EQ(m->prefix, prefix);
  EXPECT_EQ(m->suffix, suffix);
  // The prompt spells "user" in four byte ids, while chat.user holds the id of the whole piece, so
  // the two are checked separately.
  EXPECT_EQ(m->chat.user, kUser);
  EXPECT_EQ(m->chat.assistant, kAssistant);
  EXPECT_EQ(l.s()->kv.n_ctx, 2048) << "a fresh session's cache";
  EXPECT_FALSE(l.s()->encoder_use_flash);
  EXPECT_TRUE(l.s()->decoder_use_flash);

  // A record shorter than 20 bytes carries no n_ctx.
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  // The value is set although the declared size excludes it: if the library read it all the same,
  // the session would report 300 and not 0.
  sp.n_ctx = 300;
  sp.struct_size = 16;
  vocrin_session* short_record = nullptr;
  ASSERT_EQ(vocrin_session_init(l.model, &sp, &short_record), VOCRIN_STATUS_OK);
  EXPECT_EQ(short_record->n_ctx, 0);
  // This session is not owned by l, so it is freed by hand, and before l goes away with the model
  // it was made from.
  vocrin_session_free(short_record);

  cq::Hparams hp;
  hp.enc.subsampling_factor = 8, hp.fe.hop_length = 160, hp.fe.sample_rate = 16000;
  // The limit starts one position past 288: 289 leaves a single audio token, 80 ms. P = 0 lies
  // below the reserve and must give 0, where a plain unsigned subtraction would wrap to a huge
  // limit.
  for (auto [P, want] : {std::pair{288, 0ull}, std::pair{289, 80ull}, std::pair{0, 0ull}}) {
    hp.dec.max_position_embeddings = P;
    EXPECT_EQ(cq::max_audio_ms(hp), want) << P;
  }
}

TEST(CanaryQwenGraphs, PositionTableBudgetAndCacheSizes) {
  std::vector<float> table, inv;
  // Width 4 and length 2 give 2 * 2 - 1 = 3 rows of 4, each row alternating sine and cosine by
  // frequency. Positions run downwards, so the middle row is position 0 with its sines 0 and
  // cosines 1, and the last row has the first one's sines negated.
  cq::build_rel_pos_table(&table, &inv, 4, 2);
  ASSERT_EQ(table.size(), 12u) << "three rows for positions 1, 0, -1";
  EXPECT_EQ(std::vector<float>(table.begin() + 4, table.begin() + 8), (std::vector<float>{0, 1, 0, 1}));
  EXPECT_NEAR(table[0], std::sin(1.0f), 1e-6);
  EXPECT_NEAR(table[1], std::cos(1.0f), 1e-6);
  EXPECT_NEAR(table[8], -std::sin(1.0f), 1e-6);
  EXPECT_NEAR(table[10], -std::sin(0.01f), 1e-6) << "the second frequency is 10000^(-2/4)";

  // 125 audio tokens of 80 ms: 120 tokens, so the floor of 256; 140 + 256 fits 1024.
  EXPECT_EQ(lm::generation_budget(80.0, 125, 65536 - 140), 256);
  // 396 would fit in 512, so this also pins 1024 as the smallest capacity when the limit allows
  // it.
  EXPECT_EQ(lm::pow2_capacity(140 + 256, 65536), 1024);
  // 750: 720, and 765 + 720 needs 2048.
  EXPECT_EQ(lm::generation_budget(80.0, 750, 65536 - 765), 720);
  EXPECT_EQ(lm::pow2_capacity(765 + 720, 65536), 2048);
  EXPECT_EQ(lm::generation_budget(80.0, 750, 300), 300) << "the room after the prompt";
  EXPECT_EQ(lm::generation_budget(0.0, 300, 4096), 300) << "no rate: one a token";
  // The next power of two, 8192, exceeds the limit of 6000, so the limit itself is the capacity
  // and the result need not be a power of two.
  EXPECT_EQ(lm::pow2_capacity(5000, 6000), 6000);

  const float tie[] = {0.5f, 2.0f, 2.0f, -1.0f};
  EXPECT_EQ(lm::greedy_token(tie, 4), 1) << "the lower id of a tie";
  // Comparisons with NaN are false, so a search that simply started from the first entry would
  // stay on index 0. The NaN in the middle checks that a running best is not lost either.
  const float nan_first[] = {NAN, -3.0f, NAN, -2.0f};
  EXPECT_EQ(lm::greedy_token(nan_first, 4), 3) << "NaN never wins";
}

// Checks the widening by its counts, by tensor types and by its effect on the encoder's output.
// With two layers on each side, the 35 linear weights are 1 + 2 * 9 + 1 + 1 + 2 * 7, and the
// convolutions 2 * 3 = 6.
TEST(CanaryQwenLoad, WidensF16ConvolutionsAndBf16ProjectionsOnTheCpu) {
  Geometry g;
  g.matrix_type = GGML_TYPE_BF16;
  g.conv_type = GGML_TYPE_F16;
  // Has to be in place before the load, because the promotion messages are logged while the model
  // loads.
  vocrin_test::LogCapture log;
  Loaded l(write_model("cq_bf16.gguf", g, 5));
  ASSERT_NE(l.session, nullptr);
  // 3 convolutions a layer; the subsampling output, 9 a layer, the projection, the embedding, 7 a layer.
  EXPECT_TRUE(log.contains("canary_qwen: promoted 6 F16 conv weights to F32"));
  EXPECT_TRUE(log.contains("canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"));
  const auto& w = l.m()->weights;
  EXPECT_EQ(w.enc_layers[1].dw_w->type, GGML_TYPE_F32);
  EXPECT_EQ(w.enc_layers[0].q_w->type, GGML_TYPE_F32);
  EXPECT_EQ(w.token_embd->type, GGML_TYPE_F32);
  EXPECT_EQ(w.layers[1].gate_up->type, GGML_TYPE_F32) << "packed after the widening";

  // The same seeds in F32: the widened model's audio embeddings within rounding of these.
  Geometry f32;
  Loaded r(write_model("cq_f32.gguf", f32, 5));
  ASSERT_NE(r.session, nullptr);
  const std::vector<float> pcm = chirp(16000);
  // Random weights may never choose the end token, so a truncated run is accepted as well; the
  // comparison below uses only the audio embeddings. They cannot match exactly, since widening
  // does not bring back the bits lost when the weights were stored in BF16 and F16.
  ASSERT_TRUE(l.run(pcm) == VOCRIN_STATUS_OK || l.run(pcm) == VOCRIN_STATUS_OUTPUT_TRUNCATED);
  ASSERT_TRUE(r.run(pcm) == VOCRIN_STATUS_OK || r.run(pcm) == VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_TRUE(vocrin_kit::all_close(l.s()->audio, r.s()->audio, vocrin_kit::kF16Tolerance));
}

// A decoder that maps each token to its successor, with the outcome expected of it. The prompt
// ends in a newline, so the entry for kNewline picks the first generated token. A null text stands
// for the endless "Hello world" case, whose text the test builds itself.
struct Scripted {
  const char* what;
  std::map<int32_t, int32_t> script;
  vocrin_status status;
  const char* text;
};

TEST(CanaryQwenRun, ScriptedDecodersGiveTheirTextAndStatus) {
  const std::vector<Scripted> cases = {
      {"hello", hello_script(), VOCRIN_STATUS_OK, "Hello"},
      {"an end token first", {{kNewline, kEnd}}, VOCRIN_STATUS_OK, ""},
      {"no end within the budget", {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, VOCRIN_STATUS_OUTPUT_TRUNCATED,
       nullptr},
  };
  const std::vector<float> pcm = chirp(16000);
  for (const Scripted& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    g.script = c.script;
    // c refers to an element of cases, so the pointer difference is its index and each case gets
    // its own file: cq_script_0.gguf, cq_script_1.gguf and so on.
    Loaded l(write_model(std::string("cq_script_") + std::to_string(&c - cases.data()) + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm), c.status);
    if (c.text != nullptr) {
      EXPECT_STREQ(vocrin_full_text(l.session), c.text);
    } else {
      // 256 tokens: "Hello", " world" in turn, all kept with the status.
      std::string want;
      // Two tokens a turn, so 128 turns make up the 256 of the budget. There is no space between
      // turns, because only the " world" piece carries one.
      for (int i = 0; i < 128; ++i) want += "Hello world";
      EXPECT_EQ(std::string(vocrin_full_text(l.session)), want);
      EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens"));
    }
    EXPECT_EQ(l.s()->kv.n_ctx, 2048) << "the fresh session's cache holds the 1024 a run needs: cleared, kept";
    ASSERT_EQ(l.s()->segments.size(), 1u);
    // 16000 samples at 16 kHz last 1000 ms; the segment spans the clip whatever text was produced,
    // even none.
    EXPECT_EQ(l.s()->segments[0].end_ms, 1000);
  }
}

// Finds the smallest context that still works by trying both sides of the limit, then checks that
// an abort is noticed before any work is done.
TEST(CanaryQwenRun, RefusesAContextWithoutRoomAndStopsOnAbort) {
  Geometry g;
  g.script = hello_script();
  const std::string path = write_model("cq_room.gguf", g);
  const std::vector<float> pcm = chirp(16000);
  {
    Loaded big(path);
    ASSERT_EQ(big.run(pcm), VOCRIN_STATUS_OK);
    // The prompt's length is not known beforehand, so a first run with the default context
    // measures it: audio holds g.h floats per token, and the fixed ids stand on both sides of
    // those tokens.
    const int32_t T_prompt = int32_t(big.m()->prefix.size() + big.m()->suffix.size()) + int32_t(big.s()->audio.size()) / g.h;
    // A context of T_prompt + 255 leaves 255: the run names the T_prompt + 256 it needs.
    Loaded small(path, T_prompt + 255);
    vocrin_test::LogCapture log;
    EXPECT_EQ(small.run(pcm), VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("(need " + std::to_string(T_prompt + 256) + ")"));
    EXPECT_STREQ(vocrin_full_text(small.session), "");
    // One position more than the refused session has, which leaves exactly the least budget of
    // 256.
    Loaded exact(path, T_prompt + 256);
    EXPECT_EQ(exact.run(pcm), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(exact.session), "Hello");
    EXPECT_EQ(exact.s()->kv.n_ctx, 2048) << "a cache that holds the capacity stays";
  }
  Loaded l(path);
  int asked = 0;
  // The counter is already 1 at the first call, so the very first question is answered with an
  // abort. The session is new, so an empty mel shows that this run computed none.
  vocrin_session_set_abort_callback(
      l.session, [](void* u) { return int32_t(++*static_cast<int*>(u) >= 1); }, &asked);
  EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_ABORTED);
  EXPECT_TRUE(l.s()->mel.empty()) << "stopped before the features";
}

// Runs the model here, then hands the same weights and this run's own mel features to the torch
// reference. The features are an input to both sides, so only the encoder and the decoder are
// compared.
TEST(CanaryQwenNetwork, EncoderAndGreedyDecodeMatchTorch) {
  Geometry g;
  Loaded l(write_model("cq_net.gguf", g, 11));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(20000);
  const vocrin_status ran = l.run(pcm);
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  const cq::CanaryQwenSession* s = l.s();
  const int64_t frames = int64_t(s->mel.size()) / 128;
  const int32_t T_audio = int32_t(s->audio.size()) / g.h;
  ASSERT_GT(T_audio, 8);
  // Rebuilds the prompt with one locator id per audio token; cfg.audio_at tells the reference
  // where that stretch begins.
  std::vector<int32_t> prompt = l.m()->prefix;
  prompt.insert(prompt.end(), size_t(T_audio), kLocator);
  prompt.insert(prompt.end(), l.m()->suffix.begin(), l.m()->suffix.end());
  auto write_case = [&](const char* name, const char* block) {
    // The seed and geometry must be those of the model under test, as the case file gets its
    // weights by generating them again, not by copying them.
    vocrin_kit::ModelWriter c(11);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    c.add_values("in.mel", {frames, 128}, s->mel);
    c.add_i32("in.prompt", {int64_t(prompt.size())}, prompt);
    c.set_i32("cfg.audio_at", int32_t(l.m()->prefix.size()));
    c.set_i32("cfg.steps", 24);
    const std::string p = vocrin_kit::temp_file(name);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
    // returns a string.
    EXPECT_TRUE(c.write(p));
    return p;
  };
  const std::string enc_case = write_case("cq_enc.case", "canary_qwen.encoder");
  const std::string greedy_case = write_case("cq_greedy.case", "canary_qwen.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, greedy_case}));
  EXPECT_TRUE(vocrin_kit::all_close(s->audio, vocrin_kit::read_reference(enc_case), vocrin_kit::kF16Tolerance));
  std::vector<int32_t> tokens;
  // The reference returns its ids as floats; ids this small convert back exactly.
  for (float t : vocrin_kit::read_reference(greedy_case)) tokens.push_back(int32_t(t));
  ASSERT_FALSE(tokens.empty());
  // The end token adds no text to a run, so it is removed before decoding.
  if (tokens.back() == kEnd) tokens.pop_back();
  const std::string want = l.m()->tok.decode(tokens.data(), tokens.size());
  const std::string got = vocrin_raw_text(l.session);
  // The reference stops after at most 24 steps while the run may go on to its budget, so only the
  // beginning of the text is compared.
  EXPECT_EQ(got.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
}

TEST(CanaryQwenBatch, EachClipGetsWhatItsOwnRunGivesOnBothPaths) {
  // The texts are compared exactly. The batched decoder attends over the batch's padded length,
  // so its sums differ from a clip's own run in the last bits: a model whose 256 greedy tokens meet
  // no near tie on these clips is taken (seed 12; others, such as 5 and 11, meet one).
  Loaded l(write_model("cq_batch.gguf", {}, 12));
  ASSERT_NE(l.session, nullptr);
  cq::CanaryQwenSession* s = l.s();
  const std::vector<float> a = chirp(16000), b = chirp(9000), c = chirp(24000);
  // Each clip's own run with the decoder kind of the case: the flash and plain decoders sum in
  // another order, and random weights leave near ties that either may break its own way.
  std::vector<std::string> alone_by[2];
  // The flag doubles as the index: alone_by[0] holds the plain decoder's texts and alone_by[1] the
  // flash decoder's, each in the order a, b, c.
  for (const bool flash : {false, true}) {
    s->decoder_use_flash = flash;
    for (const auto* x : {&a, &b, &c}) {
      const vocrin_status st = l.run(*x);
      ASSERT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED);
      alone_by[flash].push_back(vocrin_full_text(l.session));
    }
  }
  // A fatal failure inside the helper only leaves the helper; this wrapper ends the test as well,
  // so nothing below runs after a failed comparison.
  ASSERT_NO_FATAL_FAILURE(vocrin_kit::expect_batch_paths(l, a, b, c, alone_by));
  // The same count and lengths reuse the batched cache; another count makes a new one.
  s->decoder_use_flash = true;
  ASSERT_EQ(l.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), VOCRIN_STATUS_OK);
  const ggml_backend_buffer_t first = s->kv_batched.buffer;
  ASSERT_EQ(l.batch({b.data(), a.data()}, {int32_t(b.size()), int32_t(a.size())}), VOCRIN_STATUS_OK);
  // The same buffer handle after swapping the clips shows that the cache was kept. The next check
  // makes sure that nothing of the earlier batch leaked into it: a is now second and still gets
  // the text of its own run.
  EXPECT_EQ(s->kv_batched.buffer, first);
  EXPECT_EQ(l.session->batch_results[1].text, alone_by[true][0]);
  ASSERT_EQ(l.batch({a.data(), b.data(), c.data()}, {int32_t(a.size()), int32_t(b.size()), int32_t(c.size())}),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(s->batched_n, 3);
  EXPECT_EQ(l.session->batch_results[0].text, alone_by[true][0]) << "three clips together";

  // With no room in the context every utterance is refused, each with 17.
  Loaded tight(write_model("cq_batch_tight.gguf", {}, 11), 200);
  ASSERT_NE(tight.session, nullptr);
  // The call itself succeeds: a refusal belongs to the single utterance and is read from its
  // result. A context of 200 is below the least budget of 256 even before the prompt is counted.
  ASSERT_EQ(tight.batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), VOCRIN_STATUS_OK);
  ASSERT_EQ(tight.session->batch_results.size(), 2u);
  for (const auto& r : tight.session->batch_results) {
    EXPECT_EQ(r.status, VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(r.text.empty());
  }
}

// Uses the endless script, so both clips run out of budget, and takes both paths in turn.
// Truncation must show in each result's status without costing the text or failing the batch.
TEST(CanaryQwenBatch, TheSequentialPathKeepsATruncatedRunsText) {
  Geometry g;
  g.script = {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}};
  Loaded l(write_model("cq_batch_trunc.gguf", g));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> a = chirp(16000);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "together" : "one by one");
    // This switch also chooses the batch path: with flash the clips are decoded together, without
    // it one after another.
    l.s()->decoder_use_flash = flash;
    ASSERT_EQ(l.batch({a.data(), a.data()}, {int32_t(a.size()), int32_t(a.size())}), VOCRIN_STATUS_OK);
    for (const auto& r : l.session->batch_results) {
      EXPECT_EQ(r.status, VOCRIN_STATUS_OUTPUT_TRUNCATED);
      EXPECT_EQ(r.text.substr(0, 11), "Hello world");
      // 256 tokens are 128 turns of the 11 characters in "Hello world", 1408 in all, so a text cut
      // short anywhere would be noticed.
      EXPECT_EQ(r.text.size(), 128u * 11u);
    }
  }
}

}  // namespace

