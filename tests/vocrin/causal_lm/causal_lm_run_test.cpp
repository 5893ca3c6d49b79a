// The speech-LLM run harness over a scripted decoder (each step's next token follows from the fed
// row alone): where a single run stops and how its cache is sized under each cache rule, the
// refusal of a prompt that leaves no room, a family's own reserve and budget, audio rows in place
// of their placeholders (in one prefill or in chunks), and a batch decoded together giving each
// utterance what it gives alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/causal_lm/run.h"
#include "kit/kit.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "test_family.h"

namespace {

namespace clm = vocrin::causal_lm;
using namespace qwen3_asr_test;

// A scripted decoder loaded on the CPU with a session of n_ctx positions (0: the model's).
struct Scripted {
  vocrin_kit::Loaded<vocrin::qwen3_asr::QwenAsrModel, clm::Session> l;
  std::vector<std::vector<int32_t>> parsed;  // the token lists the parser was given

  // A failed open is not reported here, because a constructor cannot use ASSERT; each test checks
  // l.session for null before using it.
  Scripted(const std::string& name, const std::map<int32_t, int32_t>& script, int32_t n_ctx = 0) {
    Geometry g;
    g.script = script;
    vocrin_kit::open_cpu(&l.model, &l.session, write_model(name, g), -1,
                         [n_ctx](vocrin_session_params& p) { p.n_ctx = n_ctx; });
  }

  // The result points into this object: dec and tok are addresses inside the loaded model, and
  // parse captures this. A Family must not outlive its Scripted.
  clm::Family family(clm::CacheRule rule = clm::CacheRule::pow2) {
    clm::Family f;
    f.who = "tiny";
    f.dec = &l.m()->dec;
    f.tok = &l.m()->tok;
    f.eos = kEnd;
    f.positions = l.m()->hparams.dec.max_position_embeddings;
    f.sample_rate = 16000;
    f.cache = rule;
    f.texts = clm::run_texts("tiny");
    // Records the tokens of every call, so a test can count calls too, and makes one segment of
    // the whole text. At 16 kHz a millisecond is 16 samples: 16000 samples end at 1000 ms, 8000 at
    // 500.
    f.parse = [this](const std::vector<int32_t>& tokens, int32_t n_samples, vocrin::RunResult* r) {
      parsed.push_back(tokens);
      r->text = r->raw_text = l.m()->tok.decode(tokens.data(), tokens.size());
      vocrin::ResultSegment seg;
      seg.text = r->text;
      seg.end_ms = int64_t(n_samples) / 16;
      r->segments = {seg};
    };
    return f;
  }

  // Token t's embedding row, as an audio row that stands for it.
  std::vector<float> row_of(int32_t t) const {
    const ggml_tensor* e = l.m()->dec.token_embd;
    std::vector<float> row(size_t(e->ne[0]));
    // nb[1] is the byte stride between rows, so row t starts at t * nb[1]. The read holds only
    // while the embedding is stored as 32-bit floats.
    ggml_backend_tensor_get(e, row.data(), size_t(t) * e->nb[1], row.size() * sizeof(float));
    return row;
  }
};

// Builds a prompt with at most one audio row, which takes the place of ids[at]. Only the row's
// address is kept, so the caller's vector must live until the run is over.
clm::Prompt prompt(std::vector<int32_t> ids, const std::vector<float>* audio = nullptr, int32_t at = 0) {
  clm::Prompt p;
  p.ids = std::move(ids);
  if (audio != nullptr) {
    p.audio = audio->data();
    p.n_audio = 1;
    p.at = at;
  }
  return p;
}

std::map<int32_t, int32_t> hello_world() { return {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kEnd}}; }

