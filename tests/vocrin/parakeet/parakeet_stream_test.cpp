// Parakeet streaming through the library's stream entries: cache-aware chunks against the offline
// encoder with the chunked mask, the "PKST" and "PKBS" requests, the buffered window bookkeeping,
// the commit contract and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "parakeet/tiny_parakeet.h"
#include "test_family.h"

namespace {

using namespace parakeet_test;
using vocrin::parakeet::ParakeetSession;

// An RNN-T model with cache-aware chunks of two encoder frames (right context 1) over a cache of
// four, a causal convolution and unnormalised features, so that chunks see what the whole
// utterance sees.
Geometry cache_aware() {
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.style = AttContextStyle::chunked_limited;
  // Left context 4 with right context 1. The streaming step is 8 + 8 * 1 = 16 mel frames, which is
  // two encoder frames.
  g.att_left = 4, g.att_right = 1;
  // A flat list of (left, right) pairs: (4, 1), (4, 0) and (2, 1). Right context 1 occurs twice,
  // and the extension test relies on the answer being the left context 4 of the first of them.
  g.att_choices = {4, 1, 4, 0, 2, 1};
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  // Makes the first chunk 1 + 8 * right mel frames, nine here, instead of 16. Nine is also the
  // number of columns the pre-encode cache holds, so the second window starts at mel frame 0 and
  // no zero frames get into it.
  g.sampling_frames_first = 1;
  g.normalize = "none";
  return g;
}

// A model for the buffered windows, with the menus L {2, 4}, C {1, 2} and R {1, 2} in encoder
// frames. Without a request the largest of each is taken, (4, 2, 2), which the tests below count
// on.
Geometry buffered() {
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.style = AttContextStyle::chunked_limited_with_rc;
  g.chunk_left = {2, 4}, g.chunk_chunk = {1, 2}, g.chunk_right = {1, 2};
  g.normalize = "none";
  g.blank_bias = -0.5f;
  return g;
}

// A record of `size` bytes with the tag's characters at byte 8 and the fields from byte 16.
std::vector<uint8_t> ext_bytes(uint64_t size, const char tag[4], std::vector<int32_t> fields) {
  // The buffer can be larger than the size it declares. A record of declared size 8 with one field
  // still takes 20 bytes, so the bad-size cases test how the library reads the declared size
  // without the test itself writing past the vector.
  std::vector<uint8_t> b(std::max<size_t>(size, 16 + 4 * fields.size()), 0);
  std::memcpy(b.data(), &size, 8);
  // Four characters without a terminator. Bytes 12 to 15 stay zero.
  std::memcpy(b.data() + 8, tag, 4);
  for (size_t i = 0; i < fields.size(); ++i) std::memcpy(b.data() + 16 + 4 * i, &fields[i], 4);
  return b;
}

// The extension is kept as a bare pointer, so the caller's byte vector has to outlive the use of
// these parameters. That is why the tests hold the result of ext_bytes in a named variable.
vocrin_stream_params stream_params(const void* ext) {
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  sp.extension = ext;
  return sp;
}

// Collects every chunk's encoder output: the library asks the abort callback before each chunk.
struct ChunkTap {
  ParakeetSession* s = nullptr;
  int seen = 0;
  std::vector<float> frames;
  // Appends the encoder output once per chunk, using the counter to tell whether a chunk has run
  // since the last call. Calling it again without a new chunk adds nothing. It must run between
  // any two chunks, because encoder_out holds the output of one chunk and the next one replaces
  // it.
  void take() {
    // Buffered and cache-aware streams count their chunks in different state, so the active mode
    // decides which counter to read.
    const int now = s->buffered.active ? s->buffered.chunk_counter : s->cache.chunk_counter;
    if (now > seen) frames.insert(frames.end(), s->encoder_out.begin(), s->encoder_out.end());
    seen = now;
  }
  // Runs before a chunk, so what it collects is the chunk before that one. The last chunk of a
  // feed or of finalize has no callback after it, which is why stream() also calls take() itself.
  // Returning 0 lets the stream go on.
  static int32_t callback(void* user) {
    static_cast<ChunkTap*>(user)->take();
    return 0;
  }
};

// What one stream produced. When begin or a feed fails, status holds that result and the fields
// filled after finalize, such as frames, ids and text, stay empty, so tests check status first.
struct Stream {
  std::vector<float> frames;
  std::vector<int32_t> ids, token_frames;
  std::string text;
  std::vector<vocrin_stream_update> updates;
  vocrin_stream_update final_update{};
  vocrin_status status = VOCRIN_STATUS_OK;
  bool incremental = false;
};

// `window_pre_encode` makes every chunk recompute the subsampling over its whole window.
Stream stream(const Loaded& l, const std::vector<float>& pcm, size_t feed, const void* ext = nullptr,
              bool window_pre_encode = false) {
  Stream out;
  ChunkTap tap;
  tap.s = l.s();
  vocrin_session_set_abort_callback(l.session, &ChunkTap::callback, &tap);
  const vocrin_stream_params sp = stream_params(ext);
  out.status = vocrin_stream_begin(l.session, nullptr, &sp);
  if (out.status != VOCRIN_STATUS_OK) return out;
  // Has to come after begin, which sets up the cache state, and before the first feed, which may
  // already run a chunk.
  if (window_pre_encode) l.s()->cache.incremental = false;
  out.incremental = l.s()->cache.incremental;
  for (size_t at = 0; at < pcm.size(); at += feed) {
    vocrin_stream_update u{};
    u.struct_size = sizeof u;
    // The last feed takes what is left: 24000 samples in feeds of 1234 make 19 full feeds and one
    // of 554.
    out.status = vocrin_stream_feed(l.session, pcm.data() + at, int32_t(std::min(feed, pcm.size() - at)), &u);
    if (out.status != VOCRIN_STATUS_OK) return out;
    // Picks up the last chunk of this feed. The callback has already taken the ones before it, and
    // the counter keeps any of them from being added twice.
    tap.take();
    EXPECT_EQ(l.session->final_tokens, vocrin_n_tokens(l.session)) << "every decoded token is committed";
    EXPECT_EQ(l.session->final_words, 0);
    out.updates.push_back(u);
  }
  out.final_update.struct_size = sizeof out.final_update;
  out.status = vocrin_stream_finalize(l.session, &out.final_update);
  // Finalize can run one more chunk, and no callback follows it.
  tap.take();
  vocrin_session_set_abort_callback(l.session, nullptr, nullptr);
  out.frames = tap.frames;
  for (const auto& t : l.s()->decoded) out.ids.push_back(t.id), out.token_frames.push_back(t.frame);
  out.text = vocrin_full_text(l.session);
  return out;
}

// One offline run gives the expected encoder frames, token ids, token frames and text. The same
// session then streams the same audio in several feed sizes, and each result has to match, so
// neither chunking nor feed size may show in the output.
TEST(ParakeetStream, CacheAwareChunksEqualTheOfflineEncoderWithTheChunkedMask) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_cache_aware.gguf", cache_aware(), 31)));
  const std::vector<float> pcm = chirp(24000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // A copy, because the streams below write their own chunks into the session's encoder_out.
  const std::vector<float> offline = l.s()->encoder_out;
  std::vector<int32_t> ids, frames;
  for (const auto& t : l.s()->decoded) ids.push_back(t.id), frames.push_back(t.frame);
  const std::string text = vocrin_full_text(l.session);
  ASSERT_FALSE(ids.empty()) << "the fixture decodes tokens";

  for (size_t feed : {size_t(1), size_t(160), size_t(1234), size_t(16000)}) {
    // Single-sample feeds recompute the features 24000 times: one stream of them is enough.
    for (int pass = 0; pass < (feed == 1 ? 1 : 2); ++pass) {
      SCOPED_TRACE("feeds of " + std::to_string(feed) + (pass == 0 ? "" : ", second stream"));
      const Stream st = stream(l, pcm, feed);
      ASSERT_EQ(st.status, VOCRIN_STATUS_OK);
      // Must stop the test on a mismatch, since the loop below indexes both vectors by the offline
      // size.
      ASSERT_EQ(st.frames.size(), offline.size()) << "as many encoder frames as the offline run";
      double worst = 0;
      for (size_t i = 0; i < offline.size(); ++i) worst = std::max(worst, double(std::fabs(st.frames[i] - offline[i])));
      EXPECT_LT(worst, 1e-4);
      EXPECT_EQ(st.ids, ids);
      EXPECT_EQ(st.token_frames, frames);
      EXPECT_EQ(st.text, text);
      // 16 samples make one millisecond, so 24000 samples are 1500 ms. Finalize has to leave all
      // of them committed and none pending.
      EXPECT_EQ(st.final_update.audio_received_ms, int64_t(pcm.size()) / 16);
      EXPECT_EQ(st.final_update.audio_committed_ms, st.final_update.audio_received_ms);
      EXPECT_EQ(st.final_update.audio_pending_ms, 0);
      EXPECT_EQ(l.session->final_tokens, vocrin_n_tokens(l.session));
      EXPECT_EQ(l.session->committed, text);
      int64_t last_processed = 0;
      for (const auto& u : st.updates) {
        EXPECT_GE(u.audio_committed_ms, last_processed) << "processed time never goes back";
        EXPECT_EQ(u.audio_pending_ms, u.audio_received_ms - u.audio_committed_ms);
        last_processed = u.audio_committed_ms;
      }
    }
  }
  // The buffer is trimmed to about one window and the frames not yet encoded.
  EXPECT_LT(l.s()->audio.size(), size_t(16000));
}

// Runs each recording twice, with the incremental subsampling and with the forced whole-window
// one, and compares frames and tokens. It needs no offline run, as the window path is the
// yardstick here.
TEST(ParakeetStream, TheIncrementalPreEncodeGivesTheWindowsFrames) {
  // Each chunk subsamples only its new mel frames; against every chunk recomputing its whole window,
  // with recordings whose last chunk is short (the stream's end padding) or not.
  for (int right : {1, 2}) {
    Geometry g = cache_aware();
    g.att_right = right;
    // The menu is rewritten together with the right context so that the model's own pair (4,
    // right) is an entry in it.
    g.att_choices = {4, right};
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_incremental.gguf", g, 37)));
    for (int n : {24000, 23937, 17441}) {
      const std::vector<float> pcm = chirp(n);
      for (size_t feed : {size_t(160), size_t(4321)}) {
        SCOPED_TRACE("right " + std::to_string(right) + ", " + std::to_string(n) + " samples in feeds of " +
                     std::to_string(feed));
        const Stream inc = stream(l, pcm, feed);
        const Stream win = stream(l, pcm, feed, nullptr, true);
        ASSERT_EQ(inc.status, VOCRIN_STATUS_OK);
        ASSERT_EQ(win.status, VOCRIN_STATUS_OK);
        // Shows that the first stream really took the incremental path. If the library had fallen
        // back to whole windows, both streams would be the same computation and the comparison
        // would prove nothing.
        EXPECT_TRUE(inc.incremental);
        ASSERT_EQ(inc.frames.size(), win.frames.size());
        double worst = 0;
        for (size_t i = 0; i < win.frames.size(); ++i)
          worst = std::max(worst, double(std::fabs(inc.frames[i] - win.frames[i])));
        EXPECT_LT(worst, 1e-4);
        EXPECT_EQ(inc.ids, win.ids);
        EXPECT_EQ(inc.token_frames, win.token_frames);
        EXPECT_EQ(inc.text, win.text);
      }
    }
  }
}

// Checks that both ways of subsampling name the same encoder frames, as half-open ranges. A window
// at mel frame 16 with 25 columns starts at encoder frame 16 / 8 = 2; dropping two leaves 4 and 5,
// the range (4, 6). The incremental call gives the same range for mel frames 25 to 41.
TEST(ParakeetStream, WhereTheIncrementalPreEncodeFits) {
  using vocrin::parakeet::incremental_encoder_frames;
  using vocrin::parakeet::window_encoder_frames;
  using Range = std::pair<int64_t, int64_t>;
  // Encoder frames of a window (start, columns, drop) and of the new frames after `before` mel frames.
  EXPECT_EQ(window_encoder_frames(0, 9, 0), Range(0, 2));
  EXPECT_EQ(incremental_encoder_frames(0, 9, false), Range(0, 2));
  EXPECT_EQ(window_encoder_frames(16, 25, 2), Range(4, 6));
  EXPECT_EQ(incremental_encoder_frames(25, 41, false), Range(4, 6));
  EXPECT_EQ(window_encoder_frames(96, 121, 2), Range(14, 28)) << "right context 13";
  EXPECT_EQ(incremental_encoder_frames(105, 217, false), Range(14, 28));
  // A last short chunk: its right padding frame at each stage, as the whole utterance has it.
  EXPECT_EQ(window_encoder_frames(32, 19, 2), Range(6, 8));
  EXPECT_EQ(incremental_encoder_frames(41, 51, true), Range(6, 8));
  // The same mel frames without the end flag give one frame fewer: encoder frame 7 still waits for
  // input, which only the end padding supplies.
  EXPECT_EQ(incremental_encoder_frames(41, 51, false), Range(6, 7));
  // Windows whose kept frames read zero frames that the utterance does not have.
  EXPECT_EQ(window_encoder_frames(7, 25, 2), Range(-1, -1));
  EXPECT_EQ(window_encoder_frames(16, 25, 1), Range(-1, -1));

  vocrin::parakeet::ParakeetHParams hp;
  hp.subsampling_factor = 8, hp.n_fft = 512, hp.hop_length = 160;
  vocrin::parakeet::StreamCacheState c;
  struct Case {
    int first, right;
    bool fits;
  };
  // The second window starts at the first chunk's length minus nine cache columns. With first = 1
  // that is 9 - 9 = 0 for right 1 and 105 - 9 = 96 for right 13, both multiples of 8. Right 0
  // gives 1 - 9 = -8, before the utterance. With first = 0 it is 16 - 9 = 7 or 112 - 9 = 103, and
  // neither is aligned.
  for (const Case& k : {Case{1, 1, true}, Case{1, 13, true}, Case{1, 0, false}, Case{0, 1, false}, Case{0, 13, false}}) {
    hp.sampling_frames_first = k.first;
    vocrin::parakeet::stream_geometry(hp, k.right, &c);
    EXPECT_EQ(vocrin::parakeet::incremental_pre_encode_fits(c), k.fits) << k.first << " " << k.right;
  }
}

TEST(ParakeetStream, DumpingStreamsInChannelCacheModeWithTheSameFrames) {
  // Without the dump directory the caches hold keys and values; the channel mode is what dumps use.
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_modes.gguf", cache_aware(), 31)));
  const std::vector<float> pcm = chirp(20000);
  const Stream kv = stream(l, pcm, 4000);
  ASSERT_EQ(kv.status, VOCRIN_STATUS_OK);
  // The channel mode, as the builder takes it when a layer's key or value cache is missing.
  auto& c = l.s()->cache;
  // Copies the tensor pointers, not the tensors, so that the list can be put back after the second
  // stream.
  std::vector<ggml_tensor*> k = c.last_k;
  c.last_k.pop_back();
  const Stream ch = stream(l, pcm, 4000);
  // Restored before the asserts, which can return from the test, so that the session is not left
  // with a shortened list.
  c.last_k = k;
  ASSERT_EQ(ch.status, VOCRIN_STATUS_OK);
  ASSERT_EQ(ch.frames.size(), kv.frames.size());
  for (size_t i = 0; i < kv.frames.size(); ++i) ASSERT_NEAR(ch.frames[i], kv.frames[i], 1e-4) << i;
  EXPECT_EQ(ch.ids, kv.ids);
}

// The first half checks the values derived when the parameters leave them open, the second half
// that explicit ones take their place.
TEST(ParakeetStream, GeometryOfTheChunks) {
  vocrin::parakeet::ParakeetHParams hp;
  hp.subsampling_factor = 8, hp.n_fft = 512, hp.hop_length = 160;
  vocrin::parakeet::StreamCacheState c;
  vocrin::parakeet::stream_geometry(hp, 1, &c);
  EXPECT_EQ(c.first_chunk_frames, 16);
  EXPECT_EQ(c.chunk_frames, 16);
  EXPECT_EQ(c.first_window, 16);
  // Chunk plus cache: 16 + 9 = 25 mel columns. The first window has no past to cache, so it stays
  // at 16 and drops nothing.
  EXPECT_EQ(c.window, 25) << "nine cache columns";
  EXPECT_EQ(c.first_drop, 0);
  EXPECT_EQ(c.drop, 2);
  // Half of n_fft is 256 samples, and it takes two hops of 160 to cover them.
  EXPECT_EQ(vocrin::parakeet::lookahead_frames(hp), 2);
  // An explicit cache size of 5 and drop of 3 replace the derived 9 and 2. With right context 13
  // the window is 8 + 104 + 5 = 117 columns, and the first chunk has 105 mel frames.
  hp.sampling_frames_first = 1, hp.pre_encode_cache_size = 5, hp.drop_extra_pre_encoded = 3;
  vocrin::parakeet::stream_geometry(hp, 13, &c);
  EXPECT_EQ(c.first_chunk_frames, 1 + 8 * 13);
  EXPECT_EQ(c.chunk_frames, 8 + 8 * 13);
  EXPECT_EQ(c.window, 8 + 8 * 13 + 5);
  EXPECT_EQ(c.drop, 3);
}

// Each case goes first to resolve_att_context and then to a real begin, so the resolver's answer
// and the state of the started stream are both checked.
TEST(ParakeetStream, StreamExtensionPicksAMenuEntry) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_ext.gguf", cache_aware(), 31)));
  const auto& m = *l.m();
  EXPECT_TRUE(vocrin::parakeet::ext_validate(&m, VOCRIN_EXT_KIND_STREAM, VOCRIN_EXT_PARAKEET_STREAM));
  EXPECT_FALSE(vocrin::parakeet::ext_validate(&m, VOCRIN_EXT_KIND_STREAM, VOCRIN_EXT_PARAKEET_BUFFERED));
  EXPECT_FALSE(vocrin::parakeet::ext_validate(&m, VOCRIN_EXT_KIND_RUN, VOCRIN_EXT_PARAKEET_STREAM));
  EXPECT_FALSE(vocrin::parakeet::ext_validate(nullptr, VOCRIN_EXT_KIND_STREAM, VOCRIN_EXT_PARAKEET_STREAM));

