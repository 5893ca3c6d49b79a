#pragma once
// Reader of legacy single-file ggml Whisper models (magic "lmgg"): `read` validates the whole
// file and describes it without loading any payload; `load_tensor_data` later streams the
// payloads the whisper family maps onto its own tensors.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vocrin.h"

namespace vocrin::whisper_bin {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kFilterColumns = 201;

struct BinHparams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
};

struct TensorInfo {
  std::string name;
  int32_t ttype = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // absolute file offset of the payload
  uint64_t nbytes = 0;
};

struct BinModel : BinHparams {
  std::string path;
  bool is_multilingual = false;
  int32_t num_languages = 0;
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> filters;  // n_mel rows of 201 values
  std::vector<std::string> vocab;
  std::vector<TensorInfo> tensors;  // file order
};

// One payload to stream: destination, absolute file offset and the byte count the file declares.
struct StreamSlot {
  ggml_tensor* dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

// True when the hparams describe a Whisper geometry.
bool check_geometry(const BinHparams& hp);

// 0; 1 null path; 3 no such file (no message); 5 not a Whisper geometry; 4 any other read or
// format error. `out` is reset first and holds what was read up to a failure.
vocrin_status read(const char* path, BinModel* out);

// Copies each slot's bytes into its tensor. 0 or 4.
vocrin_status load_tensor_data(const char* path, const std::vector<StreamSlot>& slots, const char* who);

}  // namespace vocrin::whisper_bin
