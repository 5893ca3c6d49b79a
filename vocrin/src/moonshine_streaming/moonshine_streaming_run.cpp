// The Moonshine streaming offline run and the pieces every run shares: the encoder window, the
// adapter, the key/value cache, the greedy decode and the session result.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {
namespace {

constexpr size_t kMiB = 1024 * 1024;

using vocrin::graph::DumpName;

const std::vector<DumpName> kEncoderDumps = {
    {"enc.audio.in", "encoder.audio.in"},
    {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
    {"enc.embedder.comp.out", "encoder.embedder.comp"},
    {"enc.embedder.linear.out", "encoder.embedder.linear"},
    {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
    {"enc.embedder.conv2.out", "encoder.embedder.conv2"},
    {"enc.block.", "encoder.block"},
    {"enc.final", "encoder.final"},
};
const std::vector<DumpName> kAdapterDumps = {{"adapter.pos_emb", "adapter.pos_emb"}, {"adapter.out", "adapter.out"}};
const std::vector<DumpName> kDecoderDumps = {
    {"dec.token_emb", "decoder.embedding"},
    {"dec.embed_sum", "decoder.embed_sum"},
    {"dec.block.", "decoder.block"},
    {"dec.out_before_head", "decoder.output_before_head"},
    {"dec.logits_raw", "decoder.logits_raw"},
    {"dec.logits", "decoder.logits"},
};

// The unchecked cast relies on the session belonging to a model of this family; run establishes
// that with a dynamic_cast before it calls any helper.
const MoonshineStreamingModel* model_of(const MoonshineStreamingSession* s) {
  return static_cast<const MoonshineStreamingModel*>(s->model);
}

// Only the value 2 selects half precision; all others give 32-bit floats.
ggml_type kv_type_of(const MoonshineStreamingSession* s) { return s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// One decoder step at n_past; the next token goes to *next.
vocrin_status decode(MoonshineStreamingSession* s, int* n_past, int32_t token, bool dump, int T_cross,
                     int32_t* next) {
  // Feeds one token at position *n_past through the decoder, using the cached self and cross
  // entries. The cache counter and *n_past move on only after the step has succeeded, so a failed
  // step leaves both where they were.
  const MoonshineStreamingModel* m = model_of(s);
  const int at = *n_past;
  DecoderKvGraph dg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 4 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    // Passing !dump lets a dumped step keep its full logits; the code after the run copes with
    // either kind of output.
    build_decoder_kv_graph(&dg, ctx, m->weights, m->hparams, s->kv, at, T_cross, !dump, s->decoder_use_flash, tap);
    // A graph without its token input, or with neither output, is handed on as null instead of
    // being run.
    const bool outputs = dg.token_ids != nullptr && (dg.argmax != nullptr || dg.logits != nullptr);
    graph = outputs ? dg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  // The lambda reads dg by reference, so it must run after build has filled it in.
  step.inputs = [&] {
    ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(dg.pos_ids, &at, 0, sizeof at);
  };
  if (dump) step.dumps = &kDecoderDumps;
  char compute_msg[96];
  std::snprintf(compute_msg, sizeof compute_msg, "moonshine_streaming decode: decoder compute failed (n_past=%d)", at);
  step.messages = {"moonshine_streaming decode: compute context allocation failed (step) — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming decode: step graph allocation failed — out of memory.", compute_msg};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  // With an argmax in the graph only one integer is copied back. Otherwise the whole row of logits
  // is fetched and searched here, where a tie goes to the lowest id.
  if (dg.argmax != nullptr) {
    ggml_backend_tensor_get(dg.argmax, next, 0, sizeof(int32_t));
  } else {
    std::vector<float> row(static_cast<size_t>(dg.logits->ne[0]));
    ggml_backend_tensor_get(dg.logits, row.data(), 0, row.size() * sizeof(float));
    *next = int32_t(std::max_element(row.begin(), row.end()) - row.begin());
  }
  // Position at is now in the cache, so at + 1 entries are in use and the next token goes to at +
  // 1.
  s->kv.used_self = at + 1;
  *n_past = at + 1;
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Rounds the audio up to whole frames and fills the rest with silence: 1000 samples with frame_len
// 320 become 1280. A length that is already a multiple stays as it is, zero samples give an empty
// vector, and a frame_len below 1 is taken as 1.
std::vector<float> pad_to_frames(const float* pcm, int n, int frame_len) {
  const int64_t F = frame_len > 0 ? frame_len : 1;
  const int64_t padded = (int64_t(n) + F - 1) / F * F;
  std::vector<float> out(static_cast<size_t>(padded), 0.0f);
  // The guard keeps pcm out of memcpy when there is nothing to copy, so it may be null then.
  if (n > 0) std::memcpy(out.data(), pcm, size_t(n) * sizeof(float));
  return out;
}

// Runs the encoder over n samples, which must be a positive multiple of frame_len; pad_to_frames
// provides that. On success *out holds *T rows of d_model floats; on failure neither is written.
vocrin_status encode_window(MoonshineStreamingSession* s, const float* pcm, int n, bool dump, std::vector<float>* out,
                            int* T) {
  const MoonshineStreamingModel* m = model_of(s);
  const MoonshineStreamingHParams& hp = m->hparams;
  if (n < 1 || n % hp.enc.frame_len != 0) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n,
               hp.enc.frame_len);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_encoder_graph(&eg, ctx, m->weights, hp, n, s->encoder_use_flash, tap);
    graph = eg.audio != nullptr && eg.out != nullptr ? eg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.audio, pcm, 0, size_t(n) * sizeof(float));
    // One T x T buffer serves all layers: it is refilled and uploaded for each mask in turn, with
    // the left and right width of that layer.
    std::vector<float> mask(size_t(eg.T) * size_t(eg.T));
    for (size_t i = 0; i < eg.masks.size(); ++i) {
      fill_sliding_window_mask(eg.T, hp.enc.windows[2 * i], hp.enc.windows[2 * i + 1], mask.data());
      ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
  };
  if (dump) step.dumps = &kEncoderDumps;
  step.messages = {"moonshine_streaming encode_window: compute context allocation failed — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.",
                   "moonshine_streaming encode_window: encoder compute failed"};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *T = eg.T;
  out->resize(size_t(hp.enc.d_model) * size_t(eg.T));
  ggml_backend_tensor_get(eg.out, out->data(), 0, out->size() * sizeof(float));
  // Added rather than assigned, so that several windows in one session add up; run clears the
  // counters at its start.
  s->phase_us[1] += t.build_us + t.alloc_us + t.compute_us;
  return VOCRIN_STATUS_OK;
}

// Adds positions to T encoder frames and brings them to the decoder's width. first is the position
// of the first frame, so a later piece of a longer stretch can continue the count: first 100 with
// T 4 uses positions 100 to 103. The last position must lie inside the table, or the call returns
// INPUT_TOO_LONG before any graph is built.
vocrin_status adapter(MoonshineStreamingSession* s, const float* frames, int T, int first, bool dump,
                      std::vector<float>* out) {
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  if (T < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const MoonshineStreamingModel* m = model_of(s);
  const MoonshineStreamingHParams& hp = m->hparams;
  // Rows of the position table only: never past its end.
  if (first < 0 || int64_t(first) + T > hp.dec.max_position_embeddings) return VOCRIN_STATUS_INPUT_TOO_LONG;
  AdapterGraph ag;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 4 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_adapter_graph(&ag, ctx, m->weights, hp, T, tap);
    graph = ag.out != nullptr ? ag.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(ag.encoder_in, frames, 0, size_t(hp.enc.d_model) * size_t(T) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = first + i;
    ggml_backend_tensor_set(ag.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  };
  if (dump) step.dumps = &kAdapterDumps;
  step.messages = {"moonshine_streaming adapter: compute context allocation failed — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming adapter: graph allocation failed — out of memory.",
                   "moonshine_streaming adapter: compute failed"};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // The rows have the decoder's width in both cases: without a projection, validate_hparams has
  // made sure that both widths are equal.
  out->resize(size_t(hp.dec.d_model) * size_t(T));
  ggml_backend_tensor_get(ag.out, out->data(), 0, out->size() * sizeof(float));
  s->phase_us[2] += t.build_us + t.alloc_us + t.compute_us;
  return VOCRIN_STATUS_OK;
}

// Provides a single-batch cache whose cross part is exactly T_cross frames long. A matching cache
// is reused with its counters set to 0; any other is rebuilt. Either way cross_kv has to follow
// before greedy_decode, because the entries of the new audio are not in it yet.
vocrin_status ensure_kv_cache(MoonshineStreamingSession* s, int T_cross) {
  const MoonshineStreamingModel* m = model_of(s);
  const MoonshineStreamingHParams& hp = m->hparams;
  KvCache& kv = s->kv;
  if (kv.ctx != nullptr && kv.n_batch == 1 && kv.n_cross == T_cross) {
    kv.used_self = kv.used_cross = 0;
    return VOCRIN_STATUS_OK;
  }
  // The old tensors go first, so that both caches never need memory at the same time.
  kv.release();
  // The self part spans the whole position table, so it never has to grow during decoding:
  // generation_budget is capped at the same number.
  if (!kv_cache_init(&kv, m->placement.primary, hp.dec.max_position_embeddings, T_cross, hp.dec.d_model,
                     hp.dec.n_layers, kv_type_of(s))) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  return VOCRIN_STATUS_OK;
}

// Limits the output by the length of the audio: T_cross * 4 * frame_len is the sample count, 13 /
// 32000 allows 6.5 tokens per second, and 24 are added for short input. With T_cross 500 and
// frame_len 80 that is 160000 samples or 10 s, so 65 + 24 = 89.
int generation_budget(const MoonshineStreamingHParams& hp, int T_cross) {
  const int64_t G = int64_t(T_cross) * 4 * hp.enc.frame_len * 13 / 32000 + 24;
  return int(std::min<int64_t>(G, hp.dec.max_position_embeddings));
}

// Writes text, tokens and one segment into the session. With no tokens it returns at once and
// valid is not set, so silence leaves the result as reset. It appends to the token and segment
// lists, so the caller must have reset them.
void fill_result(MoonshineStreamingSession* s, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  const MoonshineStreamingModel* m = model_of(s);
  std::string text = m->tok.decode(tokens.data(), tokens.size());
  s->raw_text = text;
  // Only one leading space is removed, and only from text: \" hello\" stays so in raw_text and
  // becomes \"hello\" in text.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  s->text = text;
  for (int32_t id : tokens) {
    vocrin::ResultToken t;
    t.id = id;
    t.text = m->tok.decode(&id, 1);
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
  }
  vocrin::ResultSegment seg;
  seg.text = text;
  // The single segment covers all tokens; starting at 0 is right only because the list was empty
  // on entry.
  seg.first_token = 0;
  seg.n_tokens = int32_t(tokens.size());
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = 0;
  s->valid = true;
}

std::vector<int32_t> token_ids(const vocrin_session* s) {
  std::vector<int32_t> ids;
  ids.reserve(s->tokens.size());
  for (const auto& t : s->tokens) ids.push_back(t.id);
  return ids;
}

// Picks the most likely token step by step until end-of-stream or the budget. The cross entries
// must be in the cache, and T_cross must be the length they were made for. An abort or a failed
// step returns before fill_result, so no partial text is stored.
vocrin_status greedy_decode(MoonshineStreamingSession* s, int T_cross, bool dump) {
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  if (!s->kv.filled) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const MoonshineStreamingHParams& hp = model_of(s)->hparams;
  const int64_t t0 = ggml_time_us();
  const int G = generation_budget(hp, T_cross);
  const int32_t eos = hp.eos_token_id;
  std::vector<int32_t> tokens;
  int n_past = 0;
  int32_t tok = 0;
  // The first step takes the start token and is the only one that can dump; the steps in the loop
  // pass false.
  if (vocrin_status st = decode(s, &n_past, hp.decoder_start_token_id, dump, T_cross, &tok); st != 0) return st;
  bool truncated = false;
  // The end-of-stream token ends the loop before it is stored. If it comes first, the token list
  // stays empty and the run still succeeds.
  while (tok != eos) {
    tokens.push_back(tok);
    // Tested after the push, so the last predicted token is kept. With a budget of 89 the loop
    // stops at 89 tokens and the highest position decoded is 88, which keeps the self cache within
    // its size.
    if (n_past >= G) {
      truncated = true;
      break;
    }
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (vocrin_status st = decode(s, &n_past, tok, false, T_cross, &tok); st != 0) return st;
  }
  if (truncated) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
               "transcript may be incomplete. See vocrin_capabilities.max_audio_ms.",
               int(tokens.size()), G < hp.dec.max_position_embeddings ? "generation budget" : "position cap", G);
  }
  // This slot also collects the time of adapter and cross_kv, hence the addition.
  s->phase_us[2] += ggml_time_us() - t0;
  fill_result(s, tokens);
  return VOCRIN_STATUS_OK;
}

// Computes the cross-attention keys and values from the adapted frames once and stores them in
// s->kv, so that the decoder steps need not repeat it. The cache must have been sized for the same
// T by ensure_kv_cache.
static vocrin_status cross_kv(MoonshineStreamingSession* s, const std::vector<float>& adapted, int T) {
  const MoonshineStreamingModel* m = model_of(s);
  CrossKvGraph cg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 4 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    build_cross_kv_graph(&cg, ctx, m->weights, m->hparams, s->kv, T);
    graph = cg.in != nullptr ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] { ggml_backend_tensor_set(cg.in, adapted.data(), 0, adapted.size() * sizeof(float)); };
  step.messages = {"moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.",
                   "moonshine_streaming: ggml_backend_sched_new failed",
                   "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.",
                   "moonshine_streaming decode: cross_kv compute failed"};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // Set only after the computation succeeded; greedy_decode takes this flag as its permission to
  // start.
  s->kv.filled = true;
  s->kv.used_cross = T;
  s->phase_us[2] += t.build_us + t.alloc_us + t.compute_us;
  return VOCRIN_STATUS_OK;
}

// Transcribes one whole stretch: pad, encode, adapt, size the cache, fill its cross part, decode.
// Each stage needs the output of the one before, and the first failure ends the run with its
// status.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MoonshineStreamingModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Comes after the argument checks, so a refused call leaves the previous result in place, while
  // an aborted one has already cleared it.
  s->reset_result();
  s->truncated = 0;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  const MoonshineStreamingHParams& hp = m->hparams;

  const std::vector<float> padded = pad_to_frames(pcm, n_samples, hp.enc.frame_len);
  // The adapter's position table bounds the encoder frames of one stretch.
  const int T_expected = encoder_frames(int(padded.size() / size_t(hp.enc.frame_len)));
  // adapter would refuse such input as well, but only after the encoder had done its work; testing
  // the expected frame count here saves that and allows a message with the limit in seconds.
  if (T_expected > hp.dec.max_position_embeddings) {
    log_printf(VOCRIN_LOG_ERROR,
               "moonshine_streaming run: %d encoder frames exceed the %d positions of the model (%.2f s of audio at "
               "most)",
               T_expected, hp.dec.max_position_embeddings, double(position_limit_ms(hp)) / 1000.0);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  std::vector<float> frames;
  int T = 0;
  if (vocrin_status st = encode_window(s, padded.data(), int(padded.size()), true, &frames, &T); st != 0) return st;
  if (T < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<float> adapted;
  // The offline run is a single stretch, so its positions start at 0.
  if (vocrin_status st = adapter(s, frames.data(), T, 0, true, &adapted); st != 0) return st;
  if (vocrin_status st = ensure_kv_cache(s, T); st != 0) return st;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  if (vocrin_status st = cross_kv(s, adapted, T); st != 0) return st;
  if (vocrin_status st = greedy_decode(s, T, true); st != 0) return st;
  // A truncated run still has its text and tokens in the session; only the status tells the caller
  // that the end may be missing.
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

// Accepts only the stream kind together with this family's own tag; the model is not consulted.
bool ext_validate(const vocrin_model*, int32_t kind, uint32_t tag) {
  return kind == VOCRIN_EXT_KIND_STREAM && tag == VOCRIN_EXT_MOONSHINE_STREAMING;
}

}  // namespace vocrin::moonshine_streaming
