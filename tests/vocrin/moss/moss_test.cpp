// MOSS: the audio span with its time markers, the prompt, the budget, the speaker and timestamp
// grammar of the generated text with the diarize and timestamps controls, and the load checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "moss/moss.h"
#include "moss/tiny_moss.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

namespace ms = vocrin::moss;
using namespace moss_test;

// The ids are picked so that a span reads at a glance: 77 is the placeholder and digit d is 100 +
// d, with no overlap with the prompt's 1 to 5. At 12.5 tokens a second and one mark a second, the
// step between marks is a fraction.
ms::HParams marker_params(bool markers = true) {
  ms::HParams hp;
  hp.audio_token_id = 77;
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 1;
  hp.enable_time_marker = markers;
  hp.digit_tokens = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  hp.prompt_prefix = {1, 2, 3};
  hp.prompt_suffix = {4, 5};
  return hp;
}

// The span as runs: a count of placeholders, or a digit token (negative count 0).
std::vector<std::pair<int, int32_t>> runs(const std::vector<int32_t>& span, int32_t audio) {
  // Only neighbouring placeholders are merged. Digit ids stay single entries of count 1 even when
  // two equal ones meet, so a mark at second 11 would show as two entries.
  std::vector<std::pair<int, int32_t>> out;
  for (int32_t id : span) {
    if (id == audio && !out.empty() && out.back().second == audio)
      ++out.back().first;
    else
      out.push_back({1, id});
  }
  return out;
}

TEST(MossPrompt, AudioSpanPlacesTheDigitsOfEachMarkedSecond) {
  ms::HParams hp = marker_params();
  using R = std::vector<std::pair<int, int32_t>>;
  // 40 tokens at 12.5 a second are 3.2 s, hence three marks. The step between marks is cut to 12
  // whole tokens, so the marks follow placeholders 12, 24 and 36, and the last 4 trail behind.
  EXPECT_EQ(runs(ms::build_audio_span(40, hp), 77), (R{{12, 77}, {1, 101}, {12, 77}, {1, 102}, {12, 77}, {1, 103}, {4, 77}}));
  // 36 tokens fill three whole steps of 12 but are only 2.88 s. The number of marks follows from
  // the seconds, not from the steps.
  EXPECT_EQ(runs(ms::build_audio_span(36, hp), 77), (R{{12, 77}, {1, 101}, {12, 77}, {1, 102}, {12, 77}}))
      << "S = 2: the third second is not reached";
  EXPECT_EQ(runs(ms::build_audio_span(11, hp), 77), (R{{11, 77}}));
  // Marks at 10 and 20 s: two digits each.
  hp.time_marker_every_seconds = 10;
  // 260 tokens are 20.8 s, so two marks, 10 * 12.5 = 125 placeholders apart. Digits are written
  // most significant first: 101, 100 for 10 and 102, 100 for 20.
  EXPECT_EQ(runs(ms::build_audio_span(260, hp), 77), (R{{125, 77}, {1, 101}, {1, 100}, {125, 77}, {1, 102}, {1, 100}, {10, 77}}));
  EXPECT_EQ(ms::build_audio_span(40, marker_params(false)), std::vector<int32_t>(40, 77));
  EXPECT_TRUE(ms::build_audio_span(0, hp).empty());

  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  // 14 audio tokens are 1.12 s, so one mark goes in after 12 placeholders. The prompt is then 3
  // prefix ids, 15 span ids and 2 suffix ids.
  ms::build_prompt(marker_params(), 14, &ids, &at);
  std::vector<int32_t> want = {1, 2, 3};
  for (int i = 0; i < 12; ++i) want.push_back(77);
  want.push_back(101);
  want.insert(want.end(), {77, 77, 4, 5});
  EXPECT_EQ(ids, want);
  std::vector<int64_t> rows;
  // The positions name the rows that take audio embeddings. Row 15 holds the digit 101 and must be
  // skipped, otherwise the audio would overwrite the mark and every later embedding would sit one
  // row early.
  for (int64_t r = 3; r < 15; ++r) rows.push_back(r);
  rows.insert(rows.end(), {16, 17});
  EXPECT_EQ(at, rows);
}

TEST(MossPrompt, BudgetAndAudioTokenCount) {
  // The values fit 128 + 2 * audio tokens with a floor of 256: 64 gives exactly 256, 65 gives 258
  // and 1000 gives 2128. The second argument is the room left in the context; it caps the result,
  // and a negative room counts as none.
  EXPECT_EQ(ms::generation_budget(64, 4096), 256);
  EXPECT_EQ(ms::generation_budget(65, 4096), 258);
  EXPECT_EQ(ms::generation_budget(1000, 4096), 2128);
  EXPECT_EQ(ms::generation_budget(65, 200), 200) << "capped at the room";
  EXPECT_EQ(ms::generation_budget(65, -3), 0);
  ms::HParams hp;
  hp.fe.hop_length = 160;
  hp.audio_merge_size = 4;  // 1280 samples a token
  // The count rounds up, so a single sample already costs a token and 1281 samples cost two.
  // 480000 samples, 30 s at 16 kHz, give 375, which agrees with 12.5 tokens a second.
  for (auto [n, want] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1280, 1}, std::pair{1281, 2},
                         std::pair{480000, 375}}) {
    EXPECT_EQ(ms::audio_token_count(n, hp), want) << n;
  }
  // A merge size of zero has to give zero tokens and not a division by zero.
  hp.audio_merge_size = 0;
  EXPECT_EQ(ms::audio_token_count(1000, hp), 0);
}

