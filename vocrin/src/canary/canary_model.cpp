// The Canary model and session: hyperparameters, special tokens, the language table, the GGUF
// load with the folded batch norm, and the session.
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "canary/canary.h"
#include "canary/canary_names.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"

namespace vocrin::canary {

// Loads a Canary model from GGUF and prepares its sessions, reached through this table of entry
// points. load hands load_steps to the shared family loader, which reads the tokenizer and the
// hyperparameters, sets up the mel frontend, binds the weights and then reshapes them for running.
// Each step relies on the ones before it: the vocabulary size bounds the token ids, and the
// checked widths give the tensor shapes that bind_tensors expects. language_token and
// pair_advertised answer later lookups from the language table and pair list filled during the
// load.
const vocrin_arch_ops arch_ops = {
    "canary", load,    init_context, run,     run_batch, nullptr,
    nullptr,  nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

namespace {

constexpr const char* kWho = "canary";
constexpr char kPrefix[] = "stt.canary.";

// Takes a 32-bit float only; a key stored as another number type fails like a missing one. On
// failure *out keeps its old value.
vocrin_status required_f32(const gguf_context* g, const char* k, float* out) {
  const int64_t id = gguf_find_key(g, k);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_FLOAT32)
    return load_error("%s: required KV \"%s\" missing or wrong type", kWho, k);
  *out = gguf_get_val_f32(g, id);
  return VOCRIN_STATUS_OK;
}

std::string key(const char* leaf) { return std::string(kPrefix) + leaf; }

// A special-token id (INT32 or UINT32).
vocrin_status special(const gguf_context* g, const char* name, bool required, int32_t vocab, int32_t* out) {
  // Builds the full key, for example stt.canary.special.pad_id, which also serves as the name in
  // the messages.
  const std::string k = std::string(kPrefix) + "special." + name;
  const int found = gguf_get_int(g, k.c_str(), out);
  // A found id must also pass the check against the vocabulary size, whether the token is required
  // or not.
  if (found == kKeyFound) return check_token_ids(kWho, "stt.canary.decoder.vocab_size", vocab, {{k.c_str(), *out}});
  // An absent optional token is recorded as -1, the value the header gives to tokens the file does
  // not have.
  if (found == kKeyAbsent) {
    *out = -1;
    return required ? load_error("%s: required special-token KV missing: %s", kWho, k.c_str()) : VOCRIN_STATUS_OK;
  }
  // A wrong type is an error for optional tokens too; only true absence is accepted.
  return required ? load_error("%s: special-token KV %s has wrong type", kWho, k.c_str())
                  : load_error("%s: optional special-token KV %s has wrong type", kWho, k.c_str());
}

vocrin_status read_special(const gguf_context* g, int32_t vocab, SpecialTokens* t) {
  // The flag says whether a missing key stops the load, which holds for the first three names. A
  // new token needs a field in SpecialTokens and a row here.
  const struct {
    const char* name;
    bool required;
    int32_t* out;
  } rows[] = {
      {"startoftranscript_id", true, &t->startoftranscript},
      {"endoftext_id", true, &t->endoftext},
      {"pad_id", true, &t->pad},
      {"startofcontext_id", false, &t->startofcontext},
      {"nospeech_id", false, &t->nospeech},
      {"pnc_id", false, &t->pnc},
      {"nopnc_id", false, &t->nopnc},
      {"itn_id", false, &t->itn},
      {"noitn_id", false, &t->noitn},
      {"timestamp_id", false, &t->timestamp},
      {"notimestamp_id", false, &t->notimestamp},
      {"diarize_id", false, &t->diarize},
      {"nodiarize_id", false, &t->nodiarize},
      {"spkchange_id", false, &t->spkchange},
      {"audioseparator_id", false, &t->audioseparator},
      {"transcribe_id", false, &t->transcribe},
      {"translate_id", false, &t->translate},
  };
  // Stops at the first bad token, so the fields after it keep what they held before.
  for (const auto& r : rows)
    if (vocrin_status st = special(g, r.name, r.required, vocab, r.out); st != VOCRIN_STATUS_OK) return st;
  return VOCRIN_STATUS_OK;
}

// Candidate codes from the tokenizer's list, then general.languages; each kept once, with its id.
// The language keys are indexed once, so a long list costs one pass over it and the file's keys.
vocrin_status read_languages(const gguf_context* g, CanaryHParams* hp) {
  std::vector<std::string> candidates, more;
  // A missing or mistyped list is not an error; the candidates then come from general.languages
  // alone.
  if (gguf_get_string_array(g, "stt.canary.tokenizer.lang_codes", &candidates) != kKeyFound) candidates.clear();
  if (gguf_get_string_array(g, "general.languages", &more) == kKeyFound)
    candidates.insert(candidates.end(), more.begin(), more.end());
  // Cleared first, so that reading into the same object twice does not double the table.
  hp->lang_codes.clear();
  hp->lang_ids.clear();
  static constexpr std::string_view kLang = "stt.canary.special.lang.", kId = "_id";
  // The views point into the GGUF's own key strings, so the map is good only while g is open.
  std::unordered_map<std::string_view, int64_t> lang_keys;
  const int64_t n_kv = gguf_get_n_kv(g);
  for (int64_t i = 0; i < n_kv; ++i) {
    const std::string_view k = gguf_get_key(g, i);
    // The strict comparison demands at least one character between prefix and suffix. From
    // stt.canary.special.lang.en_id the code "en" remains.
    if (k.size() > kLang.size() + kId.size() && k.starts_with(kLang) && k.ends_with(kId))
      lang_keys.emplace(k.substr(kLang.size(), k.size() - kLang.size() - kId.size()), i);
  }
  // Holds views into the strings of candidates, which must therefore not change during the loop.
  std::unordered_set<std::string_view> seen;
  for (const std::string& c : candidates) {
    if (!seen.insert(c).second) continue;
    const auto at = lang_keys.find(c);
    // A language that is listed but has no id key is left out without an error, so it cannot be
    // chosen later.
    if (at == lang_keys.end()) continue;
    int32_t id = -1;
    switch (gguf_get_kv_type(g, at->second)) {
      case GGUF_TYPE_INT32: id = gguf_get_val_i32(g, at->second); break;
      // A value above the signed range turns negative here and goes to the check below in that
      // form.
      case GGUF_TYPE_UINT32: id = static_cast<int32_t>(gguf_get_val_u32(g, at->second)); break;
      default: return load_error("%s: stt.canary.special.lang.%s_id wrong type", kWho, c.c_str());
    }
    const std::string key = std::string(kLang) + c + std::string(kId);
    if (vocrin_status st = check_token_ids(kWho, "stt.canary.decoder.vocab_size", hp->vocab, {{key.c_str(), id}});
        st != VOCRIN_STATUS_OK)
      return st;
    // The two vectors are parallel: the id of lang_codes[i] is lang_ids[i], so they have to grow
    // together.
    hp->lang_codes.push_back(c);
    hp->lang_ids.push_back(id);
  }
  hp->pairs.clear();
  // An absent list is accepted and leaves pairs empty, which pair_advertised reads as no
  // restriction.
  if (gguf_get_string_array(g, "stt.translation.pairs", &hp->pairs) == kKeyWrongType)
    return load_error("%s: stt.translation.pairs wrong type", kWho);
  return VOCRIN_STATUS_OK;
}

// Clearing the lowest set bit leaves nothing when there is just one: 512 & 511 is 0, while 400 &
// 399 is 384.
bool power_of_two_or_zero(int n) { return (n & (n - 1)) == 0; }

// Returns at the first rule that fails. The positive checks come before the divisions, since a
// head count of 0 would otherwise divide by zero.
vocrin_status validate(const CanaryHParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.d_ff < 1 || e.conv_kernel < 1 ||
      e.subsampling_factor < 1 || e.subsampling_channels < 1)
    return load_error("canary: encoder hparams must be positive");
  // Each head gets an equal share of the width, for example 1024 / 8 = 128.
  if (e.d_model % e.n_heads != 0)
    return load_error("canary: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.inner_size < 1 || d.max_seq_len < 1 || hp.vocab < 1)
    return load_error("canary: decoder hparams must be positive");
  if (d.hidden_size % d.n_heads != 0)
    return load_error("canary: decoder d_model (%d) not divisible by n_heads (%d)", d.hidden_size, d.n_heads);
  // The names are compared exactly, so a different spelling or case is refused. Both silu and
  // swish are accepted.
  if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish")
    return load_error("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                      d.activation.c_str());
  if (f.type != "mel") return load_error("canary: unsupported frontend type \"%s\" (only \"mel\")", f.type.c_str());
  if (f.window != "hann") return load_error("canary: unsupported frontend window \"%s\" (only \"hann\")", f.window.c_str());
  if (f.normalize != "per_feature") return load_error("canary: unsupported frontend normalize \"%s\"", f.normalize.c_str());
  if (!power_of_two_or_zero(f.n_fft)) return load_error("canary: frontend n_fft (%d) must be a power of 2", f.n_fft);
  if (f.pad_mode != "reflect" && f.pad_mode != "constant")
    return load_error("canary: unsupported frontend pad_mode \"%s\"", f.pad_mode.c_str());
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return load_error("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                      hp.prompt_format.c_str());
  // Cross-attention reads the encoder output at the decoder's width.
  if (!hp.projection && e.d_model != d.hidden_size)
    return load_error("canary: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj", e.d_model,
                      d.hidden_size);
  // Compared with the shared decoder's fixed limit before any decoder tensor is bound.
  if (d.n_layers > aed::kMaxDecoderLayers)
    return load_error("canary: decoder n_layers (%d) above the %d supported", d.n_layers, aed::kMaxDecoderLayers);
  // Last, because it builds the mel configuration from the frontend fields tested above.
  return check_mel_config(kWho, aed::mel_config(hp));
}

}  // namespace

vocrin_status load_hparams(const gguf_context* g, CanaryHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  // The array keeps the key strings alive for the c_str() pointers used below. The reader chain
  // and the range check both address it by index, so a new key is best added at the end; one put
  // in the middle shifts the others.
  const std::string k[] = {key("encoder.n_layers"), key("encoder.d_model"), key("encoder.n_heads"),
                           key("encoder.d_ff"), key("encoder.conv_kernel"), key("encoder.subsampling_factor"),
                           key("encoder.subsampling_channels"), key("encoder.pos_emb_max_len"),
                           key("encoder.use_bias"), key("decoder.n_layers"), key("decoder.d_model"),
                           key("decoder.n_heads"), key("decoder.d_ff"), key("decoder.max_position"),
                           key("decoder.vocab_size"), key("decoder.activation"), key("decoder.pre_ln"),
                           key("decoder.learn_positional_encodings"), key("decoder.encoder_decoder_proj"),
                           key("tokenizer.prompt_format"), key("tokenizer.single_sp")};
  KeyReader r(g, kWho);
  // The order matters: vocab_size (k[14]) is read before the special tokens and the languages,
  // whose ids are checked against it.
  r.required(k[0].c_str(), &e.n_layers)
      .required(k[1].c_str(), &e.d_model)
      .required(k[2].c_str(), &e.n_heads)
      .required(k[3].c_str(), &e.d_ff)
      .required(k[4].c_str(), &e.conv_kernel)
      .required(k[5].c_str(), &e.subsampling_factor)
      .required(k[6].c_str(), &e.subsampling_channels)
      .required(k[7].c_str(), &e.pos_emb_max_len)
      .optional(k[8].c_str(), false, &e.use_bias)
      .required(k[9].c_str(), &d.n_layers)
      .required(k[10].c_str(), &d.hidden_size)
      .required(k[11].c_str(), &d.n_heads)
      .required(k[12].c_str(), &d.inner_size)
      .required(k[13].c_str(), &d.max_seq_len)
      .required(k[14].c_str(), &hp->vocab)
      .required(k[15].c_str(), &d.activation)
      .optional(k[16].c_str(), true, &hp->pre_ln)
      .optional(k[17].c_str(), false, &hp->learn_positional_encodings)
      .optional(k[18].c_str(), false, &hp->projection)
      .required(k[19].c_str(), &hp->prompt_format)
      .optional(k[20].c_str(), false, &hp->single_sp)
      .then([&] { return read_special(g, hp->vocab, &hp->special); })
      .then([&] { return read_languages(g, hp); })
      .required(vocrin::key::kFrontendType, &f.type)
      .required(vocrin::key::kFrontendNumMels, &f.num_mels)
      .required(vocrin::key::kFrontendSampleRate, &f.sample_rate)
      .required(vocrin::key::kFrontendNFft, &f.n_fft)
      .required(vocrin::key::kFrontendWinLength, &f.win_length)
      .required(vocrin::key::kFrontendHopLength, &f.hop_length)
      .required(vocrin::key::kFrontendWindow, &f.window)
      .required(vocrin::key::kFrontendNormalize, &f.normalize)
      .then([&] { return required_f32(g, vocrin::key::kFrontendDither, &f.dither); })
      .then([&] { return required_f32(g, vocrin::key::kFrontendPreEmphasis, &f.pre_emphasis); })
      .then([&] { return required_f32(g, vocrin::key::kFrontendFMin, &f.f_min); })
      .then([&] { return required_f32(g, vocrin::key::kFrontendFMax, &f.f_max); })
      .optional(vocrin::key::kFrontendPadMode, "reflect", &f.pad_mode);
  if (!r.ok()) return r.status();
  // Runs after the reader succeeded, so the required fields hold values from the file and not
  // defaults.
  if (vocrin_status st = validate(*hp); st != VOCRIN_STATUS_OK) return st;
  // Layer counts at most the file's tensors and widths within the shared bounds, before anything
  // is sized from them.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Since pos_emb_max_len has a lower bound of 1 here, the length check in the shared run applies
  // to Canary models. The vocabulary may have up to 1048576 entries.
  const vocrin_status st = check_ranges(kWho, {{k[0].c_str(), e.n_layers, 1, n_tensors},
                                               {k[1].c_str(), e.d_model, 1, kMaxWidth},
                                               {k[3].c_str(), e.d_ff, 1, kMaxWidth},
                                               {k[6].c_str(), e.subsampling_channels, 1, kMaxWidth},
                                               {k[7].c_str(), e.pos_emb_max_len, 1, kMaxPositions},
                                               {k[9].c_str(), d.n_layers, 1, n_tensors},
                                               {k[10].c_str(), d.hidden_size, 1, kMaxWidth},
                                               {k[12].c_str(), d.inner_size, 1, kMaxWidth},
                                               {k[14].c_str(), hp->vocab, 1, int64_t(1) << 20}});
  return st;
}

// Binds in three parts: the table up to the embedding, the embedding by hand, and the rest of the
// table. It only looks up and checks tensors in ctx, and w then points at them.
vocrin_status bind_tensors(ggml_context* ctx, const CanaryHParams& hp, aed::Weights* w) {
  const Widths widths = table_widths(hp);
  // hp.projection selects the table variant, and the same value must go to both halves.
  vocrin_status st = weight_table(hp.projection, TablePart::before_embedding).bind(ctx, widths, kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  ggml_tensor* e = ggml_get_tensor(ctx, tensor::kTokenEmbd);
  if (e == nullptr) return load_error("canary: missing tensor \"%s\"", tensor::kTokenEmbd);
  // ggml lists the innermost dimension first, so a width of 1024 and 5000 tokens must appear as
  // [1024, 5000].
  if (e->ne[0] != hp.dec.hidden_size || e->ne[1] != hp.vocab)
    return load_error("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                      static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1]),
                      static_cast<long long>(hp.dec.hidden_size), static_cast<long long>(hp.vocab));
  w->token_embd = e;
  return weight_table(hp.projection, TablePart::after_embedding).bind(ctx, widths, kWho, w);
}

// The match is exact and case-sensitive. With codes {"en", "de"} and ids {10, 11}, "de" gives 11
// and "DE" gives -1.
int32_t language_token(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < hp.lang_codes.size(); ++i)
    if (hp.lang_codes[i] == code) return hp.lang_ids[i];
  return -1;
}

bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target) {
  if (hp.pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  // Pairs have a direction: "en>de" in the list does not allow German to English, which needs
  // "de>en".
  const std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : hp.pairs)
    if (p == pair) return true;
  return false;
}

namespace {

// Fills the model in place. An error returns at once and leaves it partly filled, so the steps
// assume a freshly made model.
vocrin_status load_steps(CanaryModel* m, const vocrin::FamilyLoad& f) {
  const gguf_context* g = f.g;
  // Set before read_file_capabilities, which also gets m, so whatever it writes wins over these
  // values.
  m->caps.sample_rate = 16000;
  m->caps.translate = 1;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_NONE;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_PNC);
  // Each call runs only if the ones before it succeeded, and st keeps the first failure.
  vocrin_status st = vocrin::read_file_capabilities(g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(g);
  if (st == VOCRIN_STATUS_OK) st = load_hparams(g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  CanaryHParams& hp = m->hparams;
  // Needs the checked hyperparameters, so it follows load_hparams and replaces any earlier value.
  // The run's too-long message quotes it in seconds.
  m->caps.max_audio_ms = aed::max_audio_ms(hp);
  // A tokenizer without a token list skips this test. Otherwise the sizes must agree, so that each
  // id the decoder can output has a token.
  if (!m->tok.tokens.empty() && int64_t(m->tok.tokens.size()) != hp.vocab)
    return load_error("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.vocab);
  // The tokenizer's own end id has priority. With eos_id = -1 and endoftext = 3 the decoder stops
  // at 3. hp refers to the model's own parameters, so the run sees this value.
  hp.eos = m->tok.eos_id >= 0 ? m->tok.eos_id : hp.special.endoftext;
  if (hp.eos < 0)
    return load_error(
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");

  vocrin::MelFrontendConfig mc = aed::mel_config(hp);
  // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 gives 257, and with 128 mel bands the
  // filterbank holds 32896 floats.
  const size_t n_fb = size_t(hp.fe.num_mels) * size_t(hp.fe.n_fft / 2 + 1);
  // Results 0 and 1 both let the load go on; a higher one ends it. The window below is read by the
  // same rule.
  if (read_tensor_f32(g, f.path, tensor::kMelFilterbank, n_fb, f.who, &mc.filterbank) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, f.path, tensor::kWindow, size_t(hp.fe.win_length), f.who, &mc.window_values) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // Follows both reads, because the frontend is built from the configuration they fill.
  // CanaryModel::view passes a pointer to this object, or null while it is empty.
  m->mel_frontend.emplace(mc);

  // bind_tensors is passed as a callback because the ggml context it needs comes from
  // load_weights.
  st = vocrin::load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // Works on loaded weight values, so it cannot move above load_weights. What it derives belongs
  // to m->derived, which the model's destructor releases.
  if (aed::fuse_batch_norm(m->placement, hp.enc.d_model, &m->weights, &m->derived) != VOCRIN_STATUS_OK)
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  if ((st = aed::promote_pointwise(m->placement, kWho, &m->weights, &m->derived)) != VOCRIN_STATUS_OK) return st;
  // Comes last so that it sees the weights after the batch norm has been folded in and the
  // pointwise step is done.
  aed::pack_at_load(&m->weights, hp, m->backend_name.c_str());
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<CanaryModel>(lc, params, out, arch_ops,
                                          [](CanaryModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<CanarySession>(model, params, out, arch_ops, [&](CanarySession& s) {
    // Without params the value is 0, and session_capacity then uses the decoder's own maximum
    // length.
    s.n_ctx = params != nullptr ? params->n_ctx : 0;
    s.kv.n_batch = 1;
    // The encoder avoids flash attention on Metal alone. The decoder uses it on all backends, and
    // batched_path requires that.
    s.encoder_use_flash = s.model->placement.primary_kind != vocrin::kBackendMetal;
    s.decoder_use_flash = true;
  });
}

}  // namespace vocrin::canary
