// The GigaAM model: GGUF keys and their checks, the weights of the chosen head, the host copies
// of the head and the front end's window and filterbank.
#include <ggml-backend.h>

#include <string>
#include <vector>

#include "core/graph/blocks/host_weights.h"
#include "core/family_load.h"
#include "core/key_table.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "gigaam/gigaam.h"
#include "gigaam/gigaam_names.h"

namespace vocrin::gigaam {

// Positional table, so the entries must stay in the field order of vocrin_arch_ops. The filled
// slots are load, session creation, the single run and the batched run; a null slot is an
// operation this family does not supply. load and init_context hand the same table on to the
// shared helpers.
const vocrin_arch_ops arch_ops = {
    "gigaam", load,    init_context, run,     run_batch, nullptr,
    nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

constexpr const char* kWho = "gigaam";
constexpr const char* kDefaultVariant = "gigaam-v3-e2e-rnnt";
// Published as the max_audio_ms capability. The run code has its own constant of the same value
// and only warns beyond it, so change the two together.
constexpr int kMaxAudioMs = 25000;

// Uses a reader of its own ahead of the other keys, because the head kind decides which of them
// are required. An unknown string is an error; there is no default head.
vocrin_status read_head_kind(const gguf_context* g, Hparams* hp) {
  std::string kind;
  KeyReader r(g, kWho);
  r.required(key::kHeadKind, &kind);
  if (!r.ok()) return r.status();
  if (kind == "rnnt") hp->head_kind = HeadKind::rnnt;
  else if (kind == "ctc") hp->head_kind = HeadKind::ctc;
  else return load_error("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  return VOCRIN_STATUS_OK;
}

vocrin_status check_encoder(const Hparams& hp) {
  // The test for n_heads < 1 comes first so that the remainder is never taken by zero. With
  // d_model 768, 16 heads pass at 48 values per head, while 10 heads leave a remainder of 8 and
  // are refused.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
    return load_error("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  if (hp.self_attention_model != "rotary")
    return load_error("gigaam: unsupported self_attention_model=%s (expected rotary)",
                      hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return load_error("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  return VOCRIN_STATUS_OK;
}

// Bounds before anything is allocated. Beyond the keys' own rules: the first convolution takes
// the front end's bands, the window fits the FFT, the hop moves, the convolution module keeps the
// length (an odd kernel) and the predictor is one LSTM layer.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  // The filterbank is sized from num_mels and the first convolution from feat_in, so unequal
  // values would give two shapes that cannot be joined.
  if (hp.feat_in != hp.num_mels)
    return load_error("gigaam: %s=%d differs from %s=%d", key::kFeatIn, hp.feat_in, key::kFrontendNumMels,
                      hp.num_mels);
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Rows are key, value, lowest and highest allowed. The layer count is capped by the number of
  // tensors in the file, so a corrupt count cannot ask for more blocks than could exist.
  // win_length takes n_fft as its upper bound, which the row for n_fft limits in turn.
  vocrin_status st = check_ranges(kWho, {{key::kNLayers, hp.n_layers, 0, n_tensors},
                                         {key::kDModel, hp.d_model, 1, kMaxWidth},
                                         {key::kDFf, hp.d_ff, 1, kMaxWidth},
                                         {key::kConvKernel, hp.conv_kernel, 1, 1023},
                                         {key::kSubsKernelSize, hp.subs_kernel_size, 1, 1023},
                                         {key::kFrontendNumMels, hp.num_mels, 1, 1024},
                                         {key::kFrontendSampleRate, hp.sample_rate, 1, 1 << 20},
                                         {key::kFrontendNFft, hp.n_fft, 1, 1 << 16},
                                         {key::kFrontendWinLength, hp.win_length, 1, hp.n_fft},
                                         {key::kFrontendHopLength, hp.hop_length, 1, 1 << 16}});
  if (st == VOCRIN_STATUS_OK) st = keys::check_layers(g, kWho, key::kNLayers, hp.n_layers, vocrin::tensor::kEncBlock);
  if (st != VOCRIN_STATUS_OK) return st;
  // A kernel of k taps shortens the sequence by k - 1, which equal padding on both sides restores
  // only when k - 1 is even: 31 taps need 15 and 15, 32 taps would need 15 and 16.
  if (hp.conv_kernel % 2 == 0)
    return load_error("gigaam: %s=%d is even; the convolution module keeps the length only with an odd kernel",
                      key::kConvKernel, hp.conv_kernel);
  // The class count and the key that supplied it travel together, so the token check below serves
  // both heads and can name the right key.
  int64_t classes = 0;
  const char* classes_key = nullptr;
  if (hp.head_kind == HeadKind::ctc) {
    classes = hp.head_num_classes, classes_key = key::kHeadNumClasses;
    st = check_ranges(kWho, {{key::kHeadNumClasses, hp.head_num_classes, 1, int64_t(1) << 24}});
  } else {
    classes = hp.joint_num_classes, classes_key = key::kJointNumClasses;
    // The range 1 to 1 for the layer count accepts exactly one predictor layer. The lower bound of
    // 1 on the classes keeps classes - 1 from going negative: 1025 classes mean 1024 tokens, with
    // the blank at index 1024.
    st = check_ranges(kWho, {{key::kPredHidden, hp.pred_hidden, 1, kMaxWidth},
                             {key::kPredNLayers, hp.pred_n_layers, 1, 1},
                             {key::kJointHidden, hp.joint_hidden, 1, kMaxWidth},
                             {key::kJointNumClasses, hp.joint_num_classes, 1, int64_t(1) << 24}});
  }
  if (st != VOCRIN_STATUS_OK) return st;
  // The blank is the last class; every other class is a token.
  if ((st = check_token_list(kWho, classes_key, classes - 1, tok)) != VOCRIN_STATUS_OK) return st;
  // Comes last because the table's widths are computed from the values bounded above. The list
  // holds the front end, the encoder and the chosen head, not the other head's tensors.
  return check_file_tensors(g, weight_table(hp.head_kind).list(table_widths(hp)), kWho);
}

// The pointwise convolutions as matrices, then the encoder graph of one utterance built and
// dropped: its products' weights are packed now, not by the first run.
void pack_at_load(GigaamModel* m) {
  // Must precede the graph build below, which uses these weights. A convolution of kernel width 1
  // is a matrix product over the channels, so the change of shape loses nothing.
  for (BlockTensors& b : m->weights.blocks) {
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  const Hparams& hp = m->hparams;
  // Looks for a mel length that leaves at least 32 encoder frames, doubling up to 4096 at most. By
  // the rule the run code uses for its masks, (T - 1) / 4 + 1, the starting value of 128 already
  // gives 32.
  int T = 128;
  while (stage_length(hp, T, 2) < 32 && T < 4096) T *= 2;
  vocrin::graph::pack_weights_at_load(size_t(8) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    // One utterance, no masks, flash attention off and an empty tap. Sessions turn flash attention
    // on, so this graph is not identical to the one a run builds.
    build_encoder_graph(&eg, ctx, m->weights, hp, T, m->backend_name.c_str(), 1, false, false, {});
  });
}

// The order matters: the file checks need the tokenizer and the hyperparameters, binding needs
// checked widths, and packing, the host head and the front end read loaded tensors. The first
// failure is returned and the later steps are skipped.
vocrin_status load_steps(GigaamModel* m, const vocrin::FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  // Defaults for the family, written before read_file_capabilities so that whatever it sets from
  // the file wins.
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.streaming = 0;
  m->caps.lang_detect = 0;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_TOKEN;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  m->caps.max_audio_ms = kMaxAudioMs;
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  if ((st = check_against_file(f.g, m->hparams, m->tok)) != VOCRIN_STATUS_OK) return st;
  // The callback binds the names of the chosen head's table to tensors in ctx, using the same
  // table and widths as check_against_file, so what was checked is what gets bound.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    return weight_table(m->hparams.head_kind).bind(ctx, table_widths(m->hparams), kWho, &m->weights);
  });
  if (st != VOCRIN_STATUS_OK) return st;
  pack_at_load(m);
  if (!build_host_head(m->weights, m->hparams, &m->head)) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  init_front_end(&m->front, m->hparams, m->weights);
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Duration of one encoder frame, which spans four mel hops. A hop of 160 samples at 16000 Hz gives
// 4 * 160 * 1000 / 16000 = 40 ms. The division truncates, and a hop or rate that is not positive
// gives 0 instead of dividing by zero.
int64_t frame_ms(const Hparams& hp) {
  if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  return int64_t(4) * hp.hop_length * 1000 / hp.sample_rate;
}

// Fills hp group by group, with the consistency checks placed after the keys they compare. On
// failure hp may be partly filled, so use it only when the status is OK.
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin_status st = read_head_kind(g, hp); st != VOCRIN_STATUS_OK) return st;
  KeyReader r(g, kWho);
  r.required(key::kNLayers, &hp->n_layers)
      .required(key::kDModel, &hp->d_model)
      .required(key::kNHeads, &hp->n_heads)
      .required(key::kDFf, &hp->d_ff)
      .required(key::kConvKernel, &hp->conv_kernel)
      .required(key::kSubsamplingFactor, &hp->subsampling_factor)
      .required(key::kSubsKernelSize, &hp->subs_kernel_size)
      .required(key::kPosEmbMaxLen, &hp->pos_emb_max_len)
      .required(key::kFeatIn, &hp->feat_in)
      .required(key::kSelfAttentionModel, &hp->self_attention_model)
      .required(key::kConvNormType, &hp->conv_norm_type)
      .then([&] { return check_encoder(*hp); });
  // Only the chosen head's keys are required; the other head's fields keep the values they came in
  // with. table_widths still copies those, but the chosen head's table has no row that uses them.
  if (hp->head_kind == HeadKind::ctc) {
    r.required(key::kHeadFeatIn, &hp->head_feat_in).required(key::kHeadNumClasses, &hp->head_num_classes).then([&]() -> vocrin_status {
      if (hp->head_feat_in != hp->d_model)
        return load_error("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp->head_feat_in, hp->d_model);
      return VOCRIN_STATUS_OK;
    });
  } else {
    r.required(key::kPredHidden, &hp->pred_hidden)
        .required(key::kPredNLayers, &hp->pred_n_layers)
        .required(key::kPredVocab, &hp->pred_vocab)
        .required(key::kJointHidden, &hp->joint_hidden)
        .required(key::kJointNumClasses, &hp->joint_num_classes)
        .required(key::kJointActivation, &hp->joint_activation)
        .then([&]() -> vocrin_status {
          // The embedding has a row per class, the blank included, so the predictor's vocabulary
          // must equal the joint's class count and not the token count.
          if (hp->pred_vocab != hp->joint_num_classes)
            return load_error("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp->pred_vocab,
                              hp->joint_num_classes);
          return VOCRIN_STATUS_OK;
        });
  }
  // kFrontendCenter is the one optional key and reads as false when absent; a file lacking another
  // key of this group is refused.
  r.required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .required(key::kFrontendDither, &hp->dither)
      .required(key::kFrontendPreEmphasis, &hp->pre_emphasis)
      .required(key::kFrontendFMin, &hp->f_min)
      .required(key::kFrontendFMax, &hp->f_max)
      .optional(key::kFrontendCenter, false, &hp->center)
      .required(key::kFrontendMelNorm, &hp->mel_norm)
      .required(key::kFrontendLogClampMin, &hp->log_clamp_min)
      .required(key::kFrontendLogClampMax, &hp->log_clamp_max);
  return r.status();
}

bool tensor_to_host(const ggml_tensor* t, std::vector<float>* out) {
  return vocrin::graph::host_values(t, out, "gigaam decoder");
}

// Starts from an empty HostHead, so a repeated call leaves nothing stale. A false result can come
// with some vectors filled, and load_steps turns it into a load error.
bool build_host_head(const Tensors& t, const Hparams& hp, HostHead* h) {
  *h = HostHead{};
  bool ok = true;
  // The copy stands before "&& ok" on purpose: the other way round, the first failure would
  // short-circuit the later copies and whatever they report.
  auto get = [&](const ggml_tensor* x, std::vector<float>* v) { ok = tensor_to_host(x, v) && ok; };
  if (hp.head_kind == HeadKind::ctc) {
    get(t.ctc_w, &h->ctc_w);
    get(t.ctc_b, &h->ctc_b);
    return ok;
  }
  get(t.embed, &h->embed);
  // The outer vectors get their final size before the loop because get writes through pointers to
  // their elements.
  h->wx.resize(t.lstm.size()), h->wh.resize(t.lstm.size()), h->bias.resize(t.lstm.size());
  for (size_t i = 0; i < t.lstm.size(); ++i) {
    get(t.lstm[i].wx, &h->wx[i]);
    get(t.lstm[i].wh, &h->wh[i]);
    get(t.lstm[i].bias, &h->bias[i]);
  }
  get(t.joint_enc_w, &h->joint_enc_w);
  get(t.joint_enc_b, &h->joint_enc_b);
  get(t.joint_pred_w, &h->joint_pred_w);
  get(t.joint_pred_b, &h->joint_pred_b);
  get(t.joint_out_w, &h->joint_out_w);
  get(t.joint_out_b, &h->joint_out_b);
  return ok;
}

// Copies raw bytes into float vectors, so both tensors must hold 32-bit floats with at least as
// many elements as hp implies. It runs after the weights are loaded.
void init_front_end(FrontEnd* fe, const Hparams& hp, const Tensors& t) {
  fe->num_mels = hp.num_mels;
  fe->n_fft = hp.n_fft;
  fe->win_length = hp.win_length;
  fe->hop_length = hp.hop_length;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 320 points give 161.
  // table_widths uses the same formula for the stored filterbank.
  fe->n_bins = hp.n_fft / 2 + 1;
  fe->window.assign(size_t(hp.win_length), 0.0f);
  ggml_backend_tensor_get(t.window, fe->window.data(), 0, fe->window.size() * sizeof(float));
  // The bins are the fast dimension: the weight of bin k for band j is at j * n_bins + k.
  fe->filterbank.assign(size_t(fe->n_bins) * size_t(hp.num_mels), 0.0f);
  ggml_backend_tensor_get(t.mel_filterbank, fe->filterbank.data(), 0, fe->filterbank.size() * sizeof(float));
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<GigaamModel>(lc, params, out, arch_ops,
                                          [](GigaamModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<GigaamSession>(model, params, out, arch_ops, [&](GigaamSession& s) {
    // struct_size tells how much of the struct the caller really has, so n_ctx is read only when
    // it is large enough. Null or shorter parameters give 0.
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s.encoder_use_flash = true;
  });
}

}  // namespace vocrin::gigaam
