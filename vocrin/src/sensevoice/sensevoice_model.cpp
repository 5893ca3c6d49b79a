// The SenseVoice model and session: GGUF keys and their checks, the weights, the front end.
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <string>
#include <vector>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "sensevoice/sensevoice.h"
#include "sensevoice/sensevoice_names.h"

namespace vocrin::sensevoice {

// The initialiser is positional, so the entries must follow the order of the fields in
// vocrin_arch_ops.
const vocrin_arch_ops arch_ops = {
    "sensevoice", load,    init_context, run,     run_batch, nullptr,
    nullptr,      nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

constexpr const char* kWho = "sensevoice";
constexpr int kMaxKernel = 1024;
constexpr int kMaxFrontend = 1 << 16;

// Hands back load_error's status, so a check can report and return in one statement.
vocrin_status unsupported(const char* what, const std::string& got, const char* only) {
  return load_error("sensevoice: unsupported %s \"%s\" (only \"%s\" is implemented)", what, got.c_str(), only);
}

// Bounds beyond the messages the keys have: the file's tensor count bounds the layer counts, the
// prompt rows index a table of 16.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp) {
  // A layer needs tensors of its own, so a layer count above the file's tensor count cannot be
  // genuine. The ranges are checked before the name table is expanded from these values.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  const int64_t rows = 15;
  vocrin_status st = check_ranges(kWho, {{key::kNBlocks, hp.n_blocks, 2, n_tensors},
                                         {key::kTpBlocks, hp.tp_blocks, 0, n_tensors},
                                         {key::kDModel, hp.d_model, 1, kMaxWidth},
                                         {key::kDInput, hp.d_input, 1, kMaxWidth},
                                         {key::kDFf, hp.d_ff, 1, kMaxWidth},
                                         {key::kKernelSize, hp.kernel_size, 1, kMaxKernel},
                                         {key::kFrontendWinLength, hp.win_length, 1, kMaxFrontend},
                                         {key::kFrontendHopLength, hp.hop_length, 1, kMaxFrontend},
                                         {key::kFrontendSampleRate, hp.sample_rate, 1, 1 << 20},
                                         {key::kLangAuto, hp.lang_auto, 0, rows},
                                         {key::kLangZh, hp.lang_zh, 0, rows},
                                         {key::kLangEn, hp.lang_en, 0, rows},
                                         {key::kLangYue, hp.lang_yue, 0, rows},
                                         {key::kLangJa, hp.lang_ja, 0, rows},
                                         {key::kLangKo, hp.lang_ko, 0, rows},
                                         {key::kLangNospeech, hp.lang_nospeech, 0, rows},
                                         {key::kWithItn, hp.withitn, 0, rows},
                                         {key::kWoItn, hp.woitn, 0, rows}});
  if (st != VOCRIN_STATUS_OK) return st;
  return check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
}

vocrin_status build_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  // The vocabulary size is not read from a key but set from the tokenizer, and table_widths needs
  // it for the head's rows.
  if (hp.vocab_size <= 0)
    return load_error("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                      hp.vocab_size);
  return weight_table().bind(ctx, table_widths(hp), kWho, w);
}

// The front end's sizes, without the CMVN vectors.
vocrin::KaldiFbankConfig fbank_config(const Hparams& hp) {
  vocrin::KaldiFbankConfig c;
  c.num_mel_bins = hp.num_mels;
  c.sample_rate = hp.sample_rate;
  c.frame_length = hp.win_length;
  c.frame_shift = hp.hop_length;
  c.lfr_m = hp.lfr_m;
  c.lfr_n = hp.lfr_n;
  c.feature_dim = hp.d_input;
  c.upscale_samples = hp.upscale_samples;
  // Validation uses this configuration before any weights exist, so CMVN is off here;
  // build_frontend turns it on once the vectors can be read.
  c.apply_cmvn = false;
  return c;
}

// The CMVN vectors from the weight buffer into the front end.
vocrin_status build_frontend(SenseVoiceModel* m) {
  const Hparams& hp = m->hparams;
  vocrin::KaldiFbankConfig c = fbank_config(hp);
  c.apply_cmvn = true;
  // The vectors are sized before the reads, which write d_input floats into each.
  c.cmvn_shift.resize(size_t(hp.d_input));
  c.cmvn_scale.resize(size_t(hp.d_input));
  // Read through the back end, since the weight buffer need not be in memory the CPU can address.
  ggml_backend_tensor_get(m->weights.cmvn_shift, c.cmvn_shift.data(), 0, c.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(m->weights.cmvn_scale, c.cmvn_scale.data(), 0, c.cmvn_scale.size() * sizeof(float));
  m->fbank = vocrin::make_kaldi_fbank(std::move(c));
  return VOCRIN_STATUS_OK;
}

// The head's leading rows for the packed kernel, when the head is F32, F16 or Q8_0 (whose rows
// are whole blocks, so the leading rows are the leading bytes) on a host buffer and its row count
// is not already a multiple of 32. Without the copy the stock product runs.
void split_head(SenseVoiceModel* m) {
  ggml_tensor* w = m->weights.ctc_w;
  // Rounds down to a multiple of 32: 1000 rows give 992 for the copy and leave 8 to the view.
  // Fewer than 32 rows give 0, and the head is not split.
  const int64_t rows = w->ne[1] / 32 * 32;
  const bool kept_type = w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_Q8_0;
  // The buffer's null test has to come before the host test that uses it. Contiguity is needed
  // because the copy below takes the leading bytes as one run.
  if (!kept_type || !ggml_is_contiguous(w) || rows == w->ne[1] || rows == 0 || w->buffer == nullptr ||
      !ggml_backend_buffer_is_host(w->buffer))
    return;
  // Room for the metadata of exactly one tensor, with no data allocated in the context; the buffer
  // is allocated separately below.
  ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
  HeadRows& h = m->head;
  h.ctx = ggml_init(p);
  if (h.ctx == nullptr) return;
  h.main = ggml_new_tensor_2d(h.ctx, w->type, w->ne[0], rows);
  h.buffer = ggml_backend_alloc_ctx_tensors_from_buft(h.ctx, ggml_backend_cpu_buffer_type());
  if (h.buffer == nullptr) {
    ggml_free(h.ctx);
    // Clears the freed pointer so the destructor does not free it again, and leaves main null,
    // which sends build_encoder_graph down the whole-head path.
    h = HeadRows{};
    return;
  }
  ggml_backend_buffer_set_usage(h.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // The size is that of the smaller tensor, so exactly the leading rows are copied. w->data can be
  // read directly because the buffer was found to be host memory.
  ggml_backend_tensor_set(h.main, w->data, 0, ggml_nbytes(h.main));
}

// The order matters: the tokenizer gives the vocabulary size, the file check needs that size, the
// weights are bound only after the check, and the head split, the packing and the front end all
// read loaded weights.
vocrin_status load_steps(SenseVoiceModel* m, const vocrin::FamilyLoad& f) {
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->set_languages({});
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_ITN);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  // Set after the keys are read and before check_against_file, whose width table includes the
  // vocabulary.
  m->hparams.vocab_size = int(m->tok.tokens.size());
  // Assigned after read_file_capabilities, so the 30-second limit and the lack of streaming hold
  // whatever the file says.
  m->caps.max_audio_ms = 30000;
  m->caps.streaming = 0;
  if ((st = check_against_file(f.g, m->hparams)) != VOCRIN_STATUS_OK) return st;
  st = vocrin::load_weights(m, f, &m->held,
                            [&](ggml_context* ctx) { return build_weights(ctx, m->hparams, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // Has to precede the packing step, whose graph is given the split head and so goes through the
  // copied rows.
  split_head(m);
  // The encoder graph of one utterance built and dropped: its products' weights are packed now,
  // not by the first run.
  vocrin::graph::pack_weights_at_load(size_t(16) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    // One utterance, no masks and no tap, so the head takes the same branch as an ordinary single
    // run.
    build_encoder_graph(&eg, ctx, m->weights, m->hparams, 64, 1, false, {}, &m->head);
  });
  // Comes last because the CMVN vectors are read out of the loaded weights.
  return build_frontend(m);
}

}  // namespace

// The head's copy is allocated by split_head outside the loaded weights, so it is released here:
// first the buffer, then the context that holds the tensor's metadata.
SenseVoiceModel::~SenseVoiceModel() {
  vocrin::contained_buffer_free(head.buffer);
  if (head.ctx != nullptr) ggml_free(head.ctx);
}

vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  KeyReader r(g, kWho);
  // The optional flags fall back to true when their key is absent; the other keys must be present.
  r.required(key::kNBlocks, &hp->n_blocks)
      .required(key::kTpBlocks, &hp->tp_blocks)
      .required(key::kDModel, &hp->d_model)
      .required(key::kDInput, &hp->d_input)
      .required(key::kNHeads, &hp->n_heads)
      .required(key::kDFf, &hp->d_ff)
      .required(key::kKernelSize, &hp->kernel_size)
      .required(key::kSanmShift, &hp->sanm_shift)
      .required(key::kAttentionType, &hp->attention_type)
      .optional(key::kNormalizeBefore, true, &hp->normalize_before)
      .required(key::kLangAuto, &hp->lang_auto)
      .required(key::kLangZh, &hp->lang_zh)
      .required(key::kLangEn, &hp->lang_en)
      .required(key::kLangYue, &hp->lang_yue)
      .required(key::kLangJa, &hp->lang_ja)
      .required(key::kLangKo, &hp->lang_ko)
      .required(key::kLangNospeech, &hp->lang_nospeech)
      .required(key::kWithItn, &hp->withitn)
      .required(key::kWoItn, &hp->woitn)
      .required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .required(key::kFrontendFbankStyle, &hp->fbank_style)
      .required(key::kFrontendDither, &hp->dither)
      .optional(key::kFrontendUpscaleSamples, true, &hp->upscale_samples)
      .optional(key::kFrontendSnipEdges, true, &hp->snip_edges)
      .required(key::kFrontendLfrM, &hp->lfr_m)
      .required(key::kFrontendLfrN, &hp->lfr_n);
  // Validation runs only when the reader reports success, so a missing key is reported as such and
  // not as a bad value.
  return r.ok() ? validate_hparams(*hp) : r.status();
}

vocrin_status validate_hparams(const Hparams& hp) {
  // An odd kernel has a centre: a size of 11 reaches five rows to each side, while an even size
  // has no middle row.
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
      hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return load_error(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  // Each head gets d_model / n_heads values: 512 over 4 heads is 128. The check above has already
  // ruled out zero heads, so the remainder is defined.
  if (hp.d_model % hp.n_heads != 0)
    return load_error("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return load_error("sensevoice: frontend dimensions must be positive");
  // A stacked row is lfr_m mel frames side by side: 80 bins times 7 frames need a d_input of 560.
  // The product is taken in 64 bits so that an overflow cannot pass for a match.
  if (int64_t(hp.d_input) != int64_t(hp.num_mels) * hp.lfr_m)
    return load_error("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                      hp.num_mels, hp.lfr_m, static_cast<long long>(int64_t(hp.num_mels) * hp.lfr_m));
  // These settings have a single implementation each, so any other value is refused at load
  // instead of running with the wrong arithmetic. The comparisons are exact, including case.
  if (hp.attention_type != "sanm") return unsupported("attention type", hp.attention_type, "sanm");
  if (hp.frontend_type != "kaldi_fbank_lfr") return unsupported("frontend type", hp.frontend_type, "kaldi_fbank_lfr");
  if (hp.window != "hamming") return unsupported("frontend window", hp.window, "hamming");
  if (hp.normalize != "per_feature") return unsupported("frontend normalize", hp.normalize, "per_feature");
  if (hp.fbank_style != "kaldi_htk") return unsupported("fbank_style", hp.fbank_style, "kaldi_htk");
  // The sizes are known to be positive by now; the front end's own check has the last word.
  return vocrin::check_kaldi_config(kWho, fbank_config(hp));
}

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  // The name is only a default: a variant that is already set is kept. A null context is passed on
  // for load_family to deal with.
  if (lc != nullptr && lc->variant.empty()) lc->variant = "sensevoice-small";
  return vocrin::load_family<SenseVoiceModel>(
      lc, params, out, arch_ops, [](SenseVoiceModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<SenseVoiceSession>(model, params, out, arch_ops, [&](SenseVoiceSession& s) {
    // The caller states how large its struct is, and n_ctx is read only from 20 bytes up. A
    // shorter or absent struct gives 0.
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
  });
}

int language_id(const Hparams& hp, const char* code) {
  // Tested before the string is built, because constructing std::string from null is undefined.
  if (code == nullptr) return hp.lang_auto;
  const std::string c = code;
  if (c == "zh") return hp.lang_zh;
  if (c == "en") return hp.lang_en;
  if (c == "yue") return hp.lang_yue;
  if (c == "ja") return hp.lang_ja;
  if (c == "ko") return hp.lang_ko;
  if (c == "nospeech") return hp.lang_nospeech;
  // Matching is exact, so "EN" or "en-US" also ends here and selects lang_auto instead of failing.
  return hp.lang_auto;
}

int textnorm_id(const Hparams& hp, const vocrin_run_params* params) {
  // Only an explicit OFF picks woitn; null parameters and every other control value give withitn.
  return params != nullptr && params->itn == VOCRIN_CONTROL_OFF ? hp.woitn : hp.withitn;
}

}  // namespace vocrin::sensevoice
