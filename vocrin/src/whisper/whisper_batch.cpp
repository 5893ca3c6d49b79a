// The batched Whisper run: short utterances share one key/value cache and one one-token step
// graph, so that every decoder step serves the whole batch; everything else goes through the
// single run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// Used when the extension's seed is 0, so a batch without a seed still draws the same random
// sequence on each run.
constexpr uint32_t kDefaultBatchSeed = 1463005566u;

// Metal, Vulkan, CUDA, ROCm, SYCL and the other GPU kinds.
bool gpu_kind(int32_t kind) {
  // Relies on the numeric order of the backend constants: Metal through SYCL inclusive count as
  // GPUs, and so does any kind numbered above Accel. A new non-GPU kind added at the end of that
  // list would be accepted here.
  return (kind >= kBackendMetal && kind <= kBackendSycl) || kind > kBackendAccel;
}

ggml_fp16_t half(float v) { return ggml_fp32_to_fp16(v); }

// State of one input buffer. `batchable` means it takes part in the shared decoding, `serial` that
// the single run must handle it, `done` that it has left the temperature loop, and `has_result`
// that `result` is final. `done` without `has_result` is a legal state: such an item was decoded
// but still needs the single run.
struct Item {
  vocrin::RunResult result;
  bool has_result = false, batchable = false, serial = false, done = false;
  std::vector<float> features;  // frame-major
  int T_enc = 0;
  std::vector<float> enc;  // T_enc x width
  std::string language;
  int32_t lang_token = -1;
  // Prompts may differ between items only in the language token, so they have the same length and
  // all rows can advance in lockstep.
  std::vector<int32_t> prompt;
  // `tokens` and `text_tokens` belong to the current attempt and are cleared by the next one. The
  // `kept_` copies hold the last attempt, which becomes the result if no temperature is accepted.
  std::vector<int32_t> tokens, text_tokens, kept_tokens, kept_text;
  bool kept_ended = false;
  // Sum of log probabilities and number of choices in the current attempt. The end token counts in
  // both although it is not stored in `tokens`: ten tokens and an end give a count of 11.
  double sum = 0.0;
  int count = 0;
  int32_t next = 0;
  // `finished` means the row takes no more tokens, which also holds for items that never took part
  // in this attempt; `ended` is set only when the model chose the end token itself.
  bool finished = false, ended = false;
  float no_speech = 0.0f;
  std::mt19937 engine;
};

// Runs one batch through a single call of execute(). Features are computed in parallel, then each
// item is encoded in turn and copied to the host, because the session has one encoder output. The
// batched cache and step graph are then set up, and each temperature decodes all rows in lockstep,
// with finish_batch_item() turning accepted rows into results. Items that do not fit this path go
// through the single run at the end, and results are appended in input order. The object keeps
// references to the caller's arguments, so these must outlive it.
class BatchRun {
 public:
  BatchRun(WhisperSession* s, const WhisperModel* m, const float* const* pcm, const int32_t* counts, int32_t n,
           const vocrin_run_params* params, const vocrin_whisper_run_ext& ext)
      : s_(s), m_(m), hp_(m->hparams), pcm_(pcm), counts_(counts), n_(n), params_(params), ext_(ext) {}

  vocrin_status execute();

 private:
  bool run_batch_item(int32_t k);
  vocrin_status decode_batch_attempt(int a, float T);
  void finish_batch_item(int k, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text);
  vocrin_status grow_batch_window(int p);
  vocrin_status batch_step(int p);
  int32_t select_batch_token(int k, bool first, float T);
  vocrin_status prepare_batch_step_graph(int W);
  vocrin_status set_up_cache();
  vocrin_status fill_cross_caches();
  vocrin_status download_logits();
  void take_token(int k, int32_t tok);
  vocrin_status finish_all_serial();
  int count_if(bool Item::*flag) const {
    return int(std::count_if(items_.begin(), items_.end(), [&](const Item& it) { return it.*flag; }));
  }

  WhisperSession* s_;
  const WhisperModel* m_;
  const WhisperHParams& hp_;
  const float* const* pcm_;
  const int32_t* counts_;
  const int32_t n_;
  const vocrin_run_params* params_;
  const vocrin_whisper_run_ext& ext_;