  struct Case {
    uint64_t size;
    const char* tag;
    int32_t right;
    vocrin_status status;
    int32_t left_out, right_out;
    const char* message;
  };
  // -1 asks for the model's own pair, and any other accepted value picks the menu entry with that
  // right context. A record larger than needed (32) is accepted, while 20 is refused although the
  // field would fit. A "PKBS" record is a wrong argument for this model, not a wrong size. The
  // message for 5 lists the right contexts in menu order, repeats included.
  const Case cases[] = {
      {24, "PKST", -1, VOCRIN_STATUS_OK, 4, 1, nullptr},
      {24, "PKST", 0, VOCRIN_STATUS_OK, 4, 0, nullptr},
      {32, "PKST", 1, VOCRIN_STATUS_OK, 4, 1, nullptr},
      {24, "PKST", 5, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0,
       "parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 1 "},
      {24, "PKST", -2, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0,
       "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
      {20, "PKST", 0, VOCRIN_STATUS_BAD_STRUCT_SIZE, 0, 0, nullptr},
      {8, "PKST", 0, VOCRIN_STATUS_BAD_STRUCT_SIZE, 0, 0, nullptr},
      {24, "PKBS", 0, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " size " + std::to_string(c.size) + " right " + std::to_string(c.right));
    const auto bytes = ext_bytes(c.size, c.tag, {c.right});
    const vocrin_stream_params sp = stream_params(bytes.data());
    vocrin_test::LogCapture log;
    // -9 is no value that a case expects, so an accepted request that left an output unwritten
    // would be noticed.
    int32_t left = -9, right = -9;
    EXPECT_EQ(vocrin::parakeet::resolve_att_context(m, &sp, &left, &right), c.status);
    if (c.status == VOCRIN_STATUS_OK) {
      EXPECT_EQ(left, c.left_out);
      EXPECT_EQ(right, c.right_out);
      EXPECT_EQ(vocrin_stream_begin(l.session, nullptr, &sp), VOCRIN_STATUS_OK);
      EXPECT_EQ(l.s()->cache.att_right, c.right_out);
      EXPECT_EQ(l.s()->cache.chunk_frames, 8 + 8 * c.right_out);
      // Ends the stream, so that the next case begins from an idle session.
      vocrin_stream_reset(l.session);
    } else {
      EXPECT_NE(vocrin_stream_begin(l.session, nullptr, &sp), VOCRIN_STATUS_OK);
      EXPECT_EQ(l.session->stream_state, vocrin::kStreamIdle) << "a refused begin leaves the session idle";
    }
    if (c.message != nullptr) EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  int32_t left = 0, right = 0;
  // No parameters at all mean the same as -1, the model's own pair (4, 1).
  EXPECT_EQ(vocrin::parakeet::resolve_att_context(m, nullptr, &left, &right), VOCRIN_STATUS_OK);
  EXPECT_EQ(left, 4);
  EXPECT_EQ(right, 1);
}

TEST(ParakeetStream, ARightContextOfZeroStreamsLikeTheOfflineRunOfThatPair) {
  // The "PKST" entry (4, 0) against a model file whose own pair is (4, 0). Its first chunk is one
  // mel frame, shorter than the pre-encode cache, so the second window's subsampling sees zero
  // frames where the whole utterance has padding: encoder frame 1 differs, and with it the frames
  // within two blocks of four frames of attention and convolution after it.
  Geometry g = cache_aware();
  Loaded menu;
  ASSERT_NO_FATAL_FAILURE(open(&menu, write_model("stream_menu.gguf", g, 31)));
  g.att_right = 0;
  // The same two right contexts in the other order, with (4, 0) as the file's own pair, so that
  // its offline run uses the mask that the stream requests by extension.
  g.att_choices = {4, 0, 4, 1};
  Loaded own;
  ASSERT_NO_FATAL_FAILURE(open(&own, write_model("stream_menu_own.gguf", g, 31)));
  const std::vector<float> pcm = chirp(24000);
  ASSERT_EQ(vocrin_run(own.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  const auto bytes = ext_bytes(24, "PKST", {0});
  const Stream st = stream(menu, pcm, 3000, bytes.data());
  ASSERT_EQ(st.status, VOCRIN_STATUS_OK);
  const std::vector<float>& offline = own.s()->encoder_out;
  ASSERT_EQ(st.frames.size(), offline.size());
  const size_t d = size_t(cache_aware().d);
  // Encoder frame 0 comes from the first chunk, before any zero frames enter, so it has to match.
  for (size_t i = 0; i < d; ++i) ASSERT_NEAR(st.frames[i], offline[i], 1e-4) << i;
  // Frame 1 differs, and two blocks that each reach four frames back carry this as far as frame 1
  // + 2 * 4 = 9. Frame 10 is the first one that must match again; frames 1 to 9 are left
  // unchecked.
  for (size_t i = 10 * d; i < offline.size(); ++i) ASSERT_NEAR(st.frames[i], offline[i], 1e-4) << i;
  // The control: without the extension the same file streams with (4, 1) and has to differ clearly
  // from the (4, 0) run. Otherwise the match above could mean that the request was ignored.
  const Stream one = stream(menu, pcm, 3000);
  ASSERT_EQ(one.frames.size(), offline.size());
  double apart = 0;
  for (size_t i = 10 * d; i < offline.size(); ++i) apart = std::max(apart, double(std::fabs(one.frames[i] - offline[i])));
  EXPECT_GT(apart, 1e-2) << "the default pair (4, 1) attends one frame ahead";
}

// Feeds add up across calls, and a chunk starts once its mel frames and the look-ahead are there,
// whatever the size of the single feed.
TEST(ParakeetStream, FeedsTooShortEncodeNothing) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_short.gguf", cache_aware(), 31)));
  const std::vector<float> pcm = chirp(8000);
  ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
  vocrin_stream_update u{};
  u.struct_size = sizeof u;
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data(), 100, &u), VOCRIN_STATUS_OK) << "shorter than one window";
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.audio_committed_ms, 0);
  // 9 + 2 look-ahead mel frames are needed for the first chunk: 1600 samples give 11.
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data() + 100, 1400, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->cache.chunk_counter, 0);
  // 1500 samples are 93.75 ms, rounded down. They give ten mel frames, one short of the eleven
  // needed, so all of it is still pending.
  EXPECT_EQ(u.audio_pending_ms, 93);
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data() + 1500, 100, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->cache.chunk_counter, 1);
  EXPECT_EQ(u.audio_committed_ms, 90) << "nine mel frames";
  EXPECT_EQ(u.audio_pending_ms, 10);
  vocrin_stream_update f{};
  f.struct_size = sizeof f;
  ASSERT_EQ(vocrin_stream_finalize(l.session, &f), VOCRIN_STATUS_OK);
  // 1600 / 16 = 100 ms: finalize commits up to the last sample received, not just to the end of
  // the nine frames of the first chunk.
  EXPECT_EQ(f.audio_committed_ms, 100);
  EXPECT_EQ(f.audio_pending_ms, 0);
  EXPECT_EQ(l.s()->cache.chunk_counter, 2) << "the rest as one shorter chunk";
  EXPECT_EQ(l.session->final_tokens, vocrin_n_tokens(l.session));
}

