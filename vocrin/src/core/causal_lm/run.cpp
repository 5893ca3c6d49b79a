/*
 * Runs prompts through a family's decoder and turns the greedy tokens into session results.
 * run_prompt takes one utterance: it checks the context, sizes the cache, prefills it whole or in
 * chunks, then steps from the prefill's first token until the end id or a limit. run_together does
 * the same for several utterances in one batched cache, with one shared budget, while run_each
 * calls a single-run function clip by clip. The cache must be ready before a prefill, and the
 * prefill done before the step graph is built, as the steps read the rows it wrote.
 */
#include "core/causal_lm/run.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/logging.h"

namespace vocrin::causal_lm {
namespace {

// The pointer belongs to `t`, which has to outlive the step whose messages hold it.
const char* text_or_null(const std::string& t) { return t.empty() ? nullptr : t.c_str(); }

// The text goes through "%s", so a percent sign in it is printed as it stands.
void say(const std::string& t) {
  if (!t.empty()) log_printf(VOCRIN_LOG_ERROR, "%s", t.c_str());
}

// The numbering flips here: a session kv_type of 1 asks the cache for type 0 (F32), anything else
// for type 1 (F16).
int32_t kv_type_of(const vocrin_session* s) { return s->kv_type == 1 ? 0 : 1; }

// L = min(K, need) rounded up to a multiple of 256.
int32_t round256(int32_t K, int32_t need) {
  // The rounding comes after the limit, so the result can pass K: K = 1000 and need = 900 give
  // 1024. run_prompt therefore bounds its steps by the context as well as by the cache.
  const int64_t L = std::min<int64_t>(K, need);
  return int32_t((L + 255) / 256 * 256);
}

int32_t budget_of(const Family& f, int32_t n_audio, int32_t room) {
  return f.budget ? f.budget(n_audio, room) : generation_budget(f.ms_per_audio_token, n_audio, room);
}

// Under the round256 rule a cache that is large enough is kept without clearing; the other rules
// leave that choice to ensure_cache. Either way the cache may hold more rows than `cap`, so
// callers read s->kv.n_ctx afterwards.
bool single_cache(Session* s, const Family& f, int32_t cap) {
  const Hparams& hp = f.dec->hp;
  const int64_t layers = int64_t(f.dec->layers.size());
  ggml_backend_t backend = s->model->placement.primary;
  if (f.cache != CacheRule::round256_look_ahead)
    return ensure_cache(&s->kv, backend, cap, hp.n_head_kv, hp.head_dim, layers, kv_type_of(s));
  if (s->kv.buffer != nullptr && s->kv.n_ctx >= cap) return true;
  s->kv.release();
  return kv_init(&s->kv, backend, cap, hp.n_head_kv, hp.head_dim, layers, kv_type_of(s));
}

// The whole prompt through the cache; *first the greedy first token.
vocrin_status prefill(Session* s, const Family& f, const Prompt& p, const Hooks& hooks, int32_t* first,
                      int64_t* compute_us) {
  const int32_t T = int32_t(p.ids.size());
  PrefillSpec spec;
  spec.T = T;
  spec.A = p.n_audio;
  spec.prefix = p.at;
  // What is left after the prefix and the audio, so the three parts add up to T: 120 ids with 100
  // audio rows from index 10 on leave a suffix of 10.
  spec.suffix = T - p.at - p.n_audio;
  spec.flash = s->decoder_use_flash;
  // The last layer keeps all its rows only when the family asks for that and a dump is running.
  spec.reduce_last = !(f.full_prefill_when_dumping && debug::dump_active());
  spec.logits_name = f.logits_name;
  // Lives outside the build callback, because the input callback, the hook and the logits read
  // below need its tensors too.
  PrefillGraph pg;
  graph::GraphStep step;
  step.ctx_bytes = f.prefill_bytes;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = build_prefill_graph(ctx, *f.dec, s->kv, spec);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(pg.ids, p.ids.data(), 0, p.ids.size() * sizeof(int32_t));
    // A prompt without audio rows has no audio input to fill.
    if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, p.audio, 0, ggml_nbytes(pg.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    // An empty cache and a width of T give the plain lower triangle.
    prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  // Declared at this level because step.messages keeps a pointer into it until run_step returns.
  std::string alloc;
  if (!f.texts.prefill_alloc.empty()) {
    char line[400];
    std::snprintf(line, sizeof line, f.texts.prefill_alloc.c_str(), T);
    alloc = line;
  }
  step.messages = {text_or_null(f.texts.prefill_context), text_or_null(f.texts.prefill_scheduler),
                   text_or_null(alloc), text_or_null(f.texts.prefill_compute)};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *compute_us = t.compute_us;
  // Set only after the compute succeeded, so the counts don't claim rows that a failed prefill
  // left unwritten.
  s->kv.n_used = s->kv.n_past = T;
  // The hook has to read the graph's tensors here, before generate resets the compute context for
  // the step graph.
  if (hooks.after_prefill) hooks.after_prefill(pg);
  // spec.all_logits stays false, so these are the last position's values alone and the pick over
  // the whole vector is the first new token.
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = greedy_token(logits.data(), logits.size());
  return VOCRIN_STATUS_OK;
}

// The prompt in chunks of prefill_chunk() rows; *first the greedy first token after the last.
vocrin_status prefill_chunked(Session* s, const Family& f, const Prompt& p, int32_t* first) {
  // n rounds up: 5000 ids in chunks of 2048 make 3 chunks, of 2048, 2048 and 904 rows.
  const int32_t T = int32_t(p.ids.size()), C = prefill_chunk(), n = (T + C - 1) / C;
  const bool dumping = debug::dump_active();
  if (dumping && !f.texts.chunk_dump.empty()) log_printf(VOCRIN_LOG_WARN, f.texts.chunk_dump.c_str(), T, C);
  log_printf(VOCRIN_LOG_DEBUG, "%s prefill: %d tokens in %d chunks of %d", f.who, T, n, C);
  for (int32_t c = 0; c < n; ++c) {
    // Only the last chunk asks for logits, since the first token depends on the prompt's last row.
    const bool last = c + 1 == n;
    PrefillChunkGraph g;
    graph::GraphStep step;
    step.ctx_bytes = f.prefill_bytes;
    step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
      // Chunks have to run in ascending order: the mask of one starting at c * C also covers the
      // cache rows before it, which the earlier chunks wrote.
      g = build_prefill_chunk_graph(ctx, *f.dec, s->kv, c * C, std::min(C, T - c * C), p.at, p.n_audio,
                                    s->decoder_use_flash, last);
      if (g.graph == nullptr || (last && g.logits == nullptr)) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      gf = g.graph;
      return VOCRIN_STATUS_OK;
    };
    step.inputs = [&] { set_prefill_chunk_inputs(g, f.dec->token_embd->ne[0], p.ids, p.audio, p.at); };
    // Both buffers must stay alive through run_step, which is handed pointers to them. The chunk
    // number in the text counts from 1.
    char alloc[200] = "", comp[200] = "";
    if (!f.texts.chunk_alloc.empty()) std::snprintf(alloc, sizeof alloc, f.texts.chunk_alloc.c_str(), c + 1, n);
    if (!f.texts.chunk_compute.empty()) std::snprintf(comp, sizeof comp, f.texts.chunk_compute.c_str(), c + 1, n);
    step.messages = {text_or_null(f.texts.chunk_context), text_or_null(f.texts.chunk_scheduler),
                     alloc[0] != 0 ? alloc : nullptr, comp[0] != 0 ? comp : nullptr};
    if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
    if (last) {
      if (dumping) debug::dump_tensor(f.logits_name, g.logits, f.logits_name);
      std::vector<float> logits(size_t(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
      *first = greedy_token(logits.data(), logits.size());
    }
  }
  // The counts move once, after the last chunk; a chunk that fails leaves them as they were.
  s->kv.n_used = s->kv.n_past = T;
  return VOCRIN_STATUS_OK;
}

// Greedy steps after the prompt through one step graph of n_kv rows, `budget` tokens in the list.
vocrin_status generate(Session* s, const Family& f, int32_t T_prompt, int32_t n_kv, int32_t budget,
                       const Hooks& hooks, int64_t prefill_us, std::vector<int32_t>* tokens) {
  if (!graph::reset_compute_ctx(s, f.step_bytes)) {
    say(f.texts.step_context);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const StepGraph sg = build_step_graph(s->compute_ctx, *f.dec, s->kv, n_kv, s->decoder_use_flash);
  // The hook gets the graph before it is allocated, so its tensors hold no values yet.
  if (hooks.step_built && sg.graph != nullptr) hooks.step_built(sg);
  if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "%s run: ggml_backend_sched_new failed", f.who);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The scheduler still holds the prefill's allocation, which must be dropped before another graph
  // is allocated. The step graph is then allocated once and reused for each token.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
    say(f.texts.step_alloc);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  StepTimes times;
  std::function<void(int32_t)> after;
  // The wrapper refers to `sg` and `hooks`, which both outlive greedy_steps. Without a hook
  // `after` stays empty.
  if (hooks.after_step) after = [&](int32_t j) { hooks.after_step(sg, j); };
  // `tokens` already holds the prefill's pick, so a budget of 4 allows 3 steps.
  const vocrin_status st = greedy_steps(s, sg, T_prompt, budget, f.eos, tokens, f.who, &times, after);
  if (st != VOCRIN_STATUS_OK) return st;
  if (hooks.decoded) hooks.decoded(T_prompt, n_kv, prefill_us, times);
  return VOCRIN_STATUS_OK;
}

std::string decoded_text(const Family& f, const std::vector<int32_t>& tokens) {
  return f.tok->decode(tokens.data(), tokens.size());
}

// A family's own parser replaces the default, which puts the whole text in one segment.
void parse(const Family& f, const std::vector<int32_t>& tokens, int32_t n_samples, RunResult* r) {
  if (f.parse) {
    f.parse(tokens, n_samples, r);
    return;
  }
  r->text = r->raw_text = decoded_text(f, tokens);
  r->timestamp_kind = 0;
  ResultSegment seg;
  seg.text = r->text;
  // Multiplied in 64 bits, as 1000 times the samples overflows 32 bits beyond 2147483 samples.
  // 48000 samples at 16000 a second end at 3000 ms.
  seg.end_ms = f.sample_rate > 0 ? int64_t(n_samples) * 1000 / f.sample_rate : 0;
  r->segments = {std::move(seg)};
}

}  // namespace

// The texts with conversions are used as printf patterns, so their number, order and types must
// match the arguments at the log calls. `who` becomes part of them and must hold no percent sign.
RunTexts run_texts(const char* who) {
  const std::string w = who;
  RunTexts t;
  t.too_long = w +
               " run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
               "context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it into "
               "segments.";
  t.kv = w +
         " run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. Lower "
         "vocrin_session_params.n_ctx or shorten the audio.";
  t.truncated = w +
                " run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
                "transcript may be incomplete.";
  t.prefill_context = w + " run: ggml_init for compute_ctx failed";
  t.prefill_scheduler = w + " run: ggml_backend_sched_new failed";
  t.prefill_alloc = w +
                    " run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                    "vocrin_session_params.n_ctx or shorten the audio.";
  t.prefill_compute = w + " run: prefill graph compute failed (%d)";
  t.step_context = w + " step: compute context allocation failed — out of memory.";
  t.step_alloc = w +
                 " step: decode graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
                 "shorten the audio.";
  t.batch_too_long = w +
                     " run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                     "output within the %d-token context (need %d). Shorten the audio (see "
                     "vocrin_capabilities.max_audio_ms) or split it.";
  t.batch_kv = w +
               " run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
               "vocrin_session_params.n_ctx or the batch size.";
  t.batch_prefill_scheduler = w + " run: ggml_backend_sched_new failed";
  return t;
}

// Names follow the layer count: 28 layers give blocks 14 and 27. With a single layer both would be
// block 0, already dumped as the first, so the two are left out. Null tensors are skipped.
void dump_prefill(const PrefillGraph& pg, int32_t n_layers, const char* logits_name, const PrefillStages& stages) {
  auto dump = [](const ggml_tensor* t, const char* name, const char* stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
  };
  char mid[48], last[48];
  std::snprintf(mid, sizeof mid, "dec.block.%d.out", n_layers / 2);
  std::snprintf(last, sizeof last, "dec.block.%d.out", n_layers - 1);
  if (stages.token_emb != nullptr) dump(pg.token_rows, "dec.token_emb", stages.token_emb);
  dump(pg.embedded, "dec.audio_injected", stages.embedded);
  dump(pg.layer0, "dec.block.0.out", stages.block0);
  if (n_layers / 2 >= 1 && stages.mid != nullptr) dump(pg.layer_mid, mid, stages.mid);
  if (n_layers > 1) dump(pg.layer_last, last, stages.last);
  dump(pg.before_head, "dec.out_before_head", stages.before_head);
  dump(pg.logits, logits_name, stages.logits);
}

// The session can only lower the model's limit; 0 or a larger value leaves it in place.
int32_t context_length(const vocrin_session* s, int32_t positions) {
  return s->n_ctx > 0 && s->n_ctx < positions ? s->n_ctx : positions;
}

// s->truncated has to be 0 on entry: it is only ever set here, and the returned status is read
// from it.
vocrin_status run_prompt(Session* s, const Family& f, const Prompt& p, int32_t n_samples, const Hooks& hooks) {
  graph::Lap lap;
  const int32_t T = int32_t(p.ids.size()), A = p.n_audio;
  const int32_t C = context_length(s, f.positions);
  // The prompt must leave f.reserve positions free, or nothing is computed.
  if (T + f.reserve > C) {
    if (!f.texts.too_long.empty())
      log_printf(VOCRIN_LOG_ERROR, f.texts.too_long.c_str(), A, T - A, C, T + f.reserve);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = budget_of(f, A, C - T);
  const bool look_ahead = f.cache == CacheRule::round256_look_ahead;
  // For T + budget = 9000 in a context of 32768 the rules give 9216 (round256), 12288 (coarse) and
  // 16384 (power of two).
  const int32_t cap = look_ahead                  ? round256(C, T + budget)
                      : f.cache == CacheRule::coarse ? kv_capacity(T + budget, C)
                                                     : pow2_capacity(T + budget, C);
  if (!single_cache(s, f, cap)) {
    const Hparams& hp = f.dec->hp;
    if (!f.texts.kv.empty())
      log_printf(VOCRIN_LOG_ERROR, f.texts.kv.c_str(), cap, int(hp.n_head_kv), int(hp.head_dim),
                 int(f.dec->layers.size()));
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  if (look_ahead && s->kv.n_ctx < T) {
    log_printf(VOCRIN_LOG_ERROR, "%s run: T_prompt=%d exceeds kv.n_ctx=%d", f.who, T, s->kv.n_ctx);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  int32_t first = 0;
  int64_t prefill_us = 0;
  // Only a prompt longer than one chunk is split. On that path after_prefill is not called and
  // prefill_us stays 0.
  if (vocrin_status st = f.chunked && T > prefill_chunk() ? prefill_chunked(s, f, p, &first)
                                                           : prefill(s, f, p, hooks, &first, &prefill_us);
      st != VOCRIN_STATUS_OK)
    return st;
  std::vector<int32_t> tokens{first};
  if (look_ahead) {
    // Steps to the budget and one more, whose token is dropped with the end id.
    const int32_t G = std::min({C - T, budget, s->kv.n_ctx - T});
    // If the first token is the end id there is nothing to step, and the list keeps that one
    // entry.
    if (G > 0 && first != f.eos) {
      // The list may hold G + 1 tokens, the first included. With G = 3 that is 3 steps and 4
      // tokens, of which the pop below leaves 3.
      if (vocrin_status st = generate(s, f, T, s->kv.n_ctx, G + 1, hooks, prefill_us, &tokens); st != VOCRIN_STATUS_OK)
        return st;
      // The last token was picked but not fed back, so it has no row: 100 prompt rows and 4 tokens
      // end at 103.
      s->kv.n_used = s->kv.n_past = T + int32_t(tokens.size()) - 1;
    }
  } else if (first != f.eos) {
    // Steps look over no more rows than the run needs: 3000 positions in a cache of 8192 rows use
    // a width of 4096. The cache's own size still limits it.
    const int32_t n_kv = std::min(pow2_capacity(T + budget, INT32_MAX), s->kv.n_ctx);
    if (vocrin_status st = generate(s, f, T, n_kv, budget, hooks, prefill_us, &tokens); st != VOCRIN_STATUS_OK)
      return st;
    s->kv.n_used = s->kv.n_past = T + int32_t(tokens.size());
  }
  // Must be read before the pop, which removes the end id. The list is not empty here, as it
  // started with the first token.
  const bool ended = tokens.back() == f.eos;
  if (ended || look_ahead) tokens.pop_back();
  if (!ended) {
    s->truncated = 1;
    if (!f.texts.truncated.empty()) log_printf(VOCRIN_LOG_WARN, f.texts.truncated.c_str(), int(tokens.size()));
  }
  RunResult r;
  parse(f, tokens, n_samples, &r);
  s->text = std::move(r.text);
  s->raw_text = std::move(r.raw_text);
  s->language = std::move(r.language);
  s->segments = std::move(r.segments);
  s->words = std::move(r.words);
  s->speaker_segments = std::move(r.speaker_segments);
  s->tokens = std::move(r.tokens);
  s->timestamp_kind = r.timestamp_kind;
  // Set after the results have been moved in; the earlier returns do not reach it.
  s->valid = true;
  // Covers everything since the top of the function: cache, prefill, steps and parsing.
  s->phase_us[2] = lap();
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

// An utterance with empty ids takes no part but still gets a result with its own status, so
// results stay in the order of `u`. They are pushed only once decoding is over, so a failure in
// between adds none.
vocrin_status run_together(Session* s, const Family& f, std::vector<Utterance>& u, int64_t features_us,
                           int64_t encoder_us) {
  const int32_t B = int32_t(u.size());
  const int32_t C = context_length(s, f.positions);
  int32_t T = 0, A = 0, n_active = 0;
  for (int32_t b = 0; b < B; ++b) {
    Utterance& x = u[size_t(b)];
    if (x.prompt.ids.empty()) continue;
    const int32_t Tb = int32_t(x.prompt.ids.size());
    if (C < Tb + f.reserve) {
      if (!f.texts.batch_too_long.empty())
        log_printf(VOCRIN_LOG_ERROR, f.texts.batch_too_long.c_str(), b, x.prompt.n_audio, Tb - x.prompt.n_audio, C,
                   Tb + f.reserve);
      x.status = VOCRIN_STATUS_INPUT_TOO_LONG;
      // Empty ids mark the utterance as out for the loops below, while the status keeps the
      // reason.
      x.prompt.ids.clear();
      continue;
    }
    T = std::max(T, Tb);
    A = std::max(A, x.prompt.n_audio);
    ++n_active;
  }
  if (n_active == 0) {
    for (const Utterance& x : u) {
      RunResult r;
      r.status = x.status;
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  // The longest prompt sets the room and the most audio rows set the need, so this one budget fits
  // each utterance.
  const int32_t budget = budget_of(f, A, C - T);
  const int32_t cap = pow2_capacity(T + budget, C);
  const Hparams& hp = f.dec->hp;
  // Sized for all B utterances, the refused ones included, so that index b means the same
  // utterance in the graphs, the state and the results.
  if (!ensure_batched_cache(&s->kv_batched, &s->batched_n, &s->batched_cap, s->model->placement.primary, B, cap,
                            hp.n_head_kv, hp.head_dim, int64_t(f.dec->layers.size()), kv_type_of(s))) {
    if (!f.texts.batch_kv.empty()) log_printf(VOCRIN_LOG_ERROR, f.texts.batch_kv.c_str(), cap, B);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  graph::Lap lap;

  // Every prompt in one prefill graph.
  BatchedPrefillGraph pg;
  graph::GraphStep pre;
  pre.ctx_bytes = f.batch_prefill_bytes;
  pre.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = build_prefill_graph_batched(ctx, *f.dec, s->kv_batched, T, B, s->decoder_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  pre.inputs = [&] {
    std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
    std::vector<const float*> rows(static_cast<size_t>(B), nullptr);
    std::vector<int32_t> at(static_cast<size_t>(B), 0), count(static_cast<size_t>(B), 0);
    for (int32_t b = 0; b < B; ++b) {
      const Prompt& p = u[size_t(b)].prompt;
      // Refused utterances keep an empty prompt, a null audio pointer and zero counts.
      if (p.ids.empty()) continue;
      prompts[size_t(b)] = p.ids;
      rows[size_t(b)] = p.audio;
      at[size_t(b)] = p.at;
      count[size_t(b)] = p.n_audio;
    }
    set_prefill_batched_inputs(pg, f.dec->token_embd->ne[0], T, prompts, rows, at, count);
  };
  pre.messages = {text_or_null(f.texts.batch_prefill_context), text_or_null(f.texts.batch_prefill_scheduler),
                  text_or_null(f.texts.batch_prefill_alloc), text_or_null(f.texts.batch_prefill_compute)};
  if (vocrin_status st = graph::run_step(s, pre); st != VOCRIN_STATUS_OK) return st;
  const int64_t prefill_us = lap();
  std::vector<int32_t> first(static_cast<size_t>(B), 0);
  // One pick for each of the B columns; those of inactive utterances are read too but go into no
  // token list.
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  // Every utterance through one step graph a token.
  if (!graph::reset_compute_ctx(s, f.batch_step_bytes)) {
    say(f.texts.batch_step_context);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  EncDecStepIO io;
  if (!build_step_graph_batched(s->compute_ctx, *f.dec, s->kv_batched, cap, B, s->decoder_use_flash, &io))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io.graph)) {
    say(f.texts.batch_step_alloc);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  DecodeState state;
  state.active.assign(size_t(B), false);
  state.token = first;
  state.position.assign(size_t(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (!u[size_t(b)].prompt.ids.empty()) {
      state.active[size_t(b)] = true;
      // Each utterance goes on from its own prompt length, not from the padded T: beside a prompt
      // of 100, one of 40 continues at position 40.
      state.position[size_t(b)] = int32_t(u[size_t(b)].prompt.ids.size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st =
          batched_greedy_decode(s, s->sched, io, B, cap, f.eos, budget, &state, &tokens, &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  // Times are split evenly among the active utterances: 900 us over 3 gives 300 each.
  const int64_t steps_us = lap(), decode_us = prefill_us + steps_us, share = std::max(n_active, 1);
  if (f.batch_decoded) {
    BatchReport rep{B, cap, T, A, 0, prefill_us, steps_us};
    // The longest token list, whose first entry came from the prefill rather than from a step.
    for (const auto& t : tokens) rep.steps = std::max(rep.steps, int32_t(t.size()));
    f.batch_decoded(rep);
  }
  for (int32_t b = 0; b < B; ++b) {
    const Utterance& x = u[size_t(b)];
    RunResult r;
    if (x.prompt.ids.empty()) {
      r.status = x.status;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[size_t(b)];
    if (!t.empty() && t.back() == f.eos) t.pop_back();
    parse(f, t, x.n_samples, &r);
    r.valid = true;
    // An index beyond the end of `truncated` counts as not cut.
    const bool cut = size_t(b) < truncated.size() && truncated[size_t(b)];
    r.status = cut ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    // The session flag tells that some utterance was cut; the call itself still returns OK.
    if (cut) s->truncated = 1;
    r.phase_us[0] = features_us / share;
    r.phase_us[1] = encoder_us / share;
    r.phase_us[2] = decode_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

// One result per clip, in order, except that an abort ends the loop with only the earlier results
// in place. Another failure is recorded in its clip's result and the next clip still runs.
vocrin_status run_each(vocrin_session* s, batch::RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                       const vocrin_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    RunResult r;
    // Stands for a clip with a null pointer or no samples, which is not run.
    r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n[i] >= 1) {
      // Results and flags of the clip before must go first, or they would show up in this clip's
      // snapshot.
      s->reset_result();
      s->aborted = s->truncated = 0;
      const vocrin_status st = run(s, pcm[i], n[i], params);
      if (st == VOCRIN_STATUS_ABORTED) return st;
      // A truncated run keeps the text it made, as the batched path does.
      if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) r = snapshot_result(s, st);
      else r.status = st;
    }
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status run_batch(Session* s, batch::RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                        const vocrin_run_params* params, const std::function<vocrin_status()>& together) {
  debug::dump_dir_enabled();
  // The batched graphs need flash attention, so without it the clips run singly. A lone clip and a
  // run with dumps take that path too.
  if (s->decoder_use_flash && count > 1 && !debug::dump_active()) return together();
  return run_each(s, run, pcm, n, count, params);
}

}  // namespace vocrin::causal_lm
