// Canary-Qwen keys and their checks, the chat pieces and prompt, the front end, the load with its
// batch-norm fold, convolution and BF16 widening and gate/up packing, and the session.
#include <cmath>
#include <string>

#include "canary_qwen/canary_qwen.h"
#include "core/backend_select.h"
#include "core/causal_lm/session.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"

namespace vocrin::canary_qwen {

// External linkage comes from the extern declaration in the header; a namespace-scope const would
// otherwise be private to this source. load and init_context below pass this same table on.
const vocrin_arch_ops arch_ops = offline_arch_ops("canary_qwen", load, init_context, run, run_batch);

// ggml_free releases the context and its tensor records but not the backend buffer with the F32
// data, so that buffer is freed separately. bf16_ctx is still null when widen_bf16 had nothing to
// do, for instance on a primary that is not a CPU.
CanaryQwenModel::~CanaryQwenModel() {
  derived.release();
  if (bf16_ctx != nullptr) ggml_free(bf16_ctx);
  contained_buffer_free(bf16_buffer);
}

namespace {

constexpr const char* kWho = "canary_qwen";
// The prompt's own tokens and the room for output a run keeps (max_audio_ms): a context holds
// them and an audio token.
constexpr int64_t kContextBeside = 288;
constexpr char kLocatorKey[] = "stt.canary_qwen.perception.audio_locator_id";

// Full key for a leaf: k("encoder.d_model") is "stt.canary_qwen.encoder.d_model".
std::string k(const char* leaf) { return std::string("stt.canary_qwen.") + leaf; }

}  // namespace

// Reads the keys, then checks how the sizes relate to each other. Bounds on the single values come
// later, in check_against_file, so the arithmetic here must cope with any int the file may hold.
vocrin_status read_hparams(const gguf_context* g, Hparams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto& e = hp->enc;
  auto& d = hp->dec;
  auto& f = hp->fe;
  // The chain below picks these by position (8 is the projection width, 19 the tied-embedding
  // flag), so a key inserted in the middle shifts all the later indices. Named strings also keep
  // the c_str() pointers valid for as long as the reader uses them.
  const std::string ks[] = {
      k("encoder.n_layers"),           k("encoder.d_model"),
      k("encoder.n_heads"),            k("encoder.d_ff"),
      k("encoder.conv_kernel"),        k("encoder.subsampling_factor"),
      k("encoder.subsampling_channels"), k("encoder.pos_emb_max_len"),
      k("perception.output_dim"),      k("decoder.n_layers"),
      k("decoder.hidden_size"),        k("decoder.intermediate_size"),
      k("decoder.n_heads"),            k("decoder.n_kv_heads"),
      k("decoder.head_dim"),           k("decoder.max_position_embeddings"),
      k("decoder.vocab_size"),         k("decoder.rms_norm_eps"),
      k("decoder.rope_theta"),         k("decoder.tie_word_embeddings"),
  };
  hp->audio_locator_id = -1;
  KeyReader r(g, kWho);
  r.required(ks[0].c_str(), &e.n_layers)
      .required(ks[1].c_str(), &e.d_model)
      .required(ks[2].c_str(), &e.n_heads)
      .required(ks[3].c_str(), &e.d_ff)
      .required(ks[4].c_str(), &e.conv_kernel)
      .required(ks[5].c_str(), &e.subsampling_factor)
      .required(ks[6].c_str(), &e.subsampling_channels)
      .required(ks[7].c_str(), &e.pos_emb_max_len)
      .then([&] {
        // Absent or not a u32: the decoder's hidden size.
        uint32_t v = 0;
        // 0 marks "not given" and is replaced by the hidden size after the chain, once that has
        // been read. A file that stores 0 explicitly ends up the same way.
        hp->output_dim = gguf_get_u32(g, ks[8].c_str(), &v) == kKeyFound ? int(v) : 0;
        return vocrin_status(VOCRIN_STATUS_OK);
      })
      .then([&] {
        int32_t v = -1;
        if (gguf_get_int(g, kLocatorKey, &v) != kKeyFound)
          return load_error("%s: missing or invalid %s", kWho, kLocatorKey);
        hp->audio_locator_id = v;
        return vocrin_status(VOCRIN_STATUS_OK);
      })
      .required(ks[9].c_str(), &d.n_layers)
      .required(ks[10].c_str(), &d.hidden_size)
      .required(ks[11].c_str(), &d.intermediate_size)
      .required(ks[12].c_str(), &d.n_heads)
      .required(ks[13].c_str(), &d.n_kv_heads)
      .required(ks[14].c_str(), &d.head_dim)
      .required(ks[15].c_str(), &d.max_position_embeddings)
      .required(ks[16].c_str(), &d.vocab_size)
      .required(ks[17].c_str(), &d.rms_norm_eps)
      .required(ks[18].c_str(), &d.rope_theta)
      .optional(ks[19].c_str(), true, &d.tie_word_embeddings)
      .required(key::kFrontendSampleRate, &f.sample_rate)
      .required(key::kFrontendNumMels, &f.num_mels)
      .required(key::kFrontendNFft, &f.n_fft)
      .required(key::kFrontendWinLength, &f.win_length)
      .required(key::kFrontendHopLength, &f.hop_length)
      .required(key::kFrontendPreEmphasis, &f.pre_emphasis)
      .required(key::kFrontendFMin, &f.f_min)
      .required(key::kFrontendFMax, &f.f_max)
      .required(key::kFrontendPadMode, &f.pad_mode)
      .required(key::kFrontendNormalize, &f.normalize);
  if (!r.ok()) return r.status();
  if (hp->output_dim == 0) hp->output_dim = d.hidden_size;
  // A head count of 0 divides nothing: the first check refuses it too.
  if (d.n_kv_heads < 1 || d.n_heads % d.n_kv_heads != 0)
    return load_error("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kWho, d.n_heads, d.n_kv_heads);
  // The product is taken in 64 bits because neither factor has been bounded yet. For example, 16
  // heads of 128 require a hidden size of 2048.
  if (int64_t(d.n_heads) * d.head_dim != d.hidden_size)
    return load_error("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kWho, d.n_heads, d.head_dim,
                      d.hidden_size);
  // Projected audio rows take the place of token embeddings in the decoder's input, so both must
  // have the same width. A width that came from the fallback above passes by construction.
  if (int64_t(hp->output_dim) != int64_t(d.n_heads) * d.head_dim)
    return load_error("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                      kWho, hp->output_dim, d.n_heads * d.head_dim);
  if (hp->audio_locator_id < 0) return load_error("%s: audio_locator_id must be >= 0", kWho);
  if (e.subsampling_factor != 8 || f.num_mels != 128)
    return load_error("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kWho, e.subsampling_factor,
                      f.num_mels);
  return VOCRIN_STATUS_OK;
}

// With 4096 positions, factor 8, hop 160 and 16000 Hz this is 8 x 3808 x 160 x 1000 / 16000 =
// 304640 ms. Dividing last keeps the fractions that an earlier integer division would drop.
uint64_t max_audio_ms(const Hparams& hp) {
  const int64_t P = hp.dec.max_position_embeddings, s = hp.enc.subsampling_factor, hop = hp.fe.hop_length,
                sr = hp.fe.sample_rate;
  // 289 positions is the least that leaves room for one audio token beside the 288 reserved ones.
  // load_steps calls this before the range checks, so zero or negative sizes can arrive here and
  // must not reach the division.
  if (P < 289 || s < 1 || hop < 1 || sr < 1) return 0;
  return uint64_t(s) * uint64_t(P - 288) * uint64_t(hop) * 1000u / uint64_t(sr);
}

// Looks the pieces up as whole vocabulary entries and stops at the first one missing, with the
// message naming it. Ids found before that stay written in `out`.
vocrin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens* out) {
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &out->im_start}, {"<|im_end|>", &out->im_end}, {"user", &out->user}, {"assistant", &out->assistant}};
  for (const auto& [piece, id] : pieces) {
    *id = tok.token_id(piece);
    if (*id < 0) return load_error("%s: chat-template piece \"%s\" not in tokenizer", kWho, piece);
  }
  return VOCRIN_STATUS_OK;
}

