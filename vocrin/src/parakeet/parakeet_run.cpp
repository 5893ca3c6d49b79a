// The Parakeet offline run: features, the encoder on the session's scheduler, the greedy decode
// and the session result (tokens, words, one segment, texts).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

// 4 MiB for the context in which the encoder graph is built; the scheduler allocates the graph in
// a separate step.
constexpr size_t kComputeBytes = 4194304;

// Picks the tensor type for attention keys and values. Setting 2 means half precision, setting 1
// returns 0, which is GGML_TYPE_F32, and any other value leaves the choice to the encoder builder.
int32_t kv_choice(int32_t session_kv_type) {
  if (session_kv_type == 2) return GGML_TYPE_F16;
  if (session_kv_type == 1) return 0;
  return vocrin::conformer::kKvTypeAuto;
}

// Takes null so that run_single can pass optional graph stages without testing each one.
void dump(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) vocrin::debug::dump_tensor(name, t, stage);
}

// Masked supervision: exact zeros become the fill value everywhere, other values survive only in
// frames of target activity.
void mask_features(std::vector<float>* f, int n_mels, int n_frames, int s, const SpeakerSupervision& sup) {
  for (int m = 0; m < n_mels; ++m)
    for (int j = 0; j < n_frames; ++j) {
      // Features are stored one mel band after another: with 100 frames, band 2 at frame 5 is
      // element 205.
      float& v = (*f)[size_t(m) * size_t(n_frames) + size_t(j)];
      // Supervision is per encoder frame, so s mel frames share one entry: with s = 8, mel frames
      // 8 to 15 read target[1].
      const size_t e = size_t(j / s);
      // Each cell is visited once, so a value zeroed in the other branch is not turned into the
      // fill value afterwards. Frames beyond the end of target count as inactive, and the negated
      // comparison makes a NaN activity inactive too.
      if (v == 0.0f) {
        v = sup.fill;
      } else if (e >= sup.target.size() || !(sup.target[e] > sup.threshold)) {
        v = 0.0f;
      }
    }
}

}  // namespace

// Rounds the whole product, not a per-frame length, so errors do not add up: at 12.5 ms per frame,
// frame 1 is at 13 ms and frame 2 at 25 ms.
int64_t frame_ms(double ms_per_frame, int64_t frames) {
  return static_cast<int64_t>(std::round(ms_per_frame * double(frames)));  // std::round: half away from zero
}

// Returns -1 both when the model has no prompt and when the language is unknown; callers ask only
// if the graph has a prompt input, and then report -1 as an unsupported language.
int lookup_prompt_id(const ParakeetHParams& hp, const char* language) {
  if (!hp.prompt_enabled) return -1;
  if (language == nullptr || language[0] == '\0') {
    // Without a language the model's automatic id wins, then the first dictionary entry.
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
  }
  // The comparison is exact and case-sensitive, so "en" does not find "en-US". Both sizes are
  // tested because the two lists may differ in length.
  for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  return -1;
}

// Writes one 1 per time step, with the prompt index varying fastest, then time, then batch. For P
// = 4, T = 2 and id 1, elements 1 and 5 are set. On false the output may already be partly filled
// and must not be uploaded.
bool fill_prompt_one_hot(std::vector<float>* out, int P, int T, int B, const std::vector<int>& ids) {
  out->assign(size_t(std::max(P, 0)) * size_t(std::max(T, 0)) * size_t(std::max(B, 0)), 0.0f);
  if (B < 1) return true;
  for (int b = 0; b < B; ++b) {
    // A batch entry without its own id takes the first one; an empty list gives -1, which fails
    // the range test.
    const int id = size_t(b) < ids.size() ? ids[size_t(b)] : (ids.empty() ? -1 : ids[0]);
    if (id < 0 || id >= P) return false;
    for (int t = 0; t < T; ++t) (*out)[(size_t(b) * size_t(T) + size_t(t)) * size_t(P) + size_t(id)] = 1.0f;
  }
  return true;
}

