#include "core/mel_frontend_file.h"

#include "core/logging.h"
#include "core/tensor_load.h"

namespace vocrin {

vocrin_status load_mel_frontend(const gguf_context* g, const char* path, const char* who, MelFrontendConfig c,
                                std::unique_ptr<MelFrontend>* out) {
  if (c.n_fft < 1 || c.win_length < 1 || c.hop_length < 1 || c.sample_rate < 1 || c.num_mels < 1 ||
      c.win_length > c.n_fft)
    return load_error("%s: front end sizes out of range (n_fft=%d win_length=%d hop_length=%d sample_rate=%d)", who,
                      c.n_fft, c.win_length, c.hop_length, c.sample_rate);
  const size_t bins = size_t(c.n_fft / 2 + 1);
  if (read_tensor_f32(g, path, "frontend.mel_filterbank", size_t(c.num_mels) * bins, who, &c.filterbank) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (read_tensor_f32(g, path, "frontend.window", size_t(c.win_length), who, &c.window_values) > 1)
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  *out = std::make_unique<MelFrontend>(c);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin
