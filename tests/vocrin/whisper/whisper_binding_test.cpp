// The tiny Whisper model through the application's binding: samples in, the same text out as the
// C interface gives.
#include <gtest/gtest.h>

#include <cmath>

#include "vocrin.h"
#include "vocrin_cpp/vocrin_binding.h"
#include "whisper/tiny_whisper.h"

namespace {

using namespace whisper_test;

// Builds a 440 Hz sine of n samples at 16 kHz with peak 0.3; 16000 samples make one second. The
// signal has no random part, so both runs below hear the same input.
std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f);
  return pcm;
}

TEST(WhisperBinding, RunsThroughTheApplicationBinding) {
  const std::string path = write_model("binding.gguf");
  ASSERT_FALSE(path.empty());
  const std::vector<float> pcm = tone(16000);

  // The C interface's answer.
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, &sp, &session), VOCRIN_STATUS_OK);
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  // Whatever is set here must be set the same way on the WhisperExtension below, or the two texts
  // could differ for reasons other than the binding.
  ext.temperature_increment = 0.0f;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.timestamps = VOCRIN_TIMESTAMPS_NONE;
  rp.extension = &ext;
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
  // The text goes into a std::string of its own, so it outlives the session that is freed next.
  const std::string want = vocrin_full_text(session);
  // The session was made from the model, so it goes first and the model after it.
  vocrin_session_free(session);
  vocrin_model_free(model);

  auto handle = vocrin_cpp::VocrinModelHandle::load(path, vocrin_cpp::VocrinBackend::Cpu);
  ASSERT_TRUE(handle.ok());
  EXPECT_STREQ(handle->arch(), "whisper");
  auto s = vocrin_cpp::VocrinSession::create(handle.value());
  ASSERT_TRUE(s.ok());
  vocrin_cpp::VocrinRunOptions opts;
  opts.timestamps = VOCRIN_TIMESTAMPS_NONE;
  vocrin_cpp::WhisperExtension wx;
  wx.temperature_increment = 0.0f;
  opts.extension = wx;
  auto t = s->run(pcm, opts);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, want);
  ASSERT_EQ(t->segments.size(), 1u);

  // A path with no model behind it has to come back as a result that is not ok.
  auto missing = vocrin_cpp::VocrinModelHandle::load(path + ".missing", vocrin_cpp::VocrinBackend::Cpu);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
