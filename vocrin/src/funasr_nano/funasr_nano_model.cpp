// FunASR-Nano hyperparameters, their checks against each other and the file, the load and the session.
#include <algorithm>
#include <string>

#include "core/backend_select.h"
#include "core/causal_lm/session.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/tensor_load.h"
#include "funasr_nano/funasr_nano.h"

namespace vocrin::funasr_nano {

// One table of entry points, handed to the shared harness by both load and init_context below.
const vocrin_arch_ops arch_ops = offline_arch_ops("funasr_nano", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "funasr_nano";
// The prompt's own tokens and the room for output a run keeps (max_audio_ms): a context holds
// them and an audio token.
constexpr int64_t kContextBeside = 304;
// Upper bound for the window and hop lengths in check_against_file, 65536; the kernel size has its
// own bound below.
constexpr int64_t kMaxFrontend = 1 << 16;
constexpr int64_t kMaxKernel = 1024;

std::string k(const char* leaf) { return std::string(key::kPrefix) + leaf; }

}  // namespace

// Reads the keys into hp and then checks them against each other. Nothing here compares them with
// the file's tensors; check_against_file does that later in the load.
vocrin_status read_hparams(const gguf_context* g, FunAsrNanoHparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& a = hp->adaptor;
  auto& d = hp->dec;
  auto& f = hp->fe;
  // The array owns the key strings for as long as the reader uses their c_str() pointers. The
  // chain below picks them by index, so a key inserted in the middle shifts every index after it;
  // add new ones at the end or renumber.
  const std::string ks[] = {
      k("encoder.n_blocks"), k("encoder.tp_blocks"), k("encoder.d_model"), k("encoder.d_input"),
      k("encoder.n_heads"), k("encoder.d_ff"), k("encoder.kernel_size"), k("encoder.sanm_shift"),
      k("encoder.attention_type"), k("encoder.normalize_before"),
      k("adaptor.n_blocks"), k("adaptor.encoder_dim"), k("adaptor.llm_dim"), k("adaptor.pre_ffn_dim"),
      k("adaptor.block_ffn_dim"), k("adaptor.n_heads"), k("adaptor.d_head"), k("adaptor.layer_norm_eps"),
      k("adaptor.activation"), k("adaptor.downsample_rate"), k("adaptor.use_low_frame_rate"),
      k("decoder.n_layers"), k("decoder.hidden_size"), k("decoder.intermediate_size"), k("decoder.n_heads"),
      k("decoder.n_kv_heads"), k("decoder.head_dim"), k("decoder.vocab_size"), k("decoder.max_position_embeddings"),
      k("decoder.rms_norm_eps"), k("decoder.rope_theta"), k("decoder.tie_word_embeddings"), k("decoder.activation"),
  };
  KeyReader r(g, kWho);
  // The chain is judged once, by r.ok() at its end. Keys read with optional() carry their default
  // in the call: a file without apply_cmvn reads as false and so passes the CMVN check, and one
  // without tie_word_embeddings reads as true.
  r.required(ks[0].c_str(), &e.n_blocks)
      .required(ks[1].c_str(), &e.tp_blocks)
      .required(ks[2].c_str(), &e.d_model)
      .required(ks[3].c_str(), &e.d_input)
      .required(ks[4].c_str(), &e.n_heads)
      .required(ks[5].c_str(), &e.d_ff)
      .required(ks[6].c_str(), &e.kernel_size)
      .required(ks[7].c_str(), &e.sanm_shift)
      .required(ks[8].c_str(), &e.attention_type)
      .optional(ks[9].c_str(), true, &e.normalize_before)
      .required(ks[10].c_str(), &a.n_blocks)
      .required(ks[11].c_str(), &a.encoder_dim)
      .required(ks[12].c_str(), &a.llm_dim)
      .required(ks[13].c_str(), &a.pre_ffn_dim)
      .required(ks[14].c_str(), &a.block_ffn_dim)
      .required(ks[15].c_str(), &a.n_heads)
      .required(ks[16].c_str(), &a.d_head)
      .required(ks[17].c_str(), &a.layer_norm_eps)
      .required(ks[18].c_str(), &a.activation)
      .required(ks[19].c_str(), &a.downsample_rate)
      .optional(ks[20].c_str(), true, &a.use_low_frame_rate)
      .required(ks[21].c_str(), &d.n_layers)
      .required(ks[22].c_str(), &d.hidden_size)
      .required(ks[23].c_str(), &d.intermediate_size)
      .required(ks[24].c_str(), &d.n_heads)
      .required(ks[25].c_str(), &d.n_kv_heads)
      .required(ks[26].c_str(), &d.head_dim)
      .required(ks[27].c_str(), &d.vocab_size)
      .required(ks[28].c_str(), &d.max_position_embeddings)
      .required(ks[29].c_str(), &d.rms_norm_eps)
      .required(ks[30].c_str(), &d.rope_theta)
      .optional(ks[31].c_str(), true, &d.tie_word_embeddings)
      .required(ks[32].c_str(), &d.activation)
      .required(key::kFrontendType, &f.type)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendWindow, &f.window)
      .required(key::kFrontendNormalize, &f.normalize)
      .required("stt.frontend.fbank_style", &f.fbank_style)
      .required(key::kFrontendDither, &f.dither)
      .optional("stt.frontend.upscale_samples", true, &f.upscale_samples)
      .optional("stt.frontend.snip_edges", true, &f.snip_edges)
      .required("stt.frontend.lfr_m", &f.lfr_m)
      .required("stt.frontend.lfr_n", &f.lfr_n)
      .optional("stt.frontend.apply_cmvn", false, &f.apply_cmvn);
  // Validation runs only when the read succeeded, so a missing required key is reported as such
  // and not as an odd value.
  return r.ok() ? validate_hparams(*hp) : r.status();
}