TEST(MossOutput, TimestampsAndSpeakerTags) {
  struct Stamp {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // The fourth decimal decides the rounding to milliseconds: 1.2345 becomes 1235, while 1.23449
  // stays 1234 because the 49 is not rounded up first. 2.9995 carries into the whole seconds.
  // 9223372036854775 s is the last value whose milliseconds fit an int64; one second more must be
  // refused, not wrapped. A dot needs digits on both sides.
  for (const Stamp& c : {Stamp{"[1.2345]", true, 1235}, Stamp{"[1.23449]", true, 1234}, Stamp{"[7]", true, 7000},
                         Stamp{"[1.5]", true, 1500}, Stamp{"[0.00]", true, 0}, Stamp{"[2.9995]", true, 3000},
                         Stamp{"[9223372036854775]", true, 9223372036854775000},
                         Stamp{"[9223372036854776]", false, 0}, Stamp{"[.5]", false, 0}, Stamp{"[1.]", false, 0},
                         Stamp{"[1", false, 0}, Stamp{"[]", false, 0}, Stamp{"[1.5x]", false, 0},
                         Stamp{"[S1]", false, 0}}) {
    int64_t ms = -1;
    size_t end = 0;
    EXPECT_EQ(ms::parse_timestamp(c.text, 0, &ms, &end), c.ok) << c.text;
    // For a refused text only the return value is checked, so this test promises nothing about the
    // two outputs in that case.
    if (!c.ok) continue;
    EXPECT_EQ(ms, c.ms) << c.text;
    // The end is the index just past the closing bracket, the place where a caller goes on
    // scanning.
    EXPECT_EQ(end, std::strlen(c.text)) << c.text;
  }
  struct Tag {
    const char* text;
    int32_t speaker;  // 0: no tag
  };
  // Speakers count from 1 and must fit an int32: 2147483647 is accepted and one more is not. The S
  // must be a capital, and S0, a missing number or a missing bracket make the text no tag at all.
  for (const Tag& c : {Tag{"[S1]", 1}, Tag{"[S12]", 12}, Tag{"[S2147483647]", 2147483647}, Tag{"[S0]", 0},
                       Tag{"[S]", 0}, Tag{"[S2147483648]", 0}, Tag{"[s1]", 0}, Tag{"[S1", 0}}) {
    int32_t n = 0;
    size_t end = 0;
    EXPECT_EQ(ms::parse_speaker_tag(c.text, 0, &n, &end), c.speaker != 0) << c.text;
    if (c.speaker != 0) EXPECT_EQ(n, c.speaker) << c.text;
  }
}

// One shape serves segments and speaker turns, so both can be compared as vectors. Speaker turns
// leave the text empty, and speaker 0 means that no speaker is given.
struct Seg {
  std::string text;
  int64_t start, end;
  int32_t speaker;
  bool operator==(const Seg&) const = default;
};
// GoogleTest picks this operator up by its argument type and prints the fields of a mismatch
// instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Seg& s) {
  return o << "{" << s.text << ", " << s.start << ", " << s.end << ", S" << s.speaker << "}";
}

