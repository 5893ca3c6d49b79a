// FunASR-Nano transcription: filterbank frames, the encoder and adaptor graphs, the chat prompt
// with the instruction and the audio rows, and the dumps; the decoder runs in the causal_lm
// harness (the batch encoded one by one and decoded together).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/causal_lm/run.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "funasr_nano/funasr_nano.h"

namespace vocrin::funasr_nano {

namespace {

constexpr size_t kMiB = 1024 * 1024;
// tokenize_chat_text looks for these two markers in the text and puts their ids in place, so they
// do not pass through the tokenizer's encode.
constexpr char kImStart[] = "<|im_start|>";
constexpr char kImEnd[] = "<|im_end|>";

// A dump is written under its tensor's name with its stage label.
struct Stage {
  // The name must match the one the graph builder gave its tap, since dump_stages looks the tensor
  // up by it. Layer 24 of 49 pairs "enc.encoders.24.out" with "encoder.encoders.mid".
  std::string name, stage;
};

// The first, middle (K / 2) and last layer outputs of a stack of K layers: one name a layer.
void stack_stages(std::vector<Stage>* out, const char* stack, const char* stage, size_t K) {
  for (size_t i = 0; i < K; ++i) {
    // The choice must agree with the layers stack() taps in the graph. The first match wins: 49
    // layers give 0, 24 as mid and 48 as last, while two layers give 0 and 1 as mid with no last.
    const char* which = i == 0 ? "0" : i == K / 2 ? "mid" : i + 1 == K ? "last" : nullptr;
    if (which == nullptr) continue;
    out->push_back({std::string(stack) + "." + std::to_string(i) + ".out", std::string(stage) + "." + which});
  }
}

std::vector<Stage> encoder_stages(const FunAsrNanoWeights& w) {
  std::vector<Stage> v = {{"enc.embed.out", "encoder.embed.pos_added"}, {"enc.encoders0.0.out", "encoder.encoders0.0"}};
  stack_stages(&v, "enc.encoders", "encoder.encoders", w.encoders.size());
  v.push_back({"enc.after_norm.out", "encoder.after_norm"});
  stack_stages(&v, "enc.tp_encoders", "encoder.tp_encoders", w.tp_encoders.size());
  v.push_back({"enc.tp_norm.out", "encoder.tp_norm"});
  return v;
}

const std::vector<Stage> kAdaptorStages = {
    {"adaptor.linear1.out", "adaptor.linear1"},
    {"adaptor.linear2.out", "adaptor.linear2"},
    {"adaptor.blocks.0.out", "adaptor.blocks.0"},
    {"adaptor.out", "adaptor.out"},
};

// The named tensors of a computed graph (kept for dumps while dumping) into the dump directory.
void dump_stages(ggml_cgraph* gf, const std::vector<Stage>& stages) {
  // A stage whose tensor is not in the graph is skipped, so one list serves graphs with fewer
  // layers or taps.
  for (const Stage& st : stages)
    if (ggml_tensor* t = ggml_graph_get_tensor(gf, st.name.c_str()); t != nullptr)
      debug::dump_tensor(st.name.c_str(), t, st.stage.c_str());
}

bool dumping() { return debug::dump_dir_enabled() && debug::dump_active(); }

// The encoder and the adaptor over T_lfr rows of features; the adaptor's rows into s->adaptor_out.
// `quiet` leaves the failures unlogged (the batch skips such an utterance).
vocrin_status encode(FunAsrNanoSession* s, const FunAsrNanoModel* m, const std::vector<float>& features,
                     int32_t T_lfr, bool quiet, int64_t* enc_us) {
  // Two graphs run one after the other, with the encoder's rows passing through host memory in
  // s->enc_out. The session's buffers are overwritten by each call, so a caller that encodes
  // several utterances must copy adaptor_out in between. enc_us is added to, not set, so it can
  // sum over a batch.
  const FunAsrNanoHparams& hp = m->hparams;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  // The callbacks capture eg by reference: build fills it, then inputs writes to the tensors it
  // holds, and the code after run_step reads its output.
  step.build = [&](ggml_context* ctx, const graph::Tap& tap, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, T_lfr, tap);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // The byte count comes from the tensor, d_input * T_lfr floats, so features must hold at least
    // that many.
    ggml_backend_tensor_set(eg.features, features.data(), 0, ggml_nbytes(eg.features));
    // Positions are d_input wide, not d_model, because they are added to the features before the
    // first layer changes the width.
    sinusoidal_positions(s->positions, hp.enc.d_input, T_lfr);
    ggml_backend_tensor_set(eg.positions, s->positions.data(), 0, ggml_nbytes(eg.positions));
  };
  if (!quiet)
    step.messages = {"funasr_nano run: ggml_init for compute_ctx failed", "funasr_nano run: ggml_backend_sched_new failed",
                     "funasr_nano run: encoder graph allocation failed — out of memory.",
                     "funasr_nano run: encoder graph compute failed (%d)"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  // Dumps and the copy of the output are taken before the session runs its next graph; the adaptor
  // is fed from that copy and not from eg.out.
  if (dumping()) dump_stages(eg.graph, encoder_stages(m->weights));
  s->enc_out.resize(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));