// Sinusoidal position table of L rows by D columns. Row r stands for relative position centre - r,
// so positions fall as rows advance: L = 5 and centre = 2 give 2, 1, 0, -1, -2.
void fill_pos_table(std::vector<float>* out, int D, int L, int centre) {
  out->assign(size_t(std::max(D, 0)) * size_t(std::max(L, 0)), 0.0f);
  const float ln10000 = 9.2103405f;
  std::vector<float> w(size_t(D / 2));
  // Frequencies fall geometrically from 1 at i = 0. Sine and cosine of the same frequency sit in
  // neighbouring columns; an odd D leaves the last column zero.
  for (int i = 0; i < D / 2; ++i) w[size_t(i)] = std::exp(-2.0f * float(i) * ln10000 / float(D));
  for (int r = 0; r < L; ++r) {
    const float p = float(centre - r);
    float* row = out->data() + size_t(r) * size_t(D);
    for (int i = 0; i < D / 2; ++i) {
      row[2 * i] = std::sin(p * w[size_t(i)]);
      row[2 * i + 1] = std::cos(p * w[size_t(i)]);
    }
  }
}

// Builds a T by T mask with 0 for visible cells and -INFINITY for hidden ones, the form that is
// added to scores before a softmax. A frame sees its whole own chunk, including later frames in
// it, and a number of whole chunks before it. With left = 2 and right = 1 the chunk size is 2, so
// frame 2 sees frames 0 to 3.
void fill_chunked_mask(std::vector<float>* out, int T, int left, int right) {
  out->assign(size_t(T) * size_t(T), -INFINITY);
  const int G = right + 1;
  for (int q = 0; q < T; ++q) {
    const int chunk = right < 0 ? 0 : q / G;
    // Integer division drops a partial chunk: left = 5 with chunks of 2 gives 2 chunks, not 2.5.
    const int left_chunks = right < 0 ? 0 : left / G;
    if (right < 0) continue;  // no cell is open
    const int lo = std::max(chunk - left_chunks, 0) * G, hi = (chunk + 1) * G;
    for (int k = std::max(lo, 0); k < std::min(hi, T); ++k) (*out)[size_t(q) * size_t(T) + size_t(k)] = 0.0f;
  }
}

// Lines the values up with the end of the N frames: three values for N = 5 leave the first two at
// the default, and a longer list loses its oldest entries.
void upload_speaker_mask(ggml_tensor* mask, const std::vector<float>& values, float def, int N,
                         const std::vector<int32_t>* kept) {
  if (mask == nullptr || N < 0) return;
  std::vector<float> full(size_t(N), def);
  const size_t n = std::min(values.size(), size_t(N));
  std::copy(values.end() - ptrdiff_t(n), values.end(), full.end() - ptrdiff_t(n));
  // Here the mask covers the kept frames alone, so values are gathered by their index among the N
  // frames. Entries without a valid index stay at the default.
  if (kept != nullptr) {
    const int64_t len = mask->ne[1];
    std::vector<float> v(size_t(len), def);
    for (size_t i = 0; i < kept->size() && int64_t(i) < len; ++i) {
      const int32_t k = (*kept)[i];
      if (k >= 0 && k < N) v[i] = full[size_t(k)];
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    return;
  }
  // The element count caps the write so that it cannot run past a tensor shorter than N.
  ggml_backend_tensor_set(mask, full.data(), 0, std::min(full.size(), size_t(ggml_nelements(mask))) * sizeof(float));
}

// Besides control tokens, this recognises language tags by their shape: 2 or 3 lowercase letters,
// a hyphen, 2 to 4 letters, all in angle brackets. "<en-US>" is the shortest match with 7
// characters, hence the length test.
bool is_special_token(const vocrin::Tokenizer& tok, int32_t id) {
  if (tok.is_control(id)) return true;
  const std::string& p = tok.token_text(id);
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  size_t i = 1;
  while (i < p.size() && p[i] >= 'a' && p[i] <= 'z') ++i;
  const size_t lower = i - 1;
  if (lower < 2 || lower > 3 || i >= p.size() || p[i] != '-') return false;
  ++i;
  size_t letters = 0;
  // The loop stops before the last character, so the final equality holds only if the letters run
  // right up to the closing bracket. The cast is needed because isalpha is undefined for negative
  // values, and the 0x80 test keeps out letters that just some locales accept.
  while (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i])) != 0 &&
         static_cast<unsigned char>(p[i]) < 0x80)
    ++i, ++letters;
  return i + 1 == p.size() && letters >= 2 && letters <= 4;
}