// Each case pins how a span gets its bounds. A stamp after a span's text closes it, otherwise the
// next span's start does, and the last span runs to the duration of 4000 ms. In "[S1]a[S2]b"
// nothing moves the clock, so a is 0 to 0 and b is 0 to 4000.
TEST(MossOutput, SpeakerSpansBecomeSegmentsUnderTheControls) {
  vocrin_run_params on;
  vocrin_run_params_init(&on);
  on.diarize = 2;
  on.timestamps = 1;
  struct Case {
    const char* text;
    const vocrin_run_params* params;
    const char* full;
    std::vector<Seg> segments;
    std::vector<Seg> speakers;  // text unused
    int32_t kind;
  };
  vocrin_run_params plain;
  vocrin_run_params_init(&plain);
  plain.diarize = 0;
  plain.timestamps = 0;
  // Text before the first tag becomes a segment with speaker 0 but no speaker turn. A tag with no
  // text still yields an empty segment and a turn. With the controls off the text is split at the
  // same places, but times and speakers are 0, and null params act the same way.
  const std::vector<Case> cases = {
      {"[0.00][S1] hello [1.50][S2] world", &on, "hello world",
       {{"hello", 0, 1500, 1}, {"world", 1500, 4000, 2}}, {{"", 0, 1500, 1}, {"", 1500, 4000, 2}}, 2},
      {"[S1]a[S2]b", &on, "a b", {{"a", 0, 0, 1}, {"b", 0, 4000, 2}}, {{"", 0, 0, 1}, {"", 0, 4000, 2}}, 2},
      {"intro [0.5][S3]x", &on, "intro x", {{"intro", 0, 500, 0}, {"x", 500, 4000, 3}}, {{"", 500, 4000, 3}}, 2},
      {"[1.0][S1]x[2.5]", &on, "x", {{"x", 1000, 2500, 1}}, {{"", 1000, 2500, 1}}, 2},
      {"[1.0][S1]x[1.8][2.0][S2]y", &on, "x y", {{"x", 1000, 1800, 1}, {"y", 2000, 4000, 2}},
       {{"", 1000, 1800, 1}, {"", 2000, 4000, 2}}, 2},
      {"[S0] and [S] stay", &on, "[S0] and [S] stay", {{"[S0] and [S] stay", 0, 4000, 0}}, {}, 0},
      {"[3.0][S1][S2]z", &on, "z", {{"", 3000, 3000, 1}, {"z", 3000, 4000, 2}},
       {{"", 3000, 3000, 1}, {"", 3000, 4000, 2}}, 2},
      {"[0.00][S1] hello [1.50][S2] world", &plain, "hello world", {{"hello", 0, 0, 0}, {"world", 0, 0, 0}}, {}, 0},
      {"[0.00][S1] hello [1.50][S2] world", nullptr, "hello world", {{"hello", 0, 0, 0}, {"world", 0, 0, 0}}, {}, 0},
      {"", &on, "", {{"", 0, 4000, 0}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ms::Transcript t = ms::assemble_transcript(c.text, 4000, c.params);
    EXPECT_EQ(t.full_text, c.full);
    std::vector<Seg> segs, spk;
    // In a segment the aux field carries the speaker number as an integer.
    for (const auto& s : t.segments) segs.push_back({s.text, s.start_ms, s.end_ms, s.aux});
    for (const auto& s : t.speakers) {
      spk.push_back({"", s.start_ms, s.end_ms, s.speaker});
      float f = 0;
      // In a speaker turn the aux field carries the bits of a float instead, which must be NaN.
      // Copying the bytes reads them without breaking the aliasing rules; a numeric cast would
      // convert the value and lose the pattern.
      std::memcpy(&f, &s.aux, sizeof f);
      EXPECT_TRUE(std::isnan(f));
    }
    EXPECT_EQ(segs, c.segments);
    EXPECT_EQ(spk, c.speakers);
    // The kind is 2 where a speaker tag was parsed with the controls on. It is 0 with the controls
    // off, and also for text without a valid tag, even though that text's one segment still spans
    // the whole duration.
    EXPECT_EQ(t.timestamps, c.kind);
  }
}

TEST(MossLoad, ATinyModelLoadsWithItsCapabilities) {
  const std::string path = write_model("moss_load.gguf");
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_model_variant_string(model), "moss-transcribe-diarize");
  vocrin_capabilities caps;
  std::memset(&caps, 0, sizeof caps);
  // The size is set after the memset, which would otherwise clear it again before the call.
  caps.struct_size = sizeof caps;
  ASSERT_EQ(vocrin_model_get_capabilities(model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, 2);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(caps.n_languages, 2);
  EXPECT_EQ(vocrin_model_supports(model, VOCRIN_FEATURE_DIARIZATION), 1);
  // The public handle is cast down to the family's own type to reach its fields. This holds only
  // because the file was written with the moss architecture.
  const auto* m = static_cast<const ms::MossModel*>(model);
  EXPECT_EQ(m->eos, kEnd);
  EXPECT_EQ(m->hparams.digit_tokens.size(), 10u);
  EXPECT_EQ(m->hparams.prompt_prefix, (std::vector<int32_t>{kStart, kUser}));
  ASSERT_NE(m->mel, nullptr);
  vocrin_session* session = nullptr;
  vocrin_session_params p;
  vocrin_session_params_init(&p);
  ASSERT_EQ(vocrin_session_init(model, &p, &session), VOCRIN_STATUS_OK);
  // The default session context is 2048 tokens, although the tiny model is written with max_pos
  // 1024.
  EXPECT_EQ(static_cast<ms::MossSession*>(session)->kv.n_ctx, 2048);
  vocrin_session_free(session);
  vocrin_model_free(model);
}

// Each case changes one default Geometry and names the exact message expected. The case with both
// nine digits and a raw front end has two faults and pins the order of the checks: the digits are
// reported first.
TEST(MossLoad, RefusesInconsistentFilesWithTheirMessage) {
  using Case = vocrin_kit::Change<Geometry>;
  // Some cases change the geometry itself, others replace a single key through int_keys or
  // str_keys and leave the weights and the other keys as they were, so the file contradicts
  // itself. The vocab case claims 26 entries against the 25 pieces written. A negative int_keys
  // value leaves the key out, which is how the missing key case works.
  const std::vector<Case> cases = {
      {"nine digits", [](Geometry& g) { g.digits.pop_back(); }, "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"digits before the front end", [](Geometry& g) { g.digits.pop_back(), g.str_keys["stt.frontend.type"] = "raw"; },
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"empty prefix", [](Geometry& g) { g.prefix.clear(); }, "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
      {"untied head", [](Geometry& g) { g.untied = true; },
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"encoder activation", [](Geometry& g) { g.str_keys["stt.moss.encoder.activation"] = "relu"; },
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"decoder activation", [](Geometry& g) { g.str_keys["stt.moss.decoder.hidden_act"] = "gelu"; },
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"front end", [](Geometry& g) { g.str_keys["stt.frontend.type"] = "raw"; }, "moss: unsupported frontend type \"raw\""},
      {"kv heads", [](Geometry& g) { g.kv_heads = 3; }, "moss: n_heads (4) not divisible by n_kv_heads (3)"},
      {"encoder heads", [](Geometry& g) { g.enc_heads = 3; }, "moss: encoder d_model (16) not divisible by n_heads (3)"},
      {"adaptor width", [](Geometry& g) { g.int_keys["stt.moss.adaptor.input_dim"] = 20; },
       "moss: adaptor_input_dim (20) != encoder d_model (16) * merge (2)"},
      {"no eos", [](Geometry& g) { g.eos = false; }, "moss: GGUF tokenizer has no eos_token_id"},
      {"vocab", [](Geometry& g) { g.int_keys["stt.moss.decoder.vocab_size"] = kVocab + 1; },
       "moss: tokenizer vocab (25) != decoder vocab_size (26)"},
      {"audio id", [](Geometry& g) { g.int_keys["stt.moss.audio_token_id"] = 500; },
       "moss: stt.moss.audio_token_id=500 is outside the vocabulary"},
      {"prefix id", [](Geometry& g) { g.prefix.push_back(-1); },
       "moss: stt.moss.prompt_prefix_tokens=-1 is outside the vocabulary"},
      {"digit id", [](Geometry& g) { g.digits[9] = 500; }, "moss: stt.moss.digit_tokens=500 is outside the vocabulary"},
      {"mel bins", [](Geometry& g) { g.int_keys["stt.frontend.num_mels"] = 20; },
       "moss: encoder num_mel_bins (8) != frontend num_mels (20)"},
      {"missing key", [](Geometry& g) { g.int_keys["stt.moss.time_marker_every_seconds"] = -1; },
       "moss: required KV \"stt.moss.time_marker_every_seconds\" missing or wrong type"},
  };
  vocrin_kit::expect_changes_refused(cases, "moss_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
}

TEST(MossLoad, ArraysOfAnotherTypeAreRefused) {
  Geometry g;
  vocrin_kit::ModelWriter w(3);
  write_keys(w, g);
  const float f[] = {1.0f, 2.0f};
  // This must come after write_keys, which stores the same key as an int32 array; the later call
  // replaces it. In the other order the valid array would win and the file would load.
  gguf_set_arr_data(w.gguf(), "stt.moss.prompt_suffix_tokens", GGUF_TYPE_FLOAT32, f, 2);
  write_weights(w, g);
  const std::string path = vocrin_kit::temp_file("moss_array_type.gguf");
  ASSERT_TRUE(w.write(path));
  EXPECT_TRUE(vocrin_kit::load_refused(path, "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"));
}

}  // namespace

namespace {

// A loaded tiny model and a session.
using Loaded = vocrin_kit::LoadedFile<ms::MossModel, ms::MossSession>;

// Sample i depends on i alone, so a shorter clip is a prefix of a longer one and each run gets the
// same input. The main tone rises from 220 Hz by 800 Hz a second, because the factor 400 * t sits
// inside the phase, and the sum stays within 0.4.
std::vector<float> chirp(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 400.0f * t) * t) +
                     0.1f * std::sin(2.0f * 3.14159265f * 1300.0f * t);
  }
  return pcm;
}

TEST(MossAudio, WindowsKeepTheFramesThatCarryAudio) {
  Loaded l(write_model("moss_windows.gguf", short_windows()));
  ASSERT_NE(l.session, nullptr);
  struct Case {
    int n;
    int32_t tokens;
  };
  // With merge 2 a token covers 640 samples and a window of 3200 holds 5. Tokens are counted per
  // window and added up: 2 * 3200 + 700 samples give 5 + 5 + 2 = 12, the padding of the last
  // window not being counted.
  for (const Case& c : {Case{1, 1}, Case{640, 1}, Case{641, 2}, Case{kWindow, 5}, Case{kWindow + 1, 6},
                        Case{2 * kWindow + 700, 12}}) {
    const std::vector<float> pcm = chirp(c.n);
    int32_t A = -1;
    ASSERT_EQ(ms::encode(l.s(), l.m(), pcm.data(), c.n, &A), VOCRIN_STATUS_OK) << c.n;
    EXPECT_EQ(A, c.tokens) << c.n;
    // The session keeps one row of 16 floats per token, 16 being the decoder width of this
    // geometry.
    EXPECT_EQ(l.s()->audio.size(), size_t(A) * 16u) << c.n;
  }
  vocrin_test::LogCapture log;
  int32_t A = -1;
  // The pointer is valid and only the count is zero, so the refusal is about the empty length and
  // not about a null buffer.
  const float one = 0.0f;
  EXPECT_EQ(ms::encode(l.s(), l.m(), &one, 0, &A), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("moss encode: bad T_trim_total=0"));
}

// The encoder's width as the decoder's, and a decoder wider than the encoder (the adaptor reads
// merge x encoder width).
TEST(MossNetwork, EncoderAndAdaptorMatchTorch) {
  Geometry wide = short_windows();
  // The head width moves along with the decoder width, 4 heads * 6 = 24, so that h, heads and
  // head_dim still agree.
  wide.h = 24, wide.ffn = 32, wide.head_dim = 6;
  for (const Geometry& g : {short_windows(), wide}) {
    SCOPED_TRACE("decoder width " + std::to_string(g.h));
    const std::string tag = std::to_string(g.h);
    // The seed 11 must match the writers of the two reference cases below, since the weights are
    // generated from it. With another seed the two sides would compare different networks.
    Loaded l(write_model("moss_net_" + tag + ".gguf", g, 11));
    ASSERT_NE(l.session, nullptr);
    // 7400 samples make two full windows and one of 1000 samples, so the padded last window is
    // covered as well.
    const int n = 2 * kWindow + 1000;
    const std::vector<float> pcm = chirp(n);
    // The mel of each window, as the run computes it.
    std::vector<float> mels;
    std::vector<int32_t> keep;
    for (int at = 0; at < n; at += kWindow) {
      // Each window is filled up with zeros to 3200 samples, which keeps every mel at 20 frames
      // and lets the three be stacked into one tensor.
      std::vector<float> w(kWindow, 0.0f);
      const int real = std::min(n - at, kWindow);
      std::copy_n(pcm.begin() + at, real, w.begin());
      std::vector<float> mel;
      int32_t bins = 0, frames = 0;
      ASSERT_EQ(l.m()->mel->compute(w.data(), kWindow, mel, &bins, &frames, 1), VOCRIN_STATUS_OK);
      ASSERT_EQ(frames, 20);
      mels.insert(mels.end(), mel.begin(), mel.end());
      // This is the number of encoder frames that carry audio, two per token here: 10, 10 and 4
      // for the three windows. Their sum over the merge size is the 12 tokens expected from
      // encode.
      keep.push_back(ms::audio_token_count(real, l.m()->hparams) * g.merge);
    }
    int32_t A = 0;
    ASSERT_EQ(ms::encode(l.s(), l.m(), pcm.data(), n, &A), VOCRIN_STATUS_OK);
    ASSERT_EQ(A, (keep[0] + keep[1] + keep[2]) / g.merge);
    // A copy is needed, because the encode calls in the loop below write their results to the same
    // session field.
    const std::vector<float> got = l.s()->audio;
    for (bool flash : {true, false}) {
      l.s()->encoder_use_flash = flash;
      ASSERT_EQ(ms::encode(l.s(), l.m(), pcm.data(), n, &A), VOCRIN_STATUS_OK);
      EXPECT_TRUE(vocrin_kit::all_close(l.s()->audio, got, vocrin_kit::kF32Tolerance)) << "flash " << flash;
    }

    vocrin_kit::ModelWriter c(11);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", "moss.audio");
    // The dimensions are 20 frames, the mel bins and the number of windows, in the order in which
    // the window mels were appended.
    c.add_values("in.mel", {20, g.mels, int64_t(keep.size())}, mels);
    for (size_t i = 0; i < keep.size(); ++i) c.set_i32(("cfg.keep_" + std::to_string(i)).c_str(), keep[i]);
    const std::string case_path = vocrin_kit::temp_file("moss_audio_" + tag + ".case");
    ASSERT_TRUE(c.write(case_path));

    // Greedy decoding of the run's prompt, the audio at its placeholders.
    std::vector<int32_t> prompt;
    // These are the prompt rows of the placeholders. They go to the reference so that it puts the
    // audio embeddings in the same rows and leaves the digit marks alone.
    std::vector<int64_t> at;
    ms::build_prompt(l.m()->hparams, A, &prompt, &at);
    std::vector<int32_t> at32(at.begin(), at.end());
    vocrin_kit::ModelWriter gc(11);
    write_keys(gc, g);
    write_weights(gc, g);
    gc.set_str("kit.block", "moss.greedy");
    gc.add_values("in.mel", {20, g.mels, int64_t(keep.size())}, mels);
    for (size_t i = 0; i < keep.size(); ++i) gc.set_i32(("cfg.keep_" + std::to_string(i)).c_str(), keep[i]);
    gc.add_i32("in.prompt", {int64_t(prompt.size())}, prompt);
    gc.add_i32("in.audio_pos", {int64_t(at32.size())}, at32);
    // The reference decodes at most 16 steps while the run may use its whole budget, so only the
    // beginning of the run's text can be compared.
    gc.set_i32("cfg.steps", 16);
    const std::string greedy_path = vocrin_kit::temp_file("moss_greedy_" + tag + ".case");
    ASSERT_TRUE(gc.write(greedy_path));

    // Both cases go through the reference in one call, and it has to succeed before either result
    // is read.
    ASSERT_TRUE(vocrin_kit::run_reference({case_path, greedy_path}));
    EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(case_path), vocrin_kit::kF32Tolerance));
    // The loop above ends with the flag off, so it is switched back on before the full run.
    l.s()->encoder_use_flash = true;
    const vocrin_status ran = vocrin_run(l.session, pcm.data(), n, nullptr);
    // Random weights may never produce the end token, so running out of budget is as good an
    // outcome as a normal end.
    ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
    std::vector<int32_t> tokens;
    for (float t : vocrin_kit::read_reference(greedy_path)) tokens.push_back(int32_t(t));
    ASSERT_FALSE(tokens.empty());
    // The end token is not part of the run's raw text, so it is dropped before the tokens are
    // decoded.
    if (tokens.back() == kEnd) tokens.pop_back();
    const std::string want = l.m()->tok.decode(tokens.data(), tokens.size());
    const std::string raw = vocrin_raw_text(l.session);
    // An empty expected text would be a prefix of anything, and the comparison below would then
    // prove nothing.
    ASSERT_GT(want.size(), 4u) << "the random decoder writes text";
    EXPECT_EQ(raw.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
  }
}

}  // namespace

namespace {

struct RunOut {
  std::string raw, text;
  std::vector<Seg> segments, speakers;
};

// The texts are copied into strings, so a result can still be compared after the next run on the
// same session.
RunOut result_of(vocrin_session* s) {
  RunOut r;
  r.raw = vocrin_raw_text(s);
  r.text = vocrin_full_text(s);
  for (int32_t i = 0; i < vocrin_n_segments(s); ++i) {
    vocrin_segment seg;
    vocrin_segment_init(&seg);
    EXPECT_EQ(vocrin_get_segment(s, i, &seg), VOCRIN_STATUS_OK);
    // The speaker is filled with 0 here, whatever the run found, so the segments expected in the
    // tests below carry 0 even for tagged text. The speakers are checked through the turns read
    // from the session itself.
    r.segments.push_back({seg.text, seg.start_ms, seg.end_ms, 0});
  }
  for (const auto& sp : static_cast<ms::MossSession*>(s)->speaker_segments)
    r.speakers.push_back({"", sp.start_ms, sp.end_ms, sp.speaker});
  return r;
}

TEST(MossRun, ScriptedDecodersGiveTheirSpeakersTimesAndStatus) {
  vocrin_run_params on;
  vocrin_run_params_init(&on);
  on.diarize = 2;
  on.timestamps = 1;
  // 16000 samples are one second, which is why the last segment ends at 1000 ms in the cases
  // below.
  const std::vector<float> pcm = chirp(16000);
  {
    Geometry g = short_windows();
    g.script = dialogue();
    Loaded l(write_model("moss_dialogue.gguf", g));
    ASSERT_NE(l.session, nullptr);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &on), VOCRIN_STATUS_OK);
    const RunOut r = result_of(l.session);
    EXPECT_EQ(r.raw, "[0.5][S1] hello[S2] world");
    EXPECT_EQ(r.text, "hello world");
    // No stamp stands between the two tags, so hello ends where world begins, at 500 ms, and has
    // no length. World takes the rest of the clip.
    EXPECT_EQ(r.segments, (std::vector<Seg>{{"hello", 500, 500, 0}, {"world", 500, 1000, 0}}));
    EXPECT_EQ(r.speakers, (std::vector<Seg>{{"", 500, 500, 1}, {"", 500, 1000, 2}}));
    // Without the controls the tags still never reach the text.
    vocrin_run_params off;
    vocrin_run_params_init(&off);
    off.diarize = 0;
    off.timestamps = 0;
    // The same session is used again on purpose: the speaker turns of the run before must be gone
    // afterwards.
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &off), VOCRIN_STATUS_OK);
    const RunOut plain = result_of(l.session);
    EXPECT_EQ(plain.text, "hello world");
    EXPECT_EQ(plain.segments, (std::vector<Seg>{{"hello", 0, 0, 0}, {"world", 0, 0, 0}}));
    EXPECT_TRUE(plain.speakers.empty());
  }
  {
    Geometry g = short_windows();
    // The prompt ends with the assistant token, so the script answers with the end token at once.
    // The run still succeeds and reports one empty segment over the whole clip.
    g.script = {{kAssistant, kEnd}};
    Loaded l(write_model("moss_end_first.gguf", g));
    ASSERT_NE(l.session, nullptr);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &on), VOCRIN_STATUS_OK);
    const RunOut r = result_of(l.session);
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(r.segments, (std::vector<Seg>{{"", 0, 1000, 0}}));
    EXPECT_TRUE(r.speakers.empty());
  }
  {
    // 25 audio tokens: the budget is 256, all of them used.
    Geometry g = short_windows();
    // Hello and world lead to each other and never to the end token, so only the budget stops the
    // run. 128 + 2 * 25 = 178 lies below the floor, which gives 256.
    g.script = {{kAssistant, kHello}, {kHello, kWorld}, {kWorld, kHello}};
    Loaded l(write_model("moss_budget.gguf", g));
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &on), VOCRIN_STATUS_OUTPUT_TRUNCATED);
    std::string want;
    // The pieces used here have no leading space, so the words run together. The truncated run
    // still delivers all the text it made.
    for (int k = 0; k < 256; ++k) want += k % 2 == 0 ? "hello" : "world";
    EXPECT_EQ(std::string(vocrin_full_text(l.session)), want);
    EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens"));
  }
}

TEST(MossRun, APromptMustLeaveTheGenerationReserve) {
  Geometry g = short_windows();
  g.script = dialogue();
  const std::string path = write_model("moss_ctx.gguf", g);
  const std::vector<float> pcm = chirp(16000);  // 25 audio tokens, 2 markers: a prompt of 30
  // The prompt is 2 prefix ids, 25 audio tokens, 2 marks and 1 suffix id. 30 + 256 = 286 tokens
  // just fit, and 285 are refused although the scripted answer is only a few tokens long: the
  // whole reserve must be free beforehand.
  for (auto [n_ctx, want] : {std::pair{285, VOCRIN_STATUS_INPUT_TOO_LONG}, std::pair{286, VOCRIN_STATUS_OK}}) {
    vocrin_model* model = nullptr;
    ASSERT_EQ(vocrin_model_load_file(path.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
    vocrin_session_params p;
    vocrin_session_params_init(&p);
    p.n_ctx = n_ctx;
    vocrin_session* s = nullptr;
    ASSERT_EQ(vocrin_session_init(model, &p, &s), VOCRIN_STATUS_OK);
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(s, pcm.data(), int32_t(pcm.size()), nullptr), want) << n_ctx;
    if (want != VOCRIN_STATUS_OK)
      EXPECT_TRUE(log.contains("moss run: input too long — 30 prompt + 256 generation exceed the 285-token context."));
    else
      EXPECT_STREQ(vocrin_full_text(s), "hello world");
    vocrin_session_free(s);
    vocrin_model_free(model);
  }
}

TEST(MossRun, ABatchEqualsRunsOneByOne) {
  Geometry g = short_windows();
  g.script = dialogue();
  Loaded l(write_model("moss_batch.gguf", g));
  ASSERT_NE(l.session, nullptr);
  vocrin_run_params on;
  vocrin_run_params_init(&on);
  on.diarize = 2;
  const std::vector<float> a = chirp(16000), b = chirp(7000);
  const float* pcm[] = {a.data(), nullptr, b.data()};
  // The null clip has a count of 10, so it is the missing buffer that is refused. Its error stays
  // in its own result, while the batch as a whole returns OK and the clips around it are
  // processed.
  const int32_t n[] = {int32_t(a.size()), 10, int32_t(b.size())};
  ASSERT_EQ(ms::run_batch(l.session, pcm, n, 3, &on), VOCRIN_STATUS_OK);
  // The results are copied first, because the single runs below use the same session.
  const std::vector<vocrin::RunResult> got = l.s()->batch_results;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  for (int i : {0, 2}) {
    ASSERT_EQ(vocrin_run(l.session, pcm[i], n[i], &on), VOCRIN_STATUS_OK);
    EXPECT_EQ(got[size_t(i)].status, VOCRIN_STATUS_OK);
    EXPECT_EQ(got[size_t(i)].text, vocrin_full_text(l.session)) << i;
    EXPECT_EQ(got[size_t(i)].speaker_segments.size(), l.s()->speaker_segments.size()) << i;
    EXPECT_EQ(got[size_t(i)].segments.back().end_ms, l.s()->segments.back().end_ms) << i;
  }
}

}  // namespace

