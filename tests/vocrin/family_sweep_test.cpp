// Every built-in model family's tiny model through load, capabilities, run, stream (where the
// family offers it) and free. A family joins by adding its fixture to kFixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/arch_registry.h"
#include "moonshine/tiny_moonshine.h"
#include "whisper/tiny_whisper.h"

namespace {

struct Fixture {
  const char* arch;
  std::function<std::string()> write;  // the path of a tiny model of the family
};

const Fixture kFixtures[] = {
    {"whisper", [] { return whisper_test::write_model("sweep_whisper.gguf"); }},
    {"moonshine",
     [] {
       moonshine_test::Geometry g;
       g.ending = moonshine_test::Ending::at_once;
       return moonshine_test::write_model("sweep_moonshine.gguf", g);
     }},
};

const Fixture* fixture_for(const char* arch) {
  for (const Fixture& f : kFixtures)
    if (std::string(f.arch) == arch) return &f;
  return nullptr;
}

std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * float(i) / 16000.0f);
  return pcm;
}

void sweep(const Fixture& f) {
  const std::string path = f.write();
  ASSERT_FALSE(path.empty());
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &model), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_model_arch_string(model), f.arch);
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(model, &caps), VOCRIN_STATUS_OK);
  EXPECT_GT(caps.sample_rate, 0);

  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, &sp, &session), VOCRIN_STATUS_OK);
  const std::vector<float> pcm = tone(caps.sample_rate);
  EXPECT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  vocrin_timings t;
  vocrin_timings_init(&t);
  EXPECT_EQ(vocrin_get_timings(session, &t), VOCRIN_STATUS_OK);

  vocrin_stream_params stp;
  vocrin_stream_params_init(&stp);
  const vocrin_status begun = vocrin_stream_begin(session, nullptr, &stp);
  if (caps.streaming) {
    ASSERT_EQ(begun, VOCRIN_STATUS_OK);
    vocrin_stream_update u;
    vocrin_stream_update_init(&u);
    EXPECT_EQ(vocrin_stream_feed(session, pcm.data(), int32_t(pcm.size()), &u), VOCRIN_STATUS_OK);
    EXPECT_EQ(vocrin_stream_finalize(session, &u), VOCRIN_STATUS_OK);
    EXPECT_EQ(u.is_final, 1);
  } else {
    EXPECT_NE(begun, VOCRIN_STATUS_OK) << "a family without streaming refuses a stream";
  }
  vocrin_session_free(session);
  vocrin_model_free(model);
}

TEST(FamilySweep, EveryBuiltInFamilysTinyModel) {
  int swept = 0;
  for (size_t i = 0; i < vocrin::arch_count(); ++i) {
    const char* arch = vocrin::arch_name(i);
    if (vocrin::find_arch_ops(arch) == nullptr) continue;  // no family built in under this name
    SCOPED_TRACE(arch);
    const Fixture* f = fixture_for(arch);
    ASSERT_NE(f, nullptr) << "a built-in family needs its tiny model in kFixtures";
    sweep(*f);
    ++swept;
  }
  EXPECT_GE(swept, 1);
}

}  // namespace
