#pragma once
// A model file's mel front end: the family's configuration with the file's optional
// "frontend.mel_filterbank" and "frontend.window" tensors in place of the computed ones.
#include <gguf.h>

#include <memory>
#include <string>

#include "core/key_table.h"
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

// The front-end keys ("stt.frontend.*") as a file holds them.
struct FrontendHParams {
  std::string type, window = "hann_symmetric", normalize = "per_feature", pad_mode = "reflect", mel_norm;
  int num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f, global_log_mel_max = 1.5f;
  bool center = true;
  int chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

// Which front-end keys a family reads. Sizes always: num_mels, sample_rate, win_length and
// hop_length (required), n_fft unless `fft` is off; each in the range the mel front end computes
// with (win_length and hop_length at most n_fft). A default of null makes a key required; an
// unread key keeps the record's value.
struct FrontendKeySet {
  bool type = true;        // stt.frontend.type
  bool fft = true;         // stt.frontend.n_fft
  bool window = true;      // stt.frontend.window
  bool normalize = true;   // stt.frontend.normalize
  bool dither = true;      // stt.frontend.dither
  bool band = true;        // stt.frontend.pre_emphasis, f_min, f_max
  bool log_mel_max = false;  // stt.frontend.global_log_mel_max
  const char* pad_mode = "reflect";
  const char* mel_norm = nullptr;  // read with this default when set
  bool center = true;      // stt.frontend.center, default true
  bool windows = false;    // stt.frontend.chunk_length, n_samples, nb_max_frames (check_window_keys)
};

// The table of the front-end keys `set` names.
KeyTable<FrontendHParams> frontend_keys(const FrontendKeySet& set);

// The mel front end's configuration of the keys: sizes, band, pad mode, window, normalisation and
// the global log-mel maximum.
MelFrontendConfig mel_config_of(const FrontendHParams& fe);

}  // namespace vocrin
