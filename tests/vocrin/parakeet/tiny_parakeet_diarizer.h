#pragma once
// Tiny Parakeet models that embed a tiny speaker diarizer.
#include <string>

#include "parakeet/tiny_parakeet.h"
#include "sortformer/tiny_sortformer.h"

namespace parakeet_test {

// The transcriber's keys and tensors, then the diarizer's keys and its tensors behind `prefix`;
// `stored_prefix` (unless null) is the prefix the file names.
inline std::string write_with_diarizer(const std::string& name, const std::string& prefix,
                                       const char* stored_prefix, const Geometry& g = {}) {
  vocrin_kit::ModelWriter w(5);
  sortformer_test::Geometry d;
  sortformer_test::write_keys(w, d);
  write_keys(w, g);
  w.set_bool(vocrin::parakeet::key::kDiarizerEmbedded, true);
  if (stored_prefix != nullptr) w.set_str(vocrin::parakeet::key::kDiarizerTensorPrefix, stored_prefix);
  tivok::test::TinyModel m;
  m.seed = 5;
  write_weights(w, g, m);
  sortformer_test::write_weights(w, d, m, prefix);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

}  // namespace parakeet_test
