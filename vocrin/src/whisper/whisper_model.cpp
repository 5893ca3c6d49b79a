// The Whisper model and session: GGUF load, session creation, extension checks, the encoder
// output buffer, the key/value cache and the compute context.
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/tensor_load.h"
#include "whisper/whisper.h"
#include "whisper/whisper_names.h"

namespace vocrin::whisper {

const vocrin_arch_ops arch_ops = {
    "whisper", load,    init_context, run,     whisper_run_batch, nullptr, nullptr,
    nullptr,   nullptr, nullptr,      ext_validate, run_prepare,
};

void KvCache::release() {
  free_tensors();
  n_batch = 1;
  n_past = n_kv = T_enc = T_enc_padded = 0;
  cross_filled = false;
}

WhisperSession::~WhisperSession() {
  kv.release();
  vocrin::contained_buffer_free(encoder_out.buffer);
  if (encoder_out.ctx != nullptr) ggml_free(encoder_out.ctx);
}

namespace {

// The encoder's and the cross projection's graphs of a full window, built and dropped: their
// weights are packed now, not by the first run.
void pack_at_load(const WhisperModel& m) {
  const WhisperHParams& hp = m.hparams;
  const int frames = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames : 3000, T_enc = frames / 2;
  if (frames % 2 != 0 || T_enc > hp.enc.max_source_positions) return;  // no window a run could encode
  vocrin::graph::pack_weights_at_load(size_t(8) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    build_encoder_graph(&eg, ctx, m.weights, hp, frames, true);
    const int64_t E = hp.dec.d_model, rows = int64_t(T_enc) * int64_t(m.weights.dec_layers.size());
    KvCache kv;
    kv.k_cross = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E * rows);
    kv.v_cross = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E * rows);
    kv.T_enc = kv.T_enc_padded = T_enc;
    CrossKvGraph cg;
    build_cross_kv_graph(&cg, ctx, m.weights, hp, kv, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_enc), T_enc);
    kv.k_cross = kv.v_cross = nullptr;  // the scratch context's, not the cache's
  });
}

