/*
 * Builds a mel front end from a model file and describes the keys its configuration comes from.
 * frontend_keys yields the table that fills a FrontendHParams record, mel_config_of turns the
 * record into a MelFrontendConfig, and load_mel_frontend adds the file's own tensors and
 * constructs the object. Problems are reported through load_error with the caller's name in front.
 */
#include "core/mel_frontend_file.h"

#include <algorithm>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/tensor_load.h"

namespace vocrin {

vocrin_status load_mel_frontend(const gguf_context* g, const char* path, const char* who, MelFrontendConfig c,
                                std::unique_ptr<MelFrontend>* out) {
  // The sizes are checked before any tensor is read because they determine the element counts
  // expected below; a bad n_fft would give a meaningless count.
  if (const std::string problem = mel_config_problem(c, true); !problem.empty())
    return load_error("%s: %s", who, problem.c_str());
  const size_t bins = size_t(c.n_fft / 2 + 1);
  if (read_tensor_f32(g, path, "frontend.mel_filterbank", size_t(c.num_mels) * bins, who, &c.filterbank) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, path, "frontend.window", size_t(c.win_length), who, &c.window_values) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The second, full check covers the band, the finite values and the filterbank just read, so the
  // constructor below receives a configuration it can use.
  if (vocrin_status st = check_mel_config(who, c); st != VOCRIN_STATUS_OK) return st;
  *out = std::make_unique<MelFrontend>(c);
  return VOCRIN_STATUS_OK;
}

vocrin_status check_window_keys(const char* who, int64_t n_samples, int64_t chunk_length, int64_t nb_max_frames,
                                int64_t sample_rate, int64_t hop_length) {
  // At 16000 Hz the limit is 120 x 16000 = 1920000 samples, and with hop 160 that allows 12001
  // frames. Raising the rate and the hop to at least 1 avoids a zero limit and a division by 0.
  const int64_t samples = kMaxWindowSeconds * std::max<int64_t>(sample_rate, 1);
  return check_ranges(who, {{key::kFrontendNSamples, n_samples, 0, samples},
                            {key::kFrontendChunkLength, chunk_length, 0, kMaxWindowSeconds},
                            {key::kFrontendNbMaxFrames, nb_max_frames, 0, samples / std::max<int64_t>(hop_length, 1) + 1}});
}

vocrin_status check_mel_config(const char* who, const MelFrontendConfig& c) {
  const std::string problem = mel_config_problem(c);
  if (problem.empty()) return VOCRIN_STATUS_OK;
  return load_error("%s: %s", who, problem.c_str());
}

KeyTable<FrontendHParams> frontend_keys(const FrontendKeySet& set) {
  KeyTable<FrontendHParams> t("frontend");
  using F = FrontendHParams;
  // The limit for window and hop depends on the n_fft in the record. When that key is not read the
  // field may still be 0, which would rule out every value, so the general maximum applies.
  auto fft = [fft = set.fft](const F& f) { return fft ? int64_t(f.n_fft) : int64_t(kMaxFftSize); };
  if (set.type) t.text(key::kFrontendType, VOCRIN_FIELD(type));
  t.u32(key::kFrontendNumMels, VOCRIN_FIELD(num_mels), 1, kMaxMels)
      .u32(key::kFrontendSampleRate, VOCRIN_FIELD(sample_rate), kMinSampleRate, kMaxSampleRate);
  if (set.fft) t.u32(key::kFrontendNFft, VOCRIN_FIELD(n_fft), 1, kMaxFftSize);
  t.u32(key::kFrontendWinLength, VOCRIN_FIELD(win_length), 1, fft)
      .u32(key::kFrontendHopLength, VOCRIN_FIELD(hop_length), 1, fft);
  if (set.window) t.text(key::kFrontendWindow, VOCRIN_FIELD(window));
  if (set.normalize) t.text(key::kFrontendNormalize, VOCRIN_FIELD(normalize));
  if (set.log_mel_max) t.f32("stt.frontend.global_log_mel_max", VOCRIN_FIELD(global_log_mel_max));
  if (set.dither) t.f32(key::kFrontendDither, VOCRIN_FIELD(dither));
  if (set.band)
    t.f32(key::kFrontendPreEmphasis, VOCRIN_FIELD(pre_emphasis))
        .f32(key::kFrontendFMin, VOCRIN_FIELD(f_min))
        .f32(key::kFrontendFMax, VOCRIN_FIELD(f_max));
  if (set.pad_mode != nullptr) t.text(key::kFrontendPadMode, VOCRIN_FIELD(pad_mode), set.pad_mode);
  else t.text(key::kFrontendPadMode, VOCRIN_FIELD(pad_mode));
  if (set.mel_norm != nullptr) t.text(key::kFrontendMelNorm, VOCRIN_FIELD(mel_norm), set.mel_norm);
  if (set.center) t.flag(key::kFrontendCenter, VOCRIN_FIELD(center), true);
  if (set.windows) {
    auto samples = [](const F& f) { return kMaxWindowSeconds * std::max<int64_t>(f.sample_rate, 1); };
    t.u32(key::kFrontendChunkLength, VOCRIN_FIELD(chunk_length), 0, 0, kMaxWindowSeconds)
        .u32(key::kFrontendNSamples, VOCRIN_FIELD(n_samples), 0, 0, samples)
        .u32(key::kFrontendNbMaxFrames, VOCRIN_FIELD(nb_max_frames), 0, 0, [samples](const F& f) {
          return samples(f) / std::max<int64_t>(f.hop_length, 1) + 1;
        });
  }
  return t;
}

// Copies what the computation uses; dither, mel_norm, center and the window keys stay behind. The
// filterbank and window values remain empty, and log_floor and ceil_frame_count keep their
// defaults until the caller sets them.
MelFrontendConfig mel_config_of(const FrontendHParams& fe) {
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
  c.global_log_mel_max = fe.global_log_mel_max;
  return c;
}

}  // namespace vocrin
