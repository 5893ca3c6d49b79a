// libFuzzer harness for the legacy Whisper reader: every input is written to a file and read.
// Built and run by tools/fuzz/run_whisper_bin_fuzz.sh, not by the normal build.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "whisper/whisper_bin.h"
#include "vocrin.h"

namespace {

void quiet(int32_t, const char*, void*) {}

const std::string& scratch() {
  static const std::string path = "/tmp/whisper_bin_fuzz_" + std::to_string(getpid()) + ".bin";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (vocrin_log_set(quiet, nullptr), true);
  (void)init;
  FILE* f = std::fopen(scratch().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  vocrin::whisper_bin::BinModel model;
  vocrin::whisper_bin::read(scratch().c_str(), &model);
  return 0;
}