vocrin_status load_steps(WhisperModel* m, const vocrin::FamilyLoad& f) {
  const gguf_context* g = f.g;
  if (vocrin_status st = read_hparams(g, &m->hparams); st != 0) return st;
  if (vocrin_status st = check_against_file(g, m->hparams); st != 0) return st;
  if (vocrin_status st = m->tok.load(g); st != 0) return st;
  if (vocrin_status st = vocrin::check_token_list(f.who, key::kDecoderVocabSize, m->hparams.dec.vocab_size, m->tok);
      st != 0)
    return st;
  if (m->tok.eos_id >= m->hparams.dec.vocab_size) {
    log_printf(VOCRIN_LOG_ERROR, "whisper: tokenizer.ggml.eos_token_id=%d is outside the vocabulary of %d tokens",
               m->tok.eos_id, m->hparams.dec.vocab_size);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // Whisper's vocabulary is byte-level whatever the file calls it; decoding follows the name.
  if (m->tok.model != "gpt2") {
    m->tok.model = "gpt2";
    m->tok.kind = vocrin::Tokenizer::byte_level;
  }
  const WhisperHParams& hp = m->hparams;
  std::vector<float> fb, win;
  const size_t n_fb = size_t(hp.fe.num_mels) * size_t(hp.fe.n_fft / 2 + 1);
  if (read_tensor_f32(g, f.path, tensor::kMelFilterbank, n_fb, f.who, &fb) > 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, f.path, tensor::kWindow, size_t(hp.fe.n_fft), f.who, &win) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = make_mel_frontend(hp, std::move(fb), std::move(win), &m->mel_frontend); st != 0) return st;

  vocrin_status st = vocrin::check_file_tensors(g, weight_table().list(table_widths(hp)), f.who);
  if (st != 0) return st;
  st = vocrin::load_weights(m, f, &m->held,
                                          [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != 0) return st;

  pack_at_load(*m);

  set_model_capabilities(m);
  if ((st = vocrin::read_file_capabilities(g, m)) != 0) return st;
  // A multilingual run's prompt names its task: a model without the task tokens is English-only.
  if (m->caps.lang_detect != 0 && hp.transcribe_token_id < 0)
    return vocrin::load_error("whisper: %s is absent, which a multilingual model (%s) needs", key::kTranscribeTokenId,
                              vocrin::key::kCapabilityLangDetect);
  if (m->caps.translate != 0 && hp.translate_token_id < 0)
    return vocrin::load_error("whisper: %s is absent, which a translating model (%s) needs", key::kTranslateTokenId,
                              vocrin::key::kCapabilityTranslate);
  m->language_names.clear();
  m->language_tokens.clear();
  for (int32_t i = 0; i < m->caps.n_languages; ++i) {
    const char* code = m->caps.languages[i];
    if (code == nullptr || code[0] == '\0') continue;
    m->language_names.emplace_back(code);
    if (m->caps.lang_detect) {
      const std::string text = std::string("<|") + code + "|>";
      const int32_t id = m->tok.token_id(text);
      if (id < 0) {
        log_printf(VOCRIN_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                   text.c_str());
        return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      }
      if (id >= m->hparams.dec.vocab_size) {
        log_printf(VOCRIN_LOG_ERROR, "whisper: language token '%s' (id %d) is outside the vocabulary of %d tokens",
                   text.c_str(), id, m->hparams.dec.vocab_size);
        return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      }
      m->language_tokens.push_back(id);
    }
  }
  // A multilingual run detects or is told a language and puts its token in the prompt.
  if (m->caps.lang_detect != 0 && m->language_tokens.empty())
    return vocrin::load_error("whisper: %s is on, but the file lists no language (general.languages)",
                              vocrin::key::kCapabilityLangDetect);
  return VOCRIN_STATUS_OK;
}

// One utterance's cross rows rounded up to 256; a batch named "kv_self_k_b" ....
constexpr vocrin::KvCacheStyle kCacheStyle{"whisper", 256, true, false, true};

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<WhisperModel>(lc, params, out, arch_ops,
                                           [](WhisperModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<WhisperSession>(model, params, out, arch_ops, [](WhisperSession&) {});
}

bool ext_validate(const vocrin_model*, int32_t kind, uint32_t tag) {
  return kind == VOCRIN_EXT_KIND_RUN && tag == VOCRIN_EXT_WHISPER_RUN;
}

vocrin_status run_prepare(vocrin_session*, const vocrin_run_params* params, int32_t) {
  return vocrin_ext_check(params != nullptr ? params->extension : nullptr, VOCRIN_EXT_WHISPER_RUN, 80);
}

bool enc_out_init(EncoderOutputBuffer* b, ggml_backend_t backend, int width, int frames) {
  vocrin::contained_buffer_free(b->buffer);
  b->buffer = nullptr;
  if (b->ctx != nullptr) ggml_free(b->ctx);
  b->ctx = nullptr;
  b->tensor = nullptr;
  ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
  b->ctx = ggml_init(ip);
  if (b->ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  b->tensor = ggml_new_tensor_2d(b->ctx, GGML_TYPE_F32, width, frames);
  ggml_set_name(b->tensor, "enc_out");
  b->buffer = ggml_backend_alloc_ctx_tensors(b->ctx, backend);
  if (b->buffer == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    ggml_free(b->ctx);
    b->ctx = nullptr;
    b->tensor = nullptr;
    return false;
  }
  b->width = width;
  b->frames = frames;
  return true;
}

bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers, int type) {
  return kv_cache_init_batched(c, backend, n_ctx, T_enc, d_model, n_layers, 1, type);
}

bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                           int n_batch, int type) {
  // Layer blocks of n_batch utterance blocks; a batch's cross rows are not rounded up.
  const int rows = vocrin::init_kv_tensors(c, kCacheStyle, backend, type, {d_model, n_layers, n_ctx, T_enc, n_batch});
  if (rows == 0) return false;
  c->n_ctx = n_ctx;
  c->n_batch = n_batch > 1 ? n_batch : 1;
  c->n_past = c->n_kv = 0;
  c->T_enc = T_enc;
  c->T_enc_padded = rows;
  c->cross_filled = false;
  return true;
}

// F32 unless the session asks for F16, whatever the weights: the prompt's attention (several
// queries, a mask) runs the stock flash kernel, which over an F16 cache rounds the queries to F16
// and sums the values in F16; that moved trained models' prompt logits by up to 0.4.
ggml_type kv_element_type(const WhisperSession* s, const WhisperModel*) {
  return s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

bool reset_compute_ctx(WhisperSession* s, size_t bytes) { return vocrin::graph::reset_compute_ctx(s, bytes); }

bool ensure_compute_ctx(WhisperSession* s, size_t bytes) { return vocrin::graph::ensure_compute_ctx(s, bytes); }

std::vector<float> hann_window_periodic(int n) {
  std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) w[size_t(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  return w;
}

}  // namespace vocrin::whisper
