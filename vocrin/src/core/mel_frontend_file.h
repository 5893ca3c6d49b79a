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

}  // namespace vocrin
