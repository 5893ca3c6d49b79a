// libFuzzer harness for the GGUF model loader: every input is written to a file and loaded on the
// CPU; a model that loads is given a short run and freed. Built and run by
// tools/fuzz/run_gguf_model_fuzz.sh, not by the normal build.
#include <cstdint>
#include <vector>

#include "model_input.h"
#include "vocrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("gguf_model_fuzz", ".gguf");
  if (!fuzz::write_model_input(path, data, size)) return 0;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) {
    vocrin_model_free(model);
    return 0;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 1;
  vocrin_session* session = nullptr;
  if (vocrin_session_init(model, &sp, &session) == VOCRIN_STATUS_OK) {
    const std::vector<float> pcm(1600, 0.05f);
    vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr);
    vocrin_session_free(session);
  }
  vocrin_model_free(model);
  return 0;
}
