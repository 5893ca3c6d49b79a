// The tiny diarizer through the application's binding: the SortformerExtension's preset reaches
// the run and the speaker segments come back as the C interface gives them.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "parakeet/tiny_parakeet_diarizer.h"
#include "sortformer/tiny_sortformer.h"
#include "vocrin.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace {

using namespace sortformer_test;
using Segment = std::tuple<int64_t, int64_t, int32_t>;

// The C interface's segments for `pcm` with the extension's `preset`.
std::vector<Segment> c_segments(const std::string& path, const std::vector<float>& pcm, uint32_t preset) {
  // EXPECT is used here because the function returns a value, and gtest's ASSERT macros only
  // compile in functions returning void. A failed call is recorded and the code goes on.
  vocrin_model* model = nullptr;
  EXPECT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session* session = nullptr;
  EXPECT_EQ(vocrin_session_init(model, nullptr, &session), VOCRIN_STATUS_OK);
  vocrin_sortformer_stream_ext ext;
  vocrin_sortformer_stream_ext_init(&ext);
  ext.value = preset;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  // The run parameters hold only a pointer to `ext`, so it has to stay in scope until vocrin_run
  // has returned.
  rp.extension = &ext;
  EXPECT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
  std::vector<Segment> out;
  for (int32_t i = 0; i < vocrin_n_speaker_segments(session); ++i) {
    vocrin_speaker_segment s;
    vocrin_speaker_segment_init(&s);
    vocrin_get_speaker_segment(session, i, &s);
    out.emplace_back(s.start_ms, s.end_ms, s.speaker);
  }
  // The segments are already copied into `out` as plain numbers, so the session can go first and
  // the model it was made from after it.
  vocrin_session_free(session);
  vocrin_model_free(model);
  return out;
}

// Runs one binding session twice, with preset 0 and then 3, and compares each result with a fresh
// model and session driven through the C calls. The input is four seconds at 16 kHz, 64000
// samples.
TEST(SortformerBinding, SpeakerSegmentsComeBackThroughTheBinding) {
  const std::string path = write_model("sortformer-binding.gguf", {}, 5);
  ASSERT_FALSE(path.empty());
  const std::vector<float> pcm = two_tones(16000 * 4);
  auto handle = vocrin_cpp::VocrinModelHandle::load(path, vocrin_cpp::VocrinBackend::Cpu);
  ASSERT_TRUE(handle.ok());
  EXPECT_STREQ(handle->arch(), "sortformer");
  EXPECT_TRUE(handle->supports(VOCRIN_FEATURE_DIARIZATION));
  auto session = vocrin_cpp::VocrinSession::create(handle.value());
  ASSERT_TRUE(session.ok());
  // The model's own settings and the low-latency preset chunk the recording differently.
  for (int32_t preset : {0, 3}) {
    SCOPED_TRACE(preset);
    vocrin_cpp::VocrinRunOptions opts;
    opts.extension = vocrin_cpp::SortformerExtension{preset};
    auto t = session->run(pcm, opts);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->text.empty());
    std::vector<Segment> got;
    for (const auto& s : t->speaker_segments) got.emplace_back(s.start_ms, s.end_ms, s.speaker);
    // Two empty lists would compare equal, so the binding must first have found at least one
    // segment.
    EXPECT_FALSE(got.empty());
    // Times are whole milliseconds and speakers are integers, so the tuples are compared exactly,
    // order included.
    EXPECT_EQ(got, c_segments(path, pcm, uint32_t(preset)));
  }
}

// A Parakeet file with an embedded diarizer: diarize = 2 through the binding gives what the C
// interface gives, speaker numbers on the segments and the diarizer's speaker segments.
TEST(ParakeetMultitalkerBinding, DiarizeOnReachesTheMultitalkerRun) {
  // The geometry describes a streaming encoder: attention limited to chunks, and a convolution
  // padded by kernel - 1 on the left and 0 on the right, so that it sees no later frame.
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.style = parakeet_test::AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.speaker_kernel = true, g.background_kernel = true;
  const std::string path = parakeet_test::write_with_diarizer("parakeet-mt-binding.gguf", "sortformer.", nullptr, g);
  ASSERT_FALSE(path.empty());
  const std::vector<float> pcm = two_tones(16000 * 2);
  auto handle = vocrin_cpp::VocrinModelHandle::load(path, vocrin_cpp::VocrinBackend::Cpu);
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE(handle->supports(VOCRIN_FEATURE_DIARIZATION));
  auto session = vocrin_cpp::VocrinSession::create(handle.value());
  ASSERT_TRUE(session.ok());
  vocrin_cpp::VocrinRunOptions opts;
  opts.diarize = 2;
  auto t = session->run(pcm, opts);
  ASSERT_TRUE(t.ok());

  // The same file and samples go through the C interface with the same `diarize` value. Both
  // sessions stay alive until the end, since the comparisons read `t` and `s` side by side.
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session* s = nullptr;
  ASSERT_EQ(vocrin_session_init(model, nullptr, &s), VOCRIN_STATUS_OK);
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.diarize = 2;
  ASSERT_EQ(vocrin_run(s, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
  EXPECT_EQ(t->text, std::string(vocrin_full_text(s)));
  // Both counts are asserted, not just expected, because the loop below indexes the binding's
  // segments by the C interface's count.
  ASSERT_EQ(int32_t(t->speaker_segments.size()), vocrin_n_speaker_segments(s));
  ASSERT_EQ(int32_t(t->segments.size()), vocrin_n_segments(s));
  for (int32_t i = 0; i < vocrin_n_segments(s); ++i) {
    vocrin_segment seg;
    vocrin_segment_init(&seg);
    ASSERT_EQ(vocrin_get_segment(s, i, &seg), VOCRIN_STATUS_OK);
    EXPECT_EQ(t->segments[size_t(i)].aux, seg.aux);
    // Speaker numbers start at 1, so a 0 here would mean a segment without a speaker.
    EXPECT_GE(seg.aux, 1) << "every segment names its speaker";
  }
  vocrin_session_free(s);
  vocrin_model_free(model);
}

}  // namespace