// Each case must end with a valid session and one segment, even when the output is empty or cut
// off. The expected cache depends on the rule alone, not on how many tokens came out.
TEST(CausalRun, ASingleRunStopsAtTheEndIdOrTheBudgetAndSizesItsCacheByItsRule) {
  struct Case {
    std::map<int32_t, int32_t> script;
    clm::CacheRule rule;
    vocrin_status status;
    size_t tokens;  // given to the parser
    int32_t cache;  // positions of the single-run cache afterwards
  };
  // No step leads to kEnd here, so only the budget of 256 tokens can stop the run.
  const std::map<int32_t, int32_t> cycle = {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}};
  const std::map<int32_t, int32_t> at_once = {{kNewline, kEnd}};
  using R = clm::CacheRule;
  // One prompt token and 256 tokens of output need 257 positions, one more than 256, and 512 is
  // the next multiple of 256. The power-of-two rule is expected to give 1024 for the same need.
  const std::vector<Case> cases = {
      {hello_world(), R::pow2, VOCRIN_STATUS_OK, 2, 1024},
      {hello_world(), R::round256_look_ahead, VOCRIN_STATUS_OK, 2, 512},
      {at_once, R::pow2, VOCRIN_STATUS_OK, 0, 1024},
      {at_once, R::round256_look_ahead, VOCRIN_STATUS_OK, 0, 512},
      {cycle, R::pow2, VOCRIN_STATUS_OUTPUT_TRUNCATED, 256, 1024},
      {cycle, R::round256_look_ahead, VOCRIN_STATUS_OUTPUT_TRUNCATED, 256, 512},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Scripted d("causal_run_" + std::to_string(i) + ".gguf", c.script);
    ASSERT_NE(d.l.session, nullptr);
    d.l.s()->kv.release();  // the run sizes the cache it makes
    vocrin_test::LogCapture log;
    EXPECT_EQ(clm::run_prompt(d.l.s(), d.family(c.rule), prompt({kNewline}), 16000), c.status);
    ASSERT_EQ(d.parsed.size(), 1u);
    EXPECT_EQ(d.parsed[0].size(), c.tokens);
    for (int32_t t : d.parsed[0]) EXPECT_NE(t, kEnd);
    EXPECT_EQ(d.l.s()->kv.n_ctx, c.cache);
    EXPECT_TRUE(d.l.s()->valid);
    ASSERT_EQ(d.l.s()->segments.size(), 1u);
    EXPECT_EQ(d.l.s()->segments[0].end_ms, 1000);
    const bool truncated = c.status == VOCRIN_STATUS_OUTPUT_TRUNCATED;
    EXPECT_EQ(d.l.s()->truncated, truncated ? 1 : 0);
    EXPECT_EQ(log.contains("tiny run: output truncated at 256 tokens — decode reached the generation budget"),
              truncated);
    if (c.script == hello_world()) {
      EXPECT_EQ(d.l.s()->text, "Hello world");
    }
  }
}

// Two prompt tokens plus the 256 kept for output need 258 positions. A context of 257 is one short
// and is refused; 258 fits exactly and runs.
TEST(CausalRun, APromptThatLeavesNoRoomIsRefusedBeforeAnyCache) {
  for (int32_t n_ctx : {257, 258}) {
    SCOPED_TRACE(n_ctx);
    Scripted d("causal_run_room.gguf", hello_world(), n_ctx);
    ASSERT_NE(d.l.session, nullptr);
    // Any cache the session already holds is dropped, so a null kv.buffer afterwards shows that
    // the refused run made none.
    d.l.s()->kv.release();
    vocrin_test::LogCapture log;
    const vocrin_status st = clm::run_prompt(d.l.s(), d.family(), prompt({kImStart, kNewline}), 16000);
    if (n_ctx == 257) {
      EXPECT_EQ(st, VOCRIN_STATUS_INPUT_TOO_LONG);
      EXPECT_TRUE(log.contains("tiny run: input too long — 0 audio + 2 prompt tokens leave no room for output within "
                               "the 257-token context (need 258)."));
      EXPECT_EQ(d.l.s()->kv.buffer, nullptr);
      EXPECT_TRUE(d.parsed.empty());
    } else {
      EXPECT_EQ(st, VOCRIN_STATUS_OK);
      EXPECT_EQ(d.l.s()->text, "Hello world");
    }
  }
}

TEST(CausalRun, AudioRowsTakeThePlaceOfTheirPlaceholders) {
  Scripted d("causal_run_audio.gguf", hello_world());
  ASSERT_NE(d.l.session, nullptr);
  const std::vector<float> hello = d.row_of(kHello), world = d.row_of(kWorld);
  // The last row decides the first token: a placeholder there stands for its audio row.
  EXPECT_EQ(clm::run_prompt(d.l.s(), d.family(), prompt({kImStart, kAudioPad}, &hello, 1), 16000), VOCRIN_STATUS_OK);
  // The row at index 1 is Hello's, so world follows and then the end. The script has no step from
  // the placeholder itself.
  EXPECT_EQ(d.l.s()->text, " world");
  EXPECT_EQ(clm::run_prompt(d.l.s(), d.family(), prompt({kAudioPad, kNewline}, &world, 0), 16000), VOCRIN_STATUS_OK);
  EXPECT_EQ(d.l.s()->text, "Hello world");
}