// Refusals come at different points. A wrong attention style is refused by begin, while a head or
// convolution that cannot stream passes begin and fails at the first feed that reaches a chunk,
// leaving the stream in the failed state.
TEST(ParakeetStream, RefusalsByHeadAndStyle) {
  {
    Geometry g = cache_aware();
    g.head = ParakeetHeadKind::tdt;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_tdt.gguf", g, 31)));
    const std::vector<float> pcm = chirp(16000);
    // Begin still succeeds here. The feed of 16000 samples must be long enough for a chunk, as a
    // shorter one would return OK without reaching the refusal.
    ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(vocrin_stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED)
        << "only an RNN-T head streams";
    EXPECT_EQ(l.session->stream_state, vocrin::kStreamFailed);
  }
  {
    // A CTC file with a symmetric convolution: refused before its encoder runs.
    Geometry g = cache_aware();
    g.head = ParakeetHeadKind::ctc;
    // Half of the kernel now lies to the right, so a frame would need frames that a chunk does not
    // have yet.
    g.conv_left = g.conv_right = (g.kernel - 1) / 2;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_ctc_symmetric.gguf", g, 32)));
    const std::vector<float> pcm = chirp(16000);
    ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(vocrin_stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(l.session->stream_state, vocrin::kStreamFailed);
  }
  {
    // The default geometry has no streaming style, so the public entry and the family's own
    // stream_prepare both refuse it.
    Geometry g;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_regular.gguf", g, 31)));
    EXPECT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(vocrin::parakeet::stream_prepare(l.session, nullptr, nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
  }
  {
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("stream_run_ext.gguf", cache_aware(), 31)));
    // This record is valid for a stream, so the refusal below comes from passing it to a run.
    const auto bytes = ext_bytes(24, "PKST", {-1});
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.extension = bytes.data();
    const std::vector<float> pcm = chirp(8000);
    EXPECT_NE(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK)
        << "a run takes no extension";
  }
}

// ---- buffered ----

TEST(ParakeetBuffered, WindowRequestsInMilliseconds) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("buffered_ext.gguf", buffered(), 41)));
  const auto& m = *l.m();
  // Eight hops of 160 samples are 1280 samples, which is 80 ms at 16 samples per millisecond.
  EXPECT_EQ(vocrin::parakeet::encoder_frame_ms(m.hparams), 80);
  EXPECT_TRUE(vocrin::parakeet::ext_validate(&m, VOCRIN_EXT_KIND_STREAM, VOCRIN_EXT_PARAKEET_BUFFERED));
  EXPECT_FALSE(vocrin::parakeet::ext_validate(&m, VOCRIN_EXT_KIND_STREAM, VOCRIN_EXT_PARAKEET_STREAM));
  struct Case {
    std::vector<int32_t> ms;
    vocrin_status status;
    int32_t L, C, R;
    const char* message;
  };
  // -1 selects the default for that field alone, so the fields can be mixed. Other values must
  // first be multiples of 80 ms and then be in the menu. 100 and -80 fail the first check. (0, 80,
  // 0) passes it and becomes (0, 1, 0), which fails the second since neither L nor R offers 0;
  // that message therefore speaks of frames, not milliseconds.
  const Case cases[] = {
      {{-1, -1, -1}, VOCRIN_STATUS_OK, 4, 2, 2, nullptr},
      {{-1, 160, -1}, VOCRIN_STATUS_OK, 4, 2, 2, nullptr},
      {{160, 80, 80}, VOCRIN_STATUS_OK, 2, 1, 1, nullptr},
      {{100, -1, -1}, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0, 0,
       "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the model "
       "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
      {{-1, -1, -80}, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0, 0, "is invalid"},
      {{0, 80, 0}, VOCRIN_STATUS_INVALID_ARGUMENT, 0, 0, 0,
       "parakeet buffered: requested (L, C, R) = (0, 1, 0) encoder frames not in model menu. Allowed L=2,4, C=1,2, "
       "R=1,2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms[0]) + "," + std::to_string(c.ms[1]) + "," + std::to_string(c.ms[2]));
    const auto bytes = ext_bytes(32, "PKBS", c.ms);
    const vocrin_stream_params sp = stream_params(bytes.data());
    vocrin_test::LogCapture log;
    int32_t L = -9, C = -9, R = -9;
    EXPECT_EQ(vocrin::parakeet::resolve_buffered_window(m, &sp, &L, &C, &R), c.status);
    if (c.status == VOCRIN_STATUS_OK) {
      EXPECT_EQ(L, c.L);
      EXPECT_EQ(C, c.C);
      EXPECT_EQ(R, c.R);
    }
    if (c.message != nullptr) EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  // 24 bytes are enough for the one field of "PKST", but the three fields here end at byte 28. The
  // vector does hold all of them, so it is the declared size that gets refused.
  const auto small = ext_bytes(24, "PKBS", {-1, -1, -1});
  const vocrin_stream_params sp = stream_params(small.data());
  int32_t L = 0, C = 0, R = 0;
  EXPECT_EQ(vocrin::parakeet::resolve_buffered_window(m, &sp, &L, &C, &R), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(vocrin::parakeet::resolve_buffered_window(m, nullptr, &L, &C, &R), VOCRIN_STATUS_OK);
  EXPECT_EQ(L, 4);
  EXPECT_EQ(C, 2);
  EXPECT_EQ(R, 2);
}

// Queries are grouped in chunks of C, and all queries of a chunk see the same keys: L before the
// chunk, the chunk, and R after it. Queries 2 and 3 form the second chunk and see keys 1 to 4.
// Query 4 would see 3 to 6, cut to the five valid frames. Query 5 is itself not valid, so its row
// is masked throughout.
TEST(ParakeetBuffered, AttentionMaskOfAWindow) {
  std::vector<float> m;
  // T 6, L 1, C 2, R 1, 5 valid frames.
  vocrin::parakeet::fill_buffered_attention_mask(&m, 6, 1, 2, 1, 5);
  const char* expected[] = {"xxx...", "xxx...", ".xxxx.", ".xxxx.", "...xx.", "......"};
  for (int i = 0; i < 6; ++i) {
    std::string row;
    // The mask is added to the attention scores, so 0 lets a key through. Rows are queries,
    // columns are keys.
    for (int t = 0; t < 6; ++t) row += m[size_t(i) * 6 + size_t(t)] == 0.0f ? 'x' : '.';
    EXPECT_EQ(row, expected[i]) << "query " << i;
  }
}

// The window bookkeeping, restated: (new samples, final, extra) → (position, LS, RS, pending, N).
TEST(ParakeetBuffered, WindowsFollowTheBookkeeping) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("buffered_windows.gguf", buffered(), 41)));
  const auto bytes = ext_bytes(32, "PKBS", {160, 80, 80});  // L 2, C 1, R 1 frames of 1280 samples
  const vocrin_stream_params sp = stream_params(bytes.data());
  ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, &sp), VOCRIN_STATUS_OK);
  // A reference, so the checks after each feed read the current state.
  const auto& b = l.s()->buffered;
  EXPECT_EQ(b.L_s, 2560);
  EXPECT_EQ(b.C_s, 1280);
  EXPECT_EQ(b.R_s, 1280);
  const std::vector<float> pcm = chirp(7000);
  struct Step {
    int32_t feed;
    int64_t position, left, chunk, pending;
    int windows;
  };
  // A window runs when a chunk and its right context are there: 1280 + 1280 = 2560 samples. 2000
  // are too few; with 600 more there are 2600, so position becomes 2560 and 40 samples wait. Each
  // further 1280 then completes exactly one window. The right context of one window is the chunk
  // of the next, so pending stays at 1280.
  const Step steps[] = {
      {2000, 0, 0, 0, 0, 0},           // fewer than C_s + R_s
      {600, 2560, 0, 1280, 1280, 1},   // the first window: the chunk and its right context
      {1280, 3840, 1280, 1280, 1280, 2},
      {1280, 5120, 2560, 1280, 1280, 3},
      {1280, 6400, 2560, 1280, 1280, 4},  // left context capped at L_s
  };
  int32_t at = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(at + s.feed);
    vocrin_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data() + at, s.feed, &u), VOCRIN_STATUS_OK);
    at += s.feed;
    EXPECT_EQ(b.position, s.position);
    EXPECT_EQ(b.left, s.left);
    EXPECT_EQ(b.chunk, s.chunk);
    EXPECT_EQ(b.pending, s.pending);
    EXPECT_EQ(b.chunk_counter, s.windows);
    EXPECT_EQ(l.s()->frames_decoded, s.windows) << "one chunk frame per window";
    // Audio counts as committed once it has been the chunk of a window, not when it was merely
    // right context. After the first window that is (2560 - 1280) / 16 = 80 ms.
    EXPECT_EQ(u.audio_committed_ms, (s.position - s.pending) / 16);
  }
  vocrin_stream_update f{};
  f.struct_size = sizeof f;
  ASSERT_EQ(vocrin_stream_finalize(l.session, &f), VOCRIN_STATUS_OK);
  EXPECT_EQ(b.chunk_counter, 5) << "one last window";
  EXPECT_EQ(b.pending, 0);
  EXPECT_EQ(f.audio_committed_ms, f.audio_received_ms);
  EXPECT_EQ(f.audio_pending_ms, 0);
  // 6400 + 600 samples: the final window decodes the pending frame, the rest and the padding.
  EXPECT_GE(l.s()->frames_decoded, 6);
  for (int i = 0; i < vocrin_n_tokens(l.session); ++i) {
    vocrin_token t{};
    t.struct_size = sizeof t;
    ASSERT_EQ(vocrin_get_token(l.session, i, &t), VOCRIN_STATUS_OK);
    // An encoder frame covers 80 ms and the last one can reach beyond the final sample, so the end
    // time has to be held to the audio received.
    EXPECT_LE(t.end_ms, f.audio_received_ms) << "token times stay within the fed audio";
    EXPECT_LE(t.start_ms, t.end_ms);
  }
  EXPECT_EQ(l.session->final_tokens, vocrin_n_tokens(l.session));
}

