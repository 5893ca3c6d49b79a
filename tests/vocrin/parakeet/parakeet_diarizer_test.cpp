// A Parakeet file that embeds a speaker diarizer: the diarizer's tensors under the file's prefix,
// prepared on the CPU, with its own mel front end and the diarization feature bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parakeet/tiny_parakeet.h"
#include "sortformer/sortformer.h"
#include "sortformer/tiny_sortformer.h"
#include "test_family.h"

namespace {

using namespace parakeet_test;

// The transcriber's keys and tensors, then the diarizer's keys and its tensors behind `prefix`.
std::string write_with_diarizer(const std::string& name, const std::string& prefix, const char* stored_prefix,
                                const Geometry& g = {}) {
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

TEST(ParakeetDiarizer, AnEmbeddedDiarizerLoadsUnderItsPrefix) {
  struct Case {
    const char* label;
    std::string written_prefix;
    const char* stored_prefix;
    vocrin_status status;
  };
  const Case cases[] = {
      {"default prefix", "sortformer.", nullptr, VOCRIN_STATUS_OK},
      {"stored prefix", "diar.", "diar.", VOCRIN_STATUS_OK},
      {"tensors missing under the prefix", "diar.", nullptr, VOCRIN_STATUS_GGUF_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = write_with_diarizer(std::string("diarizer_") + c.written_prefix + "gguf",
                                                 c.written_prefix, c.stored_prefix);
    ASSERT_FALSE(path.empty());
    vocrin_model_load_params lp;
    vocrin_model_load_params_init(&lp);
    lp.backend = VOCRIN_BACKEND_CPU;
    vocrin_model* model = nullptr;
    EXPECT_EQ(vocrin_model_load_file(path.c_str(), &lp, &model), c.status);
    if (c.status != VOCRIN_STATUS_OK) {
      if (model != nullptr) vocrin_model_free(model);
      continue;
    }
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const vocrin::parakeet::ParakeetModel*>(model);
    ASSERT_NE(m->diarizer, nullptr);
    EXPECT_NE(model->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
    EXPECT_NE(model->features & 0x08, 0u) << "the family bit stays";
    EXPECT_EQ(m->diarizer->diarizer.hparams.max_speakers, 4);
    EXPECT_NE(m->diarizer->bn_buffer, nullptr) << "the folded batch norm";
    ASSERT_NE(m->diarizer_mel, nullptr);
    // Its own front end counts ceil(samples / hop) frames; the transcriber's samples / hop + 1.
    const std::vector<float> pcm = chirp(1600);
    std::vector<float> f;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m->diarizer_mel->compute(pcm.data(), int32_t(pcm.size()), f, &mels, &frames, 1), VOCRIN_STATUS_OK);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(mels, 80);
    ASSERT_EQ(m->mel->compute(pcm.data(), int32_t(pcm.size()), f, &mels, &frames, 1), VOCRIN_STATUS_OK);
    EXPECT_EQ(frames, 11);
    // A run still transcribes single-speaker.
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = 2;
    vocrin_session* s = nullptr;
    ASSERT_EQ(vocrin_session_init(model, &sp, &s), VOCRIN_STATUS_OK);
    const std::vector<float> audio = chirp(16000);
    EXPECT_EQ(vocrin_run(s, audio.data(), int32_t(audio.size()), nullptr), VOCRIN_STATUS_OK);
    vocrin_session_free(s);
    vocrin_model_free(model);
  }
}

// The cache-aware fixture of the stream tests.
Geometry cache_aware() {
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.style = AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  g.att_choices = {4, 1, 4, 0, 2, 1};
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.normalize = "none";
  return g;
}

TEST(ParakeetDiarizer, DiarizeOnStreamsSingleSpeakerWithAWarning) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_with_diarizer("stream_diarize.gguf", "sortformer.", nullptr, cache_aware())));
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.diarize = 2;
  const char* warning =
      "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker (use "
      "vocrin_run for multitalker)";
  {
    vocrin_test::LogCapture log;
    ASSERT_EQ(vocrin_stream_begin(l.session, &rp, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(log.count(warning), 1);
  }
  const std::vector<float> pcm = chirp(8000);
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
  EXPECT_GT(vocrin_n_tokens(l.session), 0);
  EXPECT_GT(l.s()->cache.pos_proj_len, 0) << "the positional projections are memoised";
  vocrin_stream_reset(l.session);
  rp.diarize = 1;
  vocrin_test::LogCapture log;
  ASSERT_EQ(vocrin_stream_begin(l.session, &rp, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(log.count(warning), 0);
}

TEST(ParakeetDiarizer, AFileWithoutADiarizerHasNone) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("diarizer_none.gguf", {}, 5)));
  EXPECT_EQ(l.m()->diarizer, nullptr);
  EXPECT_EQ(l.model->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
}

}  // namespace
