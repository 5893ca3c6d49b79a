#pragma once
// A Whisper model and session opened by a test, freed at the end of its scope.
#include "vocrin.h"
#include "whisper/whisper.h"

namespace whisper_test {

struct Opened {
  vocrin_model* model = nullptr;
  vocrin_session* session = nullptr;
  ~Opened() {
    vocrin_session_free(session);
    vocrin_model_free(model);
  }
  vocrin::whisper::WhisperSession* s() const { return static_cast<vocrin::whisper::WhisperSession*>(session); }
  const vocrin::whisper::WhisperModel* m() const { return static_cast<const vocrin::whisper::WhisperModel*>(model); }
};

}  // namespace whisper_test