// One feed with the whole recording is the yardstick for much smaller feeds. Windows depend on how
// many samples have come in altogether: with the default (4, 2, 2) the first needs 2560 + 2560 =
// 5120 samples, however they arrive.
TEST(ParakeetBuffered, TheTranscriptDoesNotDependOnTheFeedSize) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("buffered_feeds.gguf", buffered(), 41)));
  const std::vector<float> pcm = chirp(30000);
  const Stream whole = stream(l, pcm, pcm.size());
  ASSERT_EQ(whole.status, VOCRIN_STATUS_OK);
  ASSERT_FALSE(whole.ids.empty());
  for (size_t feed : {size_t(1), size_t(160), size_t(1234), size_t(16000)}) {
    SCOPED_TRACE(feed);
    const Stream st = stream(l, pcm, feed);
    ASSERT_EQ(st.status, VOCRIN_STATUS_OK);
    EXPECT_EQ(st.ids, whole.ids);
    EXPECT_EQ(st.token_frames, whole.token_frames);
    // Exact equality, without a tolerance, because the same windows go through the same
    // computation.
    EXPECT_EQ(st.frames, whole.frames) << "the same windows";
    // Infinities of the same sign compare equal, so the check above would let them pass.
    for (float v : st.frames) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_GT(l.s()->cache.samples_dropped, 0) << "the buffer keeps only what later windows read";
  // Samples dropped from the front and samples still held must add up to those fed, so none is
  // lost or counted twice. Buffered streams keep this count in the cache state too.
  EXPECT_EQ(l.s()->cache.samples_dropped + int64_t(l.s()->audio.size()), l.s()->samples_fed);
}

