// The Sortformer model: its keys, its weight table, batch-norm folding and the load.
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/blocks/host_weights.h"
#include "core/key_table.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/model_loader.h"
#include "sortformer/sortformer.h"
#include "sortformer/sortformer_chunk.h"

namespace vocrin::sortformer {

// The address of this table also identifies the family: run() compares a model's ops pointer with
// it before downcasting, while load() and init_context() pass the same table to the shared
// helpers.
const vocrin_arch_ops arch_ops = {
    "sortformer", load,    init_context, run,     nullptr,     nullptr,
    nullptr,      nullptr, nullptr,      nullptr, ext_validate, run_prepare,
};

namespace {

constexpr const char* kWho = "sortformer";
// Stands in for the variant name when the file carries none.
constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;


// Rows for one block of the transformer stack. The shapes use named widths, not numbers, so the
// table can be built before a file is read; table_widths() supplies the numbers at bind time. A
// weight lists its input width first and its output width second, the one its bias shares: with
// tf_d_model 192 and tf_d_ff 768, ff.in.weight is 192 x 768 and ff.in.bias is 768.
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

// Lists the tensors in the order data passes through them: encoder, projection to the transformer
// width, transformer stack, speaker heads. The prefix goes in front of the names, so one table
// serves a file of its own (empty prefix) and a diarizer embedded in another model's file.
NameTable<DiarizerWeights> weight_table(const std::string& prefix) {
  using W = DiarizerWeights;
  using namespace width;
  const Dim d{kModel}, g{kTf}, s{kSpeakers};
  auto n = [&](const char* name) { return prefix + name; };
  // The table is typed on DiarizerWeights, but these fields belong to its base HeadWeights. A
  // pointer to a base member converts to a pointer to a derived member, which lets the head rows
  // share one table with the encoder rows.
  auto hd = [](ggml_tensor* HeadWeights::*f) { return static_cast<ggml_tensor* W::*>(f); };
  NameTable<W> t;
  conformer::add_encoder_rows(t, prefix, true, true);
  t.tensors({{hd(&HeadWeights::encoder_proj_w), n("diar.encoder_proj.weight"), M, {d, g}},
             {hd(&HeadWeights::encoder_proj_b), n("diar.encoder_proj.bias"), V, {g}}});
  // %d takes the block number, so with the prefix "x." the query weight of block 2 is named
  // x.tf.blocks.2.attn.q.weight. The block count comes from the kTfLayers slot.
  t.layers(n("tf.blocks.%d.").c_str(), static_cast<std::vector<TransformerBlock> W::*>(&HeadWeights::blocks), StackWidths{kTfLayers, kTf, kTfFfn}, transformer_rows());
  // The two speaker heads differ in input width: with tf_d_model 192 and 4 speakers,
  // single_spk_head is 192 x 4 and spk_head is 384 x 4.
  t.tensors({{hd(&HeadWeights::fc1_w), n("diar.fc1.weight"), M, {g, g}},
             {hd(&HeadWeights::fc1_b), n("diar.fc1.bias"), V, {g}},
             {hd(&HeadWeights::single_spk_head_w), n("diar.single_spk_head.weight"), M, {g, s}},
             {hd(&HeadWeights::single_spk_head_b), n("diar.single_spk_head.bias"), V, {s}},
             {hd(&HeadWeights::spk_head_w), n("diar.spk_head.weight"), M, {Dim{kTf2}, s}},
             {hd(&HeadWeights::spk_head_b), n("diar.spk_head.bias"), V, {s}}});
  return t;
}

// Turns the hyperparameters into the numbers behind the named widths in weight_table(). The two
// must agree: a width used in a row needs its slot filled here, since a slot left alone keeps the
// value 0.
Widths table_widths(const Hparams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  conformer::EncoderHParams enc;
  fill_encoder_config(hp, &enc);
  conformer::set_encoder_widths(w, enc, false);
  w[kTfLayers] = hp.tf_n_layers;
  w[kTf] = hp.tf_d_model;
  w[kTfFfn] = hp.tf_d_ff;
  // The cast widens before the multiplication, so the doubling is done in 64 bits.
  w[kTf2] = 2 * int64_t(hp.tf_d_model);
  w[kSpeakers] = hp.max_speakers;
  return w;
}

namespace {

KeyTable<Hparams> make_key_table() {
  using H = Hparams;
  using vocrin::kMaxPositions;
  using vocrin::kMaxWidth;
  const std::string p = "stt.sortformer.";
  KeyTable<H> t(kWho);
  // The rows with a lambda as upper bound compare with another field, whose own row stands above:
  // d_model before n_heads, n_fft before win_length and hop_length. Keep that order when adding
  // rows. The lower bound of 1 on the head counts also lets read_hparams() take remainders by them
  // without dividing by zero. A fifo_len of 0 is legal and sends new frames straight on to the
  // speaker cache.
  t.u32(p + "max_speakers", VOCRIN_FIELD(max_speakers), 1, 64)
      .u32(p + "frame_hop", VOCRIN_FIELD(frame_hop), 1, kMaxPositions)
      // A diarizer inside another model's file has its tensors under a prefix: counts against the
      // file's tensors only.
      .u32(p + "encoder.n_layers", VOCRIN_FIELD(enc_n_layers), 1, kFileTensors)
      .u32(p + "encoder.d_model", VOCRIN_FIELD(enc_d_model), 1, kMaxWidth)
      .u32(p + "encoder.n_heads", VOCRIN_FIELD(enc_n_heads), 1, [](const H& h) { return h.enc_d_model; })
      .u32(p + "encoder.d_ff", VOCRIN_FIELD(enc_d_ff), 1, kMaxWidth)
      .u32(p + "encoder.conv_kernel", VOCRIN_FIELD(enc_conv_kernel), 1, 1023)
      // The pre-encoder's three stride-2 stages.
      .u32(p + "encoder.subsampling_factor", VOCRIN_FIELD(enc_subsampling_factor), 8, 8)
      .u32(p + "encoder.subsampling_channels", VOCRIN_FIELD(enc_subsampling_channels), 1, kMaxWidth)
      .u32(p + "encoder.feat_in", VOCRIN_FIELD(enc_feat_in), 0, kMaxWidth)
      .u32(p + "encoder.pos_emb_max_len", VOCRIN_FIELD(enc_pos_emb_max_len), 1, kMaxPositions)
      .text(p + "encoder.conv_norm_type", VOCRIN_FIELD(enc_conv_norm_type))
      .u32(p + "transformer.n_layers", VOCRIN_FIELD(tf_n_layers), 1, kFileTensors)
      .u32(p + "transformer.d_model", VOCRIN_FIELD(tf_d_model), 1, kMaxWidth)
      .u32(p + "transformer.n_heads", VOCRIN_FIELD(tf_n_heads), 1, [](const H& h) { return h.tf_d_model; })
      .u32(p + "transformer.d_ff", VOCRIN_FIELD(tf_d_ff), 1, kMaxWidth)
      .text(p + "transformer.activation", VOCRIN_FIELD(tf_activation))
      .flag(p + "transformer.pre_ln", VOCRIN_FIELD(tf_pre_ln), false)
      .u32(vocrin::key::kFrontendNumMels, VOCRIN_FIELD(num_mels), 8, vocrin::kMaxMels)
      .u32(vocrin::key::kFrontendSampleRate, VOCRIN_FIELD(sample_rate), vocrin::kMinSampleRate, vocrin::kMaxSampleRate)
      .u32(vocrin::key::kFrontendNFft, VOCRIN_FIELD(n_fft), 1, vocrin::kMaxFftSize)
      .u32(vocrin::key::kFrontendWinLength, VOCRIN_FIELD(win_length), 1, [](const H& h) { return h.n_fft; })
      .u32(vocrin::key::kFrontendHopLength, VOCRIN_FIELD(hop_length), 1, [](const H& h) { return h.n_fft; })
      .text(vocrin::key::kFrontendWindow, VOCRIN_FIELD(window))
      .text(vocrin::key::kFrontendNormalize, VOCRIN_FIELD(normalize))
      .f32(vocrin::key::kFrontendDither, VOCRIN_FIELD(dither))
      .f32(vocrin::key::kFrontendPreEmphasis, VOCRIN_FIELD(pre_emphasis))
      .u32(p + "stream.chunk_len", VOCRIN_FIELD(stream_chunk_len), 1, kMaxPositions)
      .u32(p + "stream.spkcache_len", VOCRIN_FIELD(stream_spkcache_len), 1, kMaxPositions)
      .u32(p + "stream.fifo_len", VOCRIN_FIELD(stream_fifo_len), 0, kMaxPositions)
      .u32(p + "stream.spkcache_update_period", VOCRIN_FIELD(stream_spkcache_update_period), 1, kMaxPositions);
  return t;
}

}  // namespace

const KeyTable<Hparams>& key_table() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe, and it does not depend on the start-up order of globals in other source files.
  static const KeyTable<Hparams> t = make_key_table();
  return t;
}

// Reads the keys with their single-key ranges first, then checks the rules that tie several keys
// together. When one of those later checks fails, hp already holds the values read, so a caller
// must go by the status.
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin_status st = key_table().read(g, hp); st != VOCRIN_STATUS_OK) return st;
  // The width is split evenly among the heads: 192 with 8 heads gives 24 per head, while 192 with
  // 7 heads is refused.
  if (hp->tf_d_model % hp->tf_n_heads != 0)
    return load_error("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp->tf_d_model, hp->tf_n_heads);
  // weight_table() does not depend on this flag, so binding would not notice the difference; the
  // file has to be turned away here.
  if (hp->tf_pre_ln) return load_error("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Three stride-2 stages halve the mel axis three times, so a multiple of 8 divides evenly: 128
  // becomes 64, 32 and then 16.
  if (hp->num_mels % 8 != 0 || hp->enc_d_model % hp->enc_n_heads != 0)
    return load_error("sortformer: stt.frontend.num_mels=%d must be a multiple of 8 and "
                      "stt.sortformer.encoder.d_model=%d of stt.sortformer.encoder.n_heads=%d",
                      hp->num_mels, hp->enc_d_model, hp->enc_n_heads);
  return vocrin::check_mel_config("sortformer", mel_config(*hp));
}

// Copies the encoder's share of the hyperparameters into the form the shared conformer code takes.
// Both table_widths() and the load paths call it, so the widths used for binding and the
// configuration used for the graph come from the same values.
void fill_encoder_config(const Hparams& hp, vocrin::conformer::EncoderHParams* e) {
  e->n_layers = hp.enc_n_layers;
  e->d_model = hp.enc_d_model;
  e->n_heads = hp.enc_n_heads;
  e->d_ff = hp.enc_d_ff;
  e->conv_kernel = hp.enc_conv_kernel;
  e->subsampling_factor = hp.enc_subsampling_factor;
  e->subsampling_channels = hp.enc_subsampling_channels;
  e->pos_emb_max_len = hp.enc_pos_emb_max_len;
  // The bias, scaling and attention context settings are the same for each file; no key sets them.
  e->use_bias = true;
  e->xscaling = true;
  e->att_context_left = -1;
  e->att_context_right = -1;
  e->num_mels = hp.num_mels;
}

// The single source of the front-end settings: read_hparams() checks this configuration and
// load_steps() builds the MelFrontend from it, so what was checked is what runs. The frequency
// range, padding and window are constants here.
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

// Needs d->hparams filled in beforehand, because the expected shapes are computed from them.
vocrin_status bind_tensors(ggml_context* ctx, const std::string& prefix, Diarizer* d) {
  if (ctx == nullptr || d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return weight_table(prefix).bind(ctx, table_widths(d->hparams), kWho, &d->weights);
}

// Loads a diarizer whose tensors may sit under a prefix; a null prefix means none. Hyperparameters
// come first, since both the encoder configuration and the binding read them. Batch-norm folding
// is not part of this and is left to prepare_batch_norm().
vocrin_status load_diarizer(const gguf_context* g, ggml_context* ctx, const char* prefix, Diarizer* d) {
  if (g == nullptr || ctx == nullptr || d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_status st = read_hparams(g, &d->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  fill_encoder_config(d->hparams, &d->encoder);
  return bind_tensors(ctx, prefix != nullptr ? prefix : "", d);
}

// Hands a context and a buffer back through the out parameters. SortformerModel keeps them in
// bn_ctx and bn_buffer and frees them in its destructor.
vocrin_status prepare_batch_norm(Diarizer* d, ggml_backend_t backend, ggml_context** out_ctx,
                                 ggml_backend_buffer_t* out_buffer) {
  if (d == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The cast picks the encoder's blocks; HeadWeights has a member of the same name for the
  // transformer stack.
  auto& blocks = static_cast<conformer::EncoderWeights&>(d->weights).blocks;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(blocks), d->hparams.enc_d_model, backend, {},
                                         out_ctx, out_buffer, kWho);
}

SortformerModel::~SortformerModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  vocrin::contained_buffer_free(bn_buffer);
  // Cleared before release_weights() receives the whole model, so no pointer to freed memory is
  // left in it.
  bn_ctx = nullptr;
  bn_buffer = nullptr;
  vocrin::release_weights(this, &held);
}

namespace {

// Fills a fresh model step by step and stops at the first failure. What has been created by then
// already sits in the model's fields, where the destructor finds it.
vocrin_status load_steps(SortformerModel* m, const vocrin::FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->set_languages({});
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
  vocrin_status st = vocrin::read_capability_flags(f.g, &m->caps);
  if (st == VOCRIN_STATUS_OK) st = vocrin::read_language_tables(f.g, m);
  // Has to come before the mel front end, the encoder configuration and the binding callback
  // below, which take their sizes from these values.
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->diarizer.hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  fill_encoder_config(m->diarizer.hparams, &m->diarizer.encoder);
  m->mel.reset();
  m->mel = std::make_unique<vocrin::MelFrontend>(mel_config(m->diarizer.hparams));
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, "", &m->diarizer); });
  if (st != VOCRIN_STATUS_OK) return st;
  // back() on an empty vector is undefined, so this test must stay ahead of the next call.
  if (m->placement.backends.empty()) return VOCRIN_STATUS_BACKEND_ERROR;
  // Folding works on loaded weights, so it follows load_weights(). The chunk weights are packed
  // only once it has succeeded.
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