// Needs the ids from resolve_chat_tokens. The prefix becomes im_start, then the encoded
// "user\nTranscribe the following: "; the suffix becomes im_end, "\n", im_start, "assistant\n".
// The markers are inserted by id, so the result does not depend on how the encoder would treat
// their spelling inside text.
vocrin_status build_prompt(CanaryQwenModel* m) {
  const Tokenizer& tok = m->tok;
  if (!tok.can_encode())
    return load_error("%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time", kWho);
  std::vector<int32_t> prefix{m->chat.im_start}, ids;
  if (vocrin_status st = tok.encode("user\nTranscribe the following: ", ids); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "%s: prefix BPE encode failed", kWho);
    return st;
  }
  prefix.insert(prefix.end(), ids.begin(), ids.end());
  std::vector<int32_t> suffix{m->chat.im_end};
  for (const char* text : {"\n", "assistant\n"}) {
    ids.clear();
    if (vocrin_status st = tok.encode(text, ids); st != VOCRIN_STATUS_OK) return st;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    // Only the first of the two texts begins with a newline, so im_start lands between them,
    // opening the assistant's turn.
    if (text[0] == '\n') suffix.push_back(m->chat.im_start);
  }
  // Stored only after each encode has succeeded; a failure above leaves the model's prompt as it
  // was.
  m->prefix = std::move(prefix);
  m->suffix = std::move(suffix);
  return VOCRIN_STATUS_OK;
}