TEST(ParakeetBuffered, AHeadOtherThanRnntFailsTheFirstWindow) {
  Geometry g = buffered();
  g.head = ParakeetHeadKind::tdt;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("buffered_tdt.gguf", g, 41)));
  const std::vector<float> pcm = chirp(16000);
  // Begin accepts the window settings. The head matters only when a window is to be decoded, and
  // 16000 samples are more than the 5120 that the first one needs.
  ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(vocrin_stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
}

// Every window's features, the bookkeeping after it and its sample count, taken as the library
// asks the abort callback before the next window (and once more after finalize).
struct WindowTap {
  ParakeetSession* s = nullptr;
  int seen = 0;
  std::vector<std::vector<float>> features;
  std::vector<float> table;  // position, left, chunk, pending, N per window
  void take() {
    const auto& b = s->buffered;
    // Returns when no new window has run, so the call after a feed and the callback before the
    // next window do not record the same one twice.
    if (b.chunk_counter <= seen) return;
    // A copy, since the next window puts its own features there.
    features.push_back(s->features);
    // Stored as floats because the reference hands back one float vector. The values here stay
    // near 11000 samples, far below 2^24, up to which a float holds every integer exactly.
    for (int64_t v : {b.position, b.left, b.chunk, b.pending, b.window_samples}) table.push_back(float(v));
    seen = b.chunk_counter;
  }
  static int32_t callback(void* user) {
    static_cast<WindowTap*>(user)->take();
    return 0;
  }
};

