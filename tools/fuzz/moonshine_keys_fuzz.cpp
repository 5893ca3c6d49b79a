// libFuzzer harness for the Moonshine family's GGUF keys: a tiny valid model's keys are edited by
// the input (6-byte records: key, operation, 32-bit value) before its weights are written; the
// file is loaded on the CPU and a model that loads is given a short run. Built and run by
// tools/fuzz/run_moonshine_keys_fuzz.sh, not by the normal build.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model_input.h"  // scratch_path
#include "moonshine/tiny_moonshine.h"
#include "vocrin.h"

namespace {

// Fuzzes how the loader copes with metadata that is wrong in type, value or presence while the
// rest of the file is well formed. Each input becomes a list of edits applied to a fresh set of
// valid keys; the weights are then added from the unedited geometry, so keys and tensors can
// disagree. The file is loaded, and a model that passes the load and a length check gets one
// session and one run. Results are ignored, as only a crash or a sanitizer or libFuzzer report
// counts.
const char* const kKeys[] = {
    "stt.moonshine.encoder.n_layers", "stt.moonshine.encoder.d_model", "stt.moonshine.encoder.n_heads",
    "stt.moonshine.encoder.n_kv_heads", "stt.moonshine.encoder.ffn_dim", "stt.moonshine.encoder.activation",
    "stt.moonshine.decoder.n_layers", "stt.moonshine.decoder.d_model", "stt.moonshine.decoder.n_heads",
    "stt.moonshine.decoder.n_kv_heads", "stt.moonshine.decoder.ffn_dim", "stt.moonshine.decoder.activation",
    "stt.moonshine.decoder.vocab_size", "stt.moonshine.decoder.max_position_embeddings",
    "stt.moonshine.decoder.tie_word_embeddings", "stt.moonshine.bos_token_id", "stt.moonshine.eos_token_id",
    "stt.moonshine.pad_token_id", "stt.moonshine.decoder_start_token_id", "stt.moonshine.partial_rotary_factor",
    "stt.moonshine.rope_theta", "stt.moonshine.attention_bias", "stt.moonshine.pad_head_dim_to_multiple_of",
    "stt.moonshine.conv_stem.channels", "stt.moonshine.conv_stem.kernel_sizes", "stt.moonshine.conv_stem.strides",
    "stt.moonshine.conv_stem.groupnorm_num_groups", "stt.moonshine.conv_stem.groupnorm_eps", "stt.frontend.type",
    "stt.frontend.sample_rate", "stt.capability.lang_detect", "stt.capability.translate",
    "stt.capability.streaming", "tokenizer.ggml.tokens", "tokenizer.ggml.model", "tokenizer.ggml.eos_token_id",
    "tokenizer.ggml.bos_token_id", "general.languages",
};
// Both tables are indexed modulo their length, so adding, removing or reordering entries changes
// what saved inputs mean.
const char* const kStrings[] = {"gelu", "silu", "raw", "bpe", "gpt2", "", "en", "\xff\xfe", "unigram", "mel"};

// Needs six readable bytes at r. The bytes 1, 0, 16, 0, 0, 0 set the encoder's d_model to the u32
// 16 on a little-endian machine. The type written ignores the one the key should have, and a later
// record for the same key replaces the earlier one.
void apply(vocrin_kit::ModelWriter& w, const uint8_t* r) {
  const char* key = kKeys[r[0] % std::size(kKeys)];
  uint32_t v = 0;
  // Copied because r + 2 need not be aligned for a 32-bit read.
  std::memcpy(&v, r + 2, 4);
  gguf_context* g = w.gguf();
  switch (r[1] % 7) {
    case 0: gguf_set_val_u32(g, key, v); break;
    case 1: gguf_set_val_i32(g, key, int32_t(v)); break;
    case 2: {
      float f = 0;
      // Reuses the raw bits, so NaN, infinities and denormals can all occur.
      std::memcpy(&f, &v, 4);
      gguf_set_val_f32(g, key, f);
      break;
    }
    case 3: gguf_set_val_bool(g, key, (v & 1) != 0); break;
    case 4: gguf_set_val_str(g, key, kStrings[v % std::size(kStrings)]); break;
    case 5: {  // up to 4 small entries from the value's bytes, or that many strings
      // At most 4, the size of the integer array below.
      const size_t n = v % 5;
      if (std::strcmp(key, "tokenizer.ggml.tokens") == 0 || std::strcmp(key, "general.languages") == 0) {
        std::vector<const char*> s;
        // The string count comes from the higher bits, 0 to 63, not from n. With v = 0x0302 it is
        // 3, starting at entry 770 % 10 = 0: "gelu", "silu", "raw".
        for (size_t i = 0; i < (v >> 8) % 64; ++i) s.push_back(kStrings[(v + i) % std::size(kStrings)]);
        gguf_set_arr_str(g, key, s.data(), s.size());
      } else {
        // Only the first entry can be negative: it spans -8 to 247, the others 0 to 255.
        int32_t a[4] = {int32_t(r[2]) - 8, int32_t(r[3]), int32_t(r[4]), int32_t(r[5])};
        gguf_set_arr_data(g, key, GGUF_TYPE_INT32, a, n);
      }
      break;
    }
    // Operation 6 leaves the key out, which exercises defaults and missing-key errors.
    default: gguf_remove_key(g, key); break;
  }
}

// Kept tiny because a whole model is built, written and loaded for every input.
moonshine_test::Geometry geometry() {
  moonshine_test::Geometry g;
  g.d = 8;
  g.heads = 2;
  g.enc_layers = g.dec_layers = 1;
  g.enc_ffn = 16;
  g.dec_ffn = 8;
  g.mid_channels = 4;
  g.kernels[0] = 5, g.kernels[1] = 3, g.kernels[2] = 3;
  g.strides[0] = 4, g.strides[1] = 2, g.strides[2] = 2;
  g.max_pos = 8;
  g.pad_multiple = 0;
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("moonshine_keys_fuzz", ".gguf");
  static const moonshine_test::Geometry g = geometry();
  // A static initializer, so the log callback is installed once per process. It is needed here
  // because this target writes its file without write_model_input.
  static const bool quiet = (vocrin_log_set([](int32_t, const char*, void*) {}, nullptr), true);
  (void)quiet;
  // Caps an input at 64 records.
  if (size > 6 * 64) return 0;
  vocrin_kit::ModelWriter w(7);
  moonshine_test::write_keys(w, g);
  // An incomplete last record is ignored: 13 bytes make two edits. The edits must come after
  // write_keys, which would otherwise overwrite them.
  for (size_t at = 0; at + 6 <= size; at += 6) apply(w, data + at);
  moonshine_test::write_weights(w, g);
  if (!w.write(path)) return 0;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) {
    vocrin_model_free(model);
    return 0;
  }
  // A run decodes up to max_position_embeddings tokens; the short run stays within 64.
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  // An edited key can ask for a very long decode, so models allowing more than 64 * 250 = 16000 ms
  // of audio are skipped to keep each input fast.
  if (vocrin_model_get_capabilities(model, &caps) != VOCRIN_STATUS_OK || caps.max_audio_ms > 64 * 250) {
    vocrin_model_free(model);
    return 0;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 1;
  vocrin_session* session = nullptr;
  if (vocrin_session_init(model, &sp, &session) == VOCRIN_STATUS_OK) {
    const std::vector<float> pcm(1600, 0.05f);
    vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr);
    // The session works on the model, so it is freed first.
    vocrin_session_free(session);
  }
  vocrin_model_free(model);
  return 0;
}
