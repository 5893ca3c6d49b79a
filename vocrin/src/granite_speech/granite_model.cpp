// Granite Speech keys and their checks, the special pieces, capabilities and context limits, the
// front end, the load with its batch-norm fold and gate/up packing, the session and the run check.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "core/graph/blocks/host_weights.h"
#include "core/backend_select.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "granite_speech/granite.h"

namespace vocrin::granite {

const vocrin_arch_ops arch_ops =
    offline_arch_ops("granite_speech", load, init_context, run, run_batch, run_prepare);

// The context is null if the load stopped before fold_batch_norm. The backend buffer is not part
// of what ggml_free releases, so it is freed separately.
GraniteModel::~GraniteModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  contained_buffer_free(bn_buffer);
}

namespace {

constexpr const char* kWho = "granite";
// The prompt's own tokens and the room for output a run keeps (max_audio_ms): a context holds
// them and an audio token.
constexpr int64_t kContextBeside = 320;
// Used when the file names no variant.
constexpr const char* kDefaultVariant = "granite-speech";

// e("hidden") gives "stt.granite.encoder.hidden"; p and d do the same for the projector and the
// decoder. Each returns a temporary, so a c_str() taken from it is good only until the end of the
// full statement. The long chain in read_hparams is one such statement.
std::string e(const char* leaf) { return std::string("stt.granite.encoder.") + leaf; }
std::string p(const char* leaf) { return std::string("stt.granite.projector.") + leaf; }
std::string d(const char* leaf) { return std::string("stt.granite.decoder.") + leaf; }

// The key is optional: without it the list is empty and the encoder output is that of the last
// block alone. A wrong type is an error and leaves the list empty too.
vocrin_status read_cat_layers(const gguf_context* g, Hparams* hp) {
  hp->enc.cat_hidden_layers.clear();
  switch (gguf_get_i32_array(g, "stt.granite.encoder.cat_hidden_layers", &hp->enc.cat_hidden_layers)) {
    case kKeyAbsent: hp->enc.cat_hidden_layers.clear(); return VOCRIN_STATUS_OK;
    case kKeyFound: return VOCRIN_STATUS_OK;
    default:
      hp->enc.cat_hidden_layers.clear();
      return load_error("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  }
}

// Compares the keys with one another and with what the graph builders can do. It needs neither
// tensors nor tokenizer, so read_hparams runs it as its last step; the upper bounds come later, in
// check_against_file.
vocrin_status validate(const Hparams& hp) {
  const auto& en = hp.enc;
  const auto& pr = hp.proj;
  const auto& de = hp.dec;
  for (int v : {en.n_layers, en.hidden, en.n_heads, en.head_dim, en.input_dim, en.output_dim, en.feedforward_mult,
                en.conv_kernel_size, en.conv_expansion, en.max_pos_emb, en.context_size})
    if (v < 1) return load_error("granite: encoder hparams must be positive");
  // The product is taken in 64 bits, because the upper bounds are not checked yet and two large
  // values from the file could overflow an int.
  if (int64_t(en.n_heads) * en.head_dim != en.hidden)
    return load_error("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", en.n_heads, en.head_dim,
                      en.hidden);
  if (en.context_size > en.max_pos_emb)
    return load_error("granite: context_size (%d) > max_pos_emb (%d)", en.context_size, en.max_pos_emb);
  // Mirrors the concatenation in build_encoder_graph: hidden 1024 with one kept block must give
  // 2048. A change to what the encoder joins has to be made here as well.
  const int n_cat = int(en.cat_hidden_layers.size());
  const int64_t want = int64_t(en.hidden) * (1 + n_cat);
  if (pr.encoder_hidden_size != want)
    return load_error(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %lld",
        pr.encoder_hidden_size, en.hidden, n_cat, static_cast<long long>(want));
  // The cast turns a negative entry into a huge one, so a single comparison covers both ends: -1
  // becomes 4294967295. An entry equal to n_layers is refused as well; the last block's output is
  // always appended anyway.
  for (int32_t c : en.cat_hidden_layers)
    if (uint32_t(c) >= uint32_t(en.n_layers))
      return load_error("granite: cat_hidden_layers entry %d out of range [0, %d)", c, en.n_layers);
  // An entry 0 would keep the output of no block: the encoder output would be narrower than the
  // projector reads.
  for (int32_t c : en.cat_hidden_layers)
    if (c == 0) return load_error("granite: cat_hidden_layers entry 0 names no block output (blocks count from 1)");
  if (pr.n_layers < 1 || pr.hidden < 1 || pr.intermediate < 1 || pr.n_heads < 1 || want < 1)
    return load_error("granite: projector hparams must be positive");
  if (pr.hidden % pr.n_heads != 0)
    return load_error("granite: projector hidden (%d) not divisible by n_heads (%d)", pr.hidden, pr.n_heads);
  // build_projector_graph has GELU built in and does not look at this string, so another
  // activation would give wrong embeddings without an error.
  if (pr.hidden_act != "gelu")
    return load_error("granite: unsupported projector hidden_act \"%s\" (only gelu)", pr.hidden_act.c_str());
  if (pr.position_embedding_type != "absolute")
    return load_error("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                      pr.position_embedding_type.c_str());
  for (int v : {de.n_layers, de.hidden_size, de.n_heads, de.n_kv_heads, de.head_dim, de.intermediate_size})
    if (v < 1) return load_error("granite: decoder hparams must be positive");
  // Each key/value head serves a whole number of query heads: 32 heads over 8 make groups of 4.
  if (de.n_heads % de.n_kv_heads != 0)
    return load_error("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", de.n_heads, de.n_kv_heads);
  if (int64_t(de.n_heads) * de.head_dim != de.hidden_size)
    return load_error("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", de.n_heads, de.head_dim,
                      de.hidden_size);
  if (de.hidden_act != "silu" && de.hidden_act != "swish")
    return load_error("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", de.hidden_act.c_str());
  // Written as !(x > 0) and not as x <= 0 so that a NaN is refused too, as every comparison with
  // NaN is false.
  if (!(de.embedding_multiplier > 0) || !(de.logits_scaling > 0) || !(de.attention_multiplier > 0) ||
      !(de.residual_multiplier > 0))
    return load_error("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                      double(de.embedding_multiplier), double(de.logits_scaling), double(de.attention_multiplier),
                      double(de.residual_multiplier));
  if (hp.fe.type != "mel") return load_error("granite: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (hp.fe.normalize != "per_utterance")
    return load_error("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                      hp.fe.normalize.c_str());
  if (hp.fe.mel_norm != "htk")
    return load_error("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe.mel_norm.c_str());
  return VOCRIN_STATUS_OK;
}

// Bounds before anything is allocated: the sizes the graphs and the table read, the stacked
// feature row against the mel count, and the queries that the three learned ones fill.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  const int64_t n = gguf_get_n_tensors(g);
  const auto& en = hp.enc;
  const auto& pr = hp.proj;
  const auto& de = hp.dec;
  // A layer has at least one tensor, so the tensor count n bounds the layer counts. Some bounds
  // serve later steps: downsample_rate up to window_size keeps at least one audio token per
  // window, and more than kContextBeside positions leave max_audio_ms something to divide.
  vocrin_status st = check_ranges(
      kWho, {{"stt.granite.encoder.n_layers", en.n_layers, 1, n},
             {"stt.granite.encoder.hidden", en.hidden, 1, kMaxWidth},
             {"stt.granite.encoder.feedforward_mult", en.feedforward_mult, 1, 64},
             {"stt.granite.encoder.output_dim", en.output_dim, 1, int64_t(1) << 24},
             {"stt.granite.encoder.conv_kernel_size", en.conv_kernel_size, 1, 1023},
             {"stt.granite.encoder.conv_expansion", en.conv_expansion, 1, 64},
             {"stt.granite.encoder.context_size", en.context_size, 1, 1 << 14},
             {"stt.granite.encoder.max_pos_emb", en.max_pos_emb, 1, 1 << 20},
             {"stt.granite.projector.n_layers", pr.n_layers, 1, n},
             {"stt.granite.projector.hidden", pr.hidden, 1, kMaxWidth},
             {"stt.granite.projector.intermediate", pr.intermediate, 1, kMaxWidth},
             {"stt.granite.projector.encoder_hidden_size", pr.encoder_hidden_size, 1, kMaxWidth},
             {"stt.granite.decoder.n_layers", de.n_layers, 1, n},
             {"stt.granite.decoder.hidden_size", de.hidden_size, 1, kMaxWidth},
             {"stt.granite.decoder.intermediate_size", de.intermediate_size, 1, kMaxWidth},
             {"stt.granite.decoder.max_position_embeddings", de.max_position_embeddings, kContextBeside + 1, int64_t(1) << 20},
             {"stt.granite.window_size", hp.window_size, 1, 1 << 14},
             {"stt.granite.downsample_rate", hp.downsample_rate, 1, hp.window_size},
             {"stt.frontend.num_mels", hp.fe.num_mels, 1, 1024},
             {"stt.frontend.sample_rate", hp.fe.sample_rate, 1, 1 << 20},
             {"stt.frontend.n_fft", hp.fe.n_fft, 1, 1 << 16},
             {"stt.frontend.win_length", hp.fe.win_length, 1, hp.fe.n_fft},
             {"stt.frontend.hop_length", hp.fe.hop_length, 1, 1 << 16}});
  if (st != VOCRIN_STATUS_OK) return st;
  // Each factor can be within its own range while the product is not: these are the widths of the
  // convolution and feed-forward layers.
  if (int64_t(en.hidden) * en.conv_expansion > kMaxWidth || int64_t(en.hidden) * en.feedforward_mult > kMaxWidth)
    return load_error("granite: encoder hidden x conv_expansion or x feedforward_mult is above %lld",
                      static_cast<long long>(kMaxWidth));
  // compute_features writes rows of 2 x num_mels values, 160 for 80 mels, and the encoder's input
  // tensor is input_dim wide.
  if (en.input_dim != 2 * hp.fe.num_mels)
    return load_error("granite: encoder input_dim (%d) != 2 x num_mels (%d): the rows are stacked mel frame pairs",
                      en.input_dim, hp.fe.num_mels);
  // A window of 15 with a rate of 5 gives 3 and passes. With a rate of 3 it gives 5: the projector
  // would join 6 queries and fail to reshape them to 5.
  const int32_t q = audio_tokens_per_window(hp);
  if (q % 3 != 0)
    return load_error("granite: window_size / downsample_rate = %d audio tokens per window is not a multiple of the 3 "
                      "learned queries",
                      q);
  if ((st = check_token_list(kWho, "stt.granite.decoder.vocab_size", de.vocab_size, tok)) != VOCRIN_STATUS_OK)
    return st;
  // The table asks for "dec.output.weight" only when the head is not tied; load_steps binds with
  // the same choice, and the two must agree.
  return check_file_tensors(g, weight_table(!de.tie_word_embeddings).list(table_widths(hp)), kWho);
}

// The batch norm of every block as a per-channel scale and shift, and the learned queries in
// F32, in one buffer of the CPU backend.
vocrin_status fold_batch_norm(GraniteModel* m) {
  Weights& w = m->weights;
  // The batch norm sits in the widened part of the convolution: hidden 1024 with an expansion of 2
  // means 2048 channels.
  const int64_t C = int64_t(m->hparams.enc.hidden) * m->hparams.enc.conv_expansion;
  return vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(w.blocks), C, m->placement.backends.back(),
                                         {&w.query}, &m->bn_ctx, &m->bn_buffer, kWho);
}

// Runs after check_against_file, so the sizes copied here are already bounded, for instance
// win_length by n_fft.
vocrin_status make_frontend(GraniteModel* m, const FamilyLoad& f) {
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
  c.global_log_mel_max = 1.5f;
  return load_mel_frontend(f.g, f.path, kWho, c, &m->frontend);
}

// The capability max_audio_ms and the audio time an embedding covers, which sets the budget.
void set_context_limits(GraniteModel* m) {
  const Hparams& hp = m->hparams;
  m->caps.max_audio_ms = max_audio_ms(hp);
  const int32_t q = audio_tokens_per_window(hp);
  if (q <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || hp.dec.max_position_embeddings <= 0) return;
  // A row is two mel frames, hence the 2.0. Window 15, q = 3, hop 160 and 16000 Hz give 15 / 3 * 2
  // * 160 * 1000 / 16000 = 100 ms. The division by q is in floating point: a window of 16 at a
  // rate of 5 also has q = 3, and an embedding then covers 5.33 rows.
  m->ms_per_audio_token = double(hp.window_size) / q * 2.0 * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
}

// The pointwise convolutions as matrices, then the encoder and projector graphs built and dropped:
// their products' weights are packed now, not by the first run.
void pack_at_load(GraniteModel* m) {
  for (EncoderBlock& b : m->weights.blocks) {
    vocrin::graph::flatten_pointwise(b.pw1_w);
    vocrin::graph::flatten_pointwise(b.pw2_w);
  }
  const Hparams& hp = m->hparams;
  if (m->weights.blocks.empty() || hp.window_size < 1) return;
  // At least 32 projector windows and at least one whole encoder block: window 15 and context 200
  // give max(480, 200) = 480 rows.
  const int32_t T = std::max(32 * hp.window_size, hp.enc.context_size);
  vocrin::graph::pack_weights_at_load(size_t(64) << 20, [&](ggml_context* ctx) {
    build_encoder_graph(ctx, m->weights, hp, T);
    build_projector_graph(ctx, m->weights, hp, T);
  });
}

// The order matters: tokenizer before special pieces and vocabulary checks, all checks before the
// weights are loaded, and the weights before they are folded, packed and bound to the decoder. The
// first failure is returned at once and later steps don't run.
vocrin_status load_steps(GraniteModel* m, const FamilyLoad& f) {
  m->variant = f.file.variant.empty() ? kDefaultVariant : f.file.variant;
  // Family defaults, set ahead of read_file_capabilities, which is handed the model after them.
  m->caps.sample_rate = 16000;
  m->caps.timestamps = VOCRIN_TIMESTAMPS_WORD;
  m->caps.translate = 1;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = read_file_capabilities(f.g, m);
  bool words = false, speakers = false;
  if (st == VOCRIN_STATUS_OK) st = gguf_optional_bool(f.g, "stt.capability.word_timestamps", kWho, false, &words);
  // The key defaults to false, so a file that does not mention word timestamps loses the WORD
  // level set above; only an explicit true keeps it.
  if (st == VOCRIN_STATUS_OK && !words) m->caps.timestamps = VOCRIN_TIMESTAMPS_NONE;
  if (st == VOCRIN_STATUS_OK) st = gguf_optional_bool(f.g, "stt.capability.speaker_diarization", kWho, false, &speakers);
  // This bit is what diarize_requested tests. Without it a request for speakers is not acted on.
  if (st == VOCRIN_STATUS_OK && speakers) m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st != VOCRIN_STATUS_OK) return st;
  (void)gguf_optional_string(f.g, "tokenizer.chat_template", kWho, "", &m->chat_template);
  if ((st = resolve_special_tokens(m->tok, &m->special)) != VOCRIN_STATUS_OK) return st;
  if ((st = read_hparams(f.g, &m->hparams)) != VOCRIN_STATUS_OK) return st;
  set_context_limits(m);
  Hparams& hp = m->hparams;
  hp.bos_id = m->tok.bos_id;
  hp.eos_id = m->tok.eos_id;
  hp.pad_id = m->special.pad;
  hp.n_vocab = int32_t(m->tok.tokens.size());
  // Token ids index both the embedding rows and the logits, so the tokenizer and the decoder must
  // agree on the count exactly.
  if (hp.dec.vocab_size != hp.n_vocab)
    return load_error("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.dec.vocab_size);
  // Without an end token, decoding would have no id to stop on.
  if (hp.eos_id < 0) return load_error("granite: tokenizer has no eos_token_id");
  if ((st = check_against_file(f.g, hp, m->tok)) != VOCRIN_STATUS_OK) return st;
  if ((st = make_frontend(m, f)) != VOCRIN_STATUS_OK) return st;
  // The callback binds the tensor pointers and then compares types, so the layer loop is entered
  // only when binding succeeded. Gate and up of a layer need one type because they are packed
  // together.
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table(!hp.dec.tie_word_embeddings).bind(ctx, table_widths(hp), kWho, &m->weights);
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.layers.size(); ++l)
      if (m->weights.layers[l].gate->type != m->weights.layers[l].up->type)
        b = load_error("granite: ffn gate/up dtype mismatch at dec layer %d", int(l));
    return b;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  if ((st = fold_batch_norm(m)) != VOCRIN_STATUS_OK) return st;
  pack_at_load(m);
  // With a tied head, weights.output is null here and the token embedding serves as the output
  // matrix.
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.layers,
                               {m->weights.token_embd, m->weights.output_norm, m->weights.output}, kWho);
  if (st != VOCRIN_STATUS_OK) return st;
  // The multipliers of this decoder.
  causal_lm::Decoder& dec = m->dec;
  // The Granite multipliers: attention and residual scales belong to the layers, the embedding and
  // logits scales to the two ends of the decoder.
  dec.hp.attn_scale = hp.dec.attention_multiplier;
  dec.hp.residual_scale = hp.dec.residual_multiplier;
  dec.embed_scale = hp.dec.embedding_multiplier;
  // The file stores a divisor and the decoder takes a factor: logits_scaling 8 becomes 0.125.
  // validate has already refused values that are not positive.
  dec.logits_scale = hp.dec.logits_scaling > 0 ? 1.0f / hp.dec.logits_scaling : 1.0f;
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Fills hp from the file's keys in one chain. Only a few keys have defaults: the variant, tied
// embeddings (false), the pad mode ("reflect"), the mel norm ("htk") and centering (true).
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& en = hp->enc;
  auto& pr = hp->proj;
  auto& de = hp->dec;
  auto& fe = hp->fe;
  KeyReader r(g, kWho);
  // validate has to stay the last link, since it compares values from all the groups, among them
  // the list that read_cat_layers reads midway.
  r.optional(key::kVariant, "", &hp->variant)
      .required(e("n_layers").c_str(), &en.n_layers)
      .required(e("hidden").c_str(), &en.hidden)
      .required(e("n_heads").c_str(), &en.n_heads)
      .required(e("head_dim").c_str(), &en.head_dim)
      .required(e("input_dim").c_str(), &en.input_dim)
      .required(e("output_dim").c_str(), &en.output_dim)
      .required(e("feedforward_mult").c_str(), &en.feedforward_mult)
      .required(e("conv_kernel_size").c_str(), &en.conv_kernel_size)
      .required(e("conv_expansion").c_str(), &en.conv_expansion)
      .required(e("max_pos_emb").c_str(), &en.max_pos_emb)
      .required(e("context_size").c_str(), &en.context_size)
      .then([&] { return read_cat_layers(g, hp); })
      .required(p("n_layers").c_str(), &pr.n_layers)
      .required(p("hidden").c_str(), &pr.hidden)
      .required(p("intermediate").c_str(), &pr.intermediate)
      .required(p("n_heads").c_str(), &pr.n_heads)
      .required(p("encoder_hidden_size").c_str(), &pr.encoder_hidden_size)
      .required(p("cross_attn_frequency").c_str(), &pr.cross_attn_frequency)
      .required(p("hidden_act").c_str(), &pr.hidden_act)
      .required(p("layer_norm_eps").c_str(), &pr.layer_norm_eps)
      .required(p("max_pos_emb").c_str(), &pr.max_pos_emb)
      .required(p("position_embedding_type").c_str(), &pr.position_embedding_type)
      .required(d("n_layers").c_str(), &de.n_layers)
      .required(d("hidden_size").c_str(), &de.hidden_size)
      .required(d("intermediate_size").c_str(), &de.intermediate_size)
      .required(d("n_heads").c_str(), &de.n_heads)
      .required(d("n_kv_heads").c_str(), &de.n_kv_heads)
      .required(d("head_dim").c_str(), &de.head_dim)
      .required(d("hidden_act").c_str(), &de.hidden_act)
      .required(d("rms_norm_eps").c_str(), &de.rms_norm_eps)
      .required(d("rope_theta").c_str(), &de.rope_theta)
      .required(d("max_position_embeddings").c_str(), &de.max_position_embeddings)
      .optional(d("tie_word_embeddings").c_str(), false, &de.tie_word_embeddings)
      .required(d("vocab_size").c_str(), &de.vocab_size)
      .required(d("embedding_multiplier").c_str(), &de.embedding_multiplier)
      .required(d("logits_scaling").c_str(), &de.logits_scaling)
      .required(d("attention_multiplier").c_str(), &de.attention_multiplier)
      .required(d("residual_multiplier").c_str(), &de.residual_multiplier)
      .required("stt.granite.audio_token_id", &hp->audio_token_id)
      .required("stt.granite.downsample_rate", &hp->downsample_rate)
      .required("stt.granite.window_size", &hp->window_size)
      .required(key::kFrontendType, &fe.type)
      .required(key::kFrontendNumMels, &fe.num_mels)
      .required(key::kFrontendSampleRate, &fe.sample_rate)
      .required(key::kFrontendNFft, &fe.n_fft)
      .required(key::kFrontendWinLength, &fe.win_length)
      .required(key::kFrontendHopLength, &fe.hop_length)
      .required(key::kFrontendWindow, &fe.window)
      .required(key::kFrontendNormalize, &fe.normalize)
      .required(key::kFrontendDither, &fe.dither)
      .required(key::kFrontendPreEmphasis, &fe.pre_emphasis)
      .required(key::kFrontendFMin, &fe.f_min)
      .required(key::kFrontendFMax, &fe.f_max)
      .optional(key::kFrontendPadMode, "reflect", &fe.pad_mode)
      .optional(key::kFrontendMelNorm, "htk", &fe.mel_norm)
      .optional(key::kFrontendCenter, true, &fe.center)
      .then([&] { return validate(*hp); });
  return r.status();
}

// Looks the pieces up by their text, so the ids follow the file's own vocabulary. A missing
// required piece fails the load. *out is reset first, so an id not yet looked up is -1.
vocrin_status resolve_special_tokens(const Tokenizer& tok, SpecialTokens* out) {
  *out = SpecialTokens{};
  const struct {
    const char* piece;
    int32_t* id;
  } required[] = {{"<|audio|>", &out->audio}, {"<|end_of_text|>", &out->end_of_text}, {"<|pad|>", &out->pad}};
  for (const auto& r : required) {
    *r.id = tok.token_id(r.piece);
    if (*r.id < 0) return load_error("granite: tokenizer missing required piece \"%s\"", r.piece);
  }
  // The role markers are optional: a tokenizer without them leaves negative ids, which code that
  // builds a prompt from them has to test for.
  out->start_of_role = tok.token_id("<|start_of_role|>");
  out->end_of_role = tok.token_id("<|end_of_role|>");
  return VOCRIN_STATUS_OK;
}

// Whole division: 15 / 5 = 3, and 16 / 5 = 3 as well. Callers take 0 as a sign that no limit or
// graph can be worked out.
int32_t audio_tokens_per_window(const Hparams& hp) {
  if (hp.window_size <= 0) return 0;
  if (hp.downsample_rate <= 0) return 3;
  if (hp.window_size < hp.downsample_rate) return 0;
  return hp.window_size / hp.downsample_rate;
}

// Takes 320 positions off the context, counts the whole audio windows that fit in the rest and
// turns them into time. With P = 4096, q = 3, window 15, hop 160 and 16000 Hz, 3776 / 3 = 1258
// windows of 300 ms give 377400 ms. A result of 0 means that no limit could be derived.
uint64_t max_audio_ms(const Hparams& hp) {
  const int32_t q = audio_tokens_per_window(hp);
  const int P = hp.dec.max_position_embeddings;
  // The test on P also protects the subtraction below: a negative P - 320 would wrap to a huge
  // unsigned value. The 320 is the same number as kContextBeside, so the two have to change
  // together.
  if (q <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0 || P <= 320) return 0;
  // 2000 is two frames per row times 1000 ms. The division by the sample rate comes last to keep
  // precision, and the product needs 64 bits: in the example above it reaches 6038400000.
  return uint64_t(hp.window_size) * uint64_t(hp.fe.hop_length) * (uint64_t(P - 320) / uint64_t(q)) * 2000u /
         uint64_t(hp.fe.sample_rate);
}

// The lambda captures nothing and only turns the reference into the pointer that load_steps takes.
vocrin_status load(LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return load_family<GraniteModel>(lc, params, out, arch_ops,
                                   [](GraniteModel& m, const FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<GraniteSession, GraniteModel>(model, params, out, arch_ops, kWho, 0, false);
}

// True only if the model has the diarization bit and the caller passed exactly 2. A model without
// the bit gives false, so such a request is passed over and not refused.
bool diarize_requested(const vocrin_model* model, const vocrin_run_params* params) {
  return model != nullptr && params != nullptr &&
         (model->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION)) != 0 && params->diarize == 2;
}

// Checks the options before a run; the sample count plays no part. Null arguments return OK, as
// there is nothing to check. The limits below apply only when speakers are requested: the task
// must be transcription, not translation.
vocrin_status run_prepare(vocrin_session* session, const vocrin_run_params* params, int32_t) {
  if (session == nullptr || params == nullptr || session->model == nullptr) return VOCRIN_STATUS_OK;
  if (!diarize_requested(session->model, params)) return VOCRIN_STATUS_OK;
  if (params->task != VOCRIN_TASK_TRANSCRIBE) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The decoded text carries either speaker tags or word time tags, so levels from 2 up can't be
  // combined with speakers. Lower levels pass.
  if (params->timestamps >= 2) return VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::granite
