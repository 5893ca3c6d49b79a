// Qwen3-ASR hyperparameters, their checks against each other and the file, the load and the session.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {

const vocrin_arch_ops arch_ops = offline_arch_ops("qwen3_asr", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "qwen3_asr";
constexpr int32_t kPromptReserve = 48, kGenerationReserve = 256;

std::string k(const char* leaf) { return std::string(key::kPrefix) + leaf; }

// A required f32 key.
vocrin_status required_float(const gguf_context* g, const std::string& name, float* out) {
  return read_required_float(g, name.c_str(), kWho, out);
}

}  // namespace

vocrin_status read_hparams(const gguf_context* g, HParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  const std::string ks[] = {
      k("encoder.n_layers"), k("encoder.d_model"), k("encoder.n_heads"), k("encoder.ffn_dim"),
      k("encoder.num_mel_bins"), k("encoder.downsample_hidden"), k("encoder.output_dim"),
      k("encoder.max_source_positions"), k("encoder.n_window"), k("encoder.n_window_infer"),
      k("encoder.conv_chunksize"), k("encoder.activation"),
      k("decoder.n_layers"), k("decoder.hidden_size"), k("decoder.intermediate_size"), k("decoder.n_heads"),
      k("decoder.n_kv_heads"), k("decoder.head_dim"), k("decoder.hidden_act"), k("decoder.rms_norm_eps"),
      k("decoder.rope_theta"), k("decoder.rope_mrope_section_t"), k("decoder.rope_mrope_section_h"),
      k("decoder.rope_mrope_section_w"), k("decoder.rope_mrope_interleaved"), k("decoder.max_position_embeddings"),
      k("decoder.tie_word_embeddings"), k("decoder.vocab_size"), k("audio_token_id"), k("audio_start_token_id"),
      k("audio_end_token_id"),
  };
  KeyReader r(g, kWho);
  r.required(ks[0].c_str(), &e.n_layers)
      .required(ks[1].c_str(), &e.d_model)
      .required(ks[2].c_str(), &e.n_heads)
      .required(ks[3].c_str(), &e.ffn_dim)
      .required(ks[4].c_str(), &e.num_mel_bins)
      .required(ks[5].c_str(), &e.downsample_hidden)
      .required(ks[6].c_str(), &e.output_dim)
      .required(ks[7].c_str(), &e.max_source_positions)
      .required(ks[8].c_str(), &e.n_window)
      .required(ks[9].c_str(), &e.n_window_infer)
      .required(ks[10].c_str(), &e.conv_chunksize)
      .required(ks[11].c_str(), &e.activation)
      .required(ks[12].c_str(), &d.n_layers)
      .required(ks[13].c_str(), &d.hidden_size)
      .required(ks[14].c_str(), &d.intermediate_size)
      .required(ks[15].c_str(), &d.n_heads)
      .required(ks[16].c_str(), &d.n_kv_heads)
      .required(ks[17].c_str(), &d.head_dim)
      .required(ks[18].c_str(), &d.hidden_act)
      .then([&] { return required_float(g, ks[19], &d.rms_norm_eps); })
      .then([&] { return required_float(g, ks[20], &d.rope_theta); })
      .required(ks[21].c_str(), &d.rope_mrope_section_t)
      .required(ks[22].c_str(), &d.rope_mrope_section_h)
      .required(ks[23].c_str(), &d.rope_mrope_section_w)
      .optional(ks[24].c_str(), true, &d.rope_mrope_interleaved)
      .required(ks[25].c_str(), &d.max_position_embeddings)
      .optional(ks[26].c_str(), true, &d.tie_word_embeddings)
      .required(ks[27].c_str(), &d.vocab_size)
      .required(ks[28].c_str(), &hp->audio_token_id)
      .required(ks[29].c_str(), &hp->audio_start_token_id)
      .required(ks[30].c_str(), &hp->audio_end_token_id)
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .then([&] { return required_float(g, key::kFrontendDither, &f.dither); })
      .then([&] { return required_float(g, key::kFrontendPreEmphasis, &f.pre_emphasis); })
      .then([&] { return required_float(g, key::kFrontendFMin, &f.f_min); })
      .then([&] { return required_float(g, key::kFrontendFMax, &f.f_max); })
      .optional(key::kFrontendPadMode, "reflect", &f.pad_mode)
      .optional(key::kFrontendMelNorm, "slaney", &f.mel_norm)
      .optional(key::kFrontendCenter, true, &f.center)
      .optional(key::kFrontendChunkLength, 0, &f.chunk_length)
      .optional(key::kFrontendNSamples, 0, &f.n_samples)
      .optional(key::kFrontendNbMaxFrames, 0, &f.nb_max_frames);
  return r.ok() ? validate_hparams(*hp) : r.status();
}

