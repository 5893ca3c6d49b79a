#pragma once
// What both peer programs share: the geometries, the weight type by name and the process's
// memory and processor time.
#include <ggml.h>

#include <ctime>
#include <fstream>
#include <string>

#include "whisper/tiny_whisper.h"

namespace peer {

// Whisper's tiny, base and small sizes (80 mels, 30 s windows, 448 decoder positions).
inline bool geometry(const std::string& name, whisper_test::Geometry* g) {
  int d = 0, heads = 0, layers = 0;
  if (name == "tiny") d = 384, heads = 6, layers = 4;
  else if (name == "base") d = 512, heads = 8, layers = 6;
  else if (name == "small") d = 768, heads = 12, layers = 12;
  else return false;
  *g = whisper_test::Geometry{d, heads, layers, layers, 80, 1500, 448, 480000, 3000, false};
  return true;
}

// "f32", "f16" or "q8_0", the matrix types the peers write.
inline bool weight_type(const std::string& name, ggml_type* t) {
  if (name == "f32") *t = GGML_TYPE_F32;
  else if (name == "f16") *t = GGML_TYPE_F16;
  else if (name == "q8_0") *t = GGML_TYPE_Q8_0;
  else if (name == "q4_k") *t = GGML_TYPE_Q4_K;
  else if (name == "q5_k") *t = GGML_TYPE_Q5_K;
  else if (name == "q6_k") *t = GGML_TYPE_Q6_K;
  else return false;
  return true;
}

// A field of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile").
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Processor time of all the process's threads so far.
inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace peer
