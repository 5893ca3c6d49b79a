// libFuzzer harness for the sound-file decoder: every input is written to a file and decoded to
// 16 kHz mono, as file transcription does; a decoded result holds finite samples only.
// Built and run by tools/fuzz/run_sound_file_fuzz.sh, not by the normal build.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio_toolkit/audio/sound_decoder.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (fw::log::clear_outputs(), true);
  (void)init;
  static const std::string path = "/tmp/sound_file_fuzz_" + std::to_string(getpid()) + ".bin";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  auto samples = tivok::decode_sound_file(path, 16000, 1);
  if (samples)
    for (float s : *samples)
      if (!std::isfinite(s)) std::abort();
  return 0;
}
