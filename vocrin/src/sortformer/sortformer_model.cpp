// The Sortformer model: its keys, its weight table, batch-norm folding and the load.
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/blocks/host_weights.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/model_loader.h"
#include "sortformer/sortformer.h"
#include "sortformer/sortformer_chunk.h"

namespace vocrin::sortformer {

const vocrin_arch_ops arch_ops = {
    "sortformer", load,    init_context, run,     nullptr,     nullptr,
    nullptr,      nullptr, nullptr,      nullptr, ext_validate, run_prepare,
};

namespace {

constexpr const char* kWho = "sortformer";
constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;

// A required key: absent or of another type, "sortformer: missing KV <key>" and 4.
struct Keys {
  const gguf_context* g;
  vocrin_status st = VOCRIN_STATUS_OK;
  bool miss(const char* key) {
    log_printf(VOCRIN_LOG_ERROR, "sortformer: missing KV %s", key);
    st = VOCRIN_STATUS_GGUF_LOAD_ERROR;
    return false;
  }
  Keys& u(const char* key, int* out) {
    uint32_t v = 0;
    if (st == VOCRIN_STATUS_OK) {
      if (gguf_get_u32(g, key, &v) == kKeyFound) *out = int(v);
      else miss(key);
    }
    return *this;
  }
  Keys& f(const char* key, float* out) {
    if (st == VOCRIN_STATUS_OK && gguf_get_f32(g, key, out) != kKeyFound) miss(key);
    return *this;
  }
  Keys& s(const char* key, std::string* out) {
    if (st == VOCRIN_STATUS_OK && gguf_get_string(g, key, out) != kKeyFound) miss(key);
    return *this;
  }
  Keys& b(const char* key, bool* out) {
    if (st != VOCRIN_STATUS_OK) return *this;
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return *this;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) miss(key);
    else *out = gguf_get_val_bool(g, id);
    return *this;
  }
};

std::vector<TensorRow<TransformerBlock>> transformer_rows() {
  using B = TransformerBlock;
  using namespace width;
  const Dim g{kTf}, f{kTfFfn};
  return {{&B::norm_1_w, "norm_1.weight", V, {g}},  {&B::norm_1_b, "norm_1.bias", V, {g}},
          {&B::q_w, "attn.q.weight", M, {g, g}},    {&B::q_b, "attn.q.bias", V, {g}},
          {&B::k_w, "attn.k.weight", M, {g, g}},    {&B::k_b, "attn.k.bias", V, {g}},
          {&B::v_w, "attn.v.weight", M, {g, g}},    {&B::v_b, "attn.v.bias", V, {g}},
          {&B::out_w, "attn.out.weight", M, {g, g}}, {&B::out_b, "attn.out.bias", V, {g}},
          {&B::norm_2_w, "norm_2.weight", V, {g}},  {&B::norm_2_b, "norm_2.bias", V, {g}},
          {&B::ff_in_w, "ff.in.weight", M, {g, f}}, {&B::ff_in_b, "ff.in.bias", V, {f}},
          {&B::ff_out_w, "ff.out.weight", M, {f, g}}, {&B::ff_out_b, "ff.out.bias", V, {g}}};
}

}  // namespace

NameTable<DiarizerWeights> weight_table(const std::string& prefix) {
  using W = DiarizerWeights;
  using namespace width;
  const Dim d{kModel}, g{kTf}, s{kSpeakers};
  auto n = [&](const char* name) { return prefix + name; };
  auto hd = [](ggml_tensor* HeadWeights::*f) { return static_cast<ggml_tensor* W::*>(f); };
  NameTable<W> t;
  conformer::add_encoder_rows(t, prefix, true, true);
  t.tensors({{hd(&HeadWeights::encoder_proj_w), n("diar.encoder_proj.weight"), M, {d, g}},
             {hd(&HeadWeights::encoder_proj_b), n("diar.encoder_proj.bias"), V, {g}}});
  t.layers(n("tf.blocks.%d.").c_str(), static_cast<std::vector<TransformerBlock> W::*>(&HeadWeights::blocks), StackWidths{kTfLayers, kTf, kTfFfn}, transformer_rows());
  t.tensors({{hd(&HeadWeights::fc1_w), n("diar.fc1.weight"), M, {g, g}},
             {hd(&HeadWeights::fc1_b), n("diar.fc1.bias"), V, {g}},
             {hd(&HeadWeights::single_spk_head_w), n("diar.single_spk_head.weight"), M, {g, s}},
             {hd(&HeadWeights::single_spk_head_b), n("diar.single_spk_head.bias"), V, {s}},
             {hd(&HeadWeights::spk_head_w), n("diar.spk_head.weight"), M, {Dim{kTf2}, s}},
             {hd(&HeadWeights::spk_head_b), n("diar.spk_head.bias"), V, {s}}});
  return t;
}