TEST(CausalRun, AFamilysReserveAndBudgetBoundTheRun) {
  Scripted d("causal_run_budget.gguf", {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, 300);
  ASSERT_NE(d.l.session, nullptr);
  clm::Family f = d.family();
  // With no audio this is min(5 + 0, room) = 5, far below what 300 positions allow, so the
  // family's budget and not the context stops the cycling script.
  f.budget = [](int32_t n_audio, int32_t room) { return std::min(5 + n_audio, room); };
  vocrin_test::LogCapture log;
  EXPECT_EQ(clm::run_prompt(d.l.s(), f, prompt({kNewline}), 16000), VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(d.l.s()->text, "Hello worldHello worldHello");
  EXPECT_TRUE(log.contains("tiny run: output truncated at 5 tokens"));
  // The reserve replaces the usual 256: 1 prompt token + 300 = 301, one above the context. A
  // budget of only 5 does not soften this check.
  f.reserve = 300;
  EXPECT_EQ(clm::run_prompt(d.l.s(), f, prompt({kNewline}), 16000), VOCRIN_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("(need 301)"));
}

TEST(CausalRun, AChunkedPrefillGivesTheTokensOfTheSingleOne) {
  Scripted d("causal_run_chunks.gguf", hello_world());
  ASSERT_NE(d.l.session, nullptr);
  const std::vector<float> hello = d.row_of(kHello);
  // Audio rows from index 2 on, the last one in the last chunk: each chunk splices its own part.
  clm::Prompt p = prompt({kImStart, kImStart, kAudioPad, kAudioPad, kAudioPad}, nullptr);
  std::vector<float> rows;
  // Three copies of one row, back to back, for indices 2 to 4. The last prompt row is thus
  // Hello's, which is why the text is only world.
  for (int i = 0; i < 3; ++i) rows.insert(rows.end(), hello.begin(), hello.end());
  p.audio = rows.data();
  p.n_audio = 3;
  p.at = 2;
  clm::Family f = d.family();
  ASSERT_EQ(clm::run_prompt(d.l.s(), f, p, 16000), VOCRIN_STATUS_OK);
  EXPECT_EQ(d.l.s()->text, " world");
  f.chunked = true;
  // Five rows split as 2+2+1, 3+2 and 4+1. With 2, the first chunk holds no audio; with 3 and 4 it
  // mixes text and audio, and the next chunk must go on from audio row 1 or 2.
  for (const char* chunk : {"2", "3", "4"}) {
    SCOPED_TRACE(chunk);
    setenv("VOCRIN_PREFILL_CHUNK", chunk, 1);
    vocrin_test::LogCapture log;
    EXPECT_EQ(clm::run_prompt(d.l.s(), f, p, 16000), VOCRIN_STATUS_OK);
    EXPECT_EQ(d.l.s()->text, " world");
    EXPECT_TRUE(log.contains(std::string("tiny prefill: 5 tokens in ") + (chunk[0] == '2' ? "3" : "2") +
                             " chunks of " + chunk));
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("VOCRIN_PREFILL_CHUNK");
}

// A context of 260 has room for prompts of up to 4 tokens (4 + 256), so the five-token prompt is
// over by one.
TEST(CausalRun, ABatchDecodedTogetherGivesEachUtteranceWhatItGivesAlone) {
  Scripted d("causal_run_batch.gguf", hello_world(), 260);
  ASSERT_NE(d.l.session, nullptr);
  ASSERT_TRUE(d.l.s()->decoder_use_flash);
  const std::vector<float> hello = d.row_of(kHello), world = d.row_of(kWorld);
  // Placeholders at their own indices; one utterance without a prompt, one that leaves no room.
  std::vector<clm::Prompt> prompts = {prompt({kImStart, kAudioPad}, &hello, 1), prompt({kAudioPad, kNewline}, &world, 0),
                                      prompt({kAudioPad}, &world, 0), prompt({}),
                                      prompt({kImStart, kImStart, kImStart, kImStart, kImStart})};
  std::vector<std::string> alone;
  // Just the first three can run alone. The third feeds world's row, whose next token is the end
  // id, so its text is empty.
  for (size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(clm::run_prompt(d.l.s(), d.family(), prompts[b], 16000), VOCRIN_STATUS_OK);
    alone.push_back(d.l.s()->text);
  }
  EXPECT_EQ(alone, (std::vector<std::string>{" world", "Hello world", ""}));

  std::vector<clm::Utterance> u(prompts.size());
  for (size_t b = 0; b < u.size(); ++b) {
    u[b].prompt = prompts[b];
    u[b].n_samples = 8000;
  }
  // Marked as failed beforehand: the batch must pass this status through to the result of the
  // empty prompt.
  u[3].status = VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_test::LogCapture log;
  d.l.s()->batch_results.clear();
  // The batch as a whole returns OK although two utterances fail; their failures show in their own
  // results.
  ASSERT_EQ(clm::run_together(d.l.s(), d.family(), u, 400, 800), VOCRIN_STATUS_OK);
  const auto& r = d.l.s()->batch_results;
  ASSERT_EQ(r.size(), 5u);
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(r[b].status, VOCRIN_STATUS_OK);
    EXPECT_TRUE(r[b].valid);
    EXPECT_EQ(r[b].text, alone[b]);
    ASSERT_EQ(r[b].segments.size(), 1u);
    EXPECT_EQ(r[b].segments[0].end_ms, 500);
    // The batch's times are shared by the three utterances that decoded, not by all five, in whole
    // microseconds: 400 / 3 = 133 and 800 / 3 = 266.
    EXPECT_EQ(r[b].phase_us[0], 400 / 3);
    EXPECT_EQ(r[b].phase_us[1], 800 / 3);
  }
  EXPECT_EQ(r[3].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(r[4].status, VOCRIN_STATUS_INPUT_TOO_LONG);
  EXPECT_FALSE(r[3].valid || r[4].valid);
  EXPECT_TRUE(log.contains("tiny run_batch: utterance 4 input too long — 0 audio + 5 prompt tokens leave no room for "
                           "output within the 260-token context (need 261)."));
  EXPECT_EQ(d.l.s()->batched_n, 5);
}

}  // namespace
