// Granite Speech runs: the prompt by variant and task in the chat or plain layout, features,
// encoder and projector; the decoder runs in the causal_lm harness (greedy steps over a cache
// rounded to 256 positions, batches decoded together).
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/backend_select.h"
#include "core/causal_lm/run.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "granite_speech/granite.h"

namespace vocrin::granite {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kWho = "granite";

// The cast is unchecked. It relies on the callers having established that the session is a
// GraniteSession, which run and run_batch do with dynamic_cast.
const GraniteModel* model_of(const vocrin_session* s) { return static_cast<const GraniteModel*>(s->model); }

// The tests run left to right, so the session and model pointers are known to be non-null before
// they are followed. The encoding code dereferences the frontend without a further test and
// depends on this check.
bool usable(const GraniteSession* s) {
  return s != nullptr && s->model != nullptr && !s->model->placement.backends.empty() &&
         model_of(s)->frontend != nullptr;
}

void dump_graph(ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Matches the whole lower-cased string against the codes, with no prefix matching: "FRA" becomes
// "fra" and gives "French", while "pt-br" gives nullptr. The result points to a string literal, so
// nobody has to free it.
const char* target_name(const std::string& target) {
  std::string t;
  // The loop variable is unsigned char because std::tolower is undefined for negative values,
  // which plain char can hold for non-ASCII bytes.
  for (unsigned char c : target) t += char(std::tolower(c));
  static const struct {
    const char* name;
    std::vector<const char*> codes;
  } table[] = {
      {"German", {"de", "ger", "deu", "german"}},
      {"French", {"fr", "fra", "fre", "french"}},
      {"Spanish", {"es", "spa", "spanish"}},
      {"Portuguese", {"pt", "por", "portuguese"}},
      {"Japanese", {"ja", "jpn", "japanese"}},
      {"Italian", {"it", "ita", "italian"}},
      {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
      {"English", {"en", "eng", "english"}},
  };
  for (const auto& row : table)
    for (const char* c : row.codes)
      if (t == c) return row.name;
  return nullptr;
}

struct Audio {
  std::vector<float> embeddings;  // n rows of the decoder width
  int32_t n = 0;
};

// Features (already in `features`, T rows) through the encoder and the projector into `out`.
vocrin_status encode(GraniteSession* s, const GraniteModel* m, const std::vector<float>& features, int32_t T,
                     Audio* out, int64_t* compute_us, bool quiet) {
  const Hparams& hp = m->hparams;
  const bool dumping = debug::dump_active();
  // Filled by the build callback, then read by the inputs callback and by the code after the step.
  // Both callbacks capture it by reference, so it has to be declared outside them and outlive
  // run_step.
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  // Uses tensors that the build callback stored in eg, so it can run only after the graph has been
  // built and its tensors have memory.
  step.inputs = [&] {
    // The byte count comes from the tensor and not from the vector, so features must hold at least
    // the T rows the graph was built for, or the copy reads past its end.
    ggml_backend_tensor_set(eg.mel, features.data(), 0, ggml_nbytes(eg.mel));
    const std::vector<int32_t> rows = rel_pos_rows(hp.enc.context_size, hp.enc.max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    const size_t C2 = size_t(hp.enc.context_size) * size_t(hp.enc.context_size);
    // One context_size by context_size plane per block, zero to begin with. Only a partly filled
    // last block gets a different plane: with context_size 200 and 3 blocks it starts at element
    // 40000 * 2 = 80000. A last_valid of 0 or of the full context_size leaves the whole mask at
    // zero.
    std::vector<float> mask(C2 * size_t(eg.blocks), 0.0f);
    if (eg.last_valid > 0 && eg.last_valid < hp.enc.context_size) {
      const std::vector<float> last = last_block_mask(hp.enc.context_size, eg.last_valid);
      std::copy(last.begin(), last.end(), mask.begin() + long(C2 * size_t(eg.blocks - 1)));
    }
    ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
    // The padding tensor exists only for some graphs. Where it does, its zeros must be written,
    // since graph memory is not cleared by ggml on allocation.
    if (eg.zero_pad != nullptr) {
      const std::vector<float> zeros(size_t(ggml_nelements(eg.zero_pad)), 0.0f);
      ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
  };
  if (!quiet)
    step.messages = {"granite run: compute context allocation failed — out of memory.",
                     "granite run: ggml_backend_sched_new failed",
                     "granite run: encoder graph allocation failed — out of memory.",
                     "granite run: encoder graph compute failed (%d)"};
  else
    step.messages = {"granite encode_one: compute context allocation failed — out of memory.", nullptr,
                     "granite encode_one: encoder graph allocation failed — out of memory.", nullptr};
  graph::GraphTimes t;
  // The time is added to *compute_us and not assigned, so the caller starts it at zero and a batch
  // can sum over its utterances. If the projector fails later, the encoder's share has already
  // been added.
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *compute_us += t.compute_us;
  if (dumping)
    for (const auto& [name, tensor] : eg.dumps) dump_graph(tensor, name.c_str(), "encoder");
  // The encoder output travels through host memory: it is read back here and uploaded again as the
  // projector's input. The vector is captured by reference below and must live until the projector
  // step is done.
  std::vector<float> enc(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
  if (dumping) dump_graph(eg.out, "enc.out", "encoder");

  ProjectorGraph pg;
  graph::GraphStep proj;
  proj.ctx_bytes = 16 * kMiB;
  proj.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    // Built for the same T as the encoder graph, because its input is filled with all of the
    // encoder's output.
    pg = build_projector_graph(ctx, m->weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  proj.inputs = [&] {
    ggml_backend_tensor_set(pg.enc, enc.data(), 0, enc.size() * sizeof(float));
    if (pg.pad != nullptr) {
      const std::vector<float> zeros(size_t(ggml_nelements(pg.pad)), 0.0f);
      ggml_backend_tensor_set(pg.pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
  };
  if (!quiet)
    proj.messages = {"granite run: projector compute context allocation failed — out of memory.",
                     "granite run: ggml_backend_sched_new failed",
                     "granite run: projector graph allocation failed — out of memory.",
                     "granite run: projector graph compute failed (%d)"};
  else
    proj.messages = {"granite encode_one: projector compute context allocation failed — out of memory.", nullptr,
                     "granite encode_one: projector graph allocation failed — out of memory.", nullptr};
  if (vocrin_status st = graph::run_step(s, proj, &t); st != VOCRIN_STATUS_OK) return st;
  *compute_us += t.compute_us;
  if (dumping) {
    dump_graph(pg.qformer_out, "proj.qformer.out", "projector");
    dump_graph(pg.out, "proj.out", "projector");
  }
  // *out is written only after both steps have succeeded, so a failed call leaves it as it was.
  out->n = pg.n_audio;
  out->embeddings.resize(size_t(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, out->embeddings.data(), 0, out->embeddings.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// Lays out prefix, n_audio zero ids, suffix. The zeros hold places for the audio embeddings, whose
// position the caller passes on separately. A prefix of 5, 3 audio rows and a suffix of 4 give 12
// ids with placeholders at 5 to 7.
std::vector<int32_t> decoder_input(const std::vector<int32_t>& prefix, int32_t n_audio,
                                   const std::vector<int32_t>& suffix) {
  std::vector<int32_t> ids = prefix;
  // Without the clamp, a negative count would turn into a huge size_t.
  ids.insert(ids.end(), size_t(std::max(n_audio, 0)), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

int64_t audio_ms_of(const Hparams& hp, int32_t n_samples) {
  // Multiplies in 64 bits before dividing, so fractions of a second survive: 24000 samples at
  // 16000 Hz give 1500 ms. An unset sample rate gives 0 and avoids a division by zero.
  return hp.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / hp.fe.sample_rate : 0;
}

// The decoder as the run drives it; `params` choose the parsing of the text.
causal_lm::Family family(const GraniteModel* m, const vocrin_run_params* params) {
  const Hparams& hp = m->hparams;
  // The family borrows the decoder and tokenizer from the model by pointer, so the model has to
  // outlive it.
  causal_lm::Family f;
  f.who = kWho;
  f.dec = &m->dec;
  f.tok = &m->tok;
  f.eos = hp.eos_id;
  f.positions = hp.dec.max_position_embeddings;
  f.ms_per_audio_token = m->ms_per_audio_token;
  f.sample_rate = hp.fe.sample_rate;
  // Captures the model and params as pointers, so the caller's params must stay alive until the
  // decoding that uses this callback has returned. The duration is worked out from the sample
  // count of the utterance being parsed.
  f.parse = [m, params](const std::vector<int32_t>& tokens, int32_t n_samples, RunResult* r) {
    finish_batch_result(m, params, m->tok.decode(tokens.data(), tokens.size()), audio_ms_of(m->hparams, n_samples), r);
  };
  f.cache = causal_lm::CacheRule::round256_look_ahead;
  // t is a reference into f.texts, so the lines below overwrite selected defaults in the family
  // itself. A copy would lose them.
  causal_lm::RunTexts& t = f.texts = causal_lm::run_texts(kWho);
  t.prefill_context = "granite run: decoder compute context allocation failed — out of memory.";
  t.prefill_alloc = "granite run: decoder prefill graph allocation failed — out of memory.";
  t.prefill_compute = "granite run: decoder prefill compute failed (%d)";
  t.step_context.clear();
  t.step_alloc = "granite run: decode step graph allocation failed — out of memory.";
  t.batch_kv = "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.";
  t.batch_prefill_context = "granite run_batch: prefill compute context allocation failed — out of memory.";
  t.batch_prefill_alloc = "granite run_batch: batched prefill graph allocation failed — out of memory.";
  t.batch_step_context = "granite run_batch: step compute context allocation failed — out of memory.";
  t.batch_step_alloc = "granite run_batch: batched step graph allocation failed — out of memory.";
  f.prefill_bytes = f.batch_prefill_bytes = 64 * kMiB;
  f.step_bytes = f.batch_step_bytes = 32 * kMiB;
  f.full_prefill_when_dumping = true;
  return f;
}

// The prefill's intermediates while dumping.
causal_lm::Hooks dump_hooks(const GraniteModel* m) {
  causal_lm::Hooks h;
  // Without dumping the hooks stay empty.
  if (!debug::dump_active()) return h;
  h.after_prefill = [m](const causal_lm::PrefillGraph& pg) {
    causal_lm::dump_prefill(pg, m->hparams.dec.n_layers, "dec.logits_raw",
                            {"decoder", "decoder", "decoder", "decoder", "decoder", "decoder"});
  };
  return h;
}

}  // namespace

// The session can lower the model's limit but not raise it: with 131072 positions, an n_ctx of
// 4096 gives 4096, while 0, a negative value or 200000 gives 131072.
int32_t context_limit(const vocrin_session* s, const Hparams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  return s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
}

// Produces the two halves of the prompt that go around the audio. Both vectors are cleared first,
// and a failure midway can leave them partly filled, so use them only when the status is OK. Null
// params mean plain transcription.
vocrin_status build_prompt(const GraniteModel* m, const vocrin_run_params* params, std::vector<int32_t>* prefix,
                           std::vector<int32_t>* suffix) {
  if (m == nullptr || prefix == nullptr || suffix == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  prefix->clear();
  suffix->clear();
  const std::string& variant = m->hparams.variant;
  // The variant is compared as a whole string, and an unknown one takes the last wording. The
  // leading space in some of the instructions is part of the text and changes how it is tokenized.
  std::string instruction = variant == "granite-speech-4.1-2b"
                                ? "transcribe the speech with proper punctuation and capitalization."
                            : variant == "granite-speech-4.1-2b-plus"
                                ? " can you transcribe the speech into a written format?"
                                : "can you transcribe the speech into a written format?";
  if (params != nullptr) {
    // Translation is tested first, so with it the timestamp and diarization requests have no
    // influence on the instruction.
    if (params->task == VOCRIN_TASK_TRANSLATE) {
      if (params->target_language == nullptr || params->target_language[0] == '\0') {
        log_printf(VOCRIN_LOG_ERROR, "granite: translate task requires --target-language");
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      const char* name = target_name(params->target_language);
      if (name == nullptr) {
        log_printf(VOCRIN_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      instruction = std::string("can you translate the speech into ") + name + "?";
    } else if (params->timestamps == VOCRIN_TIMESTAMPS_WORD) {
      // Each of the two tasks has its own instruction and only one can be sent, so asking for both
      // is an error and neither silently wins.
      if (diarize_requested(m, params)) {
        log_printf(VOCRIN_LOG_ERROR,
                   "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      instruction =
          " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
          "centiseconds, e.g. hello [T:45] world [T:82]";
    } else if (diarize_requested(m, params)) {
      instruction =
          " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
          "before speaker turns.";
    }
  }
  const Tokenizer& tok = m->tok;
  const SpecialTokens& sp = m->special;
  // Encodes into a temporary vector and appends only on success, so a failed encode adds no ids to
  // the target.
  auto add = [&](std::vector<int32_t>* to, const std::string& text) {
    std::vector<int32_t> ids;
    const vocrin_status st = tok.encode(text, ids);
    if (st == VOCRIN_STATUS_OK) to->insert(to->end(), ids.begin(), ids.end());
    return st;
  };
  // The chat layout needs both a template that mentions the role marker and a vocabulary that has
  // both role tokens; a negative id means there is none. If either is missing, the plain
  // USER/ASSISTANT layout is used.
  const bool chat = m->chat_template.find("<|start_of_role|>") != std::string::npos && sp.start_of_role >= 0 &&
                    sp.end_of_role >= 0;
  if (chat) {
    const std::string system = variant == "granite-speech-4.1-2b-plus"
                                   ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                     "Granite, developed by IBM. You are a helpful AI assistant"
                                   : "You are a helpful assistant. Please ensure responses are professional, accurate, "
                                     "and safe.";
    // The role markers are pushed as ids and only the name between them goes through the
    // tokenizer, so the markers do not depend on how it treats special text.
    auto role = [&](std::vector<int32_t>* to, const char* name) {
      to->push_back(sp.start_of_role);
      const vocrin_status st = add(to, name);
      to->push_back(sp.end_of_role);
      return st;
    };
    // Each step runs only while the status is OK, so the first failure is the one returned. The
    // prefix ends right after the user role header and the suffix starts with the instruction,
    // which puts the audio at the start of the user turn. The suffix ends with the open assistant
    // header for the decoder to continue.
    vocrin_status st = role(prefix, "system");
    if (st == VOCRIN_STATUS_OK) st = add(prefix, system);
    if (st == VOCRIN_STATUS_OK) prefix->push_back(sp.end_of_text);
    if (st == VOCRIN_STATUS_OK) st = add(prefix, "\n");
    if (st == VOCRIN_STATUS_OK) st = role(prefix, "user");
    if (st == VOCRIN_STATUS_OK) st = add(suffix, instruction);
    if (st == VOCRIN_STATUS_OK) suffix->push_back(sp.end_of_text);
    if (st == VOCRIN_STATUS_OK) st = add(suffix, "\n");
    if (st == VOCRIN_STATUS_OK) st = role(suffix, "assistant");
    return st;
  }
  // In the plain layout the audio sits between "USER: " and the instruction.
  if (vocrin_status st = add(prefix, "USER: "); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite: tokenize(prefix) failed");
    return st;
  }
  if (vocrin_status st = add(suffix, instruction + "\n ASSISTANT:"); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite: tokenize(suffix) failed");
    return st;
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // A session of another type gives a null pointer here and is turned away with the same status as
  // bad audio arguments.
  auto* s = dynamic_cast<GraniteSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  const GraniteModel* m = model_of(s);
  // Tested apart from usable, which would also reject a missing frontend but without a log line.
  if (m->frontend == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "granite run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (!usable(s)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Hparams& hp = m->hparams;
  graph::Lap lap;
  int32_t T = 0;
  if (vocrin_status st = compute_features(*m->frontend, pcm, n_samples, s->n_threads, &s->features, &T);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite run: mel/stack failed (%s)", vocrin_status_string(st));
    return st;
  }
  // Slot 0 holds the elapsed time of the feature step. Slot 1, set below, holds only the compute
  // time that encode reports for its two graphs.
  s->phase_us[0] = lap();
  const bool dumping = debug::dump_active();
  if (dumping) {
    const int64_t shape[2] = {T, hp.enc.input_dim};
    debug::dump_host_f32("enc.mel.in", s->features.data(), s->features.size(), shape, 2, "encoder");
  }
  // Checked here so that a cancelled run does not start on the encoder.
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  Audio audio;
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->features, T, &audio, &enc_us, false); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = enc_us;
  // The embeddings move into the session because the prompt takes a bare pointer to them, which
  // has to stay valid throughout run_prompt.
  s->audio = std::move(audio.embeddings);
  s->n_audio = audio.n;

  causal_lm::Prompt p;
  std::vector<int32_t> suffix;
  if (vocrin_status st = build_prompt(m, params, &p.ids, &suffix); st != VOCRIN_STATUS_OK) return st;
  // Must be taken before the next line replaces p.ids: at this point the ids are just the prefix,
  // so their count is the position of the first audio row.
  p.at = int32_t(p.ids.size());
  p.ids = decoder_input(p.ids, s->n_audio, suffix);
  p.audio = s->audio.data();
  p.n_audio = s->n_audio;
  return causal_lm::run_prompt(s, family(m, params), p, n_samples, dump_hooks(m));
}

namespace {

// Every utterance encoded one by one, then decoded together.
vocrin_status run_together(GraniteSession* s, const float* const* pcm, const int32_t* n, int32_t B,
                           const vocrin_run_params* params) {
  const GraniteModel* m = model_of(s);
  std::vector<int32_t> prefix, suffix;
  // The prompt does not depend on the audio, so one prefix and suffix serve the whole batch. Any
  // failure comes back as an invalid argument, whatever build_prompt returned.
  if (build_prompt(m, params, &prefix, &suffix) != VOCRIN_STATUS_OK) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const size_t nb = size_t(B);
  std::vector<std::vector<float>> features(nb);
  std::vector<Audio> audio(nb);
  std::vector<int32_t> frames(nb, 0);
  graph::Lap lap;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_threads(8);
  // The parallelism is across utterances, so each feature computation gets a single thread. Every
  // worker writes only to the slots of its own index, and so no lock is needed.
  parallel_for(B, threads, [&](int32_t b) {
    // A null or empty clip leaves its frame count at 0, as does a failed feature computation. The
    // encoding loop uses that 0 to pass it over without stopping the others.
    if (pcm[b] == nullptr || n[b] < 1) return true;
    int32_t T = 0;
    if (compute_features(*m->frontend, pcm[b], n[b], 1, &features[size_t(b)], &T) == VOCRIN_STATUS_OK)
      frames[size_t(b)] = T;
    return true;
  });
  const int64_t mel_us = lap();
  int64_t enc_us = 0;
  // Entries stay aligned with the input order. An utterance that could not be encoded keeps its
  // entry, with its sample count but an empty prompt.
  std::vector<causal_lm::Utterance> u(nb);
  for (int32_t b = 0; b < B; ++b) {
    // Polled once per utterance, since the encoding is serial and can take long for a large batch.
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const size_t i = size_t(b);
    u[i].n_samples = n[b];
    if (frames[i] < 1) continue;
    if (encode(s, m, features[i], frames[i], &audio[i], &enc_us, true) != VOCRIN_STATUS_OK) continue;
    u[i].prompt.ids = decoder_input(prefix, audio[i].n, suffix);
    // Points into audio[i]. The vector was sized up front and is not resized, so the pointers hold
    // until the decoding below returns.
    u[i].prompt.audio = audio[i].embeddings.data();
    u[i].prompt.n_audio = audio[i].n;
    u[i].prompt.at = int32_t(prefix.size());
  }
  causal_lm::Family f = family(m, params);
  // The timings are captured by value, which is right only because the encoding loop has already
  // finished adding to enc_us.
  if (env_flag("VOCRIN_PERF_DEBUG"))
    f.batch_decoded = [mel_us, enc_us](const causal_lm::BatchReport& r) {
      log_printf(VOCRIN_LOG_DEBUG,
                 "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                 "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                 r.B, r.n_kv, r.steps, r.T_max, std::max(r.A_max, 1), double(mel_us) / 1000.0,
                 double(enc_us) / 1000.0, r.B, double(r.prefill_us) / 1000.0, double(r.steps_us) / 1000.0,
                 r.steps > 0 ? double(r.steps_us) / 1000.0 / double(r.steps) : 0.0);
    };
  // The qualified name selects the harness function; it is not a recursive call.
  return causal_lm::run_together(s, f, u, mel_us, enc_us);
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<GraniteSession*>(session);
  // usable covers the model and its frontend, which run_together dereferences without testing.
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Hands over both ways of working, run for a single utterance and the lambda for the whole
  // batch. The lambda captures by reference, so it is valid only during this call.
  return causal_lm::run_batch(s, run, pcm, n_samples, n_utterances, params,
                              [&] { return run_together(s, pcm, n_samples, n_utterances, params); });
}

}  // namespace vocrin::granite
