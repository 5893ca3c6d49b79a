// The Sortformer diarizer: refused files, the stream settings, chunk bounds, the FIFO and cache
// update, the cache compression, speaker segments and whole runs through the library entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "core/graph/compute.h"
#include "ggml_ext/linear.h"
#include "sortformer/sortformer_chunk.h"
#include "sortformer/tiny_sortformer.h"
#include "python_ref.h"
#include "test_family.h"
#include "kit/load_refused.h"
#include "kit/dumps.h"

namespace {

using namespace sortformer_test;
using vocrin::sortformer::StreamConfig;
using vocrin::sortformer::StreamState;
using Edit = std::function<void(vocrin_kit::ModelWriter&)>;

// Returns an edit that removes one key after the writer has set it. The lambda copies the pointer
// and not the text, so `k` must outlive the edit; the callers pass string literals.
Edit drop(const char* k) { return [=](auto& w) { gguf_remove_key(w.gguf(), k); }; }

// Sets an environment variable for the life of the guard.
struct EnvGuard {
  // The name is kept as an own copy because the destructor needs it after the constructor's
  // argument may be gone.
  std::string name;
  // The last argument of setenv replaces a value that is already there. When the guard ends, the
  // variable is unset, whatever it held before.
  EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// Owns the C handles of one test and frees the session before the model it was made from. Pass it
// by pointer or reference: a copy would free the same handles a second time.
struct Loaded {
  vocrin_model* model = nullptr;
  vocrin_session* session = nullptr;
  ~Loaded() {
    if (session != nullptr) vocrin_session_free(session);
    if (model != nullptr) vocrin_model_free(model);
  }
};

// A failed ASSERT leaves only this function, not the test that called it. Callers therefore check
// `l.model` or `l.session` afterwards, or wrap the call in ASSERT_NO_FATAL_FAILURE.
void open(Loaded* l, const std::string& path) {
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &l->model), VOCRIN_STATUS_OK);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = 2;
  ASSERT_EQ(vocrin_session_init(l->model, &sp, &l->session), VOCRIN_STATUS_OK);
}

// Returns the status instead of checking it, so that the same helper serves runs that must
// succeed, be refused or be aborted. With `ext` left null the run gets no extension.
vocrin_status run(Loaded& l, const std::vector<float>& pcm, const void* ext = nullptr) {
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.extension = ext;
  return vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &rp);
}

std::vector<vocrin_speaker_segment> segments(const Loaded& l) {
  std::vector<vocrin_speaker_segment> out;
  for (int32_t i = 0; i < vocrin_n_speaker_segments(l.session); ++i) {
    vocrin_speaker_segment s;
    vocrin_speaker_segment_init(&s);
    EXPECT_EQ(vocrin_get_speaker_segment(l.session, i, &s), VOCRIN_STATUS_OK);
    out.push_back(s);
  }
  return out;
}

