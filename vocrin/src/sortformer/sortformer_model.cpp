// The Sortformer model: its keys, its weight table, batch-norm folding and the load.
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/family_load.h"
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
constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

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

std::vector<TensorRow<vocrin::parakeet::ParakeetBlockWeights>> block_rows() {
  using L = vocrin::parakeet::ParakeetBlockWeights;
  using namespace width;
  const Dim d{kModel}, f{kFfn}, one = fixed_dim(1);
  std::vector<TensorRow<L>> t;
  auto vec = [&](ggml_tensor* L::*field, const char* name, Dim n) { t.push_back({field, name, V, {n}}); };
  auto mat = [&](ggml_tensor* L::*field, const char* name, Dim in, Dim out) { t.push_back({field, name, M, {in, out}}); };
  vec(&L::norm_ff1_w, "norm_ff1.weight", d);
  vec(&L::norm_ff1_b, "norm_ff1.bias", d);
  mat(&L::ff1_l1_w, "ff1.linear1.weight", d, f);
  mat(&L::ff1_l2_w, "ff1.linear2.weight", f, d);
  vec(&L::norm_attn_w, "norm_attn.weight", d);
  vec(&L::norm_attn_b, "norm_attn.bias", d);
  mat(&L::q_w, "attn.linear_q.weight", d, d);
  mat(&L::k_w, "attn.linear_k.weight", d, d);
  mat(&L::v_w, "attn.linear_v.weight", d, d);
  mat(&L::out_w, "attn.linear_out.weight", d, d);
  mat(&L::pos_w, "attn.linear_pos.weight", d, d);
  t.push_back({&L::pos_bias_u, "attn.pos_bias_u", V, {Dim{kHeadDim}, Dim{kHeads}}});
  t.push_back({&L::pos_bias_v, "attn.pos_bias_v", V, {Dim{kHeadDim}, Dim{kHeads}}});
  vec(&L::norm_conv_w, "norm_conv.weight", d);
  vec(&L::norm_conv_b, "norm_conv.bias", d);
  t.push_back({&L::pw1_w, "conv.pointwise1.weight", C, {one, d, Dim{kModel2}}});
  t.push_back({&L::dw_w, "conv.depthwise.weight", C, {Dim{kKernel}, one, d}});
  t.push_back({&L::pw2_w, "conv.pointwise2.weight", C, {one, d, d}});
  vec(&L::bn_w, "conv.bn.weight", d);
  vec(&L::bn_b, "conv.bn.bias", d);
  vec(&L::bn_mean, "conv.bn.running_mean", d);
  vec(&L::bn_var, "conv.bn.running_var", d);
  vec(&L::norm_ff2_w, "norm_ff2.weight", d);
  vec(&L::norm_ff2_b, "norm_ff2.bias", d);
  mat(&L::ff2_l1_w, "ff2.linear1.weight", d, f);
  mat(&L::ff2_l2_w, "ff2.linear2.weight", f, d);
  vec(&L::norm_out_w, "norm_out.weight", d);
  vec(&L::norm_out_b, "norm_out.bias", d);
  vec(&L::ff1_l1_b, "ff1.linear1.bias", f);
  vec(&L::ff1_l2_b, "ff1.linear2.bias", d);
  vec(&L::q_b, "attn.linear_q.bias", d);
  vec(&L::k_b, "attn.linear_k.bias", d);
  vec(&L::v_b, "attn.linear_v.bias", d);
  vec(&L::out_b, "attn.linear_out.bias", d);
  vec(&L::pw1_b, "conv.pointwise1.bias", Dim{kModel2});
  vec(&L::dw_b, "conv.depthwise.bias", d);
  vec(&L::pw2_b, "conv.pointwise2.bias", d);
  vec(&L::ff2_l1_b, "ff2.linear1.bias", f);
  vec(&L::ff2_l2_b, "ff2.linear2.bias", d);
  return t;
}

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
  using P = vocrin::parakeet::ParakeetWeights;
  using namespace width;
  const Dim d{kModel}, ch{kChannels}, g{kTf}, s{kSpeakers}, one = fixed_dim(1), three = fixed_dim(3);
  auto n = [&](const char* name) { return prefix + name; };
  auto pre = [](ggml_tensor* P::*f) { return static_cast<ggml_tensor* W::*>(f); };
  auto hd = [](ggml_tensor* HeadWeights::*f) { return static_cast<ggml_tensor* W::*>(f); };
  NameTable<W> t;
  t.tensors({
      {pre(&P::conv0_w), n("enc.pre_encode.conv.0.weight"), C, {three, three, one, ch}},
      {pre(&P::conv0_b), n("enc.pre_encode.conv.0.bias"), V, {ch}},
      {pre(&P::conv2_w), n("enc.pre_encode.conv.2.weight"), C, {three, three, one, ch}},
      {pre(&P::conv2_b), n("enc.pre_encode.conv.2.bias"), V, {ch}},
      {pre(&P::conv3_w), n("enc.pre_encode.conv.3.weight"), C, {one, one, ch, ch}},
      {pre(&P::conv3_b), n("enc.pre_encode.conv.3.bias"), V, {ch}},
      {pre(&P::conv5_w), n("enc.pre_encode.conv.5.weight"), C, {three, three, one, ch}},
      {pre(&P::conv5_b), n("enc.pre_encode.conv.5.bias"), V, {ch}},
      {pre(&P::conv6_w), n("enc.pre_encode.conv.6.weight"), C, {one, one, ch, ch}},
      {pre(&P::conv6_b), n("enc.pre_encode.conv.6.bias"), V, {ch}},
      {pre(&P::pre_out_w), n("enc.pre_encode.out.weight"), M, {Dim{kPreOut}, d}},
      {pre(&P::pre_out_b), n("enc.pre_encode.out.bias"), V, {d}},
  });
  t.layers(n("enc.blocks.%d.").c_str(), static_cast<std::vector<vocrin::parakeet::ParakeetBlockWeights> W::*>(&P::blocks),
           StackWidths{kLayers, kModel, kFfn}, block_rows());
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
  w[kLayers] = hp.enc_n_layers;
  w[kModel] = hp.enc_d_model;
  w[kFfn] = hp.enc_d_ff;
  w[kChannels] = hp.enc_subsampling_channels;
  w[kPreOut] = int64_t(hp.enc_subsampling_channels) *
               vocrin::parakeet::frequency_bins_after_subsampling(hp.num_mels, vocrin::parakeet::AttContextStyle::regular);
  w[kHeads] = hp.enc_n_heads;
  w[kHeadDim] = hp.enc_n_heads > 0 ? hp.enc_d_model / hp.enc_n_heads : 0;
  w[kKernel] = hp.enc_conv_kernel;
  w[kModel2] = 2 * int64_t(hp.enc_d_model);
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