vocrin_status validate_hparams(const HParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
      e.downsample_hidden < 1 || e.output_dim < 1)
    return load_error("qwen3_asr: encoder hparams must be positive");
  if (e.d_model % e.n_heads != 0)
    return load_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
      d.intermediate_size < 1)
    return load_error("qwen3_asr: decoder hparams must be positive");
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  if (e.activation != "gelu")
    return load_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  if (hp.fe.type != "mel") return load_error("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!d.tie_word_embeddings)
    return load_error(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  const int sections = d.rope_mrope_section_t + d.rope_mrope_section_h + d.rope_mrope_section_w;
  if (sections != d.head_dim / 2)
    return load_error(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
        sections, d.head_dim / 2);
  if (!d.rope_mrope_interleaved)
    return load_error(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  if (e.output_dim != d.hidden_size)
    return load_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                      e.output_dim, d.hidden_size);
  return VOCRIN_STATUS_OK;
}

int64_t max_audio_ms(const HParams& hp) {
  const uint64_t P = uint64_t(std::max(hp.dec.max_position_embeddings, 0));
  const uint64_t hop = uint64_t(std::max(hp.fe.hop_length, 0)), sr = uint64_t(std::max(hp.fe.sample_rate, 0));
  if (P < 305 || hop < 1 || sr < 1) return 0;
  return int64_t(hop * (P - 304) * 8000 / sr);
}

namespace {

// Sizes against the file and against the front end, before anything is allocated; ids that index
// the vocabulary must lie inside it.
vocrin_status check_against_file(const gguf_context* g, const HParams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  vocrin_status st = check_ranges(
      kWho, {{"stt.qwen3_asr.encoder.n_layers", e.n_layers, 1, n_tensors},
             {"stt.qwen3_asr.encoder.d_model", e.d_model, 1, kMaxWidth},
             {"stt.qwen3_asr.encoder.ffn_dim", e.ffn_dim, 1, kMaxWidth},
             {"stt.qwen3_asr.encoder.num_mel_bins", e.num_mel_bins, 1, 1024},
             {"stt.qwen3_asr.encoder.downsample_hidden", e.downsample_hidden, 1, kMaxWidth},
             {"stt.qwen3_asr.encoder.n_window", e.n_window, 1, kMaxPositions},
             {"stt.qwen3_asr.decoder.n_layers", d.n_layers, 1, n_tensors},
             {"stt.qwen3_asr.decoder.hidden_size", d.hidden_size, 1, kMaxWidth},
             {"stt.qwen3_asr.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
             {"stt.qwen3_asr.decoder.head_dim", d.head_dim, 2, 1024},
             {"stt.qwen3_asr.decoder.n_kv_heads", d.n_kv_heads, 1, d.n_heads},
             {"stt.qwen3_asr.decoder.max_position_embeddings", d.max_position_embeddings, 1, int64_t(1) << 20},
             {"stt.qwen3_asr.decoder.vocab_size", d.vocab_size, 1, int64_t(1) << 24}});
  if (st != VOCRIN_STATUS_OK) return st;
  // The encoder reads the front end's rows: other counts would read past them.
  if (e.num_mel_bins != hp.fe.num_mels)
    return load_error("qwen3_asr: encoder num_mel_bins (%d) != frontend num_mels (%d)", e.num_mel_bins,
                      hp.fe.num_mels);
  st = check_token_ids(kWho, "stt.qwen3_asr.decoder.vocab_size", d.vocab_size,
                       {{"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
                        {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
                        {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, "stt.qwen3_asr.decoder.vocab_size", d.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(QwenAsrModel* m, const FamilyLoad& f) {
  const auto& fe = m->hparams.fe;
  MelFrontendConfig c;
  c.sample_rate = fe.sample_rate;
  c.num_mels = fe.num_mels;
  c.n_fft = fe.n_fft;
  c.win_length = fe.win_length;
  c.hop_length = fe.hop_length;
  c.pre_emphasis = fe.pre_emphasis;
  c.f_min = fe.f_min;
  c.f_max = fe.f_max;
  c.pad_mode = fe.pad_mode;
  c.window = fe.window;
  c.normalize = fe.normalize;
  return load_mel_frontend(f.g, f.path, kWho, c, &m->mel);
}

// An encoder graph of enough chunks for the packed products built and dropped: its weights are
// packed now, not by the first run.
void pack_at_load(const QwenAsrModel& m) {
  const HParams& hp = m.hparams;
  const ChunkPlan one = plan_chunks(2 * hp.enc.n_window, hp);
  if (one.n_chunks < 1 || one.per_chunk_tokens < 1 || m.weights.enc_blocks.empty()) return;
  const int32_t chunks = std::max(1, (32 + one.per_chunk_tokens - 1) / one.per_chunk_tokens);
  const ChunkPlan plan = plan_chunks(chunks * one.chunk_len, hp);
  graph::pack_weights_at_load(size_t(16) << 20,
                              [&](ggml_context* ctx) { build_encoder_graph(ctx, m.weights, hp, plan, GGML_TYPE_F16); });
}

vocrin_status load_steps(QwenAsrModel* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "qwen3-asr";
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st != VOCRIN_STATUS_OK) return st;
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &m->chat.im_start}, {"<|im_end|>", &m->chat.im_end}, {"\xC4\x8A", &m->chat.newline},
      {"system", &m->chat.system},         {"user", &m->chat.user},         {"assistant", &m->chat.assistant},
  };
  for (const auto& [piece, id] : pieces) {
    *id = m->tok.token_id(piece);
    if (*id < 0) return load_error("qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
  }
  HParams& hp = m->hparams;
  if (st = read_hparams(f.g, &hp); st != VOCRIN_STATUS_OK) return st;
  m->caps.max_audio_ms = max_audio_ms(hp);
  if (hp.fe.hop_length >= 1 && hp.fe.sample_rate >= 1)
    m->ms_per_audio_token = double(hp.fe.hop_length) * 8.0 * 1000.0 / double(hp.fe.sample_rate);
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("qwen3_asr: GGUF tokenizer has no eos_token_id");
  m->eos = m->tok.eos_id;
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm},
                               kWho);
  if (st == VOCRIN_STATUS_OK) pack_at_load(*m);
  return st;
}

}  // namespace

vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w) {
  vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  for (size_t l = 0; l < w->dec_layers.size(); ++l) {
    const auto& L = w->dec_layers[l];
    if (L.gate->type != L.up->type)
      return load_error("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", int(l), int(L.gate->type),
                        int(L.up->type));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<QwenAsrModel>(
      lc, params, out, arch_ops, [](QwenAsrModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<QwenAsrSession, QwenAsrModel>(model, params, out, arch_ops, "qwen3_asr", 2048, false);
}

}  // namespace vocrin::qwen3_asr
