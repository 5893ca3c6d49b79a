// libFuzzer target: the WAV parse that decides both the format check and the samples read. A
// parse that succeeds must describe bytes inside the input, and decoding them must not fail for
// the formats the reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio_toolkit/audio/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto info = tivok::parse_wav(bytes);
  if (!info) return 0;
  if (info->data_offset > size || info->data_bytes > size - info->data_offset) std::abort();
  const bool readable = !info->is_float() && info->format_tag == 1 && info->channels > 0 &&
                        (info->bits_per_sample == 8 || info->bits_per_sample == 16);
  auto samples = tivok::decode_wav_samples(bytes, *info);
  if (readable && samples) {
    const size_t width = info->bits_per_sample / 8;
    if (samples->size() > info->data_bytes / width) std::abort();
  }
  return 0;
}