// Collapses runs of spaces and trims both ends, so "  a  b " becomes "a b". Tabs and newlines are
// left alone.
void normalize_spaces(std::string* s) {
  std::string out;
  out.reserve(s->size());
  for (char c : *s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  *s = std::move(out);
}

// Fills s->tokens and kept in lockstep, so index i means the same token in both, which
// build_result relies on when it decodes ranges. The list all also holds the special tokens that
// were skipped.
void build_tokens(ParakeetSession* s, const ParakeetModel* m, bool keep_control, std::vector<int32_t>* kept,
                  std::vector<int32_t>* all) {
  const ParakeetHParams& hp = m->hparams;
  const vocrin::Tokenizer& tok = m->tok;
  // Milliseconds per encoder frame: subsampling 8, hop 160 and rate 16000 give 80.
  const double f = double(hp.subsampling_factor) * 1000.0 * double(hp.hop_length) / double(hp.sample_rate);
  std::vector<int32_t>& kept_ids = *kept;
  std::vector<int32_t>& all_ids = *all;
  kept_ids.clear(), all_ids.clear();
  s->tokens.clear();
  for (const ParakeetToken& t : s->decoded) {
    all_ids.push_back(t.id);
    if (!keep_control && is_special_token(tok, t.id)) continue;
    vocrin::ResultToken r;
    r.id = t.id;
    r.text = tok.decode(&t.id, 1);
    // Copies the float's bits unchanged, so a reader must copy them back and not convert the
    // number.
    std::memcpy(&r.aux, &t.confidence, sizeof(float));
    r.start_ms = frame_ms(f, t.frame);
    r.end_ms = frame_ms(f, int64_t(t.frame) + t.duration);
    r.aux2 = 0;
    // Stays -1 until build_result assigns the token to a word; the streaming result builds no
    // words and leaves it.
    r.word_index = -1;
    s->tokens.push_back(std::move(r));
    kept_ids.push_back(t.id);
  }
}

// Groups the kept tokens into words, wraps them in one segment and finally trims the result to the
// requested timestamp detail. If no token is kept, it returns before setting the texts, the
// segment or the valid flag.
void build_result(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params) {
  const vocrin::Tokenizer& tok = m->tok;
  const bool keep_control = params != nullptr && (params->flags & VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS) != 0;
  std::vector<int32_t> kept_ids, all_ids;
  build_tokens(s, m, keep_control, &kept_ids, &all_ids);
  if (s->tokens.empty()) return;

  // UTF-8 bytes of U+2581, the mark SentencePiece puts at the start of a word.
  static const char kWordStart[] = "\xE2\x96\x81";
  s->words.clear();
  size_t first = 0;
  // Closes the word made of tokens first to last, both included: 3 to 5 is three tokens. The
  // word's index is the list size before the push, so the tokens are labelled first.
  auto close_word = [&](size_t last) {
    vocrin::ResultWord w;
    std::string text = tok.decode(kept_ids.data() + first, last - first + 1);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    w.text = std::move(text);
    w.start_ms = s->tokens[first].start_ms;
    w.end_ms = s->tokens[last].end_ms;
    w.aux = 0;
    w.first_token = int32_t(first);
    w.n_tokens = int32_t(last - first + 1);
    for (size_t i = first; i <= last; ++i) s->tokens[i].word_index = int32_t(s->words.size());
    s->words.push_back(std::move(w));
  };
  // Starts at 1 because token 0 opens a word whether or not it has the mark. With marks at 2 and 3
  // among five tokens, the words are 0-1, 2 and 3-4; the call after the loop closes the last one.
  for (size_t i = 1; i < s->tokens.size(); ++i)
    if (tok.token_text(kept_ids[i]).rfind(kWordStart, 0) == 0) {
      close_word(i - 1);
      first = i;
    }
  close_word(s->tokens.size() - 1);

  std::string text = tok.decode(kept_ids.data(), kept_ids.size());
  normalize_spaces(&text);
  s->text = text;
  // Decoded from the unfiltered ids, so it keeps special tokens and the original spacing.
  s->raw_text = tok.decode(all_ids.data(), all_ids.size());
  vocrin::ResultSegment seg;
  seg.text = text;
  seg.start_ms = s->tokens.front().start_ms;
  seg.end_ms = s->tokens.back().end_ms;
  seg.first_word = 0;
  seg.n_words = int32_t(s->words.size());
  seg.first_token = 0;
  seg.n_tokens = int32_t(s->tokens.size());
  seg.aux = 0;
  s->segments.assign(1, seg);

  int32_t kind = params != nullptr ? params->timestamps : VOCRIN_TIMESTAMPS_DEFAULT;
  if (kind == VOCRIN_TIMESTAMPS_DEFAULT) kind = m->caps.timestamps;
  // Has to come last: it may empty the token and word lists whose sizes and times the segment has
  // just used.
  apply_timestamp_kind(s, kind);
  s->valid = true;
}

// Removes the levels finer than the requested kind and zeroes the ranges that pointed into them,
// so no index is left to a removed entry. The segment text survives in each case.
void apply_timestamp_kind(ParakeetSession* s, int32_t kind) {
  switch (kind) {
    case VOCRIN_TIMESTAMPS_NONE:
      s->tokens.clear(), s->words.clear();
      for (auto& g : s->segments) {
        g.start_ms = g.end_ms = 0;
        g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
      }
      break;
    case VOCRIN_TIMESTAMPS_SEGMENT:
      s->tokens.clear(), s->words.clear();
      for (auto& g : s->segments) g.first_word = g.n_words = g.first_token = g.n_tokens = 0;
      break;
    case VOCRIN_TIMESTAMPS_WORD:
      s->tokens.clear();
      for (auto& w : s->words) w.first_token = w.n_tokens = 0;
      for (auto& g : s->segments) g.first_token = g.n_tokens = 0;
      break;
    // Token detail, like any kind not listed, keeps the full result.
    default: break;
  }
  s->timestamp_kind = kind;
}

// Decodes T_enc frames of d floats each with the model's head, then builds the result. A
// batch_index of -1 means no batch and adds no suffix to the dump name. If decoding fails, no
// result is built.
vocrin_status decode_and_build(ParakeetSession* s, const ParakeetModel* m, const vocrin_run_params* params,
                               const float* enc, int T_enc, int d, int batch_index, const char* dump_name) {
  const bool named = dump_name != nullptr && dump_name[0] != '\0';
  if (vocrin::debug::dump_active()) {
    std::string name = named ? dump_name : "dec.enc_out";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const int64_t shape[2] = {T_enc, d};
    vocrin::debug::dump_host_f32(name.c_str(), enc, int64_t(T_enc) * d, shape, 2,
                                 named ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  s->decoded.clear();
  const int64_t t0 = ggml_time_us();
  vocrin_status st = VOCRIN_STATUS_OK;
  switch (m->decoder.head_kind) {
    case ParakeetHeadKind::tdt: st = decode_tdt(m->decoder, enc, T_enc, d, s->n_threads, &s->decoded); break;
    case ParakeetHeadKind::rnnt: st = decode_rnnt(m->decoder, enc, T_enc, d, s->n_threads, &s->decoded); break;
    case ParakeetHeadKind::ctc: st = decode_ctc(m->decoder, enc, T_enc, d, s->n_threads, &s->decoded); break;
  }
  if (st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = ggml_time_us() - t0;
  build_result(s, m, params);
  return VOCRIN_STATUS_OK;
}

vocrin_status run_single(ParakeetSession* s, const ParakeetModel* m, const float* pcm, int32_t n_samples,
                         const vocrin_run_params* params, const SpeakerSupervision* sup) {
  // The order below is fixed by ggml: build the graph, allocate it, write the inputs, compute,
  // then read the output back.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  if (m->mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = m->hparams;
  int32_t n_mels = 0, n_frames = 0;
  const int64_t tf = ggml_time_us();
  vocrin_status st = m->mel->compute(pcm, n_samples, s->features, &n_mels, &n_frames, s->n_threads);
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = ggml_time_us() - tf;
  // A missing factor falls back to 8, since mask_features divides by it.
  const int sub = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
  // Mode 0 applies supervision to the features themselves; mode 1 leaves them intact and feeds
  // speaker masks to the graph instead.
  if (sup != nullptr && sup->mode == 0) mask_features(&s->features, n_mels, n_frames, sub, *sup);

  // The remembered output is a tensor of the previous graph, so it is dropped before the context
  // is reset.
  s->forget_encoder_output();
  if (!vocrin::graph::reset_compute_ctx(s, kComputeBytes)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  std::vector<int32_t> kept;
  int mt_mode = 0;
  if (sup != nullptr && sup->mode == 1) {
    mt_mode = 1;
    const int T_enc = frames_after_subsampling(n_frames, hp.att_context_style);
    // Filtered before the build because the graph is sized by the number of kept frames: with
    // T_enc = 10, indices 0 to 9 pass.
    for (int32_t k : sup->kept)
      if (k >= 0 && k <= T_enc - 1) kept.push_back(k);
  }
  ParakeetEncoderGraph eg;
  build_encoder_graph(&eg, s->compute_ctx, m->weights, hp, n_frames, kv_choice(s->kv_type), m->backend_name.c_str(),
                      nullptr, 1, encoder_flags(false, mt_mode, int64_t(kept.size())));
  if (eg.mel_in == nullptr || eg.final_out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (mt_mode == 1 && (eg.spk_mask_in == nullptr || eg.bg_mask_in == nullptr)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (!vocrin::graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // Inputs can be written only now, since they have no memory before the graph is allocated.
  ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
  dump("enc.mel.in", eg.mel_in, "encoder.mel");

  if (sup != nullptr && eg.spk_mask_in != nullptr) {
    const int N = int(eg.pre_encode_out->ne[1]);
    const std::vector<int32_t>* k = eg.keep_in != nullptr ? &kept : nullptr;
    // The defaults treat frames without supervision as target speech with no background.
    upload_speaker_mask(eg.spk_mask_in, sup->target, 1.0f, N, k);
    upload_speaker_mask(eg.bg_mask_in, sup->background, 0.0f, N, k);
    if (eg.keep_in != nullptr) ggml_backend_tensor_set(eg.keep_in, kept.data(), 0, kept.size() * sizeof(int32_t));
  }
  if (eg.prompt_one_hot_in != nullptr) {
    const char* lang = params != nullptr ? params->language : nullptr;
    const int id = lookup_prompt_id(hp, lang);
    if (id < 0) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet run: language %s%s%s not in prompt dictionary", lang != nullptr ? "\"" : "",
                 lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int P = int(eg.prompt_one_hot_in->ne[0]), T = int(eg.prompt_one_hot_in->ne[1]);
    std::vector<float> oh;
    if (!fill_prompt_one_hot(&oh, P, T, 1, {id})) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", id, P);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(eg.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  if (eg.pos_emb_in != nullptr) {
    const int L = int(eg.pos_emb_in->ne[1]);
    // A centred table has equal positions on both sides: 199 rows give centre 99 and positions 99
    // to -99. With limited context the first row is the left limit, for example 70.
    const bool centred = hp.att_context_style == AttContextStyle::chunked_limited || hp.att_context_left < 0 ||
                         hp.att_context_right < 0;
    fill_pos_table(&s->pos_table, hp.d_model, L, centred ? (L - 1) / 2 : hp.att_context_left);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
    dump("enc.pos_emb", eg.pos_emb_in, "encoder.pos_emb");
  }
  if (eg.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fill_chunked_mask(&mask, int(eg.chunked_mask_in->ne[0]), hp.att_context_left, hp.att_context_right);
    ggml_backend_tensor_set(eg.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    dump("enc.attn.chunked_mask", eg.chunked_mask_in, "encoder.attn.chunked_mask");
  }
  vocrin::set_backend_threads(s->sched, s->n_threads);
  const int64_t te = ggml_time_us();
  ggml_status raw = GGML_STATUS_SUCCESS;
  st = vocrin::graph::compute(s, eg.graph, &raw);
  if (st == VOCRIN_STATUS_ABORTED) return st;
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", int(raw));
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  s->phase_us[1] = ggml_time_us() - te;
  s->phase_us[2] = 0;

  dump("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
  dump("enc.block.0.ff1", eg.block0_ff1, "encoder.block0.ff1");
  dump("enc.block.0.attn", eg.block0_attn, "encoder.block0.attn");
  dump("enc.block.0.conv", eg.block0_conv, "encoder.block0.conv");
  dump("enc.block.0.ff2", eg.block0_ff2, "encoder.block0.ff2");
  dump("enc.block.0.out", eg.block0_out, "encoder.block0.out");
  char name[64];
  if (eg.mid_index >= 0 && eg.mid_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", eg.mid_index);
    dump(name, eg.mid_out, "encoder.block.mid.out");
  }
  if (eg.last_index >= 0 && eg.last_out != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", eg.last_index);
    dump(name, eg.last_out, "encoder.block.last.out");
  }
  dump("enc.final", eg.enc_final, "encoder.final");
  dump("enc.prompted", eg.prompted, "encoder.prompted");

  s->encoder_out_tensor = eg.final_out;
  const int d = int(eg.final_out->ne[0]), T_enc = int(eg.final_out->ne[1]);
  if (d < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T_enc);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // Copied to host memory because the decoders take plain floats.
  s->encoder_out.resize(size_t(d) * size_t(T_enc));
  ggml_backend_tensor_get(eg.final_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  const char* dump_name = nullptr;
  // With a prompt the decoder reads the prompted output, so the plain encoder output is dumped
  // separately and the dump name changes.
  if (eg.prompted != nullptr) {
    if (vocrin::debug::dump_active()) {
      std::vector<float> plain(size_t(eg.enc_final->ne[0]) * size_t(T_enc));
      ggml_backend_tensor_get(eg.enc_final, plain.data(), 0, plain.size() * sizeof(float));
      const int64_t shape[2] = {T_enc, eg.enc_final->ne[0]};
      vocrin::debug::dump_host_f32("dec.enc_out", plain.data(), int64_t(plain.size()), shape, 2, "decoder.enc_out");
    }
    dump_name = "dec.enc_out_prompted";
  }
  return decode_and_build(s, m, params, s->encoder_out.data(), T_enc, d, -1, dump_name);
}

// Checks the session and model types, clears the old result and timings, then picks the path.
// Multitalker needs both the request and a loaded diarizer; without either, the audio is decoded
// as one speaker.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const ParakeetModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  s->reset_result();
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  if (params != nullptr && params->diarize == 2 && m->diarizer != nullptr)
    return run_multitalker(s, m, pcm, n_samples, params);
  return run_single(s, m, pcm, n_samples, params, nullptr);
}

}  // namespace vocrin::parakeet