void fill_encoder_config(const Hparams& hp, vocrin::parakeet::ParakeetHParams* e) {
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
  e->att_context_style = vocrin::parakeet::AttContextStyle::regular;
  e->conv_norm_type = vocrin::parakeet::ConvNormType::batch_norm;
  e->num_mels = hp.num_mels;
  e->sample_rate = hp.sample_rate;
  e->n_fft = hp.n_fft;
  e->win_length = hp.win_length;
  e->hop_length = hp.hop_length;
  e->normalize = hp.normalize;
  e->dither = hp.dither;
  e->pre_emphasis = hp.pre_emphasis;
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

vocrin_status fuse_batch_norm(std::vector<vocrin::parakeet::ParakeetBlockWeights>& blocks, int D,
                              ggml_backend_t backend, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  if (blocks.empty()) return VOCRIN_STATUS_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr || D < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ggml_init_params ip{blocks.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  *out_ctx = ggml_init(ip);
  if (*out_ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  for (auto& b : blocks) {
    b.bn_scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, D);
    b.bn_shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, D);
  }
  *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
  if (*out_buffer == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const size_t n = size_t(D), bytes = n * sizeof(float);
  std::vector<float> w(n), bias(n), mean(n), var(n), scale(n), shift(n);
  for (auto& b : blocks) {
    ggml_backend_tensor_get(b.bn_w, w.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_b, bias.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(b.bn_var, var.data(), 0, bytes);
    for (size_t c = 0; c < n; ++c) {
      scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
      shift[c] = std::fma(-mean[c], scale[c], bias[c]);
    }
    ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, bytes);
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status prepare_batch_norm(Diarizer* d, ggml_backend_t backend, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer) {
  if (d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return fuse_batch_norm(static_cast<vocrin::parakeet::ParakeetWeights&>(d->weights).blocks, d->hparams.enc_d_model, backend, out_ctx, out_buffer);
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
