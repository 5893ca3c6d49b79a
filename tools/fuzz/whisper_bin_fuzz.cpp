// libFuzzer harness for the legacy Whisper reader: every input is written to a file and read.
// Built and run by tools/fuzz/run_whisper_bin_fuzz.sh, not by the normal build.
#include <cstdint>

#include "model_input.h"
#include "whisper/whisper_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("whisper_bin_fuzz", ".bin");
  if (!fuzz::write_model_input(path, data, size)) return 0;
  vocrin::whisper_bin::BinModel model;
  vocrin::whisper_bin::read(path.c_str(), &model);
  return 0;
}
