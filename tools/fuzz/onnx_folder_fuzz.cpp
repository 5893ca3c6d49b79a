// libFuzzer harness for the companion files of the ONNX model folders: the first byte picks the
// reader, the rest is the file. Each reader must fail with an error or give a table whose use
// (decoding ids, building a prompt) stays in bounds. Built and run by
// tools/fuzz/run_onnx_folder_fuzz.sh, not by the normal build.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "canary/vocab.h"
#include "decode/tokens.h"
#include "moonshine/streaming.h"
#include "moonshine/vocab.h"

namespace {

const std::string& scratch() {
  static const std::string path = "/tmp/onnx_folder_fuzz_" + std::to_string(getpid()) + ".txt";
  return path;
}

// Ids the decoders are given: the first few, a large one and a negative one.
std::vector<int64_t> probe_ids() { return {0, 1, 2, 3, 4, 5, 7, 100, 1 << 24, -1}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (fw::log::clear_outputs(), true);
  (void)init;
  if (size < 1) return 0;
  const uint8_t reader = data[0] % 6;
  if (FILE* f = std::fopen(scratch().c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  } else {
    return 0;
  }
  namespace ao = asr_onnx;
  const std::vector<int64_t> ids = probe_ids();
  switch (reader) {
    case 0:
      if (auto t = ao::decode::load_tokens(scratch())) ao::decode::decode_base64_pieces(*t);
      break;
    case 1:
      if (auto v = ao::decode::load_vocab(scratch())) (void)v->pieces.size();
      break;
    case 2:
      if (auto v = ao::moonshine::load_vocab(scratch())) (void)ao::moonshine::decode_tokens(*v, ids);
      break;
    case 3:
      (void)ao::moonshine::streaming::read_config(scratch());
      break;
    case 4:
      if (auto t = ao::moonshine::streaming::read_token_table(scratch()))
        (void)ao::moonshine::streaming::decode_tokens(*t, ids);
      break;
    default:
      if (auto v = ao::canary::load_vocab(scratch())) (void)ao::canary::build_prompt(*v, "en", "de", true, false);
      break;
  }
  return 0;
}
