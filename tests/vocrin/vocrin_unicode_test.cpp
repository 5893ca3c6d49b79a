/*
 * Checks the helpers of vocrin::unicode from the bottom up: category flags, UTF-8 coding, the
 * byte-level alphabet and the three splitters. Flags are tested twice, against a short fixed table
 * and against a full table that a Python script writes from the system's Unicode data. Both tests
 * share kAssignedIn15_1, so an older database does not fail the full sweep. Splitter results are
 * written as plain UTF-8 and turned into the byte-level alphabet by bl and bl_all before they are
 * compared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "core/unicode_table.h"
#include "python_ref.h"
#include "test_family.h"

namespace vu = vocrin::unicode;
using Pieces = std::vector<std::string>;

namespace {

// A plain-UTF-8 piece written in the byte-level alphabet.
std::string bl(const std::string& s) {
  std::string out;
  // Walks bytes, not characters, so a character of three bytes becomes three symbols. The unsigned
  // type keeps bytes from 0x80 up in 128 to 255. " a" becomes "\xC4\xA0" followed by "a".
  for (unsigned char b : s) out += vu::byte_to_unicode(b);
  return out;
}

Pieces bl_all(const Pieces& in) {
  Pieces out;
  for (const auto& p : in) out.push_back(bl(p));
  return out;
}

// What Unicode 15.1 assigned over 15.0: a 15.0 database reads these as unassigned.
struct Assigned {
  // Both ends are inclusive: the HXG stroke has first equal to last and covers one code point.
  uint32_t first, last;
  uint16_t flags;
};
const Assigned kAssignedIn15_1[] = {
    {0x2EBF0, 0x2EE5D, 0x004},  // CJK Unified Ideographs Extension I (Lo)
    {0x2FFC, 0x2FFF, 0x040},    // ideographic description characters (So)
    {0x31EF, 0x31EF, 0x040},    // CJK stroke HXG (So)
};

bool assigned_in_15_1(uint32_t cp) {
  for (const Assigned& a : kAssignedIn15_1)
    if (cp >= a.first && cp <= a.last) return true;
  return false;
}

}  // namespace

TEST(UnicodeFlags, Version15_1AssignmentsAndRangeCount) {
  EXPECT_EQ(vu::kCategoryRangeCount, 2273u);
  // The last range starts one past the highest code point, 0x10FFFF, so every valid code point
  // lies before it.
  EXPECT_EQ(vu::kCategoryRanges[vu::kCategoryRangeCount - 1].first, 0x110000u);
  for (const Assigned& a : kAssignedIn15_1) {
    for (uint32_t cp = a.first; cp <= a.last; ++cp) EXPECT_EQ(vu::codepoint_flags(cp), a.flags) << std::hex << cp;
  }
  // Their neighbours stay what they were.
  for (auto [cp, flags] : std::vector<std::pair<uint32_t, uint16_t>>{{0x2EBE0, 0x004},
                                                                     {0x2EBE1, 0x001},
                                                                     {0x2EBEF, 0x001},
                                                                     {0x2EE5E, 0x001},
                                                                     {0x2F800, 0x004},
                                                                     {0x2FFB, 0x040},
                                                                     {0x3000, 0x108},
                                                                     {0x31E3, 0x040},
                                                                     {0x31EE, 0x001},
                                                                     {0x31F0, 0x004}})
    EXPECT_EQ(vu::codepoint_flags(cp), flags) << std::hex << cp;
}

TEST(UnicodeFlags, EveryCodePointMatchesTheCharacterDatabase) {
  const std::string out = vocrin_test::temp_path("flags.u16");
  ASSERT_TRUE(run_python("unicode_flags_reference.py", {"/usr/share/unicode", out}));
  std::ifstream f(out, std::ios::binary);
  // One 16-bit value per code point, indexed by the code point itself: 0x110000 entries, or
  // 2,228,224 bytes, read in the host's byte order.
  std::vector<uint16_t> expected(0x110000);
  f.read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 2));
  // A file that is too short sets the stream's fail state, so the test stops here and does not
  // compare against leftover zeros.
  ASSERT_TRUE(f);
  int mismatches = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    // A database older than 15.1 lacks these; the test above checks them.
    if (expected[cp] == 0x001 && assigned_in_15_1(cp)) continue;
    // The counter moves on each mismatch, but only the first five are printed, so a wrong table
    // does not flood the log.
    if (vu::codepoint_flags(cp) != expected[cp] && ++mismatches <= 5)
      ADD_FAILURE() << std::hex << "U+" << cp << ": " << vu::codepoint_flags(cp) << " != " << expected[cp];
  }
  EXPECT_EQ(mismatches, 0);
  // Past the end the answer is 0, which differs from 0x001, the value of an unassigned code point.
  EXPECT_EQ(vu::codepoint_flags(0x110000), 0);
  for (auto [cp, flags] : std::vector<std::pair<uint32_t, uint16_t>>{
           {0x20, 0x108}, {0x3000, 0x108}, {0x41, 0x004}, {0x30, 0x002}, {0x0A, 0x180}})
    EXPECT_EQ(vu::codepoint_flags(cp), flags) << std::hex << cp;
  std::remove(out.c_str());
}

TEST(UnicodeUtf8, DecodeEncodeAndErrors) {
  // The length comes from the lead byte alone and is no validity check: 0x80 and 0xF8 get a length
  // although neither can start a character.
  EXPECT_EQ(vu::utf8_len(0x80), 1u);
  EXPECT_EQ(vu::utf8_len(0xF8), 4u);
  EXPECT_EQ(vu::utf8_len(0xC3), 2u);
  EXPECT_EQ(vu::utf8_len(0xE2), 3u);
  // These cover encodings of one to four bytes and the highest code point. 0xD800 is a surrogate,
  // which strict UTF-8 forbids, yet it must survive the round trip here.
  for (uint32_t cp : {0x24u, 0xA2u, 0x20ACu, 0x10348u, 0xD800u, 0x10FFFFu}) {
    const std::string s = vu::codepoint_to_utf8(cp);
    size_t off = 0;
    EXPECT_EQ(vu::decode_utf8(s, &off), cp);
    EXPECT_EQ(off, s.size());
  }
  EXPECT_EQ(vu::utf8_to_codepoints("a\xC3\xA9\xF0\x9F\x98\x80"), (std::vector<uint32_t>{'a', 0xE9, 0x1F600}));

  struct Bad {
    std::string bytes;
    const char* message;
  };
  for (const Bad& b : std::vector<Bad>{{"\xC3\x28", "vocrin::unicode: malformed UTF-8 (2-byte)"},
                                       {"ab\xE2", "vocrin::unicode: malformed UTF-8 (3-byte)"},
                                       {"\xF0\x9F\x98", "vocrin::unicode: malformed UTF-8 (4-byte)"},
                                       {"\x80", "vocrin::unicode: malformed UTF-8 lead byte"},
                                       {"\xFF", "vocrin::unicode: malformed UTF-8 lead byte"}}) {
    // The message is compared too, so the exception is caught by hand; EXPECT_THROW would check
    // only its type.
    try {
      vu::utf8_to_codepoints(b.bytes);
      ADD_FAILURE() << "no error for " << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_THROW(vu::codepoint_to_utf8(0x110000), std::invalid_argument);
  EXPECT_THROW(vu::split_qwen2("ok \xC3\x28"), std::invalid_argument);
}

TEST(UnicodeByteLevel, AlphabetRoundTrips) {
  EXPECT_EQ(vu::byte_to_unicode(0x20), "\xC4\xA0");  // U+0120
  EXPECT_EQ(vu::byte_to_unicode(0x0A), "\xC4\x8A");  // U+010A
  // Bytes without a printable form are numbered upwards from U+0100. 0x00 to 0x20 give 33 of them
  // and 0x7F to 0xA0 give 34, so 0xAD is number 67 (0x43) and the last.
  EXPECT_EQ(vu::byte_to_unicode(0xAD), "\xC5\x83");  // U+0143
  EXPECT_EQ(vu::byte_to_unicode(0x41), "A");
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(vu::unicode_to_byte(vu::byte_to_unicode(uint8_t(b))), b);
  // In order: no character, two characters, U+0144 (just past the alphabet's end), a cut sequence,
  // and a character outside the alphabet.
  for (const std::string s : {"", "AB", "\xC5\x84", "\xC3", "\xE4\xB8\xAD"}) EXPECT_EQ(vu::unicode_to_byte(s), -1) << s;
}

TEST(UnicodeSplit, NamedPreTokenizers) {
  struct Case {
    const char* text;
    Pieces gpt2, qwen2, granite;
  };
  // The rows show where the splitters differ. Only gpt2 misses the upper-case 'S; 2024 stays whole
  // in gpt2, falls into single digits in qwen2 and into groups of up to three in granite; only
  // qwen2 joins line breaks to the punctuation before them. In all three, the last space of a run
  // goes to the word that follows.
  const std::vector<Case> cases = {
      {"hello   world", {"hello", "  ", " world"}, {"hello", "  ", " world"}, {"hello", "  ", " world"}},
      {"it'S", {"it", "'", "S"}, {"it", "'S"}, {"it", "'S"}},
      {"we'll 2024", {"we", "'ll", " 2024"}, {"we", "'ll", " ", "2", "0", "2", "4"}, {"we", "'ll", " ", "202", "4"}},
      {"!?\n\n", {"!?", "\n\n"}, {"!?\n\n"}, {"!?", "\n\n"}},
      {" \n a", {" \n", " a"}, {" \n", " a"}, {" \n", " a"}},
      {"end  ", {"end", "  "}, {"end", "  "}, {"end", "  "}},
      {"东京 😀!", {"东京", " 😀!"}, {"东京", " 😀!"}, {"东京", " 😀!"}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vu::split_gpt2_raw(c.text), c.gpt2) << c.text;
    EXPECT_EQ(vu::split_gpt2(c.text), bl_all(c.gpt2)) << c.text;
    EXPECT_EQ(vu::split_qwen2(c.text), bl_all(c.qwen2)) << c.text;
    EXPECT_EQ(vu::split_granite(c.text), bl_all(c.granite)) << c.text;
  }
}
