#pragma once
// A model file's mel front end: the family's configuration with the file's optional
// "frontend.mel_filterbank" and "frontend.window" tensors in place of the computed ones.
#include <gguf.h>

#include <memory>

#include "core/mel_frontend.h"
#include "vocrin.h"

namespace vocrin {

// Checks the sizes (messages name `who`), reads the two tensors when present (num_mels x
// (n_fft / 2 + 1) and win_length F32 values) and builds the front end into *out; 0, or 4 for
// sizes out of range or a tensor of another type or size.
vocrin_status load_mel_frontend(const gguf_context* g, const char* path, const char* who, MelFrontendConfig config,
                                std::unique_ptr<MelFrontend>* out);

// 0, or 4 after "<who>: <problem>" when mel_config_problem finds one: the check of every family
// that builds its front end from the file's values.
vocrin_status check_mel_config(const char* who, const MelFrontendConfig& c);

// The longest window a front end's keys may ask for.
inline constexpr int64_t kMaxWindowSeconds = 120;

// The window keys of a front end that cuts its input into windows: stt.frontend.n_samples,
// stt.frontend.chunk_length (seconds) and stt.frontend.nb_max_frames, each 0 (absent) or at most
// kMaxWindowSeconds of `sample_rate` audio in frames of `hop_length`; 0 or 4 naming the key.
vocrin_status check_window_keys(const char* who, int64_t n_samples, int64_t chunk_length, int64_t nb_max_frames,
                                int64_t sample_rate, int64_t hop_length);

}  // namespace vocrin