  std::vector<Item> items_;
  int n_frames_ = 3000, n_samples_ = 480000, n_mels_ = 0;
  int32_t V_ = 0, EOT_ = 0, NO_TS_ = -1, T0_ = 0, max_initial_index_ = -1;
  bool want_ts_ = false;
  std::vector<float> temps_;
  // The user prompt with its leading token, or empty. Its length is therefore also the position of
  // the SOT token in each item's prompt.
  std::vector<int32_t> P_;
  // h_ is the prompt length shared by all batched items, cap_ the number of positions in the
  // cache, and W_ the part of them that the current step graph can see, with W_ never above cap_.
  int h_ = 0, T_max_ = 0, cap_ = 0, W_ = 0, batched_ = 0, width_ = 0;
  // n_ rows of W_ entries: 0 lets a row attend to that cache position, minus infinity hides it.
  std::vector<ggml_fp16_t> self_mask_;
  std::vector<int32_t> cross_visible_;
  std::vector<int32_t> step_tokens_, step_pos_;
  std::vector<int64_t> step_rows_;
  std::vector<float> logits_all_, row_;
  BatchedStepGraph graph_;
  int64_t feature_us_ = 0, encode_us_ = 0, decode_us_ = 0;
};

// Runs on several threads at once, so it may write only to item k. A failure is reported by
// clearing `batchable`, not by the return value, so that one bad item does not hold up the others.
bool BatchRun::run_batch_item(int32_t k) {
  Item& it = items_[size_t(k)];
  if (!it.batchable) return true;
  // Short audio is padded with zeros to the full window, which gives all batched items the same
  // number of frames.
  std::vector<float> buf(size_t(n_samples_), 0.0f);
  std::memcpy(buf.data(), pcm_[k], size_t(std::min(counts_[k], n_samples_)) * sizeof(float));
  std::vector<float> mel;
  int32_t got_mels = 0, got_frames = 0;
  const vocrin_status st = m_->mel_frontend->compute(buf.data(), n_samples_, mel, &got_mels, &got_frames, 1);
  // The encoder reads exactly one window of frames; anything else is left to the single run.
  if (st != 0 || got_mels != n_mels_ || got_frames < 1 || got_frames != n_frames_) {
    it.batchable = false;
    return true;
  }
  it.features.assign(size_t(got_frames) * size_t(n_mels_), 0.0f);
  // The frontend delivers one row per mel band, while the encoder input is stored frame by frame.
  // With 80 bands and 3000 frames, band 2 of frame 3 moves from index 6003 to index 242.
  for (int b = 0; b < n_mels_; ++b)
    for (int f = 0; f < got_frames; ++f) it.features[size_t(f) * n_mels_ + b] = mel[size_t(b) * got_frames + f];
  return true;
}

vocrin_status BatchRun::set_up_cache() {
  KvCache& kv = s_->kv;
  // A cache of the same shape is reused from an earlier batch. It is zeroed and marked unfilled,
  // because its cross entries belong to other audio.
  if (kv.buffer != nullptr && kv.n_batch == n_ && kv.T_enc == T_max_ && kv.n_ctx == cap_) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_kv = 0;
    kv.cross_filled = false;
    return VOCRIN_STATUS_OK;
  }
  kv.release();
  if (!kv_cache_init_batched(&kv, m_->placement.primary, cap_, T_max_, hp_.dec.d_model, hp_.dec.n_layers, n_,
                             kv_element_type(s_, m_))) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status BatchRun::fill_cross_caches() {
  if (!reset_compute_ctx(s_, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  // Block k, one row of T_max x width values, holds encoder output k at its start; blocks of
  // other items stay zero. The host copies are not needed afterwards.
  std::vector<std::vector<float>> enc(static_cast<size_t>(n_));
  std::vector<int32_t> values(size_t(n_), 0);
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    if (!it.batchable) continue;
    enc[size_t(k)] = std::move(it.enc);
    values[size_t(k)] = it.T_enc * width_;
  }
  std::vector<float> packed;
  vocrin::batch::pack_features(&packed, enc, values, 1, T_max_ * width_);
  // Both lambdas below work on this local through a reference: the build step fills it and the
  // input step then uploads to its tensor. It must stay alive until run_step() returns.
  CrossKvGraph cg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    cg = build_cross_kv_graph_batched(ctx, m_->weights, hp_, s_->kv, T_max_, n_);
    graph = cg.encoder_out != nullptr ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] { ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float)); };
  if (vocrin_status st = vocrin::graph::run_step(s_, step); st != 0) return st;
  // Set only after the graph has run, so a failed step never leaves the cache marked as filled.
  s_->kv.cross_filled = true;
  return VOCRIN_STATUS_OK;
}

