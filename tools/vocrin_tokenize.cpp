// vocrin-tokenize MODEL.gguf [--decode]
//
// Reads UTF-8 text on standard input and prints its token ids, space-separated, on one line.
// With --decode it reads token ids (separated by white space) and prints their text.
#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "vocrin.h"

// Checks the arguments, loads the tokenizer from the model's metadata, then takes all of standard
// input through either decode or encode. Exit status 2 means wrong usage, 1 a failed load or
// conversion, and 0 success; messages go to stderr, so stdout carries results only.
int main(int argc, char** argv) {
  const char* model_path = nullptr;
  bool decode = false;
  for (int i = 1; i < argc; ++i) {
    // The flag may stand before or after the model path; a second path or an unknown option ends
    // in the usage message.
    if (std::strcmp(argv[i], "--decode") == 0) decode = true;
    else if (model_path == nullptr && argv[i][0] != '-') model_path = argv[i];
    else {
      std::fprintf(stderr, "usage: vocrin-tokenize MODEL.gguf [--decode] < input\n");
      return 2;
    }
  }
  if (model_path == nullptr) {
    std::fprintf(stderr, "usage: vocrin-tokenize MODEL.gguf [--decode] < input\n");
    return 2;
  }
  gguf_init_params params{};
  // Only the metadata is read: with no_alloc set and no ggml context asked for, the weights stay
  // on disk.
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* g = gguf_init_from_file(model_path, params);
  if (g == nullptr) {
    std::fprintf(stderr, "vocrin-tokenize: cannot read %s as a GGUF file\n", model_path);
    return 1;
  }
  vocrin::Tokenizer tok;
  const vocrin_status st = tok.load(g);
  // Freed ahead of the status check, so that a failed load releases it too.
  gguf_free(g);
  if (st != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "vocrin-tokenize: tokenizer load failed (%s)\n", vocrin_status_string(st));
    return 1;
  }
  // Stream-buffer iterators skip no white space, so a trailing newline is part of the text to
  // encode.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (decode) {
    std::istringstream in(input);
    std::vector<int32_t> ids;
    long long v = 0;
    while (in >> v) ids.push_back(int32_t(v));
    // Extraction also stops at a non-number: "12 34\n" runs to the end, while "12 x" stops at x
    // with eof unset.
    if (!in.eof()) {
      std::fprintf(stderr, "vocrin-tokenize: token ids must be integers\n");
      return 1;
    }
    std::cout << tok.decode(ids.data(), ids.size()) << std::flush;
    return 0;
  }
  std::vector<int32_t> ids;
  vocrin_status enc;
  try {
    enc = tok.encode(input, ids);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vocrin-tokenize: %s\n", e.what());
    return 1;
  }
  if (enc != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "vocrin-tokenize: encode failed (%s)\n", vocrin_status_string(enc));
    return 1;
  }
  // Empty input that yields no ids still prints the newline.
  for (size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
  std::cout << "\n";
  return 0;
}
