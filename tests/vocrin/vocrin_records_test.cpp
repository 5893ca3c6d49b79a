// Status texts, initialisers, extension checks, getters and devices.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/model_session_base.h"
#include "test_family.h"

namespace {

// A byte pattern around a record shows which bytes a call wrote.
template <class T>
struct Guarded {
  // The 16 extra bytes lie past the end of the record, so a write beyond even a full-sized record
  // still lands in the array and shows up as a changed byte.
  unsigned char bytes[sizeof(T) + 16];
  // The pattern goes in first and the size over its leading eight bytes, so T has to begin with a
  // 64-bit struct_size. The size may be smaller than sizeof(T), which is how the tests play a
  // caller with a shorter record.
  explicit Guarded(uint64_t struct_size) {
    std::memset(bytes, 0xAB, sizeof bytes);
    std::memcpy(bytes, &struct_size, sizeof struct_size);
  }
  // No constructor of T runs on these bytes. A field the tested call did not write still holds the
  // 0xAB pattern, so a pointer field may be followed only after a call that is expected to have
  // filled it.
  T* rec() { return reinterpret_cast<T*>(bytes); }
  // Scans back from the end and stops at the last byte that differs from the pattern. A result of
  // 48 means byte 47 was changed and nothing from 48 on was. A written byte that happens to equal
  // 0xAB counts as untouched, so the result can come out too low but not too high, which is why
  // some tests ask for "at most".
  size_t untouched_from() const {  // first index of the trailing run of 0xAB
    size_t i = sizeof bytes;
    while (i > 0 && bytes[i - 1] == 0xAB) --i;
    return i;
  }
};

TEST(VocrinRecords, StatusTexts) {
  EXPECT_STREQ(vocrin_status_string(0), "ok");
  EXPECT_STREQ(vocrin_status_string(12), "unsupported timestamp granularity");
  EXPECT_STREQ(vocrin_status_string(14), "caller-owned struct missing or has bad struct_size");
  EXPECT_STREQ(vocrin_status_string(18),
               "output truncated: decode hit the context/generation cap before end-of-stream");
  // 19 is the first code above the known range and -1 the first below it; both get a fixed text,
  // not a null pointer.
  EXPECT_STREQ(vocrin_status_string(19), "unknown status");
  EXPECT_STREQ(vocrin_status_string(-1), "unknown status");
  // A new status added without a text would fall through to the fallback, so the loop asks for a
  // text of its own for each code from 0 to 18 and prints the code that lacks one.
  for (int s = 0; s <= 18; ++s) EXPECT_STRNE(vocrin_status_string(s), "unknown status") << s;
  EXPECT_STREQ(vocrin_version(), "0.2.4");
}

TEST(VocrinRecords, Initialisers) {
  vocrin_run_params rp;
  // The fill makes every byte non-zero beforehand, so a field that reads 0 or null afterwards was
  // really written by the initialiser and did not just happen to be clear.
  std::memset(&rp, 0x5A, sizeof rp);
  vocrin_run_params_init(&rp);
  // The sizes in this test are literals, not sizeof, so that a change in a record's layout fails
  // here even when library and test are rebuilt together.
  EXPECT_EQ(rp.struct_size, 72u);
  // Zeroing the record is no substitute for the initialiser: timestamps starts at 1 and
  // family_option at -1.
  EXPECT_EQ(rp.timestamps, 1);
  EXPECT_EQ(rp.family_option, -1);
  EXPECT_EQ(rp.task, 0);
  EXPECT_EQ(rp.pnc, 0);
  EXPECT_EQ(rp.reserved0, 0);
  EXPECT_EQ(rp.language, nullptr);
  EXPECT_EQ(rp.flags, 0);
  EXPECT_EQ(rp.extension, nullptr);
  // A null record has to be accepted quietly; there is no status to look at, so the check is that
  // the call returns.
  vocrin_run_params_init(nullptr);

  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  EXPECT_EQ(lp.struct_size, 24u);
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  EXPECT_EQ(sp.struct_size, 24u);
  vocrin_stream_params stp;
  vocrin_stream_params_init(&stp);
  EXPECT_EQ(stp.struct_size, 24u);
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  EXPECT_EQ(caps.struct_size, 56u);
  vocrin_timings t;
  vocrin_timings_init(&t);
  EXPECT_EQ(t.struct_size, 24u);
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  EXPECT_EQ(u.struct_size, 48u);
  vocrin_stream_text st;
  vocrin_stream_text_init(&st);
  EXPECT_EQ(st.struct_size, 64u);
  vocrin_segment seg;
  vocrin_segment_init(&seg);
  EXPECT_EQ(seg.struct_size, 56u);
  vocrin_word w;
  vocrin_word_init(&w);
  EXPECT_EQ(w.struct_size, 48u);
  vocrin_token tok;
  vocrin_token_init(&tok);
  EXPECT_EQ(tok.struct_size, 48u);
  vocrin_speaker_segment ss;
  vocrin_speaker_segment_init(&ss);
  EXPECT_EQ(ss.struct_size, 32u);
  vocrin_device_info di;
  vocrin_device_info_init(&di);
  EXPECT_EQ(di.struct_size, 64u);

  vocrin_whisper_run_ext wx;
  vocrin_whisper_run_ext_init(&wx);
  EXPECT_EQ(wx.struct_size, 80u);
  EXPECT_EQ(wx.tag, VOCRIN_EXT_WHISPER_RUN);
  // Compares the tag as it lies in memory, which pins its byte order and not just its integer
  // value.
  EXPECT_EQ(std::memcmp(&wx.tag, "WHRN", 4), 0);
  EXPECT_EQ(wx.max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(wx.temperature, 0.0f);
  EXPECT_FLOAT_EQ(wx.temperature_increment, 0.2f);
  EXPECT_FLOAT_EQ(wx.compression_ratio_threshold, 2.4f);
  EXPECT_FLOAT_EQ(wx.logprob_threshold, -1.0f);
  EXPECT_FLOAT_EQ(wx.no_speech_threshold, 0.6f);
  EXPECT_FLOAT_EQ(wx.max_initial_timestamp, 1.0f);
  EXPECT_EQ(wx.initial_prompt, nullptr);
  vocrin_sortformer_stream_ext sx;
  vocrin_sortformer_stream_ext_init(&sx);
  EXPECT_EQ(sx.struct_size, 24u);
  EXPECT_EQ(std::memcmp(&sx.tag, "SFST", 4), 0);
  EXPECT_EQ(sx.value, 0u);
}

TEST(VocrinRecords, ExtensionCheckLooksAtSizeBeforeTag) {
  // No extension at all passes, whatever tag and minimum size are asked for.
  EXPECT_EQ(vocrin_ext_check(nullptr, VOCRIN_EXT_WHISPER_RUN, 80), 0);
  vocrin_ext_header h{16, VOCRIN_EXT_WHISPER_RUN, 0};
  // The same 16-byte header fails against a minimum of 80 and passes against 16, so the minimum
  // itself is allowed.
  EXPECT_EQ(vocrin_ext_check(&h, VOCRIN_EXT_WHISPER_RUN, 80), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(vocrin_ext_check(&h, VOCRIN_EXT_WHISPER_RUN, 16), 0);
  // The size is now sufficient, which leaves the tag as the reason for the refusal and gives a
  // different status.
  EXPECT_EQ(vocrin_ext_check(&h, VOCRIN_EXT_SORTFORMER, 16), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Both things are wrong here: 8 is below 24 and the tag is another one. Getting the size status
  // shows that the size is judged first.
  vocrin_ext_header small{8, VOCRIN_EXT_PARAKEET_STREAM, 0};
  EXPECT_EQ(vocrin_ext_check(&small, VOCRIN_EXT_WHISPER_RUN, 24), VOCRIN_STATUS_BAD_STRUCT_SIZE);
}

TEST(VocrinRecords, FeatureBits) {
  vocrin_model m;
  // Bit 63 is the highest a 64-bit mask can hold; a lookup that worked in 32 bits would miss it.
  m.features = (1ull << VOCRIN_FEATURE_PNC) | (1ull << 63);
  EXPECT_EQ(vocrin_model_supports(&m, VOCRIN_FEATURE_PNC), 1);
  EXPECT_EQ(vocrin_model_supports(&m, VOCRIN_FEATURE_ITN), 0);
  EXPECT_EQ(vocrin_model_supports(&m, 63), 1);
  // With all bits set, only a range check can answer 0 for feature 64. Shifting a 64-bit value by
  // 64 is undefined in C++, so the check has to come before the shift.
  m.features = ~0ull;
  EXPECT_EQ(vocrin_model_supports(&m, 64), 0);
  EXPECT_EQ(vocrin_model_supports(nullptr, 4), 0);
}

TEST(VocrinRecords, CapabilitiesCopyRespectsTheCallersSize) {
  vocrin_model m;
  m.caps.sample_rate = 16000;
  m.caps.timestamps = 3;
  m.caps.streaming = 1;
  m.caps.max_audio_ms = 30000;
  m.set_languages({"en", "de"});
  m.set_target_languages({"fr"});
  EXPECT_EQ(vocrin_model_get_capabilities(nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  {
    // 30 and 31 are the two sides of the smallest accepted size: one byte less is refused, and 31
    // is taken although the full record has 56 bytes.
    Guarded<vocrin_capabilities> g(30);
    EXPECT_EQ(vocrin_model_get_capabilities(&m, g.rec()), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  }
  Guarded<vocrin_capabilities> g(31);
  ASSERT_EQ(vocrin_model_get_capabilities(&m, g.rec()), 0);
  EXPECT_LE(g.untouched_from(), 31u);
  // Byte 31 is the first one the caller did not declare, so it must keep its pattern.
  EXPECT_EQ(g.bytes[31], 0xAB);
  // The copy must leave the caller's own size in place; overwriting it with the model's 56 would
  // make a later call with this record write past the caller's memory.
  EXPECT_EQ(g.rec()->struct_size, 31u);
  EXPECT_EQ(g.rec()->sample_rate, 16000);
  EXPECT_EQ(g.rec()->n_languages, 2);
  EXPECT_STREQ(g.rec()->languages[1], "de");
  EXPECT_EQ(g.rec()->timestamps, 3);
  EXPECT_EQ(g.rec()->streaming, 1);

  // A full-sized record also receives the later fields, such as the audio limit and the target
  // languages, which the 31-byte copy is not asked about.
  vocrin_capabilities full;
  vocrin_capabilities_init(&full);
  ASSERT_EQ(vocrin_model_get_capabilities(&m, &full), 0);
  EXPECT_EQ(full.max_audio_ms, 30000);
  EXPECT_EQ(full.n_target_languages, 1);
  EXPECT_STREQ(full.target_languages[0], "fr");
}

TEST(VocrinRecords, ModelLanguageListsAndPairs) {
  vocrin_model m;
  m.set_languages({});
  // An empty list is published as a null pointer with a count of 0, not as a pointer to an empty
  // array.
  EXPECT_EQ(m.caps.n_languages, 0);
  EXPECT_EQ(m.caps.languages, nullptr);
  m.set_languages({"en"});
  EXPECT_EQ(m.caps.n_languages, 1);
  // Repeated after a non-empty list, because the pointer must be cleared again and not left aimed
  // at the previous entries.
  m.set_languages({});
  EXPECT_EQ(m.caps.languages, nullptr);

  // Without a list of pairs nothing is ruled out, so an empty or null source and an unknown target
  // all pass.
  EXPECT_TRUE(m.supports_pair("", ""));
  EXPECT_TRUE(m.supports_pair(nullptr, "xx"));
  m.set_translation_pairs({"en>de"});
  EXPECT_TRUE(m.supports_pair("en", "de"));
  EXPECT_FALSE(m.supports_pair("en", "fr"));
  // Once pairs are listed, a missing source no longer passes, even though "de" is the target of a
  // listed pair.
  EXPECT_FALSE(m.supports_pair(nullptr, "de"));
  EXPECT_FALSE(m.supports_pair("", "de"));
}

TEST(VocrinRecords, GettersOnASessionThatNeverRan) {
  vocrin_session s;
  // Text getters answer with an empty string, so callers can print or compare the result without
  // testing for null, even for a null session.
  EXPECT_STREQ(vocrin_full_text(&s), "");
  EXPECT_STREQ(vocrin_raw_text(&s), "");
  EXPECT_STREQ(vocrin_detected_language(&s), "");
  EXPECT_STREQ(vocrin_full_text(nullptr), "");
  EXPECT_EQ(vocrin_returned_timestamp_kind(&s), 0);
  EXPECT_EQ(vocrin_n_segments(&s), 0);
  EXPECT_EQ(vocrin_n_words(nullptr), 0);
  vocrin_stream_text t;
  vocrin_stream_text_init(&t);
  ASSERT_EQ(vocrin_stream_get_text(&s, &t), 0);
  EXPECT_STREQ(t.text, "");
  EXPECT_STREQ(t.committed, "");
  EXPECT_STREQ(t.tentative, "");
  EXPECT_EQ(t.stable_len, 0u);
  // A null session counts as "no text" and succeeds, while a null record is an error because there
  // is nowhere to write.
  EXPECT_EQ(vocrin_stream_get_text(nullptr, &t), 0);
  EXPECT_EQ(vocrin_stream_get_text(&s, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  // 63 is one byte short of the full 64. Unlike segments or capabilities, this record is not
  // accepted with its last field cut off.
  t.struct_size = 63;
  EXPECT_EQ(vocrin_stream_get_text(&s, &t), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_timings tm;
  vocrin_timings_init(&tm);
  EXPECT_EQ(vocrin_get_timings(&s, &tm), 0);
  EXPECT_EQ(tm.load_ms, 0.0f);
  tm.struct_size = 23;
  EXPECT_EQ(vocrin_get_timings(&s, &tm), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // Timings differ from the text getters here: a null session is an error and not an empty answer.
  EXPECT_EQ(vocrin_get_timings(nullptr, &tm), VOCRIN_STATUS_INVALID_ARGUMENT);
}

// The session is filled by hand, so the getters are tested without a model file or a family. The
// model is declared before the session that points to it and therefore outlives it.
TEST(VocrinRecords, EntryGettersClearAndFill) {
  vocrin_model m;
  m.load_time_us = 2500;
  vocrin_session s;
  s.model = &m;
  s.valid = true;
  s.phase_us[0] = 1234;
  vocrin::ResultSegment seg;
  seg.text = "seg";
  seg.start_ms = 10;
  seg.end_ms = 20;
  seg.n_words = 1;
  seg.aux = 77;
  s.segments.push_back(seg);
  vocrin::ResultWord w;
  w.text = "word";
  w.end_ms = 5;
  s.words.push_back(w);
  vocrin::ResultToken tok;
  tok.id = 9;
  tok.text = "tok";
  tok.word_index = 0;
  s.tokens.push_back(tok);
  vocrin::ResultSpeakerSegment sp;
  sp.speaker = 2;
  s.speaker_segments.push_back(sp);

  {  // a 48-byte segment record receives everything but the field at 48
    Guarded<vocrin_segment> g(48);
    ASSERT_EQ(vocrin_get_segment(&s, 0, g.rec()), 0);
    // Exact equality is possible because byte 47 is written with something other than the pattern;
    // it shows that the copy goes right up to the declared 48 bytes and stops there.
    EXPECT_EQ(g.untouched_from(), 48u);
    EXPECT_STREQ(g.rec()->text, "seg");
    EXPECT_EQ(g.rec()->end_ms, 20);
    EXPECT_EQ(g.rec()->struct_size, 48u);
  }
  {
    Guarded<vocrin_segment> g(47);
    EXPECT_EQ(vocrin_get_segment(&s, 0, g.rec()), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  }
  vocrin_segment full;
  vocrin_segment_init(&full);
  ASSERT_EQ(vocrin_get_segment(&s, 0, &full), 0);
  EXPECT_EQ(full.aux, 77);
  EXPECT_EQ(vocrin_get_segment(&s, 0, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);

  // -1 and the word count, here 1, are the nearest indices outside the valid range. Both succeed
  // and hand back a cleared record, so a caller recognises a miss by the null text and not by the
  // status.
  for (int32_t index : {-1, vocrin_n_words(&s)}) {
    vocrin_word word;
    // Non-zero bytes everywhere make the clearing visible; struct_size is then set again because
    // the call reads it first.
    std::memset(&word, 0x11, sizeof word);
    word.struct_size = sizeof word;
    ASSERT_EQ(vocrin_get_word(&s, index, &word), 0);
    EXPECT_EQ(word.struct_size, sizeof word);
    EXPECT_EQ(word.start_ms, 0);
    EXPECT_EQ(word.text, nullptr);
    EXPECT_EQ(word.first_token, 0);
  }
  vocrin_word word;
  vocrin_word_init(&word);
  ASSERT_EQ(vocrin_get_word(&s, 0, &word), 0);
  EXPECT_STREQ(word.text, "word");
  EXPECT_EQ(word.end_ms, 5);
  vocrin_token token;
  vocrin_token_init(&token);
  ASSERT_EQ(vocrin_get_token(&s, 0, &token), 0);
  EXPECT_EQ(token.id, 9);
  EXPECT_STREQ(token.text, "tok");
  vocrin_speaker_segment sps;
  vocrin_speaker_segment_init(&sps);
  ASSERT_EQ(vocrin_get_speaker_segment(&s, 0, &sps), 0);
  EXPECT_EQ(sps.speaker, 2);
  sps.struct_size = 31;
  EXPECT_EQ(vocrin_get_speaker_segment(&s, 0, &sps), VOCRIN_STATUS_BAD_STRUCT_SIZE);

  vocrin_timings tm;
  vocrin_timings_init(&tm);
  ASSERT_EQ(vocrin_get_timings(&s, &tm), 0);
  // Times are stored in microseconds and reported in milliseconds: 2500 becomes 2.5 and 1234
  // becomes 1.234. The load time comes from the model, the phase from the session.
  EXPECT_FLOAT_EQ(tm.load_ms, 2.5f);
  EXPECT_FLOAT_EQ(tm.t1_ms, 1.234f);

  s.valid = false;  // no valid result: nothing to read
  EXPECT_EQ(vocrin_n_segments(&s), 0);
  // The segment is still in the vector, so the valid flag alone hides it. The record still holds
  // "seg" from the earlier call, and its null text proves that it was cleared.
  ASSERT_EQ(vocrin_get_segment(&s, 0, &full), 0);
  EXPECT_EQ(full.text, nullptr);
}

TEST(VocrinRecords, SessionResetKeepsBatchResults) {
  vocrin_session s;
  s.text = "x";
  s.valid = true;
  s.committed = "c";
  s.history.push_back("h");
  s.stream_state = vocrin::kStreamFinished;
  s.stream_language = "en";
  s.phase_us[1] = 7;
  // Taken before the reset, since the snapshot copies the text and phase times as they stand now
  // and adds the status it is given.
  s.batch_results.push_back(vocrin::snapshot_result(&s, VOCRIN_STATUS_ABORTED));
  s.reset_result();
  EXPECT_TRUE(s.text.empty());
  EXPECT_FALSE(s.valid);
  EXPECT_TRUE(s.committed.empty());
  EXPECT_TRUE(s.history.empty());
  // Batch entries hold their own copies, so emptying the session's text does not reach them.
  ASSERT_EQ(s.batch_results.size(), 1u);
  EXPECT_EQ(s.batch_results[0].text, "x");
  EXPECT_EQ(s.batch_results[0].status, VOCRIN_STATUS_ABORTED);
  EXPECT_EQ(s.batch_results[0].phase_us[1], 7);
  // The stream's state and language and the phase times also survive. Code that wants those
  // cleared has to do it separately from reset_result.
  EXPECT_EQ(s.stream_state, vocrin::kStreamFinished);
  EXPECT_EQ(s.stream_language, "en");
  EXPECT_EQ(s.phase_us[1], 7);
}

TEST(VocrinDevices, TheRegistryHasTheCpu) {
  EXPECT_EQ(vocrin_init_backends_default(), 0);
  // The second call must succeed as well, so independent users can each initialise without knowing
  // of the others.
  EXPECT_EQ(vocrin_init_backends_default(), 0);
  const int32_t n = vocrin_device_count();
  ASSERT_GE(n, 1);
  // -1 and the count itself are the first indices outside the range on either side.
  EXPECT_EQ(vocrin_device_get(-1), nullptr);
  EXPECT_EQ(vocrin_device_get(n), nullptr);
  bool found_cpu = false;
  // The loop does not stop at the CPU, so the record of each further device is checked for a name
  // and description too.
  for (int32_t i = 0; i < n; ++i) {
    vocrin_device* d = vocrin_device_get(i);
    ASSERT_NE(d, nullptr);
    vocrin_device_info info;
    vocrin_device_info_init(&info);
    ASSERT_EQ(vocrin_device_get_info(d, &info), 0);
    EXPECT_NE(info.name, nullptr);
    EXPECT_NE(info.description, nullptr);
    if (std::strcmp(info.backend, "cpu") == 0) {
      found_cpu = true;
      EXPECT_EQ(info.type, VOCRIN_DEVICE_TYPE_CPU);
      EXPECT_GT(std::strlen(info.name), 0u);
    }
  }
  EXPECT_TRUE(found_cpu);
}

TEST(VocrinDevices, InfoChecksItsArguments) {
  vocrin_device* d = vocrin_device_get(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(vocrin_device_get_info(d, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_device_info info;
  vocrin_device_info_init(&info);
  // 31 is one byte below the smallest accepted size; the 32-byte record further down is taken.
  info.struct_size = 31;
  EXPECT_EQ(vocrin_device_get_info(d, &info), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // A non-null pointer to something else must be turned away, so a null test is not enough: the
  // call has to recognise the pointer as one of its devices.
  int not_a_device = 0;
  vocrin_device_info_init(&info);
  EXPECT_EQ(vocrin_device_get_info(reinterpret_cast<vocrin_device*>(&not_a_device), &info),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_device_get_info(nullptr, &info), VOCRIN_STATUS_INVALID_ARGUMENT);

  Guarded<vocrin_device_info> g(32);  // name, description and backend kind only
  ASSERT_EQ(vocrin_device_get_info(d, g.rec()), 0);
  EXPECT_LE(g.untouched_from(), 32u);
  EXPECT_EQ(g.bytes[32], 0xAB);
  EXPECT_NE(g.rec()->backend, nullptr);
}

}  // namespace