  AdaptorGraph ag;
  graph::GraphStep astep;
  astep.ctx_bytes = 8 * kMiB;
  astep.build = [&](ggml_context* ctx, const graph::Tap& tap, ggml_cgraph*& gf) {
    // The encoder keeps one row per input row, so the adaptor is built for the same T_lfr.
    ag = build_adaptor_graph(ctx, m->weights, hp, T_lfr, tap);
    if (ag.graph == nullptr || ag.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = ag.graph;
    return VOCRIN_STATUS_OK;
  };
  astep.inputs = [&] { ggml_backend_tensor_set(ag.in, s->enc_out.data(), 0, ggml_nbytes(ag.in)); };
  if (!quiet)
    astep.messages = {"funasr_nano run: ggml_init for compute_ctx failed",
                      "funasr_nano run: ggml_backend_sched_new failed",
                      "funasr_nano run: adaptor graph allocation failed — out of memory.",
                      "funasr_nano run: adaptor graph compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, astep, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  if (dumping()) dump_stages(ag.graph, kAdaptorStages);
  // Holds T_lfr rows of llm_dim floats, more than the prompt uses when the low frame rate is on.
  s->adaptor_out.resize(size_t(ggml_nelements(ag.out)));
  ggml_backend_tensor_get(ag.out, s->adaptor_out.data(), 0, s->adaptor_out.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

const char* language_of(const vocrin_run_params* params) { return params != nullptr ? params->language : nullptr; }
// Only an explicit ON counts. Null parameters or any other setting mean no ITN, and the
// instruction then says so.
bool itn_of(const vocrin_run_params* params) { return params != nullptr && params->itn == VOCRIN_CONTROL_ON; }

}  // namespace

int32_t audio_token_count(int32_t T_lfr, bool low_frame_rate) {
  if (!low_frame_rate) return T_lfr;
  // Rounds T_lfr / 8 up: 1 and 8 give 1, 9 gives 2, 100 gives 13. Zero is handled apart because (0
  // - 1) / 8 truncates to 0 in C++ and would yield one token. The result never exceeds a positive
  // T_lfr, so that many rows exist in adaptor_out.
  return T_lfr < 1 ? 0 : (T_lfr - 1) / 8 + 1;
}

// A null or empty language leaves its part out. No language and no ITN give "语音转写，不进行文本规整："; the
// language "中文" with ITN gives "语音转写成中文：". The language is inserted as passed.
std::string instruction_text(const char* language, bool itn) {
  std::string s = "语音转写";
  if (language != nullptr && language[0] != '\0') s += std::string("成") + language;
  if (!itn) s += "，不进行文本规整";
  return s + "：";
}

// Splits the text at the markers, encodes the stretches between them and appends to ids without
// clearing, so build_prompt can call it twice on one list. If encode fails, the ids added so far
// stay in the list.
vocrin_status tokenize_chat_text(const Tokenizer& tok, int32_t im_start, int32_t im_end, const std::string& text,
                                 std::vector<int32_t>* ids) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t a = text.find(kImStart, at), b = text.find(kImEnd, at);
    // npos is the largest size_t, so min picks the nearer marker, or npos when neither is left.
    const size_t next = std::min(a, b);
    const size_t end = next == std::string::npos ? text.size() : next;
    // Two markers side by side, or one at the very start, leave an empty stretch that is not
    // encoded.
    if (end > at) {
      std::vector<int32_t> part;
      if (vocrin_status st = tok.encode(text.substr(at, end - at), part); st != VOCRIN_STATUS_OK) return st;
      ids->insert(ids->end(), part.begin(), part.end());
    }
    if (next == std::string::npos) break;
    const bool start = next == a;
    ids->push_back(start ? im_start : im_end);
    at = next + std::strlen(start ? kImStart : kImEnd);
  }
  return VOCRIN_STATUS_OK;
}

// Lays the prompt out as system and user text, the audio slots, then the opening of the
// assistant's turn. The prefix is the index of the first slot: a head of 20 ids with 13 audio
// tokens gives prefix 20, slots 20 to 32 and the closing text from 33.
vocrin_status build_prompt(const Tokenizer& tok, int32_t im_start, int32_t im_end, const char* language, bool itn,
                           int32_t T_audio, std::vector<int32_t>* ids, int32_t* prefix) {
  ids->clear();
  *prefix = 0;
  const std::string head = std::string("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n") +
                           instruction_text(language, itn);
  if (vocrin_status st = tokenize_chat_text(tok, im_start, im_end, head, ids); st != VOCRIN_STATUS_OK) return st;
  *prefix = int32_t(ids->size());
  // The zeros only hold the places of the audio rows; Prompt's at and n_audio tell where they are.
  // A negative count adds none.
  ids->insert(ids->end(), size_t(std::max(T_audio, 0)), 0);
  return tokenize_chat_text(tok, im_start, im_end, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

int32_t context_length(int32_t n_ctx, int32_t max_positions) {
  // Zero or a negative n_ctx means the model's own maximum, and a larger one is cut to it: with
  // 40960 positions, 2048 stays 2048, while 0 and 50000 both become 40960.
  return n_ctx > 0 && n_ctx < max_positions ? n_ctx : max_positions;
}

namespace {

// The decoder as the run drives it.
causal_lm::Family family(const FunAsrNanoModel* m) {
  // dec and tok point into the model, so the returned value must not outlive it.
  causal_lm::Family f;
  f.who = "funasr_nano";
  f.dec = &m->dec;
  f.tok = &m->tok;
  f.eos = m->hparams.eos_id;
  f.positions = m->hparams.dec.max_position_embeddings;
  f.ms_per_audio_token = m->ms_per_audio_token;
  f.sample_rate = std::max(m->hparams.fe.sample_rate, 1);
  f.texts = causal_lm::run_texts(f.who);
  f.logits_name = "dec.logits_raw.prefill";
  f.full_prefill_when_dumping = true;
  return f;
}

// The prefill's intermediates and the eighth step's logits, while dumping.
causal_lm::Hooks dump_hooks(const FunAsrNanoModel* m) {
  causal_lm::Hooks h;
  // Without dumping the hooks stay empty.
  if (!dumping()) return h;
  h.after_prefill = [m](const causal_lm::PrefillGraph& pg) {
    debug::dump_tensor("dec.token_emb", pg.token_rows, "dec.token_emb");
    debug::dump_tensor("dec.inputs_embeds.with_audio", pg.embedded, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", pg.layer0, "dec.block.0");
    // With a single layer the last one is layer 0, dumped just above.
    if (m->dec.layers.size() >= 2) {
      char last[40];
      std::snprintf(last, sizeof last, "dec.block.%d.out", int(m->dec.layers.size()) - 1);
      debug::dump_tensor(last, pg.layer_last, "dec.block.last");
    }
    debug::dump_tensor("dec.out_before_head", pg.before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw.prefill", pg.logits, "decoder.logits.prefill");
  };
  h.after_step = [](const causal_lm::StepGraph& sg, int32_t j) {
    if (j == 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
  };
  return h;
}

}  // namespace

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // The cast gives null for a null session and for one of another family, so both end in the
  // argument error below.
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const FunAsrNanoModel*>(s->model);
  if (m->fbank == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const FunAsrNanoHparams& hp = m->hparams;
  // An abort seen here returns before reset_result, so it does not clear the session's earlier
  // result.
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  s->reset_result();

  graph::Lap lap;
  const int32_t T_lfr = m->fbank->compute(pcm, n_samples, s->features);
  s->phase_us[0] = lap();
  // Audio too short for one row stops here, before the builders would refuse a length of 0.
  if (T_lfr <= 0) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (dumping()) {
    const int64_t shape[] = {T_lfr, hp.enc.d_input};
    debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), int64_t(s->features.size()), shape, 2,
                         "frontend.lfr.cmvn");
  }
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->features, T_lfr, false, &enc_us); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = enc_us;
  causal_lm::Prompt p;
  p.n_audio = audio_token_count(T_lfr, hp.adaptor.use_low_frame_rate);
  // Points into the session's buffer, so nothing may encode on this session again until run_prompt
  // has finished.
  p.audio = s->adaptor_out.data();
  if (vocrin_status st = build_prompt(m->tok, m->chat.im_start, m->chat.im_end, language_of(params), itn_of(params),
                                      p.n_audio, &p.ids, &p.at);
      st != VOCRIN_STATUS_OK)
    return st;
  return causal_lm::run_prompt(s, family(m), p, n_samples, dump_hooks(m));
}

namespace {

// Every utterance encoded one by one, then decoded together.
vocrin_status run_batched(FunAsrNanoSession* s, const FunAsrNanoModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  const FunAsrNanoHparams& hp = m->hparams;
  // Both outer vectors get their full size up front: the workers each write their own element
  // without a lock, and the data pointers the prompts keep stay valid.
  std::vector<std::vector<float>> features(static_cast<size_t>(B)), audio(static_cast<size_t>(B));
  std::vector<int32_t> T_lfr(static_cast<size_t>(B), 0);
  graph::Lap lap;
  // A null or empty utterance leaves its T_lfr at 0, which marks it as skipped for the loop below;
  // the callback returns true even then, so one bad input is not reported as a failure of the
  // batch.
  parallel_for(B, s->n_threads >= 1 ? s->n_threads : resolve_threads(8), [&](int32_t b) {
    if (pcm[b] == nullptr || n[b] < 1) return true;
    const int32_t T = m->fbank->compute(pcm[b], n[b], features[size_t(b)]);
    if (T >= 1) T_lfr[size_t(b)] = T;
    return true;
  });
  const int64_t features_us = lap();
  int64_t enc_us = 0;
  std::vector<causal_lm::Utterance> u(static_cast<size_t>(B));
  // One at a time, because encode() works in buffers the whole session shares. An utterance that
  // fails keeps its sample count but an unfilled prompt, and the others go on; an abort ends the
  // whole batch.
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    causal_lm::Utterance& x = u[size_t(b)];
    x.n_samples = n[b];
    if (T_lfr[size_t(b)] < 1) continue;
    if (encode(s, m, features[size_t(b)], T_lfr[size_t(b)], true, &enc_us) != VOCRIN_STATUS_OK) continue;
    const int32_t A = audio_token_count(T_lfr[size_t(b)], hp.adaptor.use_low_frame_rate);
    // Copied because the next encode() overwrites adaptor_out. Only the first A rows are taken:
    // 100 rows with the low frame rate leave 13, or 13 * 1024 floats at a hidden size of 1024.
    audio[size_t(b)].assign(s->adaptor_out.begin(), s->adaptor_out.begin() + long(size_t(A) * size_t(hp.dec.hidden_size)));
    causal_lm::Prompt p;
    p.n_audio = A;
    p.audio = audio[size_t(b)].data();
    if (build_prompt(m->tok, m->chat.im_start, m->chat.im_end, language_of(params), itn_of(params), A, &p.ids,
                     &p.at) != VOCRIN_STATUS_OK)
      continue;
    // Moving the prompt keeps its audio pointer good, as the rows live in audio[b] and not in the
    // prompt. That vector lasts until run_together returns.
    x.prompt = std::move(p);
  }
  return causal_lm::run_together(s, family(m), u, features_us, enc_us);
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  // The order of the tests matters: the model is known to be non-null before its backends and
  // fbank are looked at.
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const FunAsrNanoModel*>(s->model)->fbank == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The harness receives both ways of working: run for a single utterance, and the lambda that
  // encodes the batch and decodes it together.
  return causal_lm::run_batch(s, run, pcm, n_samples, n_utterances, params, [&] {
    return run_batched(s, static_cast<const FunAsrNanoModel*>(s->model), pcm, n_samples, n_utterances, params);
  });
}

}  // namespace vocrin::funasr_nano
