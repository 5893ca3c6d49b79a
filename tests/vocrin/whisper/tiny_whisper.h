/*
 * Writes small random Whisper models to temporary GGUF files and hands back the path, or an empty
 * string when writing fails. One Geometry drives both the metadata keys and, through a second copy
 * of the same sizes in hparams_of, the shapes of the weights, so those two places must change
 * together. Keys go in first, then any override of them, then the weights, and the file is written
 * last. Token ids, piece texts and suppression lists all rest on the fixed order of the
 * vocabulary.
 */
#pragma once
// Tiny random Whisper models for tests and benchmarks, in GGUF, written from the family's weight
// table.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mel_frontend.h"
#include "kit/family_keys.h"
#include "kit/kit.h"
#include "support/tiny_model.h"
#include "whisper/whisper.h"
#include "whisper/whisper_names.h"

namespace whisper_test {

// The sizes depend on one another: 32000 samples at a hop of 160 make 200 frames, which Whisper's
// encoder halves to the 100 positions of src_pos. d must divide evenly by heads, here 32 / 2 = 16
// per head.
struct Geometry {
  int d = 32, heads = 2, enc_layers = 2, dec_layers = 2, mels = 16, src_pos = 100, n_ctx = 24;
  int n_samples = 32000, frames = 200;  // 2 s windows
  bool multilingual = false;
};

// Vocabulary: 0..27 text pieces, then the special tokens below, then 11 timestamps.
constexpr int32_t kEot = 28, kSot = 29, kEn = 30, kDe = 31, kTranslate = 32, kTranscribe = 33, kPrev = 34,
                  kNoSpeech = 35, kNoTs = 36, kT0 = 37, kVocab = 48;

// A piece's position is its token id, so the pushes must follow the constants above: letters,
// space and full stop fill 0 to 27, the nine special tokens 28 to 36, the eleven timestamps 37 to
// 47.
inline std::vector<std::string> vocab() {
  std::vector<std::string> v;
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  v.push_back("\xC4\xA0");  // the byte-level space
  v.push_back(".");
  for (const char* s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|translate|>",
                        "<|transcribe|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
    v.push_back(s);
  for (int k = 0; k < 11; ++k) {
    char b[32];
    // In steps of 0.02 s, id 37 reads 0.00 and id 47, the last one, reads 0.20.
    std::snprintf(b, sizeof b, "<|%.2f|>", k * 0.02);
    v.push_back(b);
  }
  return v;
}

// Keys of a valid model; `edit` may change the writer before the weights are added.
inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  w.set_str("general.architecture", "whisper");
  auto u = [&](const char* k, int v) { vocrin_kit::set_int(w, k, v); };
  namespace key = vocrin::whisper::key;
  vocrin_kit::write_stack_keys(w, key::kEncoderStack, {g.enc_layers, g.d, g.heads, 4 * g.d, "gelu"});
  u("stt.whisper.encoder.num_mel_bins", g.mels);
  u("stt.whisper.encoder.max_source_positions", g.src_pos);
  vocrin_kit::write_stack_keys(w, key::kDecoderStack, {g.dec_layers, g.d, g.heads, 4 * g.d, "gelu"});
  u("stt.whisper.decoder.max_target_positions", g.n_ctx);
  u("stt.whisper.decoder.vocab_size", kVocab);
  u("stt.whisper.decoder_start_token_id", kSot);
  u("stt.whisper.no_timestamps_token_id", kNoTs);
  u("stt.whisper.transcribe_token_id", kTranscribe);
  u("stt.whisper.translate_token_id", kTranslate);
  const int32_t sup[] = {kSot, kEn, kDe, kTranslate, kTranscribe, kPrev, kNoSpeech};
  gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup, 7);
  // End-of-text is barred only as the first sampled token, so an attempt cannot end before it has
  // produced something.
  const int32_t begin[] = {kEot};
  gguf_set_arr_data(w.gguf(), "stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, begin, 1);
  w.set_str("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", g.mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  w.set_str("stt.frontend.window", "hann_periodic");
  w.set_str("stt.frontend.normalize", "whisper_logmel");
  u("stt.frontend.n_samples", g.n_samples);
  u("stt.frontend.nb_max_frames", g.frames);
  w.set_bool("stt.capability.lang_detect", g.multilingual);
  w.set_bool("stt.capability.translate", g.multilingual);
  if (g.multilingual) vocrin_kit::write_languages(w, {"en", "de"});
  vocrin_kit::write_tokenizer(w, "gpt2", vocab());
  w.set_u32("tokenizer.ggml.eos_token_id", kEot);
}

// The sizes the weight table reads.
inline vocrin::whisper::WhisperHParams hparams_of(const Geometry& g) {
  // Must mirror write_keys: a size that differs here would give tensors whose shapes contradict
  // the metadata.
  vocrin::whisper::WhisperHParams hp;
  for (auto* s : {static_cast<vocrin::StackHParams*>(&hp.enc), static_cast<vocrin::StackHParams*>(&hp.dec)}) {
    s->d_model = g.d;
    s->n_heads = s->n_kv_heads = g.heads;
    s->ffn_dim = 4 * g.d;
  }
  hp.enc.n_layers = g.enc_layers;
  hp.dec.n_layers = g.dec_layers;
  hp.enc.num_mel_bins = hp.fe.num_mels = g.mels;
  hp.enc.max_source_positions = g.src_pos;
  hp.dec.max_target_positions = g.n_ctx;
  hp.dec.vocab_size = kVocab;
  hp.fe.n_fft = 400;
  return hp;
}

// Every weight of the table, seeded by name; norms near 1, the front end's own tables.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, ggml_type mt = GGML_TYPE_F32) {
  namespace t = vocrin::whisper::tensor;
  // The same mel count, FFT size and window as in the keys, so the stored filterbank and window
  // fit the front end that the metadata describes.
  vocrin::MelFrontendConfig fc;
  fc.num_mels = g.mels;
  fc.n_fft = 400;
  fc.win_length = 400;
  fc.window = "hann_periodic";
  fc.pre_emphasis = 0.0f;
  const vocrin::MelFrontend fe(fc);
  tivok::test::TinyModel m;
  m.seed = w.seed();
  m.matrix_type = mt;
  m.scale = {{t::kConv0Weight, 0.3f}, {t::kConv1Weight, 0.1f}, {t::kEncPosEmb, 0.5f},
             {t::kDecPosEmb, 0.5f},   {t::kTokenEmbd, 1.0f}};
  // The two front-end tensors get computed values in place of random ones. Both lambdas hold a
  // reference to fe, so fe has to live until write_tensors has run.
  m.values[t::kMelFilterbank] = [&](const auto&, std::vector<float>) { return fe.filterbank(); };
  m.values[t::kWindow] = [&](const auto&, std::vector<float>) {
    return std::vector<float>(fe.window().begin(), fe.window().end());
  };
  const auto& table = vocrin::whisper::weight_table();
  tivok::test::write_tensors(w, table.list(vocrin::whisper::table_widths(hparams_of(g))), m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A model whose text and end-of-text tokens are suppressed: every attempt is made of timestamps
// (pairs), so each window ends on a pair inside it.
inline std::string write_pairs_model(const std::string& name, const Geometry& g = {}) {
  vocrin_kit::ModelWriter w(7);
  write_keys(w, g);
  std::vector<int32_t> sup;
  for (int32_t id = 0; id < kT0; ++id)
    if (id != kNoTs) sup.push_back(id);
  // Replaces the list that write_keys stored under this key. It now holds ids 0 to 35, which
  // leaves kNoTs and the timestamps.
  gguf_set_arr_data(w.gguf(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup.data(), int(sup.size()));
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

}  // namespace whisper_test
