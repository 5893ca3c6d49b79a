#pragma once
// What the tiny-model tests of every family share: a loaded model with its session, the CPU load,
// and the test audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin_kit {

// A model and its session, freed together; m() and s() are the family's own types.
template <typename Model, typename Session>
struct Loaded {
  vocrin_model* model = nullptr;
  vocrin_session* session = nullptr;
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    if (session != nullptr) vocrin_session_free(session);
    if (model != nullptr) vocrin_model_free(model);
  }
  Model* m() const { return static_cast<Model*>(model); }
  Session* s() const { return static_cast<Session*>(session); }
};

// `path` loaded with the default load parameters, and a session with what `edit` changes of the
// default session parameters; runs and batches with the default run parameters unless given.
template <typename Model, typename Session>
struct LoadedFile : Loaded<Model, Session> {
  explicit LoadedFile(const std::string& path, const std::function<void(vocrin_session_params&)>& edit = {}) {
    EXPECT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &this->model), VOCRIN_STATUS_OK);
    if (this->model == nullptr) return;
    vocrin_session_params p;
    vocrin_session_params_init(&p);
    if (edit) edit(p);
    EXPECT_EQ(vocrin_session_init(this->model, &p, &this->session), VOCRIN_STATUS_OK);
  }
  vocrin_status run(const std::vector<float>& pcm, const vocrin_run_params* rp = nullptr) const {
    vocrin_run_params d;
    vocrin_run_params_init(&d);
    return vocrin_run(this->session, pcm.data(), int32_t(pcm.size()), rp != nullptr ? rp : &d);
  }
  // The operation's status; its results in session->batch_results.
  vocrin_status batch(const std::vector<const float*>& pcm, const std::vector<int32_t>& n,
                      const vocrin_run_params* rp = nullptr) const {
    this->session->batch_results.clear();
    return this->model->ops->run_batch(this->session, pcm.data(), n.data(), int32_t(pcm.size()), rp);
  }
};

// Loads `path` on the CPU, made for the placement kind `kind` (below 0: as loaded), and opens a
// session of 2 threads with what `edit` changes of its parameters.
inline void open_cpu(vocrin_model** model, vocrin_session** session, const std::string& path,
                     int32_t kind = -1,
                     const std::function<void(vocrin_session_params&)>& edit = {}) {
  ASSERT_FALSE(path.empty());
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, model), VOCRIN_STATUS_OK);
  if (kind >= 0) (*model)->placement.primary_kind = kind;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  if (edit) edit(sp);
  ASSERT_EQ(vocrin_session_init(*model, &sp, session), VOCRIN_STATUS_OK);
}

// n samples at 16 kHz: a rising chirp from f0 with a steady 1300 Hz overtone.
inline std::vector<float> chirp(int n, float f0 = 220.0f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (f0 + 400.0f * t) * t) +
                     0.1f * std::sin(2.0f * 3.14159265f * 1300.0f * t);
  }
  return pcm;
}

}  // namespace vocrin_kit