namespace {

TEST(MossRun, AChunkedPrefillWritesWhatTheSingleOneWrites) {
  Loaded l(write_model("moss_chunks.gguf", short_windows(), 11));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(16000);  // a prompt of 30 rows
  const vocrin_status one = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr);
  // Either ending is accepted here, but the chunked runs must then end with the same status.
  ASSERT_TRUE(one == VOCRIN_STATUS_OK || one == VOCRIN_STATUS_OUTPUT_TRUNCATED) << one;
  const std::string single = vocrin_raw_text(l.session);
  ASSERT_FALSE(single.empty());
  // The 30 rows split into 7, 7, 7, 7 and 2 for the first size, and into 29 and 1 for the second,
  // which covers a last chunk of a single row.
  for (const char* chunk : {"7", "29"}) {
    setenv("VOCRIN_PREFILL_CHUNK", chunk, 1);
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), one) << chunk;
    // The variable holds for the whole process, so it is removed right after the run. The check in
    // between is an EXPECT, which does not leave the test, so a mismatch cannot carry the setting
    // into later tests.
    unsetenv("VOCRIN_PREFILL_CHUNK");
    EXPECT_EQ(vocrin_raw_text(l.session), single) << chunk;
    // Equal texts alone would also pass if the setting were ignored; the log line shows that the
    // prompt really was split.
    EXPECT_TRUE(log.contains(std::string("moss prefill: 30 tokens in ") + (chunk[0] == '7' ? "5" : "2") +
                             " chunks of " + chunk))
        << chunk;
  }
}

}  // namespace