namespace {

// Sizes against the file before anything is allocated, the locator inside the vocabulary.
vocrin_status check_against_file(const gguf_context* g, const Hparams& hp, const Tokenizer& tok) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Layer counts are capped by the number of tensors in the file, since a layer needs tensors of
  // its own; a corrupt count is refused before the name table is expanded by it. The encoder may
  // have no layers, the decoder needs at least one.
  vocrin_status st = check_ranges(
      kWho, {{"stt.canary_qwen.encoder.n_layers", e.n_layers, 0, n_tensors},
             {"stt.canary_qwen.encoder.d_model", e.d_model, 1, kMaxWidth},
             {"stt.canary_qwen.encoder.n_heads", e.n_heads, 1, e.d_model},
             {"stt.canary_qwen.encoder.d_ff", e.d_ff, 1, kMaxWidth},
             {"stt.canary_qwen.encoder.conv_kernel", e.conv_kernel, 1, 1024},
             {"stt.canary_qwen.encoder.subsampling_channels", e.subsampling_channels, 1, kMaxWidth},
             {"stt.canary_qwen.decoder.n_layers", d.n_layers, 1, n_tensors},
             {"stt.canary_qwen.decoder.hidden_size", d.hidden_size, 1, kMaxWidth},
             {"stt.canary_qwen.decoder.intermediate_size", d.intermediate_size, 1, kMaxWidth},
             {"stt.canary_qwen.decoder.head_dim", d.head_dim, 2, 1024},
             {"stt.canary_qwen.decoder.n_kv_heads", d.n_kv_heads, 1, d.n_heads},
             {"stt.canary_qwen.decoder.max_position_embeddings", d.max_position_embeddings, kContextBeside + 1, int64_t(1) << 20},
             {"stt.canary_qwen.decoder.vocab_size", d.vocab_size, 1, int64_t(1) << 24}});
  // Relies on the range check before it: n_heads is known to be at least 1 here, so the remainder
  // cannot divide by zero.
  if (st == VOCRIN_STATUS_OK && e.d_model % e.n_heads != 0)
    st = load_error("%s: encoder d_model (%d) not divisible by n_heads (%d)", kWho, e.d_model, e.n_heads);
  if (st == VOCRIN_STATUS_OK)
    st = check_token_ids(kWho, "stt.canary_qwen.decoder.vocab_size", d.vocab_size,
                         {{kLocatorKey, hp.audio_locator_id}});
  if (st == VOCRIN_STATUS_OK) st = check_token_list(kWho, "stt.canary_qwen.decoder.vocab_size", d.vocab_size, tok);
  // Comes last because the list of expected tensors is expanded from the sizes in hp, which must
  // be within bounds by now.
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

// Passes the file's front-end values on as they were read, except the window: that has no key in
// read_hparams and is fixed here.
vocrin_status make_frontend(CanaryQwenModel* m, const FamilyLoad& f) {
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
  c.normalize = fe.normalize;
  c.window = "hann_symmetric";
  return load_mel_frontend(f.g, f.path, kWho, c, &m->mel);
}

// Carries over only the encoder and front-end sizes. The decoder's sizes take another way, from
// hp.dec straight into bind_decoder.
aed::Geometry geometry_of(const Hparams& hp) {
  aed::Geometry g;
  g.enc.n_layers = hp.enc.n_layers;
  g.enc.d_model = hp.enc.d_model;
  g.enc.n_heads = hp.enc.n_heads;
  g.enc.d_ff = hp.enc.d_ff;
  g.enc.conv_kernel = hp.enc.conv_kernel;
  g.enc.subsampling_factor = hp.enc.subsampling_factor;
  g.enc.subsampling_channels = hp.enc.subsampling_channels;
  g.enc.pos_emb_max_len = hp.enc.pos_emb_max_len;
  g.fe.num_mels = hp.fe.num_mels;
  g.fe.sample_rate = hp.fe.sample_rate;
  g.fe.hop_length = hp.fe.hop_length;
  g.who = kWho;
  g.dw_direct_everywhere = true;
  g.projection = true;
  g.native_name = "enc.final";
  g.projected_name = "perception.proj.out";
  return g;
}

// F32 copies of the F16 convolution weights of the conformer blocks, on any backend.
vocrin_status widen_convolutions(CanaryQwenModel* m) {
  std::vector<PromoteEntry> entries;
  // Each entry pairs the address of a weight field with the tensor it holds now, so the field
  // itself can be pointed at the wider copy. Weights that are absent or of another type are left
  // out and stay as loaded.
  for (auto& L : m->weights.enc_layers)
    for (ggml_tensor** slot : {&L.pw1_w, &L.dw_w, &L.pw2_w})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) entries.push_back({slot, *slot});
  static const WidenMessages say{"%s: conv F16->F32 promotion buffer alloc failed",
                                 "%s: no f16 to_float trait — skipping conv promotion",
                                 "%s: promoted %zu F16 conv weights to F32"};
  return widen_to_f32(m->placement.primary, entries, GGML_TYPE_F16, kWho, say, &m->derived.pw_ctx,
                      &m->derived.pw_buffer);
}