Widths table_widths(const Hparams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  conformer::EncoderHParams enc;
  fill_encoder_config(hp, &enc);
  conformer::set_encoder_widths(w, enc, false);
  w[kTfLayers] = hp.tf_n_layers;
  w[kTf] = hp.tf_d_model;
  w[kTfFfn] = hp.tf_d_ff;
  w[kTf2] = 2 * int64_t(hp.tf_d_model);
  w[kSpeakers] = hp.max_speakers;
  return w;
}

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  Keys k{g};
  k.u("stt.sortformer.max_speakers", &hp->max_speakers)
      .u("stt.sortformer.frame_hop", &hp->frame_hop)
      .u("stt.sortformer.encoder.n_layers", &hp->enc_n_layers)
      .u("stt.sortformer.encoder.d_model", &hp->enc_d_model)
      .u("stt.sortformer.encoder.n_heads", &hp->enc_n_heads)
      .u("stt.sortformer.encoder.d_ff", &hp->enc_d_ff)
      .u("stt.sortformer.encoder.conv_kernel", &hp->enc_conv_kernel)
      .u("stt.sortformer.encoder.subsampling_factor", &hp->enc_subsampling_factor)
      .u("stt.sortformer.encoder.subsampling_channels", &hp->enc_subsampling_channels)
      .u("stt.sortformer.encoder.feat_in", &hp->enc_feat_in)
      .u("stt.sortformer.encoder.pos_emb_max_len", &hp->enc_pos_emb_max_len)
      .s("stt.sortformer.encoder.conv_norm_type", &hp->enc_conv_norm_type)
      .u("stt.sortformer.transformer.n_layers", &hp->tf_n_layers)
      .u("stt.sortformer.transformer.d_model", &hp->tf_d_model)
      .u("stt.sortformer.transformer.n_heads", &hp->tf_n_heads)
      .u("stt.sortformer.transformer.d_ff", &hp->tf_d_ff)
      .s("stt.sortformer.transformer.activation", &hp->tf_activation)
      .b("stt.sortformer.transformer.pre_ln", &hp->tf_pre_ln)
      .u("stt.frontend.num_mels", &hp->num_mels)
      .u("stt.frontend.sample_rate", &hp->sample_rate)
      .u("stt.frontend.n_fft", &hp->n_fft)
      .u("stt.frontend.win_length", &hp->win_length)
      .u("stt.frontend.hop_length", &hp->hop_length)
      .s("stt.frontend.window", &hp->window)
      .s("stt.frontend.normalize", &hp->normalize)
      .f("stt.frontend.dither", &hp->dither)
      .f("stt.frontend.pre_emphasis", &hp->pre_emphasis)
      .u("stt.sortformer.stream.chunk_len", &hp->stream_chunk_len)
      .u("stt.sortformer.stream.spkcache_len", &hp->stream_spkcache_len)
      .u("stt.sortformer.stream.fifo_len", &hp->stream_fifo_len)
      .u("stt.sortformer.stream.spkcache_update_period", &hp->stream_spkcache_update_period);
  if (k.st != VOCRIN_STATUS_OK) return k.st;
  if (hp->tf_n_heads <= 0 || hp->tf_d_model % hp->tf_n_heads != 0)
    return load_error("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp->tf_d_model, hp->tf_n_heads);
  if (hp->tf_pre_ln) return load_error("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Layer counts at most the file's tensors, widths and positions within the shared bounds; the
  // pre-encoder's three stride-2 stages give the factor 8 and need whole mel bands.
  using vocrin::kMaxPositions;
  using vocrin::kMaxWidth;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  const vocrin_status st = vocrin::check_ranges(
      "sortformer", {{"stt.sortformer.max_speakers", hp->max_speakers, 1, 64},
                     {"stt.sortformer.frame_hop", hp->frame_hop, 1, kMaxPositions},
                     {"stt.sortformer.encoder.n_layers", hp->enc_n_layers, 1, n_tensors},
                     {"stt.sortformer.encoder.d_model", hp->enc_d_model, 1, kMaxWidth},
                     {"stt.sortformer.encoder.n_heads", hp->enc_n_heads, 1, hp->enc_d_model},
                     {"stt.sortformer.encoder.d_ff", hp->enc_d_ff, 1, kMaxWidth},
                     {"stt.sortformer.encoder.conv_kernel", hp->enc_conv_kernel, 1, 1023},
                     {"stt.sortformer.encoder.subsampling_factor", hp->enc_subsampling_factor, 8, 8},
                     {"stt.sortformer.encoder.subsampling_channels", hp->enc_subsampling_channels, 1, kMaxWidth},
                     {"stt.sortformer.encoder.pos_emb_max_len", hp->enc_pos_emb_max_len, 1, kMaxPositions},
                     {"stt.sortformer.transformer.n_layers", hp->tf_n_layers, 1, n_tensors},
                     {"stt.sortformer.transformer.d_model", hp->tf_d_model, 1, kMaxWidth},
                     {"stt.sortformer.transformer.n_heads", hp->tf_n_heads, 1, hp->tf_d_model},
                     {"stt.sortformer.transformer.d_ff", hp->tf_d_ff, 1, kMaxWidth},
                     {"stt.frontend.num_mels", hp->num_mels, 8, vocrin::kMaxMels},
                     {"stt.sortformer.stream.chunk_len", hp->stream_chunk_len, 1, kMaxPositions},
                     {"stt.sortformer.stream.spkcache_len", hp->stream_spkcache_len, 1, kMaxPositions},
                     {"stt.sortformer.stream.fifo_len", hp->stream_fifo_len, 0, kMaxPositions},
                     {"stt.sortformer.stream.spkcache_update_period", hp->stream_spkcache_update_period, 1,
                      kMaxPositions}});
  if (st != VOCRIN_STATUS_OK) return st;
  if (hp->num_mels % 8 != 0 || hp->enc_d_model % hp->enc_n_heads != 0)
    return load_error("sortformer: stt.frontend.num_mels=%d must be a multiple of 8 and "
                      "stt.sortformer.encoder.d_model=%d of stt.sortformer.encoder.n_heads=%d",
                      hp->num_mels, hp->enc_d_model, hp->enc_n_heads);
  return vocrin::check_mel_config("sortformer", mel_config(*hp));
}

void fill_encoder_config(const Hparams& hp, vocrin::conformer::EncoderHParams* e) {
  e->n_layers = hp.enc_n_layers;
  e->d_model = hp.enc_d_model;
  e->n_heads = hp.enc_n_heads;
  e->d_ff = hp.enc_d_ff;
  e->conv_kernel = hp.enc_conv_kernel;
  e->subsampling_factor = hp.enc_subsampling_factor;
  e->subsampling_channels = hp.enc_subsampling_channels;
  e->pos_emb_max_len = hp.enc_pos_emb_max_len;
  e->use_bias = true;
  e->xscaling = true;
  e->att_context_left = -1;
  e->att_context_right = -1;
  e->num_mels = hp.num_mels;
}

vocrin::MelFrontendConfig mel_config(const Hparams& hp) {
  vocrin::MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.num_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.normalize = hp.normalize;
  c.global_log_mel_max = 1.5f;
  c.ceil_frame_count = true;
  return c;
}

vocrin_status bind_tensors(ggml_context* ctx, const std::string& prefix, Diarizer* d) {
  if (ctx == nullptr || d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return weight_table(prefix).bind(ctx, table_widths(d->hparams), kWho, &d->weights);
}

vocrin_status load_diarizer(const gguf_context* g, ggml_context* ctx, const char* prefix, Diarizer* d) {
  if (g == nullptr || ctx == nullptr || d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_status st = read_hparams(g, &d->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  fill_encoder_config(d->hparams, &d->encoder);
  return bind_tensors(ctx, prefix != nullptr ? prefix : "", d);
}

vocrin_status prepare_batch_norm(Diarizer* d, ggml_backend_t backend, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer) {
  if (d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& blocks = static_cast<conformer::EncoderWeights&>(d->weights).blocks;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(blocks), d->hparams.enc_d_model, backend, {},
                                         out_ctx, out_buffer, kWho);
}

SortformerModel::~SortformerModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  vocrin::contained_buffer_free(bn_buffer);
  bn_ctx = nullptr;
  bn_buffer = nullptr;
  vocrin::release_weights(this, &held);
}

namespace {

vocrin_status load_steps(SortformerModel* m, const vocrin::FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->set_languages({});
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
  vocrin_status st = vocrin::read_capability_flags(f.g, &m->caps);
  if (st == VOCRIN_STATUS_OK) st = vocrin::read_language_tables(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->diarizer.hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  fill_encoder_config(m->diarizer.hparams, &m->diarizer.encoder);
  m->mel.reset();
  m->mel = std::make_unique<vocrin::MelFrontend>(mel_config(m->diarizer.hparams));
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, "", &m->diarizer); });
  if (st != VOCRIN_STATUS_OK) return st;
  if (m->placement.backends.empty()) return VOCRIN_STATUS_BACKEND_ERROR;
  st = prepare_batch_norm(&m->diarizer, m->placement.backends.back(), &m->bn_ctx, &m->bn_buffer);
  if (st == VOCRIN_STATUS_OK) pack_chunk_weights(&m->diarizer, m->backend_name);
  return st;
}

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<SortformerModel>(
      lc, params, out, arch_ops, [](SortformerModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

}  // namespace vocrin::sortformer
