// Qwen3-ASR hyperparameters, their checks against each other and the file, the load and the session.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/causal_lm/session.h"
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/key_table.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/tensor_load.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {

// Reads a model file into a ready QwenAsrModel and opens sessions on it. The entry points are
// gathered in one table, and load hands each new model to load_steps, which works in a fixed
// order: tokenizer, hyperparameters, checks against the file, front end, weights, decoder. The key
// table bounds single values, validate_hparams then relates them to each other, and
// check_against_file compares them with the tokenizer and the tensors. The first failing step ends
// the load with its status, so later steps can rely on what earlier ones established.
const vocrin_arch_ops arch_ops = offline_arch_ops("qwen3_asr", load, init_context, run, run_batch);

namespace {

constexpr const char* kWho = "qwen3_asr";
// Context positions kept free of audio, 304 together. max_audio_ms writes the sum as a literal, so
// a change here has to be made there too.
constexpr int32_t kPromptReserve = 48, kGenerationReserve = 256;

// Completes a key name: "encoder.d_model" becomes "stt.qwen3_asr.encoder.d_model".
std::string k(const char* leaf) { return std::string(key::kPrefix) + leaf; }

KeyTable<HParams> make_key_table() {
  using H = HParams;
  // Each row ties a key to a field and its allowed range. Some upper limits are functions of
  // fields set by other rows: encoder.n_heads is bounded by d_model and decoder.n_kv_heads by
  // n_heads, so the rows they depend on stand before them. The lower limits of 1 on both head
  // counts are what allows validate_hparams to divide by them.
  KeyTable<H> t(kWho);
  t.layers(k("encoder.n_layers"), VOCRIN_FIELD(enc.n_layers), tensor::kEncBlock)
      .u32(k("encoder.d_model"), VOCRIN_FIELD(enc.d_model), 1, kMaxWidth)
      .u32(k("encoder.n_heads"), VOCRIN_FIELD(enc.n_heads), 1, [](const H& h) { return h.enc.d_model; })
      .u32(k("encoder.ffn_dim"), VOCRIN_FIELD(enc.ffn_dim), 1, kMaxWidth)
      .u32(k("encoder.num_mel_bins"), VOCRIN_FIELD(enc.num_mel_bins), 1, 1024)
      .u32(k("encoder.downsample_hidden"), VOCRIN_FIELD(enc.downsample_hidden), 1, kMaxWidth)
      .u32(k("encoder.output_dim"), VOCRIN_FIELD(enc.output_dim), 1, kMaxWidth)
      .u32(k("encoder.max_source_positions"), VOCRIN_FIELD(enc.max_source_positions), 0, int64_t(1) << 20)
      .u32(k("encoder.n_window"), VOCRIN_FIELD(enc.n_window), 1, kMaxPositions)
      .u32(k("encoder.n_window_infer"), VOCRIN_FIELD(enc.n_window_infer), 0, int64_t(1) << 20)
      .u32(k("encoder.conv_chunksize"), VOCRIN_FIELD(enc.conv_chunksize), 0, int64_t(1) << 20)
      .text(k("encoder.activation"), VOCRIN_FIELD(enc.activation))
      .layers(k("decoder.n_layers"), VOCRIN_FIELD(dec.n_layers), tensor::kDecBlock)
      .u32(k("decoder.hidden_size"), VOCRIN_FIELD(dec.hidden_size), 1, kMaxWidth)
      .u32(k("decoder.intermediate_size"), VOCRIN_FIELD(dec.intermediate_size), 1, kMaxWidth)
      .u32(k("decoder.n_heads"), VOCRIN_FIELD(dec.n_heads), 1, kMaxWidth)
      .u32(k("decoder.n_kv_heads"), VOCRIN_FIELD(dec.n_kv_heads), 1, [](const H& h) { return h.dec.n_heads; })
      .u32(k("decoder.head_dim"), VOCRIN_FIELD(dec.head_dim), 2, 1024)
      .text(k("decoder.hidden_act"), VOCRIN_FIELD(dec.hidden_act))
      .f32(k("decoder.rms_norm_eps"), VOCRIN_FIELD(dec.rms_norm_eps))
      .f32(k("decoder.rope_theta"), VOCRIN_FIELD(dec.rope_theta), std::pair{1e-3, 1e12})
      .u32(k("decoder.rope_mrope_section_t"), VOCRIN_FIELD(dec.rope_mrope_section_t), 0, 1024)
      .u32(k("decoder.rope_mrope_section_h"), VOCRIN_FIELD(dec.rope_mrope_section_h), 0, 1024)
      .u32(k("decoder.rope_mrope_section_w"), VOCRIN_FIELD(dec.rope_mrope_section_w), 0, 1024)
      .flag(k("decoder.rope_mrope_interleaved"), VOCRIN_FIELD(dec.rope_mrope_interleaved), true)
      // The prompt's and the generation's reserve and one audio token.
      .u32(k("decoder.max_position_embeddings"), VOCRIN_FIELD(dec.max_position_embeddings),
           kPromptReserve + kGenerationReserve + 1, int64_t(1) << 20)
      .flag(k("decoder.tie_word_embeddings"), VOCRIN_FIELD(dec.tie_word_embeddings), true)
      .u32(k("decoder.vocab_size"), VOCRIN_FIELD(dec.vocab_size), 1, int64_t(1) << 24);
  // The three audio ids share one limit, the vocabulary size, so they are added after its row.
  for (auto [leaf, at] : {std::pair<const char*, int& (*)(H&)>{"audio_token_id", [](H& h) -> int& { return h.audio_token_id; }},
                          {"audio_start_token_id", [](H& h) -> int& { return h.audio_start_token_id; }},
                          {"audio_end_token_id", [](H& h) -> int& { return h.audio_end_token_id; }}})
    t.token(k(leaf), at, k("decoder.vocab_size"), [](const H& h) { return h.dec.vocab_size; });
  t.include(frontend_keys({.mel_norm = "slaney", .windows = true}), VOCRIN_FIELD(fe));
  return t;
}

}  // namespace

const KeyTable<HParams>& key_table() {
  // Built on the first call, and C++ runs that initialization once even when several threads
  // arrive together. The returned reference stays valid until the program exits.
  static const KeyTable<HParams> t = make_key_table();
  return t;
}

vocrin_status read_hparams(const gguf_context* g, HParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_status st = key_table().read(g, hp);
  // The cross checks run only on values that passed their ranges, since they use some of them as
  // divisors.
  return st == VOCRIN_STATUS_OK ? validate_hparams(*hp) : st;
}

// Relations between fields that no single range can express. It expects both head counts to be at
// least 1, as the key table ensures, because it takes remainders by them before any other check.
vocrin_status validate_hparams(const HParams& hp) {
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  if (e.d_model % e.n_heads != 0)
    return load_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  if (d.n_heads % d.n_kv_heads != 0)
    return load_error("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
  if (d.hidden_act != "silu" && d.hidden_act != "swish")
    return load_error("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  if (e.activation != "gelu")
    return load_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
  if (hp.fe.type != "mel") return load_error("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  // Weights has no tensor for a separate output head, and the decoder is bound with token_embd
  // alone, so an untied model could not be represented.
  if (!d.tie_word_embeddings)
    return load_error(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  // The three sections share out the head_dim / 2 rotary frequency pairs. When time, height and
  // width positions are equal, as for a single modality, every pair turns by the same position and
  // plain RoPE results, but only if the sections cover all pairs. A head_dim of 128 needs 64, for
  // example 24 + 20 + 20.
  const int sections = d.rope_mrope_section_t + d.rope_mrope_section_h + d.rope_mrope_section_w;
  if (sections != d.head_dim / 2)
    return load_error(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
        sections, d.head_dim / 2);
  if (!d.rope_mrope_interleaved)
    return load_error(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  // Encoder rows take the place of token embeddings in the decoder's input, so both need the same
  // width.
  if (e.output_dim != d.hidden_size)
    return load_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                      e.output_dim, d.hidden_size);
  // The encoder reads the front end's rows: other counts would read past them.
  if (e.num_mel_bins != hp.fe.num_mels)
    return load_error("qwen3_asr: encoder num_mel_bins (%d) != frontend num_mels (%d)", e.num_mel_bins,
                      hp.fe.num_mels);
  return VOCRIN_STATUS_OK;
}

int64_t max_audio_ms(const HParams& hp) {
  // Negative values become 0 before the cast, as they would otherwise turn into huge unsigned
  // numbers.
  const uint64_t P = uint64_t(std::max(hp.dec.max_position_embeddings, 0));
  const uint64_t hop = uint64_t(std::max(hp.fe.hop_length, 0)), sr = uint64_t(std::max(hp.fe.sample_rate, 0));
  // Tested before the subtraction below, which would wrap around for P under 304. The remaining
  // tests cover a missing hop and a division by zero.
  if (P < 305 || hop < 1 || sr < 1) return 0;
  // One audio token stands for 8 hops, which gives the factor 8 * 1000 for milliseconds. With hop
  // 160, 16000 Hz and P 65536, 65232 positions of 80 ms make 5218560 ms. Multiplying first leaves
  // a single rounding, downwards.
  return int64_t(hop * (P - 304) * 8000 / sr);
}

namespace {

// Sizes against the file and against the front end, before anything is allocated; ids that index
// the vocabulary must lie inside it.
vocrin_status check_against_file(const gguf_context* g, const HParams& hp, const Tokenizer& tok) {
  vocrin_status st = check_token_list(kWho, "stt.qwen3_asr.decoder.vocab_size", hp.dec.vocab_size, tok);
  // The expected tensors follow from the sizes in hp, so a file whose tensors disagree with its
  // own metadata is refused before load_weights runs.
  if (st == VOCRIN_STATUS_OK) st = check_file_tensors(g, weight_table().list(table_widths(hp)), kWho);
  return st;
}

vocrin_status make_frontend(QwenAsrModel* m, const FamilyLoad& f) {
  return load_mel_frontend(f.g, f.path, kWho, mel_config_of(m->hparams.fe), &m->mel);
}

// An encoder graph of enough chunks for the packed products built and dropped: its weights are
// packed now, not by the first run.
void pack_at_load(const QwenAsrModel& m) {
  const HParams& hp = m.hparams;
  // The plan of one full chunk is made only to learn how many tokens it yields.
  const ChunkPlan one = plan_chunks(2 * hp.enc.n_window, hp);
  if (one.n_chunks < 1 || one.per_chunk_tokens < 1 || m.weights.enc_blocks.empty()) return;
  // Rounds up to the number of full chunks that hold at least 32 tokens. With 13 tokens per chunk,
  // (32 + 12) / 13 gives 3 chunks and 39 tokens.
  const int32_t chunks = std::max(1, (32 + one.per_chunk_tokens - 1) / one.per_chunk_tokens);
  const ChunkPlan plan = plan_chunks(chunks * one.chunk_len, hp);
  // The graph returned by the builder is ignored, since only the packing of the weights it refers
  // to matters. The weights must therefore be loaded already, which is why load_steps calls this
  // last.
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
  // Each piece must be a single vocabulary entry, because the prompt is put together from ids and
  // not by tokenizing text. The newline is looked up by the two-byte spelling the vocabulary uses
  // for it.
  const std::pair<const char*, int32_t*> pieces[] = {
      {"<|im_start|>", &m->chat.im_start}, {"<|im_end|>", &m->chat.im_end}, {"\xC4\x8A", &m->chat.newline},
      {"system", &m->chat.system},         {"user", &m->chat.user},         {"assistant", &m->chat.assistant},
  };
  for (const auto& [piece, id] : pieces) {
    *id = m->tok.token_id(piece);
    // Failing here means a loaded model has every chat id set, so prompt building needs no test
    // for -1.
    if (*id < 0) return load_error("qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
  }
  HParams& hp = m->hparams;
  if (st = read_hparams(f.g, &hp); st != VOCRIN_STATUS_OK) return st;
  m->caps.max_audio_ms = max_audio_ms(hp);
  // Eight hops per token again: hop 160 at 16000 Hz gives 80.0 ms. Otherwise the field keeps its
  // 0.0.
  if (hp.fe.hop_length >= 1 && hp.fe.sample_rate >= 1)
    m->ms_per_audio_token = double(hp.fe.hop_length) * 8.0 * 1000.0 / double(hp.fe.sample_rate);
  // Token ids index rows of the embedding table, so tokenizer and decoder must agree on the count
  // exactly.
  if (int32_t(m->tok.tokens.size()) != hp.dec.vocab_size)
    return load_error("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m->tok.tokens.size()),
                      hp.dec.vocab_size);
  if (m->tok.eos_id < 0) return load_error("qwen3_asr: GGUF tokenizer has no eos_token_id");
  m->eos = m->tok.eos_id;
  // Comes after the hyperparameters are known and before the weights are loaded, so a mismatch
  // costs no large allocation.
  if (st = check_against_file(f.g, hp, m->tok); st != VOCRIN_STATUS_OK) return st;
  if (st = make_frontend(m, f); st != VOCRIN_STATUS_OK) return st;
  // load_weights calls back into bind_tensors, which points m->weights at the tensors of the
  // context it is given.
  st = load_weights(m, f, &m->held, [&](ggml_context* ctx) { return bind_tensors(ctx, hp, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  // Needs the layers, the embedding and the output norm bound just before.
  st = causal_lm::bind_decoder(m, hp.dec, &m->weights.dec_layers, {m->weights.token_embd, m->weights.output_norm},
                               kWho);
  if (st == VOCRIN_STATUS_OK) pack_at_load(*m);
  return st;
}

}  // namespace

vocrin_status bind_tensors(ggml_context* ctx, const HParams& hp, Weights* w) {
  // The layer list is walked only after a successful bind, since the loop below reads through the
  // gate and up pointers.
  vocrin_status st = weight_table().bind(ctx, table_widths(hp), kWho, w);
  if (st != VOCRIN_STATUS_OK) return st;
  for (size_t l = 0; l < w->dec_layers.size(); ++l) {
    const auto& L = w->dec_layers[l];
    // The two types must agree within a layer, while different layers may use different types.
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
  // The session type adds the mel and enc_out buffers, which encode fills anew for each utterance.
  return causal_lm::init_session<QwenAsrSession, QwenAsrModel>(model, params, out, arch_ops, "qwen3_asr", 2048, false);
}

}  // namespace vocrin::qwen3_asr
