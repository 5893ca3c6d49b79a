/*
 * Checks which metadata read_gguf_metadata takes from the head of a GGUF file and that bad input
 * yields an empty summary rather than an error. The tests compose files byte by byte with
 * GgufBytes, whose first argument is the number of key-value pairs the header announces; it must
 * match the pairs appended unless the mismatch is the point. The fixture's read() writes those
 * bytes to disk and parses them from there.
 */
#include "managers/model/gguf_summary.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

using test::GgufBytes;

// True only if no field was set. A language list that is present but has no elements still counts
// as set.
bool empty(const GgufSummary& s) {
  return !s.name && !s.architecture && !s.languages && !s.streaming && !s.translate && !s.lang_detect &&
         !s.architecture_unrecognized;
}

class GgufSummaryTest : public ::testing::Test {
 protected:
  GgufSummary read(const GgufBytes& g) {
    auto p = dir.path / "m.gguf";
    g.write(p);
    return read_gguf_metadata(p);
  }
  test::TempDir dir;
};

TEST_F(GgufSummaryTest, ReportsCollectedKeysAndSkipsTheRest) {
  GgufBytes g(8);
  // These 5000 strings lie under a key that is not collected, so the reader must step over each
  // one to find the next key. A collected list of that length is refused in a later test.
  g.key("tokenizer.ggml.tokens", GgufBytes::ARRAY).u32(GgufBytes::STRING).u64(5000);
  for (int i = 0; i < 5000; ++i) g.str("t");
  g.key("x.scores", GgufBytes::ARRAY).u32(GgufBytes::F32).u64(3).f32(1).f32(2).f32(3);
  g.kv_string("general.name", "first");
  g.kv_string("general.architecture", "whisper");
  g.kv_strings("general.languages", {"en", "zh-Hans"});
  g.key("stt.capability.streaming", GgufBytes::U8).u8(1);
  // A float is not taken as a flag, so translate stays unset, whereas the U8 value 1 above counts
  // as true.
  g.key("stt.capability.translate", GgufBytes::F32).f32(1.0f);
  // The key appears twice and the later value wins.
  g.kv_string("general.name", "second");
  GgufSummary s = read(g);
  EXPECT_EQ(s.name, "second");
  EXPECT_EQ(s.architecture, "whisper");
  EXPECT_EQ(s.languages, (std::vector<std::string>{"en", "zh-Hans"}));
  EXPECT_EQ(s.streaming, true);
  EXPECT_FALSE(s.translate);
  EXPECT_FALSE(s.lang_detect);
  EXPECT_EQ(s.architecture_unrecognized, false);
}

TEST_F(GgufSummaryTest, MixedLanguageArrayAndUnknownArchitecture) {
  GgufBytes g(2);
  // The capital W makes the name unknown: the comparison respects case.
  g.kv_string("general.architecture", "Whisper");
  g.key("general.languages", GgufBytes::ARRAY).u32(GgufBytes::STRING).u64(0);
  EXPECT_EQ(read(g).languages, std::vector<std::string>{});
  EXPECT_EQ(read(g).architecture_unrecognized, true);

  GgufBytes m3(3);
  m3.kv_bool("stt.capability.lang_detect", true);
  // Numbers can't be languages, so the list is dropped, but its bytes are still stepped over: the
  // name that follows is read.
  m3.key("general.languages", GgufBytes::ARRAY).u32(GgufBytes::U32).u64(1).u32(7);
  m3.kv_string("general.name", "n");
  GgufSummary s = read(m3);
  EXPECT_FALSE(s.languages);
  EXPECT_EQ(s.lang_detect, true);
  EXPECT_EQ(s.name, "n");
  // A file without any architecture counts as unrecognized too.
  EXPECT_EQ(s.architecture_unrecognized, true);
}

// Files that must give the empty summary, hostile ones among them: none may make the reader
// allocate what the header claims.
TEST_F(GgufSummaryTest, InvalidAndHostileHeadsGiveTheEmptySummary) {
  struct Case {
    const char* what;
    std::function<GgufBytes()> make;
  };
  // The claimed sizes go far beyond the bytes present: 16777216 elements of 8 bytes are 128 MiB,
  // and the 60 MiB string lies below the 64 MiB of the key length case, yet the file ends right
  // after its length.
  const Case cases[] = {
      {"version 1", [] { return GgufBytes(0, 1); }},
      {"legacy magic", [] { return GgufBytes(0, 3, "lmgg"); }},
      {"too many pairs", [] { return GgufBytes(1000001); }},
      {"huge key length", [] { return GgufBytes(1).u64(1ull << 62); }},
      {"key length at the limit, beyond the file", [] { return GgufBytes(1).u64(67108864); }},
      {"huge skipped string", [] { return GgufBytes(1).key("a", GgufBytes::STRING).u64(~0ull); }},
      {"huge skipped array", [] { return GgufBytes(1).key("a", GgufBytes::ARRAY).u32(GgufBytes::U64).u64(1ull << 40); }},
      {"skipped array overflowing", [] { return GgufBytes(1).key("a", GgufBytes::ARRAY).u32(GgufBytes::U64).u64(16777216); }},
      {"nested array", [] { return GgufBytes(1).key("a", GgufBytes::ARRAY).u32(GgufBytes::ARRAY).u64(1); }},
      {"unknown type", [] { return GgufBytes(1).key("a", GgufBytes::Type(13)); }},
      {"stored array above 4096",
       [] {
         // All 5000 elements are really there, so only their number can cause the refusal.
         GgufBytes g(1);
         g.key("general.languages", GgufBytes::ARRAY).u32(GgufBytes::STRING).u64(5000);
         for (int i = 0; i < 5000; ++i) g.str("en");
         return g;
       }},
      {"collected string claims 60 MiB", [] { return GgufBytes(1).key("general.name", GgufBytes::STRING).u64(60u << 20); }},
      {"truncated", [] { return GgufBytes(2).kv_string("general.name", "n"); }},
  };
  // The truncated case announces two pairs and has one; the name already read must not survive in
  // the result.
  for (const auto& c : cases) EXPECT_TRUE(empty(read(c.make()))) << c.what;
  EXPECT_TRUE(empty(read_gguf_metadata(dir.path / "missing.gguf")));
}

TEST_F(GgufSummaryTest, MetadataPastTheFirstWindowIsReadInALargerOne) {
  GgufBytes g(2);
  // Pushes the architecture key more than 71,680 bytes into the file.
  g.key("pad", GgufBytes::STRING).str(std::string(70 * 1024, 'p'));
  g.kv_string("general.architecture", "parakeet");
  g.pad(100 * 1024 - g.size());
  EXPECT_EQ(read(g).architecture, "parakeet");

  GgufBytes cut(2);
  // The string claims 204,800 bytes but 102,400 follow, so reading a larger part of the file can't
  // complete it.
  cut.key("pad", GgufBytes::STRING).u64(200 * 1024).pad(100 * 1024);
  EXPECT_TRUE(empty(read(cut)));
}

}  // namespace
}  // namespace tivok