vocrin_status BatchRun::prepare_batch_step_graph(int W) {
  // The graph's tensors live in the session's compute context, so resetting it invalidates the
  // previous step graph. Nothing else may rebuild that context while the batch is still decoding.
  if (!reset_compute_ctx(s_, 32 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  build_step_graph_batched(&graph_, s_->compute_ctx, m_->weights, hp_, s_->kv, W, T_max_, n_, s_->decoder_use_flash);
  if (graph_.graph == nullptr || graph_.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!vocrin::graph::ensure_scheduler(s_)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s_->sched);
  if (!ggml_backend_sched_alloc_graph(s_->sched, graph_.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  // The visible encoder frames do not change during decoding, so this mask is uploaded once per
  // graph. Each rebuild has to upload it again, while batch_step() refreshes the other inputs at
  // every position.
  vocrin::batch::set_attention_mask(graph_.cross_mask, cross_visible_, T_max_, n_);
  return VOCRIN_STATUS_OK;
}

// Makes position p visible to the step graph by doubling the window, limited by the cache size.
// With W_ = 64 and a cache of 448, reaching p = 64 gives 128, then 256 at p = 128 and 448 at p =
// 256. Each growth rebuilds the graph but leaves the cached keys and values alone.
vocrin_status BatchRun::grow_batch_window(int p) {
  if (p < W_) return VOCRIN_STATUS_OK;
  int W = W_;
  while (W <= p && W < cap_) W *= 2;
  W = std::min(W, cap_);
  if (W == W_) return VOCRIN_STATUS_OK;
  // Every row keeps the positions it has written so far.
  self_mask_.assign(size_t(n_) * size_t(W), half(-INFINITY));
  // Only positions before p are opened, since p itself has not been written yet; batch_step()
  // opens it.
  for (int k = 0; k < n_; ++k) std::fill_n(self_mask_.begin() + long(size_t(k) * size_t(W)), p, half(0.0f));
  W_ = W;
  return prepare_batch_step_graph(W_);
}

vocrin_status BatchRun::batch_step(int p) {
  for (int k = 0; k < n_; ++k) {
    // The same p serves as token position and as cache row for every item. This works because all
    // prompts have one length and finished rows keep stepping along with the rest.
    step_pos_[size_t(k)] = p;
    step_rows_[size_t(k)] = p;
    if (p < W_) self_mask_[size_t(k) * size_t(W_) + size_t(p)] = half(0.0f);
  }
  ggml_backend_tensor_set(graph_.token_ids, step_tokens_.data(), 0, step_tokens_.size() * sizeof(int32_t));
  ggml_backend_tensor_set(graph_.pos_ids, step_pos_.data(), 0, step_pos_.size() * sizeof(int32_t));
  ggml_backend_tensor_set(graph_.kv_idx, step_rows_.data(), 0, step_rows_.size() * sizeof(int64_t));
  ggml_backend_tensor_set(graph_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
  return vocrin::graph::compute(s_, graph_.graph);
}

vocrin_status BatchRun::download_logits() {
  logits_all_.resize(size_t(V_) * size_t(n_));
  ggml_backend_tensor_get(graph_.logits, logits_all_.data(), 0, logits_all_.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

int32_t BatchRun::select_batch_token(int k, bool first, float T) {
  Item& it = items_[size_t(k)];
  // Takes a copy of row k because choose_token() gets a mutable reference, while the downloaded
  // logits must stay intact. row_ is shared by all items, so selection has to run one item at a
  // time.
  row_.assign(logits_all_.begin() + long(size_t(k) * size_t(V_)), logits_all_.begin() + long(size_t(k + 1) * size_t(V_)));
  const TimestampRuleInputs tri{&it.tokens, want_ts_, NO_TS_, T0_, V_, EOT_, max_initial_index_};
  float lp = 0.0f;
  const int32_t tok = choose_token(row_, hp_, first, tri, T, it.engine, s_->sample_scratch, &lp, nullptr);
  it.sum += lp;
  it.count += 1;
  return tok;
}

void BatchRun::take_token(int k, int32_t tok) {
  Item& it = items_[size_t(k)];
  if (tok == EOT_) {
    // The end token is not stored. `ended` records it instead, and execute() adds it back when it
    // measures the compression ratio.
    it.finished = it.ended = true;
    return;
  }
  it.tokens.push_back(tok);
  if (is_text_token(tok, T0_, V_)) it.text_tokens.push_back(tok);
  it.next = tok;
}

vocrin_status BatchRun::decode_batch_attempt(int a, float T) {
  // Each attempt replays the prompt from position 0 over the same cache. Entries left by the
  // previous attempt are not erased, so closing the whole mask is what keeps them from being
  // attended to. The cross entries and a window that has already grown are reused.
  std::fill(self_mask_.begin(), self_mask_.end(), half(-INFINITY));
  for (Item& it : items_) {
    it.tokens.clear();
    it.text_tokens.clear();
    it.sum = 0.0;
    it.count = 0;
    it.ended = false;
    it.next = 0;
    // Rows of items that left the temperature loop run on, fed the end token: rows never mix.
    it.finished = !it.batchable || it.done;
  }
  for (int j = 0; j < h_; ++j) {
    if (vocrin::graph::abort_requested(s_)) return VOCRIN_STATUS_ABORTED;
    if (vocrin_status st = grow_batch_window(j); st != 0) return st;
    for (int k = 0; k < n_; ++k) {
      const Item& it = items_[size_t(k)];
      step_tokens_[size_t(k)] = it.batchable ? it.prompt[size_t(j)] : EOT_;
    }
    if (vocrin_status st = batch_step(j); st != 0) return st;
    // P_.size() is the position of SOT, whose logits give the no-speech probability. These do not
    // depend on the temperature, so they are read in the first attempt only and the value is kept
    // for later ones. Logits of the other prompt positions before the last are never downloaded.
    if (a == 0 && j == int(P_.size()) && NO_TS_ - 1 >= 0 && NO_TS_ - 1 < V_) {
      download_logits();
      for (int k = 0; k < n_; ++k)
        if (items_[size_t(k)].batchable)
          items_[size_t(k)].no_speech = no_speech_prob(logits_all_.data() + size_t(k) * size_t(V_), V_, NO_TS_ - 1);
    }
  }
  // The logits of the last prompt position choose the first new token, so one token exists before
  // the loop below starts.
  download_logits();
  for (int k = 0; k < n_; ++k)
    if (!items_[size_t(k)].finished) take_token(k, select_batch_token(k, true, T));
  for (int p = h_;; ++p) {
    if (vocrin::graph::abort_requested(s_)) return VOCRIN_STATUS_ABORTED;
    if (std::all_of(items_.begin(), items_.end(), [](const Item& it) { return it.finished; })) break;
    // A full cache ends the attempt without setting `ended`; the rows keep the tokens they have.
    if (p >= cap_) break;
    if (vocrin_status st = grow_batch_window(p); st != 0) return st;
    for (int k = 0; k < n_; ++k) {
      const Item& it = items_[size_t(k)];
      step_tokens_[size_t(k)] = it.finished ? EOT_ : it.next;
    }
    if (vocrin_status st = batch_step(p); st != 0) return st;
    download_logits();
    for (int k = 0; k < n_; ++k)
      if (!items_[size_t(k)].finished) take_token(k, select_batch_token(k, false, T));
    // The loop makes at most 255 passes, which with the token chosen from the prompt gives up to
    // 256 choices per item. With h_ = 4 it covers positions 4 to 258.
    if (p == h_ + 254) break;
  }
  return VOCRIN_STATUS_OK;
}

void BatchRun::finish_batch_item(int k, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text) {
  Item& it = items_[size_t(k)];
  // Set before the check below, so an item handed to the single run is not decoded again at the
  // next temperature.
  it.done = true;
  SegmentSplit split = build_segments(tokens, m_->tok, 0, n_frames_, want_ts_, T0_, V_);
  if (split.advance > 0 && split.advance < n_frames_) {
    it.serial = true;  // continues after its last complete segment: the single run's long form
    return;
  }
  // The result is assembled in the session and then copied out as a snapshot, so whatever the
  // previous item left there has to be cleared first.
  s_->reset_result();
  if (want_ts_)
    for (auto& seg : split.segments) s_->segments.push_back(std::move(seg));
  write_texts(s_, m_, text, tokens, want_ts_, T0_);
  s_->language = it.language;
  it.result = vocrin::snapshot_result(s_, VOCRIN_STATUS_OK);
  // Phase times are measured for the whole batch and shared out equally: 90 ms over three batched
  // items is booked as 30 ms each. batched_ is at least 1 here, because execute() leaves earlier
  // when nothing can be batched.
  it.result.phase_us[0] = feature_us_ / batched_;
  it.result.phase_us[1] = encode_us_ / batched_;
  it.has_result = true;
}

// Items without a result through the single run; every result appended, none after an abort.
vocrin_status BatchRun::finish_all_serial() {
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    if (it.has_result) continue;
    it.result = vocrin::batch::run_single(s_, vocrin::whisper::run, pcm_[k], counts_[k], params_);
    if (it.result.status == VOCRIN_STATUS_ABORTED) return VOCRIN_STATUS_ABORTED;
  }
  for (Item& it : items_) s_->batch_results.push_back(std::move(it.result));
  return VOCRIN_STATUS_OK;
}

vocrin_status BatchRun::execute() {
  vocrin::debug::dump_dir_enabled();
  n_frames_ = hp_.fe.nb_max_frames > 0 ? hp_.fe.nb_max_frames : 3000;
  n_samples_ = hp_.fe.n_samples > 0 ? hp_.fe.n_samples : 480000;
  n_mels_ = hp_.enc.num_mel_bins;
  V_ = hp_.dec.vocab_size;
  EOT_ = m_->tok.eos_id >= 0 ? m_->tok.eos_id : 50257;
  NO_TS_ = hp_.no_timestamps_token_id;
  // Timestamp tokens start directly after the no-timestamps token.
  T0_ = NO_TS_ + 1;
  const int32_t ts_kind = params_ != nullptr ? params_->timestamps : 0;
  want_ts_ = ts_kind == 1 || ts_kind == 2;
  const bool multilingual = m_->caps.lang_detect != 0;

  // Whatever the single run would refuse, it refuses per item.
  int32_t task_token = -1, lang_token = -1;
  // The quiet flag holds back the error line here, as the single run reports the same problem
  // itself for each item.
  if (resolve_task_language(m_, params_, true, &task_token, &lang_token) != 0)
    return run_all_serial(s_, pcm_, counts_, n_, params_);
  const int32_t prev = hp_.prev_sot_token_id >= 0 ? hp_.prev_sot_token_id : m_->tok.token_id("<|startofprev|>");
  std::vector<int32_t> user;
  if (user_prompt(m_, ext_, prev, EOT_, true, &user) != 0) return run_all_serial(s_, pcm_, counts_, n_, params_);
  const int n_text_ctx = hp_.dec.max_target_positions;
  const int max_prompt = ext_.max_prompt_tokens > 0 ? ext_.max_prompt_tokens : n_text_ctx / 2 - 1;
  // A prompt that is too long loses its oldest tokens. With a context of 448 and no explicit limit
  // the maximum is 223, so of 300 tokens the last 223 stay.
  if (int(user.size()) > max_prompt) user.erase(user.begin(), user.end() - max_prompt);
  if (!user.empty()) {
    P_.push_back(prev);
    P_.insert(P_.end(), user.begin(), user.end());
  }
  temps_ = temperature_schedule(ext_);
  max_initial_index_ = first_timestamp_limit(ext_.max_initial_timestamp);
  const Thresholds th{ext_.logprob_threshold, ext_.compression_ratio_threshold, ext_.no_speech_threshold};

  // Classification and features.
  items_.resize(size_t(n_));
  // An invalid buffer gets its own error result and does not fail the batch. Audio longer than one
  // window needs several passes and is left to the single run.
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    if (pcm_[k] == nullptr || counts_[k] < 1) {
      it.result.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      it.has_result = true;
    } else if (counts_[k] > n_samples_) {
      it.serial = true;
    } else {
      it.batchable = true;
    }
  }
  const int64_t t_feat = ggml_time_us();
  vocrin::parallel_for(n_, s_->n_threads >= 1 ? s_->n_threads : vocrin::resolve_threads(8),
                       [this](int32_t k) { return run_batch_item(k); });
  feature_us_ = ggml_time_us() - t_feat;
  for (Item& it : items_)
    if (!it.batchable && !it.has_result) it.serial = true;

  // Encoding, language and prompt of each batchable item.
  std::vector<float> lang_logits;
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    if (!it.batchable) continue;
    if (vocrin::graph::abort_requested(s_)) return VOCRIN_STATUS_ABORTED;
    const int64_t t_enc = ggml_time_us();
    // Each call replaces the session's encoder output, which is why it is copied into the item
    // before the next one is encoded. A failure other than an abort only moves this item to the
    // single run.
    const vocrin_status est = encode_window(s_, m_, it.features.data(), n_mels_, n_frames_, false, &it.T_enc);
    encode_us_ += ggml_time_us() - t_enc;
    if (est == VOCRIN_STATUS_ABORTED) return est;
    if (est != 0 || it.T_enc < 1) {
      it.batchable = false;
      it.serial = true;
      continue;
    }
    width_ = s_->encoder_out.width;
    it.enc.resize(size_t(it.T_enc) * size_t(width_));
    ggml_backend_tensor_get(s_->encoder_out.tensor, it.enc.data(), 0, it.enc.size() * sizeof(float));
    // The cache is sized for the longest encoder output; shorter ones are padded and masked.
    T_max_ = std::max(T_max_, it.T_enc);
    it.lang_token = lang_token;
    if (multilingual && lang_token < 0 && !m_->language_tokens.empty()) {
      int idx = -1;
      if (vocrin_status st = detect_language(s_, m_, it.enc, it.T_enc, lang_logits, &idx); st != 0) return st;
      if (idx >= 0 && size_t(idx) < m_->language_names.size()) {
        it.language = m_->language_names[size_t(idx)];
        it.lang_token = m_->language_tokens[size_t(idx)];
      }
    }
    // Without a language token the prompt would be one token shorter than the others and break the
    // lockstep, so the item leaves the batch.
    if (multilingual && it.lang_token < 0) {
      it.batchable = false;
      it.serial = true;
      continue;
    }
    it.prompt = P_;
    append_prompt_tail(&it.prompt, m_, it.lang_token, task_token, want_ts_);
    h_ = int(it.prompt.size());
  }

  // Batch set-up; a prompt the decoder context cannot hold fails in the single run.
  batched_ = count_if(&Item::batchable);
  if (batched_ == 0 || T_max_ < 1 || h_ >= n_text_ctx) return finish_all_serial();
  // Room for the prompt and up to 256 new tokens, rounded up to a power of two and then limited by
  // the decoder context. A prompt of 4 tokens needs 260, which gives 512, or 448 when the context
  // holds no more.
  cap_ = 256;
  while (cap_ < h_ + 256) cap_ *= 2;
  cap_ = std::min(cap_, n_text_ctx);
  if (vocrin_status st = set_up_cache(); st != 0) return st;
  const int64_t t_decode = ggml_time_us();
  if (vocrin_status st = fill_cross_caches(); st != 0) return st;
  // Each row attends to its own encoder frames, a row of another item to its first (zero) frame.
  cross_visible_.assign(size_t(n_), 1);
  for (int k = 0; k < n_; ++k) {
    const Item& it = items_[size_t(k)];
    if (it.batchable) cross_visible_[size_t(k)] = std::min(T_max_, it.T_enc);
  }
  // Starts with a small window so that early steps attend over few positions; grow_batch_window()
  // widens it when needed.
  W_ = 64;
  while (W_ > cap_) W_ /= 2;
  self_mask_.assign(size_t(n_) * size_t(W_), half(-INFINITY));
  step_tokens_.assign(size_t(n_), 0);
  step_pos_.assign(size_t(n_), 0);
  step_rows_.assign(size_t(n_), 0);
  if (vocrin_status st = prepare_batch_step_graph(W_); st != 0) return st;
  const uint32_t seed = ext_.seed != 0 ? ext_.seed : kDefaultBatchSeed;
  // Every item has its own generator, so how many tokens one row samples does not affect another.
  // It is seeded once, and later temperatures continue its sequence. The seed includes the index,
  // so moving an item within the batch can change what it samples.
  for (int k = 0; k < n_; ++k) items_[size_t(k)].engine.seed(seed + uint32_t(k));

  // Temperature loop.
  for (size_t a = 0; a < temps_.size(); ++a) {
    if (std::none_of(items_.begin(), items_.end(), [](const Item& it) { return it.batchable && !it.done; })) break;
    if (vocrin_status st = decode_batch_attempt(int(a), temps_[a]); st != 0) return st;
    for (int k = 0; k < n_; ++k) {
      Item& it = items_[size_t(k)];
      if (!it.batchable || it.done) continue;
      std::vector<int32_t> scored = it.tokens;
      if (it.ended) scored.push_back(EOT_);
      const float cr = compression_ratio(scored, V_);
      // An attempt with no choices gets the worst possible average instead of a division by zero.
      const float avg = it.count < 1 ? -std::numeric_limits<float>::infinity() : float(it.sum / it.count);
      it.kept_tokens = it.tokens;
      it.kept_text = it.text_tokens;
      it.kept_ended = it.ended;
      const Verdict v = attempt_verdict(avg, cr, it.no_speech, th);
      // Silence yields a result with empty text, not an error.
      if (v == Verdict::no_speech) finish_batch_item(k, {}, {});
      else if (v == Verdict::accept) finish_batch_item(k, it.kept_tokens, it.kept_text);
    }
  }
  // Items that no temperature satisfied keep the tokens of the last attempt, so a poor transcript
  // is returned rather than none.
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    if (it.batchable && !it.done) finish_batch_item(k, it.kept_tokens, it.kept_text);
  }

  // Completion.
  decode_us_ += ggml_time_us() - t_decode;
  // Runs before the serial pass, so only results decoded in the batch get a share of the decode
  // time and those of the single run keep their own figures.
  for (Item& it : items_)
    if (it.batchable && it.has_result) it.result.phase_us[2] = decode_us_ / batched_;
  s_->reset_result();
  for (int k = 0; k < n_; ++k) {
    Item& it = items_[size_t(k)];
    // Picks up items that never entered the batch as well as those finish_batch_item() handed
    // over. This comes after all batched decoding because the single run works on the same
    // session.
    if (it.has_result || !it.serial) continue;
    if (vocrin::graph::abort_requested(s_)) return VOCRIN_STATUS_ABORTED;
    it.result = vocrin::batch::run_single(s_, vocrin::whisper::run, pcm_[k], counts_[k], params_);
    if (it.result.status == VOCRIN_STATUS_ABORTED) return VOCRIN_STATUS_ABORTED;  // stopped inside the run
    it.has_result = true;
  }
  if (vocrin::env_flag("VOCRIN_PERF_DEBUG"))
    log_printf(VOCRIN_LOG_DEBUG,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               n_, batched_, count_if(&Item::serial), int(temps_.size()), want_ts_ ? 1 : 0, T_max_, W_, cap_, h_,
               double(feature_us_) / 1000.0, double(encode_us_) / 1000.0, batched_, double(decode_us_) / 1000.0);
  // Results are appended only here, in input order, so an abort or error further up leaves no
  // partial list behind.
  for (Item& it : items_) s_->batch_results.push_back(std::move(it.result));
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_all_serial(vocrin_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const vocrin_run_params* params) {
  return vocrin::batch::run_each(session, run, pcm, n_samples, n, params);
}

vocrin_status whisper_run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                                int32_t n, const vocrin_run_params* params) {
  auto* s = dynamic_cast<WhisperSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const WhisperModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || !m->mel_frontend) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const void* ext_ptr = params != nullptr ? params->extension : nullptr;
  if (vocrin_status st = vocrin_ext_check(ext_ptr, VOCRIN_EXT_WHISPER_RUN, 80); st != 0) return st;
  vocrin_whisper_run_ext ext;
  // Defaults are filled in first and replaced as a whole when the caller supplies an extension.
  vocrin_whisper_run_ext_init(&ext);
  if (ext_ptr != nullptr) std::memcpy(&ext, ext_ptr, sizeof ext);
  const int32_t ts_kind = params != nullptr ? params->timestamps : 0;
  const bool dumping = vocrin::debug::dump_dir_enabled() && vocrin::debug::dump_active();
  // Batching needs at least two items, flash attention, which the batched step graph depends on,
  // and a GPU as the primary backend. Active dumping, timestamp kind 3 and this combination of
  // prompt options also go item by item through the single run.
  if (n == 1 || !s->decoder_use_flash || !gpu_kind(m->placement.primary_kind) || dumping || ts_kind == 3 ||
      (ext.prompt_condition == 1 && !ext.condition_on_prev_tokens))
    return run_all_serial(s, pcm, n_samples, n, params);
  BatchRun batch(s, m, pcm, n_samples, n, params, ext);
  return batch.execute();
}

}  // namespace vocrin::whisper