namespace {

// Both validate_hparams and load_steps build their config here, so the filterbank that is
// constructed has the very settings that were checked. apply_cmvn can be a constant because
// validate_hparams has refused true before it calls this.
KaldiFbankConfig fbank_config(const FunAsrNanoHparams& hp) {
  KaldiFbankConfig c;
  c.num_mel_bins = hp.fe.num_mels;
  c.sample_rate = hp.fe.sample_rate;
  c.frame_length = hp.fe.win_length;
  c.frame_shift = hp.fe.hop_length;
  c.lfr_m = hp.fe.lfr_m;
  c.lfr_n = hp.fe.lfr_n;
  c.feature_dim = hp.enc.d_input;
  c.upscale_samples = hp.fe.upscale_samples;
  c.apply_cmvn = false;
  return c;
}

}  // namespace

// The order of the checks matters: counts are shown to be positive before they are used as
// divisors, and the filterbank config is checked last, once the fields it is made from agree. The
// first failure ends the function with its message.
vocrin_status validate_hparams(const FunAsrNanoHparams& hp) {
  const auto& e = hp.enc;
  const auto& a = hp.adaptor;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  // The weight table keeps one first layer and n_blocks - 1 further ones, so a minimum of 2 leaves
  // at least one layer in the main stack. tp_blocks may be 0. An odd kernel has a centre frame
  // with equally many neighbours on both sides, for example 5 + 1 + 5 for 11.
  if (e.n_blocks < 2 || e.tp_blocks < 0 || e.d_model < 1 || e.d_input < 1 || e.n_heads < 1 || e.d_ff < 1 ||
      e.kernel_size < 1 || e.kernel_size % 2 == 0)
    return load_error(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        e.n_blocks, e.tp_blocks, e.d_model, e.d_input, e.n_heads, e.d_ff, e.kernel_size);
  if (e.d_model % e.n_heads != 0)
    return load_error("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  // Multiplied in 64 bits so that large values from the file cannot overflow before the
  // comparison. 80 mel bins stacked 7 frames deep need d_input = 560.
  const int64_t stacked = int64_t(f.num_mels) * f.lfr_m;
  if (int64_t(e.d_input) != stacked)
    return load_error("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", e.d_input,
                      f.num_mels, f.lfr_m, static_cast<long long>(stacked));
  if (e.attention_type != "sanm")
    return load_error("funasr_nano: unsupported encoder attention type \"%s\"", e.attention_type.c_str());
  // The heads must fill the adaptor's width exactly: 8 heads of 128 need llm_dim = 1024. The
  // product is 64-bit for the same reason as above.
  if (a.n_heads < 1 || a.d_head < 1 || int64_t(a.llm_dim) != int64_t(a.n_heads) * a.d_head)
    return load_error("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", a.llm_dim, a.n_heads,
                      a.d_head);
  if (a.activation != "relu")
    return load_error("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                      a.activation.c_str());
  if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
      d.intermediate_size < 1)
    return load_error("funasr_nano: decoder hparams must be positive");
  // Grouped attention shares each key/value head among n_heads / n_kv_heads query heads, so the
  // division has to come out even: 16 and 8 pass, 16 and 6 do not.
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.activation != "silu" && d.activation != "swish")
    return load_error("funasr_nano: unsupported decoder activation \"%s\"", d.activation.c_str());
  if (!d.tie_word_embeddings)
    return load_error(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  // The adaptor's rows stand among the token embeddings in the decoder's input, so both must have
  // the same width. run_batched also relies on this when it copies rows by hidden_size.
  if (a.llm_dim != d.hidden_size)
    return load_error("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", a.llm_dim, d.hidden_size);
  if (f.type != "kaldi_fbank_lfr") return load_error("funasr_nano: unsupported frontend type \"%s\"", f.type.c_str());
  if (f.window != "hamming") return load_error("funasr_nano: unsupported frontend window \"%s\"", f.window.c_str());
  if (f.normalize != "none")
    return load_error(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
        "convert)",
        f.normalize.c_str());
  if (f.fbank_style != "kaldi_htk")
    return load_error("funasr_nano: unsupported fbank_style \"%s\"", f.fbank_style.c_str());
  // The adaptor reads the encoder's rows, and the filterbank has no CMVN vectors to apply:
  // either would read past what exists.
  if (a.encoder_dim != e.d_model)
    return load_error("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", a.encoder_dim, e.d_model);
  if (f.apply_cmvn)
    return load_error("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file holds no CMVN vectors)");
  return check_kaldi_config("funasr_nano", fbank_config(hp));
}

// Longest audio whose tokens still fit beside the prompt and the output room. With P = 2048, hop
// 160, lfr_n 6 and 16000 Hz, one token covers 8 * 6 * 10 ms = 480 ms, and 1744 tokens give 837120
// ms. The multiplications come before the one division, so rounding down happens once. Within the
// ranges check_against_file allows, the product stays below 2^55.
uint64_t max_audio_ms(const FunAsrNanoHparams& hp) {
  const int64_t P = hp.dec.max_position_embeddings;
  // load_steps calls this before the range checks, so it guards its own divisor and factors; 0
  // means that no length can be given. 304 is the value of kContextBeside, and the two have to
  // change together.
  if (P <= 304 || hp.fe.hop_length < 1 || hp.fe.sample_rate < 1 || hp.fe.lfr_n < 1) return 0;
  const uint64_t frames = hp.adaptor.use_low_frame_rate ? 8 : 1;
  return uint64_t(P - 304) * frames * uint64_t(hp.fe.hop_length) * uint64_t(hp.fe.lfr_n) * 1000 /
         uint64_t(hp.fe.sample_rate);
}

namespace {

// Sizes against the file before anything is allocated: layer counts at most the file's tensors,
// widths and front-end sizes bounded, and every table tensor present with its shape.
vocrin_status check_against_file(const gguf_context* g, const FunAsrNanoHparams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& a = hp.adaptor;
  const auto& d = hp.dec;
  const auto& f = hp.fe;
  // A layer needs at least one tensor, so a count above the number of tensors in the file cannot
  // be real. The bound stops a huge count before the weight table is expanded by it.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  vocrin_status st = check_ranges(
      kWho, {{"stt.funasr_nano.encoder.n_blocks", e.n_blocks, 2, n_tensors},
             {"stt.funasr_nano.encoder.tp_blocks", e.tp_blocks, 0, n_tensors},
             {"stt.funasr_nano.encoder.d_model", e.d_model, 1, kMaxWidth},
             {"stt.funasr_nano.encoder.d_input", e.d_input, 1, kMaxWidth},
             {"stt.funasr_nano.encoder.d_ff", e.d_ff, 1, kMaxWidth},
             {"stt.funasr_nano.encoder.kernel_size", e.kernel_size, 1, kMaxKernel},
             {"stt.funasr_nano.adaptor.n_blocks", a.n_blocks, 0, n_tensors},
             {"stt.funasr_nano.adaptor.pre_ffn_dim", a.pre_ffn_dim, 1, kMaxWidth},
             {"stt.funasr_nano.adaptor.block_ffn_dim", a.block_ffn_dim, 1, kMaxWidth},
             {"stt.funasr_nano.adaptor.llm_dim", a.llm_dim, 1, kMaxWidth},
             {"stt.funasr_nano.decoder.n_layers", d.n_layers, 1, n_tensors},
             {"stt.funasr_nano.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
             {"stt.funasr_nano.decoder.head_dim", d.head_dim, 2, 1024},
             {"stt.funasr_nano.decoder.max_position_embeddings", d.max_position_embeddings, kContextBeside + 1, int64_t(1) << 20},
             {"stt.funasr_nano.decoder.vocab_size", d.vocab_size, 1, int64_t(1) << 24},
             {"stt.frontend.num_mels", f.num_mels, 1, 1024},
             {"stt.frontend.sample_rate", f.sample_rate, 1, 1 << 20},
             {"stt.frontend.win_length", f.win_length, 1, kMaxFrontend},
             {"stt.frontend.hop_length", f.hop_length, 1, kMaxFrontend},
             {"stt.frontend.lfr_m", f.lfr_m, 1, 64},
             {"stt.frontend.lfr_n", f.lfr_n, 1, 64}});
  // Each check runs only if the one before passed. The ranges must come first, because list()
  // below expands the table by the layer counts and widths they have just bounded.
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, "stt.funasr_nano.decoder.vocab_size", d.vocab_size, tok);
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

// tokenizer.chat_template: kept when it is a string; another type is noted and passed over.
void read_chat_template(const gguf_context* g, std::string* out) {
  // Cleared first, so a missing key or one of another type leaves an empty template and not an old
  // one.
  out->clear();
  const int64_t id = gguf_find_key(g, "tokenizer.chat_template");
  if (id < 0) return;
  // The type is tested before the value is fetched, since gguf's string getter asserts on any
  // other type.
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) {
    log_printf(VOCRIN_LOG_WARN, "%s: optional KV \"%s\" has wrong type", kWho, "tokenizer.chat_template");
    return;
  }
  *out = gguf_get_val_str(g, id);
}

// The order is fixed by what each step needs: the tokenizer before the chat pieces and the
// vocabulary check, the hyperparameters before the range checks, those before load_weights
// allocates, and the loaded weights before the graphs and the decoder are built on them. Each
// failure returns at once.
vocrin_status load_steps(FunAsrNanoModel* m, const FamilyLoad& f) {
  // Used only when the file names no variant of its own.
  if (f.file.variant.empty()) m->variant = "fun-asr-nano-2512";
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3) | VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_ITN);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st != VOCRIN_STATUS_OK) return st;
  read_chat_template(f.g, &m->chat_template);
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &m->chat.im_start}, {"<|im_end|>", &m->chat.im_end}, {"\xC4\x8A", &m->chat.newline},
      {"system", &m->chat.system},         {"user", &m->chat.user},         {"assistant", &m->chat.assistant},
  };
  // All six pieces must be in the vocabulary, or the load fails here. The run can then put the
  // im_start and im_end ids into a prompt without testing for a negative id.
  for (const auto& [piece, id] : pieces) {
    *id = m->tok.token_id(piece);
    if (*id < 0) return load_error("funasr_nano: chat-template piece \"%s\" not in tokenizer", piece);
  }
  FunAsrNanoHparams& hp = m->hparams;
  if (st = read_hparams(f.g, &hp); st != VOCRIN_STATUS_OK) return st;
  m->caps.max_audio_ms = max_audio_ms(hp);
  // The same guard as in max_audio_ms, and for the same reason: the range checks have not run yet.
  // With lfr_n 6, hop 160 and 16000 Hz a token is 480 ms with the low frame rate and 60 ms without
  // it.
  if (hp.fe.hop_length >= 1 && hp.fe.sample_rate >= 1 && hp.fe.lfr_n >= 1)
    m->ms_per_audio_token = double(hp.adaptor.use_low_frame_rate ? 8 : 1) * hp.fe.lfr_n * hp.fe.hop_length * 1000.0 /
                            double(hp.fe.sample_rate);
  hp.n_vocab = int(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  // The token table has vocab_size rows and the tokenizer supplies the ids that select them, so
  // the two counts must be equal.
  if (hp.n_vocab != hp.dec.vocab_size)
    return load_error("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.dec.vocab_size);
  // family() passes this id to the decoding harness as the end token, so a model without one is
  // refused at load.
  if (hp.eos_id < 0) return load_error("funasr_nano: GGUF tokenizer has no eos_token_id");
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) { return load_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // The encoder and adaptor graphs built and dropped: their products' weights are packed now, not
  // by the first run.
  graph::pack_weights_at_load(size_t(32) << 20, [&](ggml_context* ctx) {
    // The row count only has to be positive for the builders to accept it. Their results are
    // ignored, so a builder that returns nothing does not fail the load.
    build_encoder_graph(ctx, m->weights, hp, 64);
    build_adaptor_graph(ctx, m->weights, hp, 64);
  });
  st =
      causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm}, kWho);
  if (st != VOCRIN_STATUS_OK) return st;
  // Built from settings that read_hparams has already validated. run and run_batch refuse a model
  // whose fbank is null.
  m->fbank = make_kaldi_fbank(fbank_config(hp));
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status load_tensors(ggml_context* ctx, const FunAsrNanoHparams& hp, FunAsrNanoWeights* w) {
  vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  // Runs after a successful bind, as gate and up are dereferenced here. Both feed-forward matrices
  // of a layer must share one data type; the first layer where they differ is named in the error.
  for (size_t l = 0; l < w->dec_layers.size(); ++l) {
    const auto& L = w->dec_layers[l];
    if (L.gate->type != L.up->type) return load_error("funasr_nano: ffn gate/up dtype mismatch at layer %d", int(l));
  }
  return VOCRIN_STATUS_OK;
}

// The shared loader works with a model reference, so the lambda only adapts it to load_steps,
// which does the family's own work.
vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<FunAsrNanoModel>(
      lc, params, out, arch_ops, [](FunAsrNanoModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<FunAsrNanoSession, FunAsrNanoModel>(model, params, out, arch_ops, kWho, 2048, true);
}

}  // namespace vocrin::funasr_nano