namespace {

// Random weights: the batched graphs (flash) and the serial runs give each utterance its own
// run's text; the clips have different prompt lengths, so the batch's rows are padded.
TEST(MossRun, TheBatchedGraphsGiveEveryUtteranceItsOwnRunsText) {
  Loaded l(write_model("moss_batched.gguf", short_windows(), 11));
  ASSERT_NE(l.session, nullptr);
  // The clips come to 25, 7 and 15 audio tokens with 2, 0 and 1 marks, so the prompts are 30, 10
  // and 19 rows long.
  const std::vector<float> a = chirp(16000), b = chirp(4000), c = chirp(9000);
  const float* pcm[] = {a.data(), b.data(), nullptr, c.data()};
  const int32_t n[] = {int32_t(a.size()), int32_t(b.size()), 5, int32_t(c.size())};
  std::vector<std::string> alone;
  std::vector<vocrin_status> status;
  for (int i : {0, 1, 3}) {
    status.push_back(vocrin_run(l.session, pcm[i], n[i], nullptr));
    alone.push_back(vocrin_raw_text(l.session));
  }
  // If these texts were equal, results swapped between the two clips would go unnoticed.
  ASSERT_NE(alone[0], alone[1]);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "batched" : "serial");
    l.s()->decoder_use_flash = flash;
    l.s()->batch_results.clear();
    ASSERT_EQ(ms::run_batch(l.session, pcm, n, 4, nullptr), VOCRIN_STATUS_OK);
    const auto& got = l.s()->batch_results;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    // The lists of single runs have no entry for the null clip, so k counts them separately: batch
    // result 3 belongs to single run 2.
    int k = 0;
    for (int i : {0, 1, 3}) {
      EXPECT_EQ(got[size_t(i)].status, status[size_t(k)]) << i;
      EXPECT_EQ(got[size_t(i)].raw_text, alone[size_t(k)]) << i;
      ++k;
    }
  }
}

}  // namespace