// Each row breaks one thing in an otherwise valid tiny model, by a key edit, a tensor left out or
// a tensor type changed, and gives the message expected for it. For instance, 3 heads do not
// divide a transformer width of 16, while 0 heads is refused earlier by the range [1, 16].
TEST(SortformerLoad, RefusedFilesNameTheirFault) {
  struct Bad {
    const char* label;
    Edit edit;
    std::vector<std::string> leave_out;
    const char* message;
    // The default lets the rows that change no tensor type leave this member out.
    std::map<std::string, ggml_type> types = {};
  };
  // Used by rows whose fault lies in the tensors: the keys stay as written.
  const Edit none = [](auto&) {};
  const std::vector<Bad> cases = {
      {"no speakers", drop("stt.sortformer.max_speakers"), {}, "sortformer: required KV \"stt.sortformer.max_speakers\" missing or wrong type"},
      {"fifo as int32", [](auto& w) { w.set_i32("stt.sortformer.stream.fifo_len", 8); }, {},
       "sortformer: required KV \"stt.sortformer.stream.fifo_len\" missing or wrong type"},
      {"window as u32", [](auto& w) { w.set_u32("stt.frontend.window", 1); }, {},
       "sortformer: required KV \"stt.frontend.window\" missing or wrong type"},
      {"pre_ln as u32", [](auto& w) { w.set_u32("stt.sortformer.transformer.pre_ln", 0); }, {},
       "sortformer: optional KV \"stt.sortformer.transformer.pre_ln\" has wrong type"},
      {"heads", [](auto& w) { w.set_u32("stt.sortformer.transformer.n_heads", 3); }, {},
       "sortformer: tf_d_model 16 not divisible by tf_n_heads 3"},
      {"zero heads", [](auto& w) { w.set_u32("stt.sortformer.transformer.n_heads", 0); }, {},
       "sortformer: stt.sortformer.transformer.n_heads=0 is outside [1, 16]"},
      {"pre-norm", [](auto& w) { w.set_bool("stt.sortformer.transformer.pre_ln", true); }, {},
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"unused head bias", none, {"diar.spk_head.bias"}, "sortformer: missing tensor \"diar.spk_head.bias\""},
      {"conformer bias", none, {"enc.blocks.1.conv.depthwise.bias"},
       "sortformer: missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
      {"transformer block", none, {"tf.blocks.1.ff.out.bias"}, "sortformer: missing tensor \"tf.blocks.1.ff.out.bias\""},
      {"head width", [](auto& w) { w.set_u32("stt.sortformer.max_speakers", 3); }, {},
       "sortformer: tensor \"diar.single_spk_head.weight\" shape mismatch"},
      {"conformer width", [](auto& w) { w.set_u32("stt.sortformer.encoder.d_ff", 48); }, {},
       "sortformer: tensor \"enc.blocks.0.ff1.linear1.weight\" shape mismatch"},
      {"batch-norm variance as F16", none, {}, "sortformer: tensor \"enc.blocks.1.conv.bn.running_var\" type mismatch",
       {{"enc.blocks.1.conv.bn.running_var", GGML_TYPE_F16}}},
      {"depthwise kernel as BF16", none, {}, "sortformer: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch",
       {{"enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16}}},
      {"pre-encode bias as F16", none, {}, "sortformer: tensor \"enc.pre_encode.conv.0.bias\" type mismatch",
       {{"enc.pre_encode.conv.0.bias", GGML_TYPE_F16}}},
      {"transformer norm as F16", none, {}, "sortformer: tensor \"tf.blocks.0.norm_1.weight\" type mismatch",
       {{"tf.blocks.0.norm_1.weight", GGML_TYPE_F16}}},
  };
  // The cases share one file name, so each write replaces the file before. That works because a
  // case is checked before the next one is written.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    tivok::test::TinyModel m;
    for (const auto& n : c.leave_out) m.leave_out.insert(n);
    m.types = c.types;
    const std::string path = write_model("sortformer-bad.gguf", {}, 7, m, c.edit);
    EXPECT_TRUE(vocrin_kit::load_refused(path, c.message));
  }
}

TEST(SortformerLoad, LoadsAsADiarizerWithoutTextOrTokenizer) {
  Loaded l;
  open(&l, write_model("sortformer.gguf"));
  ASSERT_NE(l.model, nullptr);
  // The C handle is a base of the family's model type, so a static cast reaches the fields that
  // the C interface does not show. It is valid only because the file is a Sortformer model.
  const auto* m = static_cast<const vocrin::sortformer::SortformerModel*>(l.model);
  EXPECT_EQ(m->variant, "diar_streaming_sortformer_4spk-v2.1");
  EXPECT_EQ(m->tokenizer(), nullptr);
  EXPECT_EQ(m->features & 0xFF, 0x48u);
  EXPECT_TRUE(vocrin_model_supports(l.model, VOCRIN_FEATURE_DIARIZATION));
  EXPECT_EQ(m->caps.sample_rate, 16000);
  EXPECT_EQ(m->caps.timestamps, 0);
  EXPECT_TRUE(m->mel->config().ceil_frame_count);
  EXPECT_EQ(m->mel->config().window, "hann_symmetric");
  EXPECT_EQ(m->mel->config().pad_mode, "constant");
  EXPECT_FLOAT_EQ(m->mel->config().f_max, 8000.0f);
  EXPECT_TRUE(m->diarizer.encoder.xscaling);
  EXPECT_EQ(m->diarizer.encoder.att_context_left, -1);
  // Every block has its folded batch norm on the CPU backend.
  for (const auto& b : static_cast<const vocrin::conformer::EncoderWeights&>(m->diarizer.weights).blocks) {
    // Checked for each block, since a missing pair in one block would not show in the others.
    ASSERT_NE(b.bn_scale, nullptr);
    ASSERT_NE(b.bn_shift, nullptr);
  }
}

// Preset 0 takes chunk, FIFO and cache lengths from the model's hyperparameters, while presets 1
// to 3 bring their own: preset 2 gives a chunk of 124 although the model says 6. An update period
// of 0 in the model becomes 188, and the unknown number 4 gives the same settings as 0.
TEST(SortformerStream, PresetsAndModelDefaults) {
  vocrin::sortformer::Hparams hp;
  hp.stream_chunk_len = 6;
  hp.stream_fifo_len = 8;
  hp.stream_spkcache_len = 12;
  hp.stream_spkcache_update_period = 0;
  struct Row {
    uint32_t preset;
    int chunk, left, right, fifo, cache, period;
  };
  const Row rows[] = {
      {0, 6, 1, 1, 8, 12, 188},        {1, 340, 1, 40, 40, 188, 300}, {2, 124, 1, 1, 124, 188, 124},
      {3, 6, 1, 7, 188, 188, 144},     {4, 6, 1, 1, 8, 12, 188},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.preset);
    const StreamConfig c = vocrin::sortformer::stream_config(hp, r.preset);
    EXPECT_EQ(c.chunk_len, r.chunk);
    EXPECT_EQ(c.left_context, r.left);
    EXPECT_EQ(c.right_context, r.right);
    EXPECT_EQ(c.fifo_len, r.fifo);
    EXPECT_EQ(c.spkcache_len, r.cache);
    EXPECT_EQ(c.update_period, r.period);
  }
  // Hyperparameters left at their defaults give a chunk, cache and period of 188, with no FIFO at
  // all.
  const StreamConfig none = vocrin::sortformer::stream_config(vocrin::sortformer::Hparams{}, 0);
  EXPECT_EQ(none.chunk_len, 188);
  EXPECT_EQ(none.spkcache_len, 188);
  EXPECT_EQ(none.update_period, 188);
  EXPECT_EQ(none.fifo_len, 0);
}

// The integers are read from the start of the text: "12abc" gives 12 and "  +30" gives 30. Text
// without a leading number, empty text and -5 leave the chunk length at 188, whereas 0 is accepted
// for the left context. Preset names are case-sensitive, so "Small" changes nothing.
TEST(SortformerStream, EnvironmentOverridesReadIntegersFromTheStart) {
  vocrin::sortformer::Hparams hp;
  struct Row {
    const char* name;
    const char* value;
    // A pointer to member lets a single loop check a different setting in each row.
    int StreamConfig::*field;
    int want;
  };
  const Row rows[] = {
      {"VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "12abc", &StreamConfig::chunk_len, 12},
      {"VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "abc", &StreamConfig::chunk_len, 188},
      {"VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "", &StreamConfig::chunk_len, 188},
      {"VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "  +30", &StreamConfig::chunk_len, 30},
      {"VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "-5", &StreamConfig::chunk_len, 188},
      {"VOCRIN_SORTFORMER_STREAM_FIFO_LEN", "77", &StreamConfig::fifo_len, 77},
      {"VOCRIN_SORTFORMER_STREAM_SPKCACHE_LEN", "99", &StreamConfig::spkcache_len, 99},
      {"VOCRIN_SORTFORMER_STREAM_UPDATE_PERIOD", "17", &StreamConfig::update_period, 17},
      {"VOCRIN_SORTFORMER_STREAM_RC", "3", &StreamConfig::right_context, 3},
      {"VOCRIN_SORTFORMER_STREAM_LC", "0", &StreamConfig::left_context, 0},
      {"VOCRIN_SORTFORMER_STREAM_PRESET", "small", &StreamConfig::spkcache_len, 24},
      {"VOCRIN_SORTFORMER_STREAM_PRESET", "Small", &StreamConfig::spkcache_len, 188},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    // The guard ends with the iteration, so one row's variable does not reach the next row.
    EnvGuard env(r.name, r.value);
    EXPECT_EQ(vocrin::sortformer::stream_config(hp, 0).*r.field, r.want);
  }
  // The name overrides the preset number; the integer overrides apply after it.
  EnvGuard preset("VOCRIN_SORTFORMER_STREAM_PRESET", "small");
  EnvGuard chunk("VOCRIN_SORTFORMER_STREAM_CHUNK_LEN", "9");
  // Preset 1 alone would give a FIFO of 40 and a period of 300. The 10 and 20 expected below show
  // that the name "small" has replaced it, and the 9 shows that the chunk length was overridden
  // last.
  const StreamConfig c = vocrin::sortformer::stream_config(hp, 1);
  EXPECT_EQ(c.chunk_len, 9);
  EXPECT_EQ(c.fifo_len, 10);
  EXPECT_EQ(c.update_period, 20);
}

// Starts and ends count feature frames, while chunk lengths and trims count encoder frames, eight
// feature frames each. A chunk of 6 covers 48 feature frames, and one context frame adds 8 on a
// side, so the first chunk reads 0 to 56 and moves on to 48.
TEST(SortformerStream, ChunkBoundsTrimContextFrames) {
  StreamConfig c;
  c.chunk_len = 6;
  struct Row {
    int start, k, begin, end, l, r, next;
  };
  // At the second chunk the end would be 96 + 8 = 104 and is cut to 100. The 4 feature frames left
  // still make one encoder frame to trim, as the count rounds up. The last chunk has nothing after
  // it, so its right trim is 0.
  const Row rows[] = {{0, 0, 0, 56, 0, 1, 48}, {48, 1, 40, 100, 1, 1, 96}, {96, 2, 88, 100, 1, 0, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start);
    const auto b = vocrin::sortformer::chunk_bounds(c, 8, 100, r.start, r.k);
    EXPECT_EQ(b.begin, r.begin);
    EXPECT_EQ(b.end, r.end);
    EXPECT_EQ(b.trim_left, r.l);
    EXPECT_EQ(b.trim_right, r.r);
    EXPECT_EQ(b.drop, 0);
    EXPECT_EQ(b.next, r.next);
  }
  // The aligned form: the first chunk has its own length, given in feature frames, and later ones
  // reach back by the aligned context and drop encoder frames instead of trimming. The second
  // chunk starts at 20, so it reads from 20 - 9 = 11 to 20 + 4 x 8 = 52.
  StreamConfig a;
  a.chunk_len = 4;
  a.left_context = a.right_context = 0;
  a.first_chunk_len = 20;
  a.aligned_left_context = 9;
  a.aligned_drop = 2;
  const auto first = vocrin::sortformer::chunk_bounds(a, 8, 100, 0, 0);
  EXPECT_EQ(first.begin, 0);
  EXPECT_EQ(first.end, 20);
  EXPECT_EQ(first.drop, 0);
  // The second chunk has index 1. The index matters besides the start, because the first chunk
  // gets neither the left context nor the drop.
  const auto second = vocrin::sortformer::chunk_bounds(a, 8, 100, 20, 1);
  EXPECT_EQ(second.begin, 11);
  EXPECT_EQ(second.end, 52);
  EXPECT_EQ(second.drop, 2);
  EXPECT_EQ(second.trim_left + second.trim_right, 0);
}

// A chunk of T rows whose probabilities for speaker 0 are `p`, embeddings equal to their index.
void feed(StreamState* st, const StreamConfig& c, int T, float p, int S = 2, int D = 3) {
  // A step gives fresh probabilities for the cached rows and the FIFO rows as well as the T new
  // ones, so `probs` needs L rows while `emb` needs only T. With 3 cached, 6 queued and 10 new
  // rows, L is 19.
  const int L = st->cache_rows + st->fifo_rows + T;
  std::vector<float> emb(size_t(T) * D), probs(size_t(L) * S, 0.0f);
  for (int i = 0; i < T; ++i)
    for (int d = 0; d < D; ++d) emb[size_t(i) * D + d] = float(st->rows + i);
  // Every row gets `p` for speaker 0, the older ones too. A later feed can thus turn frames that
  // came in as speech into silence. The other speakers stay at 0.
  for (int i = 0; i < L; ++i) probs[size_t(i) * S] = p;
  // The two zeros are the left and right trims: the T rows are all kept.
  vocrin::sortformer::streaming_update(st, c, S, D, emb.data(), T, probs.data(), 0, 0);
}

TEST(SortformerStream, FifoPopsOnlyAboveItsLengthAndFeedsTheCache) {
  StreamConfig c;
  c.fifo_len = 8;
  c.update_period = 3;
  c.spkcache_len = 100;
  StreamState st;
  vocrin::sortformer::reset_stream_state(&st, 3);
  // Two feeds of 4 bring the FIFO to exactly 8. `rows` counts the frames seen so far, so the
  // embeddings run on from one feed to the next and a value names its frame.
  feed(&st, c, 4, 0.9f);
  feed(&st, c, 4, 0.9f);
  EXPECT_EQ(st.fifo_rows, 8);  // exactly its length: not popped
  EXPECT_EQ(st.cache_rows, 0);
  // 9 frames: pops the update period. The FIFO's probabilities are this step's fresh estimates,
  // so the frames that entered as speech leave as silence.
  feed(&st, c, 1, 0.0f);
  EXPECT_EQ(st.fifo_rows, 6);
  EXPECT_EQ(st.cache_rows, 3);
  EXPECT_EQ(st.silence_count, 3);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 1.0f);  // frames 0, 1, 2
  // The FIFO holds 6 and gets 10, which is 16. The period would pop only 3, but 8 have to leave to
  // come back down to 8, so the cache grows from 3 to 11. The popped frames are speech by now and
  // leave the silence count at 3.
  feed(&st, c, 10, 0.9f);  // 16 frames: pops 16 - 8, all speech now
  EXPECT_EQ(st.fifo_rows, 8);
  EXPECT_EQ(st.cache_rows, 11);
  EXPECT_EQ(st.rows, 19);
  EXPECT_EQ(st.silence_count, 3);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 1.0f);
  // Row 10 of the cache is frame 10: popped frames are appended in order and none is lost while
  // the cache stays under its 100 rows.
  EXPECT_FLOAT_EQ(st.cache_emb[size_t(10) * 3], 10.0f);
  // The cache has not been compressed yet, so it has no stored probabilities to rely on.
  EXPECT_FALSE(st.cache_probs_valid);
  EXPECT_EQ(st.cache_emb.size(), size_t(11) * 3);
}

TEST(SortformerStream, AnAllSilentRecordingStillFillsTheCache) {
  StreamConfig c;
  c.fifo_len = 4;
  c.update_period = 4;
  c.spkcache_len = 10;
  StreamState st;
  vocrin::sortformer::reset_stream_state(&st, 3);
  // The first feed just fills the FIFO of 4, and the five after it pop 4 frames each. That makes
  // 20 silent frames, numbers 0 to 19, while the last 4 stay in the FIFO.
  for (int i = 0; i < 6; ++i) feed(&st, c, 4, 0.0f);
  EXPECT_EQ(st.cache_rows, 10);
  EXPECT_GE(st.compressions, 1);
  EXPECT_EQ(st.silence_count, 20);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 9.5f);  // the mean of frames 0..19
  // Nothing is speech: every slot holds the silence mean and zero probabilities.
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(st.cache_emb[size_t(i) * 3], 9.5f);
  for (float p : st.cache_probs) EXPECT_EQ(p, 0.0f);
}

// Twelve cached frames have to shrink to eight. Frames 0 to 5 belong to speaker 0 and frames 6 to
// 11 to speaker 1. An embedding holds just its frame number, so the result shows which frames were
// kept and where.
TEST(SortformerCompress, KeepsConfidentSingleSpeakerFramesGroupedBySpeaker) {
  const int S = 2, D = 1, N = 12;
  StreamConfig c;
  c.spkcache_len = 8;
  c.silence_frames_per_speaker = 1;
  StreamState st;
  vocrin::sortformer::reset_stream_state(&st, D);
  // No frame has the number -1, so an entry of -1 after the compression can only be a silence
  // slot.
  st.silence_mean = {-1.0f};
  st.cache_rows = N;
  // Makes the compression work on the probabilities pushed below.
  st.cache_probs_valid = true;
  for (int i = 0; i < N; ++i) {
    st.cache_emb.push_back(float(i));
    // Frame 9 is the special case: speaker 1 is active at 0.9 while speaker 0 stands at exactly
    // 0.5. It must not be among the frames kept.
    const float a = i < 6 ? 0.95f : (i == 9 ? 0.5f : 0.02f), b = i >= 6 ? 0.9f : 0.01f;
    st.cache_probs.push_back(a);
    st.cache_probs.push_back(b);
  }
  vocrin::sortformer::compress_speaker_cache(&st, c, S, D);
  ASSERT_EQ(st.cache_rows, 8);
  ASSERT_EQ(st.cache_emb.size(), 8u);
  EXPECT_EQ(st.compressions, 1);
  // Quota 8 / 2 - 1 = 3 per speaker: speaker 0's slots come first in time order, then speaker 1's,
  // then the two disabled silence slots.
  int disabled = 0;
  // Lower than any frame number, so the first frame of a group passes the order check. It is set
  // again when the second speaker's group starts, since only the order within a group is checked.
  float last = -2.0f;
  bool second = false;
  for (int e = 0; e < 8; ++e) {
    const float x = st.cache_emb[size_t(e)];
    if (x == -1.0f) {
      ++disabled;
      EXPECT_EQ(st.cache_probs[size_t(e) * 2], 0.0f);
      continue;
    }
    EXPECT_NE(x, 9.0f) << "a probability of exactly 0.5 is not speech";
    // Frames from 6 on are speaker 1's, so the first of them marks the change of group.
    if (!second && x >= 6.0f) {
      second = true;
      last = -2.0f;
    }
    EXPECT_GT(x, last);
    last = x;
  }
  // One silence slot for each of the two speakers is the minimum. More may turn up when a speaker
  // has too few usable frames.
  EXPECT_GE(disabled, 2);
}

// The share per speaker is K / S - Z, and the three quotas are 0.5, 0.75 and 1.5 times that,
// rounded down. A share of 44 gives 22, 33 and 66; 24 / 4 - 3 = 3 gives 1, 2 and 4. Rounding goes
// down for negative shares too: -3 gives -1.5, -2.25 and -4.5, hence -2, -3 and -5. With S = 0 the
// division has to be avoided.
TEST(SortformerCompress, QuotasComeFromTheIntegerShareLessTheSilenceSlots) {
  struct Case {
    int K, S, Z, min_positive, strong, weak;
  };
  // 188 / 4 - 3 = 44; 190 / 4 = 47 (integer division first); no speakers: a quota of -Z.
  for (const Case& c : {Case{188, 4, 3, 22, 33, 66}, Case{190, 4, 3, 22, 33, 66}, Case{24, 4, 3, 1, 2, 4},
                        Case{8, 2, 1, 1, 2, 4}, Case{188, 0, 3, -2, -3, -5}, Case{10, 4, 3, -1, -1, -2}}) {
    SCOPED_TRACE(std::to_string(c.K) + "/" + std::to_string(c.S) + "-" + std::to_string(c.Z));
    StreamConfig cfg;
    cfg.spkcache_len = c.K;
    cfg.silence_frames_per_speaker = c.Z;
    const auto q = vocrin::sortformer::compress_quotas(cfg, c.S);
    EXPECT_EQ(q.min_positive, c.min_positive);
    EXPECT_EQ(q.strong, c.strong);
    EXPECT_EQ(q.weak, c.weak);
  }
}

// The scores are three rows of two columns, so column 0 is 1, 1, -inf and column 1 is 0, 5, 5. The
// single best row of each column is raised, and both columns have a tie to settle.
TEST(SortformerCompress, BoostRaisesTheTopRowsPerColumnWithTiesToTheEarlierRow) {
  std::vector<float> s{1.0f, 0.0f, 1.0f, 5.0f, -std::numeric_limits<float>::infinity(), 5.0f};
  vocrin::sortformer::boost_top_scores(s, 3, 2, 1, 2.0f);
  // The boost is the scale times ln 2, here about 1.386.
  const float b = 2.0f * 0.6931472f;
  EXPECT_FLOAT_EQ(s[0], 1.0f + b);  // row 0 wins the tie of column 0
  EXPECT_FLOAT_EQ(s[2], 1.0f);
  EXPECT_FLOAT_EQ(s[3], 5.0f + b);  // row 1 wins the tie of column 1
  EXPECT_FLOAT_EQ(s[5], 5.0f);
  // Minus infinity marks a row that cannot be chosen, and it has to stay so through a boost.
  EXPECT_TRUE(std::isinf(s[4]));
  std::vector<float> same = s;
  // Asking for zero rows must leave the scores as they are, bit for bit.
  vocrin::sortformer::boost_top_scores(same, 3, 2, 0, 2.0f);
  EXPECT_EQ(same, s);
}

// Speaker 1 is above 0.5 in rows 2 to 4, which gives 160 to 400 ms. Speaker 2 is active in rows 0
// and 1, stops at exactly 0.5 in row 2, and comes back in rows 3 and 5. The run in row 5 is still
// open when the rows end and must be closed at 6 x 80 = 480 ms.
TEST(SortformerSegments, RunsAboveTheThresholdBySpeakerThenTime) {
  vocrin_session session;
  // Rows of 80 ms, two speakers; exactly 0.5 is inactive.
  const std::vector<float> probs{0.1f, 0.9f, 0.2f, 0.9f, 0.7f, 0.5f, 0.8f, 0.6f, 0.9f, 0.1f, 0.3f, 0.6f};
  vocrin::sortformer::append_speaker_segments(&session, probs.data(), 6, 2, 80.0, 0.5f);
  struct Want {
    int64_t start, end;
    int32_t speaker;
  };
  // Speakers are numbered from 1, and one speaker's segments all come before the next speaker's,
  // even where they start later.
  const std::vector<Want> want{{160, 400, 1}, {0, 160, 2}, {240, 320, 2}, {400, 480, 2}};
  ASSERT_EQ(session.speaker_segments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session.speaker_segments[i].start_ms, want[i].start);
    EXPECT_EQ(session.speaker_segments[i].end_ms, want[i].end);
    EXPECT_EQ(session.speaker_segments[i].speaker, want[i].speaker);
    float aux = 0.0f;
    // The bits of `aux` are read as a float, and memcpy does that without breaking the aliasing
    // rules. The value expected is NaN, which only isnan can test, since NaN compares unequal to
    // itself.
    std::memcpy(&aux, &session.speaker_segments[i].aux, sizeof aux);
    EXPECT_TRUE(std::isnan(aux));
  }
  // Halves round away from zero.
  vocrin_session half;
  const std::vector<float> one{0.9f, 0.9f, 0.1f};
  // Two active rows of 12.5 ms end at 25 ms exactly, so the rows are multiplied before rounding:
  // rounding 12.5 to 13 first would give 26.
  vocrin::sortformer::append_speaker_segments(&half, one.data(), 3, 1, 12.5, 0.5f);
  ASSERT_EQ(half.speaker_segments.size(), 1u);
  EXPECT_EQ(half.speaker_segments[0].end_ms, 25);
  // One row of 2.5 ms ends at 2.5, which becomes 3. Rounding halves to the even number would give
  // 2. The call also appends to the segments already there.
  vocrin::sortformer::append_speaker_segments(&half, one.data() + 1, 1, 1, 2.5, 0.5f);
  EXPECT_EQ(half.speaker_segments.back().end_ms, 3);
  // A negative row count adds nothing and leaves the earlier segments in place.
  vocrin::sortformer::append_speaker_segments(&session, probs.data(), -1, 2, 80.0, 0.5f);
  EXPECT_EQ(session.speaker_segments.size(), want.size());
}

// One second of sound gives 100 feature frames, and 100 / 8 rounds up to 13 rows of 80 ms. No
// segment may therefore end after 1040 ms.
TEST(SortformerRun, DiarizesThroughTheRunEntry) {
  Loaded l;
  open(&l, write_model("sortformer-run.gguf"));
  ASSERT_NE(l.session, nullptr);
  const auto pcm = two_tones(16000);
  ASSERT_EQ(run(l, pcm), VOCRIN_STATUS_OK);
  auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  EXPECT_TRUE(s->valid);
  EXPECT_TRUE(s->text.empty());
  EXPECT_EQ(s->stream.rows, 13);  // 100 frames, subsampling 8
  ASSERT_EQ(s->stream.probs.size(), size_t(13) * 4);
  for (float p : s->stream.probs) {
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
  }
  const auto first = segments(l);
  for (const auto& seg : first) {
    EXPECT_GE(seg.speaker, 1);
    EXPECT_LE(seg.speaker, 4);
    EXPECT_LT(seg.start_ms, seg.end_ms);
    EXPECT_LE(seg.end_ms, 13 * 80);
  }
  // Repeatable: each run starts from a reset state.
  const std::vector<float> probs = s->stream.probs;
  ASSERT_EQ(run(l, pcm), VOCRIN_STATUS_OK);
  EXPECT_EQ(s->stream.probs, probs);
  EXPECT_EQ(segments(l).size(), first.size());
}

// Compression shortens only the speaker cache. The output keeps a row for each encoder frame: 500
// / 8 rounds up to 63, although the cache ends at the 12 rows it is compressed to.
TEST(SortformerRun, LongRecordingsCompressTheCacheAndKeepEveryRow) {
  Loaded l;
  open(&l, write_model("sortformer-long.gguf"));
  ASSERT_NE(l.session, nullptr);
  const auto pcm = two_tones(16000 * 5);
  ASSERT_EQ(run(l, pcm), VOCRIN_STATUS_OK);
  auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  EXPECT_EQ(s->stream.rows, 63);  // 500 frames
  EXPECT_GE(s->stream.compressions, 1);
  EXPECT_EQ(s->stream.cache_rows, 12);
}

// Half a second gives 50 feature frames and so 7 rows. The requests after the good one each have a
// single fault, so that the status belongs to it.
TEST(SortformerRun, ExtensionPresetsAndRefusals) {
  Loaded l;
  open(&l, write_model("sortformer-ext.gguf"));
  ASSERT_NE(l.session, nullptr);
  const auto pcm = two_tones(8000);
  vocrin_sortformer_stream_ext ext;
  vocrin_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(ext.tag, VOCRIN_EXT_SORTFORMER);
  ext.value = 2;
  EXPECT_EQ(run(l, pcm, &ext), VOCRIN_STATUS_OK);
  EXPECT_EQ(static_cast<vocrin::sortformer::SortformerSession*>(l.session)->stream.rows, 7);
  // The run entry refuses preset 4, although stream_config itself answers an unknown number with
  // the model's settings.
  ext.value = 4;
  EXPECT_EQ(run(l, pcm, &ext), VOCRIN_STATUS_INVALID_ARGUMENT);
  ext.value = 0;
  ext.struct_size = 20;
  EXPECT_EQ(run(l, pcm, &ext), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // The size is put right again before the tag is changed. Otherwise the status could come from
  // the size.
  ext.struct_size = 24;
  ext.tag = VOCRIN_EXT_PARAKEET_STREAM;
  EXPECT_EQ(run(l, pcm, &ext), VOCRIN_STATUS_INVALID_ARGUMENT);
  // The library's stream entries are not offered.
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  // Only a refusal is required here, not a particular status.
  EXPECT_NE(vocrin_stream_begin(l.session, &rp, &sp), VOCRIN_STATUS_OK);
}

TEST(SortformerRun, AbortKeepsTheFinishedChunks) {
  Loaded l;
  open(&l, write_model("sortformer-abort.gguf"));
  ASSERT_NE(l.session, nullptr);
  int calls = 0;
  vocrin_session_set_abort_callback(
      l.session, [](void* u) -> int { return ++*static_cast<int*>(u) > 3 ? 1 : 0; }, &calls);
  EXPECT_EQ(run(l, two_tones(16000 * 3)), VOCRIN_STATUS_ABORTED);
  auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  EXPECT_TRUE(s->aborted);
  EXPECT_FALSE(s->valid);
  EXPECT_GT(s->stream.rows, 0);
  // The whole recording would give 300 / 8, rounded up to 38 rows. Fewer than that but more than
  // none shows that the finished chunks were kept, while `valid` stays false.
  EXPECT_LT(s->stream.rows, 38);
}

}  // namespace

namespace {

// The kept frames of one compression (-1 for a silence slot), from the family and from the numpy
// reference, for probabilities `p` of N frames and S speakers.
std::vector<int32_t> kept_frames(const std::vector<float>& p, int N, int S, int K, int Z) {
  // Embeddings of width 1 hold the frame number and the silence mean is -1, so the compressed
  // embeddings are themselves the list of kept frames. The numbers are small enough for a float to
  // hold them exactly.
  StreamConfig c;
  c.spkcache_len = K;
  c.silence_frames_per_speaker = Z;
  StreamState st;
  vocrin::sortformer::reset_stream_state(&st, 1);
  st.silence_mean = {-1.0f};
  st.cache_rows = N;
  st.cache_probs = p;
  st.cache_probs_valid = true;
  for (int i = 0; i < N; ++i) st.cache_emb.push_back(float(i));
  vocrin::sortformer::compress_speaker_cache(&st, c, S, 1);
  std::vector<int32_t> out;
  for (float x : st.cache_emb) out.push_back(int32_t(x));
  return out;
}

std::vector<int32_t> reference_frames(const std::vector<float>& p, int N, int S, int K, int Z) {
  const std::string in = vocrin_test::temp_path("sortformer-compress.in"),
                    out = vocrin_test::temp_path("sortformer-compress.out");
  {
    // The inner block closes the file before the script starts. Without that, part of the data
    // could still sit in the stream's buffer. The layout is four int32 values, then N x S floats,
    // and the script has to read it in that order.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    const int32_t head[4] = {N, S, K, Z};
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size() * sizeof(float)));
  }
  EXPECT_TRUE(run_python("kit/ref_sortformer.py", {in, out}));
  // Opened at its end, so that tellg gives the size in bytes and with it the number of int32
  // values. The seek to 0 is then needed before reading.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  std::vector<int32_t> v(size_t(f.tellg()) / sizeof(int32_t));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(int32_t)));
  return v;
}

// Compares the kept frames and their order with the reference for seven shapes and three seeds
// each. The shapes include one with no silence slots, one with a single frame too many (13 into
// 12), and kinds full of ties or values right at the threshold.
TEST(SortformerCompress, AgreesWithTheNumpyReferenceOverSeedsAndShapes) {
  struct Shape {
    int N, S, K, Z;
    const char* kind;  // "random", "steps" (many ties), "silent", "half" (exactly 0.5 mixed in)
  };
  const Shape shapes[] = {{30, 4, 24, 3, "random"}, {40, 2, 16, 3, "steps"},  {25, 4, 20, 3, "silent"},
                          {33, 3, 21, 2, "half"},   {200, 4, 188, 3, "random"}, {60, 4, 24, 0, "steps"},
                          {13, 2, 12, 3, "half"}};
  for (const Shape& sh : shapes)
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(sh.kind) + " N=" + std::to_string(sh.N) + " seed=" + std::to_string(seed));
      // The frame count is part of the seed, so shapes of different length do not start from the
      // same numbers.
      std::mt19937 rng(seed * 977u + uint32_t(sh.N));
      std::uniform_real_distribution<float> u(0.0f, 1.0f);
      std::vector<float> p(size_t(sh.N) * size_t(sh.S));
      for (float& x : p) {
        const std::string kind = sh.kind;
        // "steps" allows just ten values, 0.05 to 0.95, so equal scores are common: 0.37 becomes
        // 0.3 + 0.05. "silent" stays at or below 0.1, and "half" sets about three values in ten to
        // exactly 0.5.
        if (kind == "random") x = u(rng);
        else if (kind == "steps") x = float(int(u(rng) * 10.0f)) / 10.0f + 0.05f;
        else if (kind == "silent") x = 0.1f * u(rng);
        else x = u(rng) < 0.3f ? 0.5f : u(rng);
      }
      const auto mine = kept_frames(p, sh.N, sh.S, sh.K, sh.Z);
      ASSERT_EQ(mine.size(), size_t(sh.K));
      const auto kept = std::count_if(mine.begin(), mine.end(), [](int32_t f) { return f >= 0; });
      // Silent input must fill the cache with silence slots alone. The other kinds must keep some
      // frames, so that the comparison below is not between two lists of -1.
      if (std::string(sh.kind) == "silent") EXPECT_EQ(kept, 0);
      else EXPECT_GT(kept, 0);
      EXPECT_EQ(mine, reference_frames(p, sh.N, sh.S, sh.K, sh.Z));
    }
}

}  // namespace

