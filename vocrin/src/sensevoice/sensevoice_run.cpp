// The SenseVoice runs: features, the encoder graph, greedy CTC with the language tag and the
// control-token rule, and the batched run with padding masks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/workers.h"
#include "sensevoice/sensevoice.h"

namespace vocrin::sensevoice {
namespace {

constexpr size_t kContextBytes = 0x800000;
constexpr int kWindowSeconds = 30;

using vocrin::graph::DumpName;
const std::vector<DumpName> kDumps = {
    {"frontend.fbank.lfr.cmvn.out", "frontend.fbank.lfr.cmvn.out"},
    {"enc.prefix.lid_emb", "enc.prefix.lid_emb"},
    {"enc.prefix.event_emo_emb", "enc.prefix.event_emo_emb"},
    {"enc.prefix.textnorm_emb", "enc.prefix.textnorm_emb"},
    {"enc.input.with_prefix", "enc.input.with_prefix"},
    {"enc.embed.out", "enc.embed.out"},
    {"enc.encoders0.0.out", "enc.encoders0.0.out"},
    {"enc.encoders.", "enc.encoders."},
    {"enc.after_norm.out", "enc.after_norm.out"},
    {"enc.tp_encoders.", "enc.tp_encoders."},
    {"enc.tp_norm.out", "enc.tp_norm.out"},
    {"ctc.logits.raw", "ctc.logits.raw"},
    {"ctc.log_probs", "ctc.log_probs"},
};

bool dumping() { return vocrin::debug::dump_dir_enabled() && vocrin::debug::dump_active(); }

const char* kContextMessage =
    "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";
const char* kAllocMessage =
    "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "vocrin_capabilities.max_audio_ms).";

// Whole milliseconds of n samples.
int64_t whole_ms(int64_t n, int rate) { return n * 1000 / rate; }

// Accepts exactly these five codes, the three-letter "yue" included; a tag with any other code
// leaves the session's language as it was.
bool two_letter_language(const std::string& s) {
  return s == "zh" || s == "en" || s == "yue" || s == "ja" || s == "ko";
}

// Null params, a null language, an empty one and "auto" all mean the same. The null tests come
// first because the later ones dereference.
bool wants_detection(const vocrin_run_params* p) {
  return p == nullptr || p->language == nullptr || p->language[0] == '\0' || std::strcmp(p->language, "auto") == 0;
}

std::string piece(const vocrin::Tokenizer& tok, int32_t id) { return tok.decode(&id, 1); }

// Removes one space at most, so two leading spaces leave one.
void drop_leading_space(std::string& s) {
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
}

// The encoder over B utterances of T frames each (features packed as B blocks of T rows); the
// log-probabilities of (T + 4) rows per utterance go to `out`.
vocrin_status encode(SenseVoiceSession* s, const SenseVoiceModel& m, const std::vector<float>& features, int T, int B,
                     const std::vector<int32_t>* lengths, const vocrin_run_params* params, const char* compute_msg,
                     std::vector<float>* out) {
  const Hparams& hp = m.hparams;
  const bool masks = lengths != nullptr;
  // Shared by both callbacks and by the read of eg.out at the end, so it has to outlive run_step.
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kContextBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_encoder_graph(&eg, ctx, m.weights, hp, T, B, masks, tap, &m.head, s->encoder_use_flash);
    if (eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (eg.positions == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "sensevoice run: pe.in not found in graph");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  // ggml_backend_tensor_set needs tensors that already have memory, so the writes sit in a
  // callback apart from the one that builds the graph.
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.features, features.data(), 0, features.size() * sizeof(float));
    // One set of prompt ids goes in whatever B is, so all utterances of a batch share the language
    // and text normalization choice.
    const int32_t lid = language_id(hp, params != nullptr ? params->language : nullptr);
    const int32_t ee[2] = {kEventRow, kEmotionRow};
    const int32_t tn = textnorm_id(hp, params);
    ggml_backend_tensor_set(eg.lid, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(eg.event_emo, ee, 0, sizeof ee);
    ggml_backend_tensor_set(eg.textnorm, &tn, 0, sizeof tn);
    // The positions also cover the prompt rows put before the features: one for the language, two
    // for event and emotion, one for text normalization. 100 frames therefore need 104 positions.
    vocrin::sinusoidal_positions(s->positions, hp.d_input, T + kPromptRows);
    ggml_backend_tensor_set(eg.positions, s->positions.data(), 0, s->positions.size() * sizeof(float));
    // `lengths` must already include the prompt rows, because the masks span T + kPromptRows.
    // Without lengths the graph is built with masks off and the mask tensors are left alone.
    if (masks) {
      vocrin::batch::set_attention_mask(eg.attn_mask, *lengths, T + kPromptRows, B);
      vocrin::batch::set_valid_mask(eg.conv_mask, *lengths, T + kPromptRows, B);
    }
  };
  step.dumps = &kDumps;
  step.messages = {kContextMessage, "sensevoice run: ggml_backend_sched_new failed", kAllocMessage, compute_msg};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  // Each factor is widened before multiplying: a vocabulary of 25000, 500 rows and 200 utterances
  // make 2500000000 floats, more than a 32-bit int holds.
  out->resize(size_t(hp.vocab_size) * size_t(T + kPromptRows) * size_t(B));
  ggml_backend_tensor_get(eg.out, out->data(), 0, out->size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// CTC decoding of one utterance's rows into the session's result.
void decode(SenseVoiceSession* s, const SenseVoiceModel& m, const vocrin_run_params* params, const float* rows,
            int n_rows, int64_t n_samples) {
  const int64_t t0 = ggml_time_us();
  s->emitted = ctc_greedy(rows, n_rows, m.hparams.vocab_size);
  fill_result(s, m, params, s->emitted, n_samples);
  // The slots hold microseconds: 0 for features, 1 for the encoder, 2 for decoding.
  s->phase_us[2] = ggml_time_us() - t0;
}

// Logs and nothing more; the run goes on. A negative `utterance` picks the wording without an
// index, while run_batch passes the zero-based one.
void warn_long(int64_t n_samples, int rate, int utterance) {
  const double seconds = double(n_samples) / rate;
  if (utterance < 0)
    log_printf(VOCRIN_LOG_WARN,
               "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
               "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
               "See vocrin_capabilities.max_audio_ms.",
               seconds, kWindowSeconds, kWindowSeconds);
  else
    log_printf(VOCRIN_LOG_WARN,
               "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
               "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
               "with VAD). See vocrin_capabilities.max_audio_ms.",
               utterance, seconds, kWindowSeconds, kWindowSeconds);
}

}  // namespace

// Takes the best id of each row, merges neighbouring repeats and drops id 0, the CTC blank. Best
// ids 0 5 5 0 5 7 give 5 5 7. Null rows or a vocabulary with nothing besides the blank give an
// empty list.
std::vector<int32_t> ctc_greedy(const float* rows, int n_rows, int V) {
  std::vector<int32_t> ids;
  if (rows == nullptr || V < 2) return ids;
  int32_t prev = -1;
  for (int r = 0; r < n_rows; ++r) {
    const float* row = rows + size_t(r) * size_t(V);
    const auto id = int32_t(std::max_element(row, row + V) - row);  // the first maximum
    if (id != prev && id != 0) ids.push_back(id);
    // Updated for blanks too: that is what lets the same token be emitted twice when a blank lies
    // between. The initial -1 matches no id, so the first row is never taken for a repeat.
    prev = id;
  }
  return ids;
}

// Appends to the session's tokens and segments and expects both to be empty on entry, since the
// segment it adds starts at token 0. With no ids it returns at once and sets neither text nor
// `valid`; the run still succeeds.
void fill_result(vocrin_session* s, const SenseVoiceModel& m, const vocrin_run_params* params,
                 const std::vector<int32_t>& ids, int64_t n_samples) {
  if (ids.empty()) return;
  const vocrin::Tokenizer& tok = m.tok;
  // The tag is looked for in the first id alone, and a language the caller named is not overridden
  // by what the model heard.
  if (wants_detection(params) && tok.is_control(ids[0])) {
    std::string tag = piece(tok, ids[0]);
    drop_leading_space(tag);
    // Five characters are the shortest tag with a code inside, so "<||>" is refused, and both
    // compares stay within the string. "<|yue|>" has 7 characters, and substr(2, 3) yields "yue".
    if (tag.size() >= 5 && tag.compare(0, 2, "<|") == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string code = tag.substr(2, tag.size() - 4);
      if (two_letter_language(code)) s->language = code;
    }
  }
  for (int32_t id : ids) {
    vocrin::ResultToken t;
    t.id = id;
    t.text = piece(tok, id);
    s->tokens.push_back(std::move(t));
  }
  // The flag affects the shown text alone; the token list and raw_text keep the control tokens
  // either way.
  const bool keep = params != nullptr && (params->flags & VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS) != 0;
  std::vector<int32_t> shown;
  for (int32_t id : ids)
    if (keep || !tok.is_control(id)) shown.push_back(id);
  std::string text = tok.decode(shown.data(), shown.size());
  drop_leading_space(text);
  s->text = text;
  s->raw_text = tok.decode(ids.data(), ids.size());
  vocrin::ResultSegment seg;
  seg.text = text;
  seg.start_ms = 0;
  // Rounds to the nearest millisecond, unlike whole_ms, which truncates: 24008 samples at 16000 Hz
  // are 1500.5 ms and give 1501 here.
  seg.end_ms = std::llround(double(n_samples) * 1000.0 / m.hparams.sample_rate);
  seg.first_token = 0;
  // Counts every id, hidden control tokens included, to match the entries pushed to s->tokens.
  seg.n_tokens = int32_t(ids.size());
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = 0;
  s->valid = true;
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<SenseVoiceSession*>(session);
  // dynamic_cast gives null for a null session as well as for one of another family, so a single
  // test covers both. The model is checked the same way below.
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const SenseVoiceModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || m->fbank == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  // Comes after the checks, so a refused or already aborted call returns before the previous
  // result is touched.
  s->reset_result();
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  const Hparams& hp = m->hparams;
  // The comparison is strict and on truncated milliseconds: at 16000 Hz, 480015 samples count as
  // 30000 ms and pass quietly, while 480016 make 30001 and warn.
  if (whole_ms(n_samples, hp.sample_rate) > int64_t(kWindowSeconds) * 1000) warn_long(n_samples, hp.sample_rate, -1);

  int64_t t0 = ggml_time_us();
  const int T = m->fbank->compute(pcm, n_samples, s->features);
  s->phase_us[0] = ggml_time_us() - t0;
  if (T <= 0) {
    log_printf(VOCRIN_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  t0 = ggml_time_us();
  // A lone utterance has no padding, so it passes no lengths and runs without masks. If encoding
  // fails, the encoder and decoding times stay at the zero set above.
  if (vocrin_status st = encode(s, *m, s->features, T, 1, nullptr, params, "sensevoice run: graph compute failed (%d)",
                                &s->log_probs);
      st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[1] = ggml_time_us() - t0;
  decode(s, *m, params, s->log_probs.data(), T + kPromptRows, n_samples);
  return VOCRIN_STATUS_OK;
}

// Computes features in parallel, pads them to the longest utterance, encodes them as one graph and
// decodes each block by itself. The language and flags in `params` apply to the whole batch.
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<SenseVoiceSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const SenseVoiceModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || m->fbank == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const bool dump = dumping();
  const Hparams& hp = m->hparams;
  const int B = n_utterances;

  // Sized before the workers start, so each one writes to its own slot without a lock. They do
  // share m->fbank, whose compute must therefore tolerate overlapping calls.
  std::vector<std::vector<float>> features(static_cast<size_t>(B));
  std::vector<int32_t> frames(static_cast<size_t>(B), 0);
  const int64_t t_features = ggml_time_us();
  const bool all_usable = vocrin::parallel_for(B, s->n_threads, [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) return false;
    frames[size_t(i)] = m->fbank->compute(pcm[i], n_samples[i], features[size_t(i)]);
    return frames[size_t(i)] > 0;
  });
  const int64_t features_us = ggml_time_us() - t_features;
  // An unusable utterance: each one through the single run, the unusable ones refused.
  if (!all_usable) return vocrin::batch::run_each(s, run, pcm, n_samples, B, params);

  const int T = *std::max_element(frames.begin(), frames.end());
  // Masks are needed once any utterance is shorter than T. Frames of 100 and 80 give T = 100 and
  // masks; two of 100 go without.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f < T; });
  for (int i = 0; i < B; ++i)
    if (whole_ms(n_samples[i], hp.sample_rate) > int64_t(kWindowSeconds) * 1000)
      warn_long(n_samples[i], hp.sample_rate, i);
  std::vector<int32_t> row_values(static_cast<size_t>(B));
  // These sizes count floats, not frames: with d_input 560, 80 frames are 44800 values in a block
  // of 56000.
  for (int i = 0; i < B; ++i) row_values[size_t(i)] = frames[size_t(i)] * hp.d_input;
  std::vector<float> packed;
  vocrin::batch::pack_features(&packed, features, row_values, 1, T * hp.d_input);
  std::vector<int32_t> lengths(static_cast<size_t>(B));
  for (int i = 0; i < B; ++i) lengths[size_t(i)] = frames[size_t(i)] + kPromptRows;

  const int64_t t_encode = ggml_time_us();
  // Checked between the two long phases, so a request made while features were computed stops the
  // batch before encoding.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  std::vector<float> log_probs;
  if (vocrin_status st = encode(s, *m, packed, T, B, masks ? &lengths : nullptr, params,
                                "sensevoice run_batch: graph compute failed (%d)", &log_probs);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t encode_us = ggml_time_us() - t_encode;
  // Every block spans the padded T + kPromptRows rows, however short its utterance, so the step
  // from one to the next is the same.
  const size_t stride = size_t(T + kPromptRows) * size_t(hp.vocab_size);
  return vocrin::batch::collect_results(s, B, log_probs.data(), stride, encode_us, features_us,
                                        [&](int32_t b, const float* rows) {
                                          if (dump) {
                                            const std::string name = "ctc.log_probs.b" + std::to_string(b);
                                            const int64_t dims[2] = {lengths[size_t(b)], hp.vocab_size};
                                            vocrin::debug::dump_host_f32(name.c_str(), rows,
                                                                         size_t(dims[0] * dims[1]), dims, 2,
                                                                         "ctc.log_probs");
                                          }
                                          // Decodes the utterance's own rows, not the whole block.
                                          // With T = 100 and 80 frames that is 84 of 104; reading
                                          // on into the padding could add tokens nobody spoke.
                                          decode(s, *m, params, rows, lengths[size_t(b)], n_samples[b]);
                                          return VOCRIN_STATUS_OK;
                                        });
}

}  // namespace vocrin::sensevoice