// The windows against tests/vocrin/kit/ref_parakeet.py: a numpy model of the bookkeeping gives
// their rows; the torch encoder with the buffered mask over each window's features and the
// RNN-T greedy decoder over the chunk frames give the tokens.
TEST(ParakeetBuffered, WindowsAndTokensMatchTheReference) {
  struct Case {
    std::string label;
    std::vector<int32_t> ms;  // the "PKBS" request; empty: none
    size_t feed;
  };
  // The requests in milliseconds become (2, 1, 1) and (4, 2, 1) frames, and the empty one takes
  // the default (4, 2, 2). A feed of 16000 hands over the whole recording at once, so that several
  // windows run inside one call and only the callback can see them all.
  const std::vector<Case> cases = {{"l2c1r1_feed1234", {160, 80, 80}, 1234},
                                   {"l2c1r1_feed16000", {160, 80, 80}, 16000},
                                   {"largest_feed160", {}, 160},
                                   {"l4c2r1_feed1", {320, 160, 80}, 1}};
  const std::vector<float> pcm = chirp(11000);
  const Geometry g = buffered();
  struct Check {
    std::string label, file;
    std::vector<float> table;
    std::vector<int32_t> ids, frames;
  };
  std::vector<Check> checks;
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("buffered_ref_" + c.label + ".gguf", g, 43)));
    // Declared outside the condition so that the record outlives the parameters that point to it.
    std::vector<uint8_t> bytes;
    if (!c.ms.empty()) bytes = ext_bytes(32, "PKBS", c.ms);
    WindowTap tap;
    tap.s = l.s();
    vocrin_session_set_abort_callback(l.session, &WindowTap::callback, &tap);
    const vocrin_stream_params sp = stream_params(c.ms.empty() ? nullptr : bytes.data());
    ASSERT_EQ(vocrin_stream_begin(l.session, nullptr, &sp), VOCRIN_STATUS_OK);
    for (size_t at = 0; at < pcm.size(); at += c.feed) {
      ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data() + at, int32_t(std::min(c.feed, pcm.size() - at)), nullptr),
                VOCRIN_STATUS_OK);
      tap.take();
    }
    ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
    tap.take();
    vocrin_session_set_abort_callback(l.session, nullptr, nullptr);
    ASSERT_GE(tap.features.size(), 3u);
    const auto& b = l.s()->buffered;
    Check k{c.label, vocrin_kit::temp_file("buffered_ref_" + c.label + "_case.gguf"), tap.table, {}, {}};
    for (const auto& t : l.s()->decoded) k.ids.push_back(t.id), k.frames.push_back(t.frame);
    EXPECT_FALSE(k.ids.empty());
    const std::string name = k.file.substr(k.file.rfind('/') + 1);
    // Writes the model again with the same geometry and seed 43, so the reference works with the
    // weights that were streamed. The additions are the window sizes in frames and samples, the
    // feed size and one feature tensor per window, shaped frames by mels.
    ASSERT_FALSE(write_model(name, g, 43, {}, [&](vocrin_kit::ModelWriter& w) {
                   w.set_str("kit.block", "parakeet.buffered");
                   w.set_i32("kit.frame_samples", l.m()->hparams.subsampling_factor * l.m()->hparams.hop_length);
                   w.set_i32("kit.L", b.L), w.set_i32("kit.C", b.C), w.set_i32("kit.R", b.R);
                   w.set_i32("kit.Ls", b.L_s), w.set_i32("kit.Cs", b.C_s), w.set_i32("kit.Rs", b.R_s);
                   w.set_i32("kit.fed", int32_t(pcm.size())), w.set_i32("kit.feed", int32_t(c.feed));
                   for (size_t i = 0; i < tap.features.size(); ++i)
                     w.add_values("in.mel." + std::to_string(i),
                                  {int64_t(tap.features[i].size()) / g.mels, g.mels}, tap.features[i]);
                 }).empty());
    files.push_back(k.file);
    checks.push_back(k);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(files));
  for (const Check& k : checks) {
    SCOPED_TRACE(k.label);
    const std::vector<float> ref = vocrin_kit::read_reference(k.file);
    // The reference returns one flat vector: five values per window as in the table, then three
    // values per token, then a status. The size check keeps the table comparison within bounds and
    // leaves room for the status.
    ASSERT_GE(ref.size(), k.table.size() + 1);
    EXPECT_EQ(std::vector<float>(ref.begin(), ref.begin() + std::ptrdiff_t(k.table.size())), k.table)
        << "position, left, chunk, pending, N of every window";
    EXPECT_EQ(ref.back(), 0.0f) << "the reference decoder's status";
    std::vector<int32_t> ids, frames;
    // Leaves the status out of the token part.
    const size_t end = ref.size() - 1;
    ASSERT_EQ((end - k.table.size()) % 3, 0u);
    // The first two values of each triple are the token id and its encoder frame. The third is not
    // compared.
    for (size_t i = k.table.size(); i + 3 <= end; i += 3)
      ids.push_back(int32_t(ref[i])), frames.push_back(int32_t(ref[i + 1]));
    EXPECT_EQ(ids, k.ids);
    EXPECT_EQ(frames, k.frames);
  }
}

}  // namespace