// F32 copies of the BF16 projections on a CPU primary.
vocrin_status widen_bf16(CanaryQwenModel* m) {
  // Other primaries keep their BF16 weights; returning OK lets load_steps carry on as if there had
  // been nothing to widen.
  if (m->placement.primary_kind != kBackendCpu) return VOCRIN_STATUS_OK;
  Weights& w = m->weights;
  // These are addresses of fields inside the layer vectors, so neither vector may be resized until
  // the widening is done.
  std::vector<ggml_tensor**> slots{&w.pre_out_w};
  for (auto& L : w.enc_layers)
    for (ggml_tensor** s : {&L.ff1_up_w, &L.ff1_down_w, &L.q_w, &L.k_w, &L.v_w, &L.out_w, &L.pos_w, &L.ff2_up_w,
                            &L.ff2_down_w})
      slots.push_back(s);
  slots.push_back(&w.proj_w);
  slots.push_back(&w.token_embd);
  for (auto& L : w.layers)
    for (ggml_tensor** s : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.ffn_down}) slots.push_back(s);
  std::vector<PromoteEntry> entries;
  for (ggml_tensor** s : slots)
    if (*s != nullptr && (*s)->type == GGML_TYPE_BF16) entries.push_back({s, *s});
  static const WidenMessages say{"%s: BF16→F32 linear promotion buffer alloc failed",
                                 "%s: no bf16 to_float trait — skipping linear promotion",
                                 "%s: promoted %zu BF16 linear weights to F32 for CPU backend"};
  return widen_to_f32(m->placement.primary, entries, GGML_TYPE_BF16, kWho, say, &m->bf16_ctx, &m->bf16_buffer);
}

