#pragma once
// The run of a speech-language-model family: a prompt with its audio rows through the context
// check, the cache, one prefill and greedy steps over one reused step graph, for one utterance or
// for a batch (decoded together in the batched cache, or one by one), into the session's results.
// The family gives its audio rows, its prompt and its output parser.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/batched_decode.h"
#include "core/causal_lm/decoder.h"
#include "core/causal_lm/session.h"
#include "core/model_session_base.h"
#include "core/tokenizer.h"

namespace vocrin::causal_lm {

// One utterance's decoder input: the prompt ids, and the audio rows that take the place of the
// n_audio placeholder ids from index `at` on.
struct Prompt {
  std::vector<int32_t> ids;
  const float* audio = nullptr;  // n_audio rows of the decoder width
  int32_t n_audio = 0;
  int32_t at = 0;
};

// The messages of a run; an empty text logs nothing.
struct RunTexts {
  // Receive the audio rows, the other prompt tokens, the context and the need.
  std::string too_long;
  // Receives the positions, the key/value heads, the head width and the layers.
  std::string kv;
  // Receives the tokens kept.
  std::string truncated;
  // The prefill's graph step; `prefill_alloc` receives T_prompt (%d).
  std::string prefill_context, prefill_scheduler, prefill_alloc, prefill_compute;
  // A chunk of a long prompt; `chunk_alloc` and `chunk_compute` receive the chunk and the chunks
  // (`chunk_compute` then holds %%d for the back end's status).
  std::string chunk_context, chunk_scheduler, chunk_alloc, chunk_compute;
  // Warned while dumping a chunked prefill; receives T_prompt and the chunk.
  std::string chunk_dump;
  std::string step_context, step_alloc;
  // Receives the utterance, its audio rows, its other prompt tokens, the context and the need.
  std::string batch_too_long;
  // Receives the positions a sequence and the utterances.
  std::string batch_kv;
  std::string batch_prefill_context, batch_prefill_scheduler, batch_prefill_alloc, batch_prefill_compute;
  std::string batch_step_context, batch_step_alloc;
};

// The messages most families log, headed by `who`.
RunTexts run_texts(const char* who);

// The generated tokens (the end id dropped) of an utterance of n_samples into r's text, raw text,
// language, segments and timestamp kind.
using ParseFn = std::function<void(const std::vector<int32_t>& tokens, int32_t n_samples, RunResult* r)>;

// How the cache of a single run is sized and how far the greedy steps go.
enum class CacheRule : uint8_t {
  // pow2_capacity of prompt + budget, cleared when it holds that; the step graph that wide.
  pow2,
  // prompt + budget rounded up to 256, made anew only when it is smaller; the step graph as wide
  // as the cache, one look-ahead step whose token is not kept (an end id there ends the output).
  round256_look_ahead,
  // kv_capacity of prompt + budget, cleared when it holds that; the step graph as with pow2.
  coarse,
};

// What a batch decoded together took: its width, cache positions, longest prompt, most audio
// rows, the prefill's and the steps' times and the longest token list.
struct BatchReport {
  int32_t B = 0, n_kv = 0, T_max = 0, A_max = 0, steps = 0;
  int64_t prefill_us = 0, steps_us = 0;
};

// A family's decoder as the run drives it.
struct Family {
  const char* who = "";
  const Decoder* dec = nullptr;
  const Tokenizer* tok = nullptr;
  int32_t eos = -1;
  int32_t positions = 0;  // the decoder's position table: the context unless n_ctx is lower
  double ms_per_audio_token = 0.0;
  int32_t sample_rate = 0;
  ParseFn parse;  // null: the decoded text as it is, one segment over the audio
  int32_t reserve = 256;  // positions a prompt must leave for the output
  // Tokens to generate for n_audio rows within `room`; null: generation_budget.
  std::function<int32_t(int32_t n_audio, int32_t room)> budget;
  bool chunked = false;  // a prompt longer than prefill_chunk() goes through in chunks
  RunTexts texts;
  CacheRule cache = CacheRule::pow2;
  size_t prefill_bytes = size_t(16) << 20, step_bytes = size_t(8) << 20;
  size_t batch_prefill_bytes = size_t(32) << 20, batch_step_bytes = size_t(16) << 20;
  const char* logits_name = "dec.logits_raw";  // the prefill's logits
  bool full_prefill_when_dumping = false;      // every row through the last layer while dumping
  std::function<void(const BatchReport&)> batch_decoded;  // after a batch decoded together
};

// What a single run shows its family: the computed prefill (its intermediates are kept while
// dumping), each computed step while its "step.logits" hold that step's values, the step graph once
// built, and the step times with the prefill's compute time once decoded.
struct Hooks {
  std::function<void(const PrefillGraph&)> after_prefill;
  std::function<void(const StepGraph&, int32_t step)> after_step;
  std::function<void(const StepGraph&)> step_built;
  std::function<void(int32_t T_prompt, int32_t n_kv, int64_t prefill_us, const StepTimes&)> decoded;
};

// Stage labels of the prefill's dumped intermediates; a null `mid` or `token_emb` leaves that one out.
struct PrefillStages {
  const char *embedded, *block0, *mid, *last, *before_head, *logits;
  const char* token_emb = nullptr;
};

// The prefill's intermediates of a decoder of n_layers into the dump directory: "dec.token_emb",
// "dec.audio_injected", "dec.block.0.out", the middle (n / 2, from 1 on) and last (from 2 layers on)
// blocks as "dec.block.<i>.out", "dec.out_before_head" and the logits as `logits_name`.
void dump_prefill(const PrefillGraph& pg, int32_t n_layers, const char* logits_name, const PrefillStages& stages);

// The context of a run: the session's n_ctx when it is set and below the position table.
int32_t context_length(const vocrin_session* s, int32_t positions);

// One utterance of n_samples from its prompt into the session's result: the context check
// ("<who> run: input too long ..." and 5 when the prompt leaves fewer than `reserve` positions), the
// cache (6 after "<who> run: KV cache allocation failed ..."), the prefill and the greedy steps to
// the end id, the budget (generation_budget) or the cache's end, the truncation warning, the
// parser; the decode time in phase_us[2]. 0, 10 when truncated, or the step's failure.
vocrin_status run_prompt(Session* s, const Family& f, const Prompt& p, int32_t n_samples, const Hooks& hooks = {});

// One utterance of a batch: its prompt, or none (ids empty) with the status of its result.
struct Utterance {
  Prompt prompt;
  int32_t n_samples = 0;
  vocrin_status status = VOCRIN_STATUS_INVALID_ARGUMENT;
};

// Every utterance with a prompt decoded together in the session's batched cache: an utterance
// whose prompt leaves fewer than 256 positions gets 5, the others one batched prefill and the
// batched greedy steps, every result appended in order (features and encoder times shared out
// among the decoded ones). 0 when the results are appended, else the failure with none.
vocrin_status run_together(Session* s, const Family& f, std::vector<Utterance>& u, int64_t features_us,
                           int64_t encoder_us);

// Every utterance through the single run in turn, each with a cleared result: the session's result
// when it succeeds (a truncated output included), else an empty result with its status; 1 for a
// null or empty buffer. 13 when the abort callback stops it (the results before stay), else 0.
vocrin_status run_each(vocrin_session* s, batch::RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                       const vocrin_run_params* params);

// The batch entry: `together` when the decoder uses flash attention, there are two utterances or
// more and no dump is written, else run_each.
vocrin_status run_batch(Session* s, batch::RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                        const vocrin_run_params* params, const std::function<vocrin_status()>& together);

}  // namespace vocrin::causal_lm