namespace {

// Random texts of tags, timestamps, near-misses and words, parsed here and by a Python parser
// of the same grammar.
TEST(MossOutput, FuzzedTextsParseAsTheReferenceParserSays) {
  const char* pieces[] = {"[", "]", "S", "1", "07", ".", "5", "2345", " ", "a", "bc", "\n", "[S1]", "[S2]",
                          "[S12]", "[S0]", "[S]", "[1.5]", "[0.00]", "[3]", "[2.9996]", "[1.]", "[.5]", "[4.25]",
                          "[S1", "x y", "\t", "[[S2]"};
  // A fixed start value and arithmetic that wraps at 32 bits give the same texts on every run, so
  // a failure can be repeated.
  uint32_t x = 2024;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  std::vector<std::string> texts = {"", "plain", "[0.00][S1] hello [1.50][S2] world", "[S1]a[S2]b",
                                    "intro [0.5][S3]x", "[1.0][S1]x[2.5]", "[1.0][S1]x[1.8][2.0][S2]y"};
  while (texts.size() < 400) {
    std::string t;
    const uint32_t n = next() % 12;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // a piece is chosen.
    for (uint32_t i = 0; i < n; ++i) t += pieces[(next() >> 8) % (sizeof pieces / sizeof *pieces)];
    texts.push_back(t);
  }
  vocrin_run_params on;
  vocrin_run_params_init(&on);
  on.diarize = 2;
  on.timestamps = 1;
  std::vector<int64_t> want;
  // The length goes before the bytes, so the flat list of numbers can be read in only one way: "a
  // b" becomes 3, 97, 32, 98.
  auto bytes = [&](const std::string& s) {
    want.push_back(int64_t(s.size()));
    for (unsigned char ch : s) want.push_back(ch);
  };
  for (const std::string& t : texts) {
    // A text without spans is written as a single -1, which cannot be mistaken for a segment
    // count. Otherwise the count comes first, then start, end, speaker and text of each segment,
    // then the full text. "[S1]a" gives 1, 0, 4000, 1, 1, 97, 1, 97.
    if (ms::parse_spans(t, 4000).spans.empty()) {
      want.push_back(-1);
      continue;
    }
    const ms::Transcript tr = ms::assemble_transcript(t, 4000, &on);
    want.push_back(int64_t(tr.segments.size()));
    for (const auto& s : tr.segments) {
      want.insert(want.end(), {s.start_ms, s.end_ms, int64_t(s.aux)});
      bytes(s.text);
    }
    bytes(tr.full_text);
  }
  vocrin_kit::ModelWriter c(1);
  c.set_str("kit.block", "moss.parse");
  // This must equal the duration passed to the parser above, since it sets the end of the last
  // span.
  c.set_i32("cfg.duration", 4000);
  std::vector<const char*> ptrs;
  // The pointers refer to the strings in texts, which must stay unchanged until the array has been
  // stored.
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  gguf_set_arr_str(c.gguf(), "in.texts", ptrs.data(), ptrs.size());
  const std::string path = vocrin_kit::temp_file("moss_parse.case");
  ASSERT_TRUE(c.write(path));
  ASSERT_TRUE(vocrin_kit::run_reference({path}));
  std::vector<int64_t> got;
  for (float f : vocrin_kit::read_reference(path)) got.push_back(int64_t(std::llround(f)));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
}

}  // namespace