// The order matters throughout: tokenizer and hyperparameters first, then the prompt, then the
// checks against the file, and only then the front end and the weights. The steps after
// load_weights replace tensors in m->weights, and the decoder is bound last.
vocrin_status load_steps(CanaryQwenModel* m, const FamilyLoad& f) {
  if (f.file.variant.empty()) m->variant = "canary-qwen-2.5b";
  // Defaults are set before read_file_capabilities runs, so whatever it takes from the file has
  // the last word. max_audio_ms is the exception: it is computed afterwards from the
  // hyperparameters and overwrites any earlier value.
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  m->caps.lang_detect = 0;
  m->caps.streaming = 0;
  m->features |= VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_FAMILY_3);
  vocrin_status st = read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  Hparams& hp = m->hparams;
  m->caps.max_audio_ms = max_audio_ms(hp);
  // With factor 8, hop 160 and 16000 Hz an audio token spans 80 ms. The range checks have not run
  // yet, so the guard prevents a division by zero and leaves the field at 0.0.
  if (hp.enc.subsampling_factor > 0 && hp.fe.hop_length > 0 && hp.fe.sample_rate > 0)
    m->ms_per_audio_token = double(hp.enc.subsampling_factor) * hp.fe.hop_length * 1000.0 / hp.fe.sample_rate;
  hp.n_vocab = int32_t(m->tok.tokens.size());
  hp.eos = m->tok.eos_id;
  // Token ids from the tokenizer index the decoder's embedding and its tied head, so the two sizes
  // must agree exactly.
  if (hp.n_vocab != hp.dec.vocab_size)
    return load_error("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kWho, hp.n_vocab, hp.dec.vocab_size);
  if (hp.eos < 0) return load_error("%s: GGUF tokenizer has no eos_token_id", kWho);
  // Must come before build_prompt, which copies these ids into the prefix and suffix.
  if (st = resolve_chat_tokens(m->tok, &m->chat); st != VOCRIN_STATUS_OK) return st;
  if (st = build_prompt(m); st != VOCRIN_STATUS_OK) return st;
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  m->geo = geometry_of(hp);
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) {
    vocrin_status b = weight_table().bind(ctx, table_widths(hp), kWho, &m->weights);
    // The loop condition tests the bind status first: after a failed bind the gate and up pointers
    // may be unset, and the type comparison would read through them.
    for (size_t l = 0; b == VOCRIN_STATUS_OK && l < m->weights.layers.size(); ++l) {
      const auto& L = m->weights.layers[l];
      // The two matrices are packed together for the decoder, which requires one common type; the
      // message names the layer and both types.
      if (L.gate->type != L.up->type)
        b = load_error("%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", kWho, int(l), int(L.gate->type),
                       int(L.up->type));
    }
    return b;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  if (st = aed::fuse_batch_norm(m->placement, hp.enc.d_model, &m->weights, &m->derived); st != VOCRIN_STATUS_OK)
    return st;
  if (st = widen_convolutions(m); st != VOCRIN_STATUS_OK) return st;
  if (st = widen_bf16(m); st != VOCRIN_STATUS_OK) return st;
  // Comes after the widening because the braces copy the token_embd and output_norm pointers as
  // they are now. Bound earlier, the decoder would hold on to the BF16 embedding that widen_bf16
  // replaces.
  return causal_lm::bind_decoder(m, hp.dec, &m->weights.layers, {m->weights.token_embd, m->weights.output_norm}, kWho);
}

}  // namespace

// load_family supplies the model object and the opened file, and load_steps fills the model in; a
// status other than OK from there is the result of the family's load step.
vocrin_status load(LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return load_family<CanaryQwenModel>(lc, params, out, arch_ops,
                                      [](CanaryQwenModel& m, const FamilyLoad& f) { return load_steps(&m, f); });
}

// Sessions of this family are CanaryQwenSession objects, which add buffers for features, position
// table and audio rows to the shared decoder session; encode_audio writes the audio rows there for
// the run.
vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return causal_lm::init_session<CanaryQwenSession, CanaryQwenModel>(model, params, out, arch_ops, kWho, 2048, false);
}

}  // namespace vocrin::canary_qwen