namespace {

// A model whose tensors carry `prefix`, with the values the unprefixed file of the same seed has.
std::string write_prefixed(const std::string& name, const std::string& prefix, uint32_t seed) {
  // Tensor values are seeded by name, so a prefixed name would give other weights. To avoid that,
  // each tensor gets a function that throws away the values made for it and makes them again under
  // the plain name.
  vocrin_kit::ModelWriter w(seed);
  const Geometry g;
  write_keys(w, g);
  tivok::test::TinyModel m;
  m.seed = seed;
  for (const auto& t : tensors_of(g, prefix))
    m.values.emplace(t.name, [prefix, seed](const vocrin::TableTensor& t, std::vector<float>) {
      vocrin::TableTensor plain = t;
      // Cuts the prefix off, so "sortformer.diar.fc1.weight" is seeded as "diar.fc1.weight".
      plain.name = t.name.substr(prefix.size());
      tivok::test::TinyModel base;
      base.seed = seed;
      std::vector<float> v = tivok::test::seeded_tensor(plain, base);
      // Variances have to be positive, so these become 1 + |x|, at least 1.
      if (t.name.find("running_var") != std::string::npos)
        for (float& x : v) x = 1.0f + std::fabs(x);
      return v;
    });
  tivok::test::write_tensors(w, tensors_of(g, prefix), m);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Runs the plain file through the library first, then loads the prefixed tensors by hand and feeds
// them the very features of the first run. What can differ is thus the loading and the network,
// not the frontend.
TEST(SortformerEmbedded, ADiarizerUnderAPrefixDiarizesLikeItsOwnFile) {
  const auto pcm = two_tones(16000 * 2);
  Loaded own;
  open(&own, write_model("sortformer-own.gguf", {}, 9));
  ASSERT_NE(own.session, nullptr);
  ASSERT_EQ(run(own, pcm), VOCRIN_STATUS_OK);
  const auto* s = static_cast<vocrin::sortformer::SortformerSession*>(own.session);
  const auto* m = static_cast<const vocrin::sortformer::SortformerModel*>(own.model);

  const std::string path = write_prefixed("sortformer-prefixed.gguf", "sortformer.", 9);
  ASSERT_FALSE(path.empty());
  // The tensors on a CPU buffer of their own, with the file's bytes.
  ggml_context* ctx = nullptr;
  ggml_context* bytes = nullptr;
  // The file is opened twice. With no_alloc true, `ctx` gets tensors with shapes and names but no
  // data; with false, `bytes` holds the data. The first set can then be placed in a backend buffer
  // and filled from the second.
  gguf_context* g = gguf_init_from_file(path.c_str(), gguf_init_params{true, &ctx});
  gguf_context* data = gguf_init_from_file(path.c_str(), gguf_init_params{false, &bytes});
  ASSERT_TRUE(g != nullptr && data != nullptr);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(weights, nullptr);
  // The tensors are matched by name between the two contexts, and their sizes agree because both
  // come from one file.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
    ggml_backend_tensor_set(t, ggml_get_tensor(bytes, ggml_get_name(t))->data, 0, ggml_nbytes(t));
  vocrin::sortformer::SortformerModel embedded;
  // Without a tensor context the call is refused as a bad argument, before the load that must
  // succeed.
  EXPECT_EQ(vocrin::sortformer::load_embedded(g, nullptr, "sortformer.", &embedded), VOCRIN_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(vocrin::sortformer::load_embedded(g, ctx, "sortformer.", &embedded), VOCRIN_STATUS_OK);
  {
    vocrin_test::LogCapture log;
    vocrin::sortformer::SortformerModel unprefixed;
    // With an empty prefix the plain names are looked up, which this file does not have. The log
    // capture is limited to this block, so it sees only this load.
    EXPECT_EQ(vocrin::sortformer::load_embedded(g, ctx, "", &unprefixed), VOCRIN_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("missing tensor \"enc.pre_encode.conv.0.weight\""));
  }
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buf = nullptr;
  // The context and buffer come back through the last two arguments, and this test has to free
  // them once the model is no longer used.
  ASSERT_EQ(vocrin::sortformer::prepare_embedded(&embedded, cpu, &bn_ctx, &bn_buf), VOCRIN_STATUS_OK);
  ggml_backend_t backends[] = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 8192, false, true);
  vocrin::sortformer::SortformerSession mt;
  const auto cfg = vocrin::sortformer::stream_config_for_preset(embedded, 0);
  EXPECT_EQ(cfg.chunk_len, 6);
  // The session stores its features as one flat array, so the frame count is its size divided by
  // the 80 mel bands.
  const int n_mels = 80, n_frames = int(s->features.size()) / n_mels;
  EXPECT_EQ(vocrin::sortformer::diarize_features_streaming(&mt, embedded, "CPU", sched, 2, cfg, s->features.data(),
                                                           n_frames, n_mels, nullptr),
            VOCRIN_STATUS_OK);
  ASSERT_EQ(mt.stream.rows, s->stream.rows);
  ASSERT_EQ(mt.stream.probs.size(), s->stream.probs.size());
  // A small tolerance and not equality: the asserted sizes just above make the indexing valid.
  for (size_t i = 0; i < mt.stream.probs.size(); ++i) EXPECT_NEAR(mt.stream.probs[i], s->stream.probs[i], 1e-5f) << i;
  (void)m;
  vocrin::sortformer::destroy_stream_state(&mt.stream);
  // The scheduler goes before the backend it was made with, and buffers go before the contexts
  // whose tensors point into them. The backend is last.
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(bn_buf);
  ggml_free(bn_ctx);
  ggml_backend_buffer_free(weights);
  gguf_free(data);
  ggml_free(bytes);
  gguf_free(g);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace

namespace {

// Computes the head alone for four sizes and writes one model file for each, holding the weights,
// the input and the settings. The reference script then goes through the files in one run, and the
// results are compared at the end.
TEST(SortformerNetwork, HeadAgreesWithTheTorchReference) {
  std::vector<std::string> paths;
  std::vector<std::vector<float>> results;
  // Up to 23 rows the transformer's products are separate; 40 rows of width 32 take q, k and v
  // from one packed node.
  for (const auto [T, width] : {std::pair{1, 16}, {7, 16}, {23, 16}, {40, 32}}) {
    SCOPED_TRACE(T);
    Geometry g;
    g.tf_d = width;
    vocrin_kit::ModelWriter w(3);
    write_keys(w, g);
    tivok::test::TinyModel m;
    m.seed = 3;
    write_weights(w, g, m);
    // Tells the reference which block to compute. The two settings after it are the layer and head
    // counts that it needs for that.
    w.set_str("kit.block", "sortformer.head");
    w.set_i32("cfg.tf_layers", g.tf_layers);
    w.set_i32("cfg.tf_heads", g.tf_heads);
    w.add("in.x", {g.d, T}, 1.0f);
    const std::string path = vocrin_kit::temp_file("sortformer-head-" + std::to_string(T) + ".gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel cm;
    ASSERT_TRUE(cm.open(path));
    vocrin::sortformer::HeadWeights h;
    h.encoder_proj_w = cm.tensor("diar.encoder_proj.weight");
    h.encoder_proj_b = cm.tensor("diar.encoder_proj.bias");
    h.fc1_w = cm.tensor("diar.fc1.weight");
    h.fc1_b = cm.tensor("diar.fc1.bias");
    h.single_spk_head_w = cm.tensor("diar.single_spk_head.weight");
    h.single_spk_head_b = cm.tensor("diar.single_spk_head.bias");
    // The blocks are filled by hand from the tensor names, because no model loader is involved
    // here. The lambda puts the block's number in front of the leaf name, as in
    // "tf.blocks.0.attn.q.weight".
    for (int i = 0; i < g.tf_layers; ++i) {
      auto t = [&](const char* leaf) { return cm.tensor("tf.blocks." + std::to_string(i) + "." + leaf); };
      vocrin::sortformer::TransformerBlock b;
      b.norm_1_w = t("norm_1.weight"), b.norm_1_b = t("norm_1.bias");
      b.q_w = t("attn.q.weight"), b.q_b = t("attn.q.bias"), b.k_w = t("attn.k.weight"), b.k_b = t("attn.k.bias");
      b.v_w = t("attn.v.weight"), b.v_b = t("attn.v.bias"), b.out_w = t("attn.out.weight"), b.out_b = t("attn.out.bias");
      b.norm_2_w = t("norm_2.weight"), b.norm_2_b = t("norm_2.bias");
      b.ff_in_w = t("ff.in.weight"), b.ff_in_b = t("ff.in.bias"), b.ff_out_w = t("ff.out.weight");
      b.ff_out_b = t("ff.out.bias");
      h.blocks.push_back(b);
    }
    const auto hp = hparams_of(g);
    const auto got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      return vocrin::sortformer::head(ctx, h, h.blocks, cm.tensor("in.x"), hp);
    });
    ASSERT_EQ(got.size(), size_t(T) * size_t(g.speakers));
    // The result is a plain vector, so it outlives the model of this iteration.
    paths.push_back(path);
    results.push_back(got);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_TRUE(vocrin_kit::all_close(results[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance))
        << paths[i];
}

}  // namespace

namespace {

// Floats of the dump whose file name holds `name`; empty when there is none.
std::vector<float> dumped(const std::string& dir, const std::string& name) {
  // Returns the first file whose name contains `name`, and directory order is not specified. The
  // name passed should therefore fit a single dump.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.find(name) != std::string::npos && e.path().extension() == ".f32") return read_f32(e.path().string());
  }
  return {};
}

TEST(SortformerDump, ARunWritesTheWholeRecordingForwardAndTheCompressions) {
  // The directory is empty when dumps are not switched on for this process, and then the test has
  // nothing to read and is skipped.
  const std::string dir = vocrin_kit::fresh_dump_dir();
  if (dir.empty()) GTEST_SKIP() << "runs as SortformerDump.Enabled, with VOCRIN_DUMP_DIR";
  Loaded l;
  open(&l, write_model("sortformer-dump.gguf"));
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(run(l, two_tones(16000 * 5)), VOCRIN_STATUS_OK);
  const auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  const Geometry g;
  EXPECT_EQ(s->stream.rows, 63) << "the dumps change nothing";
  // The dumped probabilities must equal the session's bit for bit, as both are the same floats.
  EXPECT_EQ(dumped(dir, "diar.probs"), s->stream.probs);
  // The sizes are rows times width: 63 encoder rows for 500 feature frames, by speakers,
  // transformer width or encoder width. Only the mel input still has the 500 frames.
  EXPECT_EQ(dumped(dir, "diar.preds_offline").size(), size_t(63) * g.speakers);
  EXPECT_EQ(dumped(dir, "enc.transformer.out").size(), size_t(63) * g.tf_d);
  EXPECT_EQ(dumped(dir, "enc.encoder_proj.out").size(), size_t(63) * g.tf_d);
  EXPECT_EQ(dumped(dir, "enc.fastconformer.out").size(), size_t(63) * g.d);
  EXPECT_EQ(dumped(dir, "enc.mel.in").size(), size_t(500) * g.mels);
  // The number 000 is the first compression of the run. Five seconds are enough to cause one.
  const auto frames = dumped(dir, "compress.000.frame_idx"), disabled = dumped(dir, "compress.000.is_disabled");
  ASSERT_EQ(frames.size(), size_t(g.spkcache));
  ASSERT_EQ(disabled.size(), size_t(g.spkcache));
  // How many rows went into the compression is left open; only whole rows of speakers are
  // required.
  EXPECT_EQ(dumped(dir, "compress.000.input_preds").size() % g.speakers, 0u);
  EXPECT_EQ(dumped(dir, "compress.000.spkcache_preds").size(), size_t(g.spkcache) * g.speakers);
  for (size_t i = 0; i < frames.size(); ++i)
    if (disabled[i] != 0.0f) EXPECT_EQ(frames[i], 0.0f) << "a silence slot names frame 0";
}

}  // namespace

namespace {

TEST(SortformerStream, AlignedChunksDropTheirFirstFramesAndSkipChunksDroppedWhole) {
  Loaded l;
  open(&l, write_model("sortformer-aligned.gguf"));
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(run(l, two_tones(16000 * 2)), VOCRIN_STATUS_OK);  // 200 feature frames
  auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  const auto* m = static_cast<const vocrin::sortformer::SortformerModel*>(l.model);
  ASSERT_TRUE(vocrin::graph::ensure_scheduler(s));  // the run gave its scheduler back
  const int n_frames = int(s->features.size()) / 80;
  ASSERT_EQ(n_frames, 200);
  // Each pass takes a new session, so no cache or FIFO carries over, and returns the status
  // together with the rows so that both are compared at once.
  auto pass = [&](const StreamConfig& c) {
    vocrin::sortformer::SortformerSession mt;
    const vocrin_status st = vocrin::sortformer::diarize_features_streaming(
        &mt, *m, "CPU", s->sched, 2, c, s->features.data(), n_frames, 80, nullptr);
    return std::make_pair(int(st), int(mt.stream.rows));
  };
  StreamConfig c = vocrin::sortformer::stream_config_for_preset(*m, 0);
  c.left_context = c.right_context = 0;
  // The first chunk's length is in feature frames and the later ones' in encoder frames, so 40 and
  // 5 cover the same stretch. After the first 40 frames, 160 remain, which makes four chunks of 40
  // and the 5 + 4 x 5 = 25 rows expected.
  c.first_chunk_len = 40;  // 5 encoder frames
  c.chunk_len = 5;         // 40 feature frames per later chunk
  c.aligned_left_context = 16;
  c.aligned_drop = 2;
  // Later chunks: 56 feature frames (16 of context) give 7 encoder frames, 2 dropped; the last
  // 40 + 16 frames the same.
  EXPECT_EQ(pass(c), std::make_pair(int(VOCRIN_STATUS_OK), 5 + 4 * 5));
  c.aligned_drop = 7;  // as many as a later chunk has: only the first chunk is inferred
  // A later chunk has 7 encoder frames and now drops all 7, so it adds no rows. Skipping it must
  // not be an error.
  EXPECT_EQ(pass(c), std::make_pair(int(VOCRIN_STATUS_OK), 5));
  c.left_context = 1;
  EXPECT_EQ(pass(c).first, int(VOCRIN_STATUS_INVALID_ARGUMENT)) << "aligned chunks take no ordinary context";
  c.left_context = 0;
  c.chunk_len = 0;
  // A chunk length of 0 would not move the start forward, so it is refused.
  EXPECT_EQ(pass(c).first, int(VOCRIN_STATUS_INVALID_ARGUMENT));
}

// A chunk graph kept for the next chunk of the same shapes computes what a new one computes: the
// inputs of the later chunk reach it and nothing of the earlier one is left in it.
TEST(SortformerStream, AKeptChunkGraphComputesWhatANewOneComputes) {
  // Eight seconds give 800 feature frames, enough for many chunks after the cache and the FIFO
  // have reached a steady size. Then the shapes repeat and a graph can be used again.
  Loaded l;
  open(&l, write_model("sortformer-kept.gguf"));
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(run(l, two_tones(16000 * 8)), VOCRIN_STATUS_OK);
  auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
  const auto* m = static_cast<const vocrin::sortformer::SortformerModel*>(l.model);
  const std::vector<float> whole = s->stream.probs;
  ASSERT_TRUE(vocrin::graph::ensure_scheduler(s));
  const vocrin::sortformer::Diarizer& d = m->diarizer;
  const int D = d.encoder.d_model, S = d.hparams.max_speakers, N = int(s->features.size()) / 80;
  const StreamConfig c = vocrin::sortformer::stream_config_for_preset(*m, 0);
  struct Pass {
    std::vector<float> probs;
    int chunks = 0, built = 0;
  };
  // Repeats the chunk loop by hand: bounds, step, update. With `keep` one ChunkStep serves the
  // whole recording; without it each chunk gets a new one and so a new graph.
  auto pass = [&](bool keep, int max_rows) {
    Pass p;
    StreamState st;
    vocrin::sortformer::reset_stream_state(&st, D);
    std::unique_ptr<vocrin::sortformer::ChunkStep> step;
    for (int k = 0, start = 0; start < N; ++k) {
      const vocrin::sortformer::ChunkBounds b = vocrin::sortformer::chunk_bounds(c, 8, N, start, k);
      // Moved on before the step runs, so the `continue` further down cannot loop on the same
      // chunk.
      start = b.next;
      if (!keep || step == nullptr) {
        // The old step's count is added before the step is replaced, since it would be lost with
        // it.
        if (step != nullptr) p.built += step->graphs_built();
        step = std::make_unique<vocrin::sortformer::ChunkStep>(d.hparams, d.encoder, d.weights, "CPU", s->sched, 2,
                                                               max_rows);
      }
      int rows = 0;
      EXPECT_EQ(step->run(&st, s->features.data(), 80, N, b, &rows), VOCRIN_STATUS_OK);
      if (rows == 0) continue;
      ++p.chunks;
      // The update has to follow the step: it takes the embeddings and probabilities the step left
      // in `st`, and sets up the cache and FIFO that the next step reads.
      vocrin::sortformer::streaming_update(&st, c, S, D, st.chunk_emb.data(), rows, st.step_probs.data(), b.trim_left,
                                           b.trim_right);
    }
    p.built += step->graphs_built();
    p.probs = st.probs;
    vocrin::sortformer::destroy_stream_state(&st);
    return p;
  };
  const int most = vocrin::sortformer::max_chunk_rows(c, 8);
  const Pass kept = pass(true, most), fresh = pass(false, most);
  // A new step for each chunk builds exactly one graph. This also shows that no chunk was left
  // empty or built twice.
  EXPECT_EQ(fresh.built, fresh.chunks);
  EXPECT_LE(kept.built * 2, kept.chunks) << "the steady chunks keep their graph";
  // Exact equality, because a reused graph runs the same operations on the same inputs. A
  // difference would point to data left from an earlier chunk.
  EXPECT_EQ(kept.probs, fresh.probs);
  EXPECT_EQ(kept.probs, whole) << "the library's pass runs the same step";
  EXPECT_EQ(kept.probs.size(), size_t((N + 7) / 8) * size_t(S));
  // Positions projected again whenever a chunk has more rows than before, or in every chunk's graph.
  for (int max_rows : {1, 0}) {
    SCOPED_TRACE(max_rows);
    // A tolerance is used here because the positions are projected for other row counts, which
    // need not round the same way.
    EXPECT_TRUE(vocrin_kit::all_close(pass(true, max_rows).probs, whole, {1e-5, 1e-5}));
  }
}

TEST(SortformerRun, TheOfflineDumpSwitchAloneChangesNothing) {
  // With a dump directory set, the switch would have dumps to write, which is a different case
  // from the one tested.
  if (std::getenv("VOCRIN_DUMP_DIR") != nullptr) GTEST_SKIP() << "dumps are on in this process";
  Loaded l;
  open(&l, write_model("sortformer-switch.gguf"));
  ASSERT_NE(l.session, nullptr);
  const auto pcm = two_tones(16000);
  ASSERT_EQ(run(l, pcm), VOCRIN_STATUS_OK);
  const std::vector<float> want = static_cast<vocrin::sortformer::SortformerSession*>(l.session)->stream.probs;
  // Set between the two runs of one session, so the switch is the only thing that differs.
  EnvGuard flag("VOCRIN_SORTFORMER_OFFLINE_DUMP", "1");
  ASSERT_EQ(run(l, pcm), VOCRIN_STATUS_OK);
  EXPECT_EQ(static_cast<vocrin::sortformer::SortformerSession*>(l.session)->stream.probs, want);
}

}  // namespace

namespace {

// Two voices in turn: espeak-ng's "en" and then "en+f3", resampled by sox to 16 kHz. Empty when
// either tool is missing.
std::vector<float> two_voices() {
  const std::string dir = testing::TempDir();
  const std::string a = dir + "sf_voice_a.wav", b = dir + "sf_voice_b.wav", raw = dir + "sf_voices.f32";
  // The commands are joined with &&, so the first tool that fails ends the chain with a non-zero
  // status. sox joins both voices into one file of raw 32-bit floats, mono at 16 kHz.
  const std::string cmd = "espeak-ng -v en -w '" + a + "' 'The first speaker reads a short sentence.' && " +
                          "espeak-ng -v en+f3 -w '" + b + "' 'Then the second voice answers it.' && " + "sox '" + a +
                          "' '" + b + "' -r 16000 -c 1 -t f32 '" + raw + "'";
  // The parentheses make the redirection apply to the whole chain and not just to its last
  // command.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
  return read_f32(raw);
}

// Frames above 0.5, as a mask.
std::vector<bool> active(const std::vector<float>& p) {
  // The comparison is strict, so a probability of exactly 0.5 counts as inactive, as it does for
  // the speaker segments.
  std::vector<bool> on;
  for (float x : p) on.push_back(x > 0.5f);
  return on;
}

// The whole chunked pass (chunks, FIFO, speaker cache, compression) against the torch/numpy loop of
// ref_sortformer_stream.py over the library's own features.
TEST(SortformerStream, TheChunkedPassAgreesWithTheReferenceLoop) {
  const std::vector<float> voices = two_voices();
  if (voices.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  // More than three seconds are needed for the cache to fill and be compressed repeatedly.
  ASSERT_GT(voices.size(), size_t(3 * 16000));
  struct Case {
    const char* label;
    std::vector<float> pcm;
  };
  const Geometry g;
  // A head that spreads the probabilities, so that the cache holds speech frames of every speaker.
  tivok::test::TinyModel spread;
  // A larger weight moves the head's outputs further from each other, so that some frames end
  // clearly above 0.5 and some below.
  spread.scale["diar.single_spk_head.weight"] = 6.0f;
  spread.values["diar.single_spk_head.bias"] = [](const auto&, std::vector<float> b) {
    for (float& x : b) x -= 1.0f;  // silent frames now and then
    return b;
  };
  const Case cases[] = {{"two voices", voices}, {"silence", std::vector<float>(16000 * 3, 0.0f)}};
  std::vector<std::string> paths;
  std::vector<std::vector<float>> got;
  std::vector<int> compressions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Loaded l;
    // The recording is run on this file. The reference gets a second file of the same geometry,
    // seed and weight changes, hence the same weights, with the stream settings and the features
    // added.
    const std::string model = write_model("sortformer-loop.gguf", g, 11, spread);
    ASSERT_NO_FATAL_FAILURE(open(&l, model));
    ASSERT_EQ(run(l, c.pcm), VOCRIN_STATUS_OK);
    auto* s = static_cast<vocrin::sortformer::SortformerSession*>(l.session);
    const int n_frames = int(s->features.size()) / g.mels;
    // Rounds up: a last group of fewer than 8 feature frames still makes a row.
    const int rows = (n_frames + 7) / 8;
    ASSERT_EQ(s->stream.rows, rows);
    got.push_back(s->stream.probs);
    compressions.push_back(s->stream.compressions);
    const std::string path = write_model("sortformer-loop-" + std::to_string(paths.size()) + ".gguf", g, 11, spread,
                                         [&](vocrin_kit::ModelWriter& w) {
                                           w.set_str("kit.block", "sortformer.stream");
                                           w.set_i32("cfg.chunk", g.chunk);
                                           w.set_i32("cfg.left", 1);
                                           w.set_i32("cfg.right", 1);
                                           w.set_i32("cfg.fifo", g.fifo);
                                           w.set_i32("cfg.spkcache", g.spkcache);
                                           w.set_i32("cfg.period", g.period);
                                           // The library's own features are passed on, so a
                                           // difference in the result cannot come from the
                                           // frontend.
                                           w.add_values("in.mel", {n_frames, g.mels}, s->features);
                                         });
    ASSERT_FALSE(path.empty());
    paths.push_back(path);
  }
  EXPECT_GE(compressions[0], 3) << "the recording compresses the cache several times";
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::vector<float> want = vocrin_kit::read_reference(paths[i]);
    EXPECT_TRUE(vocrin_kit::all_close(got[i], want, {3e-3, 1e-3}));
    // The tolerance alone would let a value near 0.5 fall on the other side of the threshold, and
    // a segment would then change. The masks must therefore agree exactly.
    EXPECT_EQ(active(got[i]), active(want)) << "the same speaker segments";
  }
}

}  // namespace

namespace {

// Q8_0 matrices take the packed product: where it widens the weights to F32, a chunk computes
// what a model of the dequantized weights in F32 computes (the stock product would round the
// activations to 8 bits too); where it multiplies bytes with activations quantised as the stock
// product quantises them, it computes that within the rounding of the activations.
TEST(SortformerChunk, Q8WeightsComputeWhatTheirDequantizedValuesCompute) {
  Geometry g;
  // Q8_0 stores values in blocks of 32, so the widths are multiples of 32 and each row fills whole
  // blocks.
  g.d = 64, g.heads = 2, g.ffn = 128, g.channels = 32, g.tf_d = 32, g.tf_heads = 2, g.tf_ffn = 64;
  tivok::test::TinyModel q8, twin;
  q8.matrix_type = GGML_TYPE_Q8_0;
  for (const vocrin::TableTensor& t : tensors_of(g)) {
    if (tivok::test::tensor_type(t, q8) != GGML_TYPE_Q8_0) continue;
    ASSERT_EQ(t.ne[0] % 32, 0) << t.name;
    // The twin gets the weights after a trip through Q8_0 and back. Both models then hold the same
    // numbers, one in bytes and one in F32, and what is left to differ is the arithmetic.
    twin.values[t.name] = [](const vocrin::TableTensor& tt, std::vector<float> v) {
      // The buffer is the size of one packed row times the number of rows. A row of 64 values
      // takes two blocks of 34 bytes, 32 for the values and 2 for the scale, so 68 bytes.
      std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, tt.ne[0]) * (v.size() / size_t(tt.ne[0])));
      ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, int64_t(v.size()) / tt.ne[0], tt.ne[0], nullptr);
      ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), v.data(), int64_t(v.size()));
      return v;
    };
  }
  // If no tensor were stored as Q8_0, the test would compare a model with itself.
  ASSERT_FALSE(twin.values.empty());
  const size_t copies_before = vocrin::ggml_ext::packed_weight_copies();
  Loaded lq, lf;
  ASSERT_NO_FATAL_FAILURE(open(&lq, write_model("sortformer-q8.gguf", g, 5, q8)));
  // The counter covers the whole process, so the difference is taken. It is read before the twin
  // is opened, whose own copies would otherwise be counted too.
  const size_t q8_copies = vocrin::ggml_ext::packed_weight_copies() - copies_before;
  ASSERT_NO_FATAL_FAILURE(open(&lf, write_model("sortformer-q8-twin.gguf", g, 5, twin)));
  // Every conformer and transformer matrix (the four-speaker head is too narrow to pack).
  EXPECT_GE(q8_copies, size_t(g.layers * 6 + g.tf_layers * 4 + 2));

  // A chunk of 40 encoder frames: every product has enough rows for the packed kernel.
  constexpr int kFrames = 320;
  // Random features stand for a recording, made once so that both models get the same input.
  const std::vector<float> mel = [&] {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> m(size_t(g.mels) * kFrames);
    for (float& x : m) x = u(rng);
    return m;
  }();
  std::vector<std::vector<float>> emb, probs;
  for (Loaded* l : {&lq, &lf}) {
    const auto* m = static_cast<const vocrin::sortformer::SortformerModel*>(l->model);
    ASSERT_TRUE(vocrin::graph::ensure_scheduler(l->session));
    const vocrin::sortformer::Diarizer& d = m->diarizer;
    StreamState st;
    vocrin::sortformer::reset_stream_state(&st, g.d);
    // Made anew for each model with the same seed, which is what gives both the same rows.
    std::mt19937 rng(4);  // the same cache and FIFO for both
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // The cache and FIFO are filled directly, without earlier chunks. The row counts must match
    // the sizes of the two arrays set below.
    st.cache_rows = 24, st.fifo_rows = 16;
    st.cache_emb.resize(size_t(st.cache_rows) * g.d);
    st.fifo_emb.resize(size_t(st.fifo_rows) * g.d);
    for (float& x : st.cache_emb) x = u(rng);
    for (float& x : st.fifo_emb) x = u(rng);
    vocrin::sortformer::ChunkStep step(d.hparams, d.encoder, d.weights, "CPU", l->session->sched, 2);
    vocrin::sortformer::ChunkBounds b;
    // Only the start and end are set, as the whole input is a single chunk: 320 feature frames, 40
    // encoder frames.
    b.begin = 0, b.end = kFrames;
    int rows = 0;
    ASSERT_EQ(step.run(&st, mel.data(), g.mels, kFrames, b, &rows), VOCRIN_STATUS_OK);
    ASSERT_EQ(rows, kFrames / 8);
    emb.push_back(st.chunk_emb);
    probs.push_back(st.step_probs);
    vocrin::sortformer::destroy_stream_state(&st);
  }
  // The step answers for all rows it saw: 24 cached, 16 in the FIFO and 40 new, so 80 rows.
  ASSERT_EQ(probs[0].size(), size_t(24 + 16 + kFrames / 8) * size_t(g.speakers));
  // (AVX2's integer product quantises the activations to 16 bits: within 1e-4 of the widened weights')
  const vocrin_kit::Tolerance frames =
      vocrin::ggml_ext::q8_activations_quantised() ? vocrin_kit::kQ8Tolerance : vocrin_kit::Tolerance{1e-4, 1e-4};
  EXPECT_TRUE(vocrin_kit::all_close(emb[0], emb[1], frames)) << "the pre-encoded frames";
  // The head's last product takes the stock one, which rounds its activations to 8 bits.
  EXPECT_TRUE(vocrin_kit::all_close(probs[0], probs[1], {3e-3, 1e-2})) << "the probabilities";
}

}  // namespace
