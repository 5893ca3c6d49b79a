#include "core/mel_frontend_file.h"

#include <algorithm>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/names.h"
#include "core/tensor_load.h"

namespace vocrin {

vocrin_status load_mel_frontend(const gguf_context* g, const char* path, const char* who, MelFrontendConfig c,
                                std::unique_ptr<MelFrontend>* out) {
  if (const std::string problem = mel_config_problem(c, true); !problem.empty())
    return load_error("%s: %s", who, problem.c_str());
  const size_t bins = size_t(c.n_fft / 2 + 1);
  if (read_tensor_f32(g, path, "frontend.mel_filterbank", size_t(c.num_mels) * bins, who, &c.filterbank) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, path, "frontend.window", size_t(c.win_length), who, &c.window_values) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = check_mel_config(who, c); st != VOCRIN_STATUS_OK) return st;
  *out = std::make_unique<MelFrontend>(c);
  return VOCRIN_STATUS_OK;
}

vocrin_status check_window_keys(const char* who, int64_t n_samples, int64_t chunk_length, int64_t nb_max_frames,
                                int64_t sample_rate, int64_t hop_length) {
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

}  // namespace vocrin
