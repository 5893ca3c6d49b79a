// Transcript export: every format byte for byte, the speaker labels, the timestamps, and the files
// read back by independent readers (python3-srt, python3-webvtt, python3-docx, pandoc).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tivok/files/export.h"

namespace tivok::files {
namespace {

// Renders small transcripts in each export format and compares the results with literal text, then
// lets other programs read files written to disk. Most tests go through this helper, which builds
// the request and returns the bytes; a rendering error is recorded as a test failure and gives an
// empty string, so the caller's comparison still runs. The shared transcript kTalk shows how
// labelling and the dropping of blank segments interact, which differs between plain text,
// subtitles and JSON. A change to spacing, key order or escaping therefore shows up as an exact
// mismatch.
std::string render(const std::string& format, std::vector<Segment> segments, bool timestamps = false,
                   std::vector<std::string> names = {}, std::string title = "Talk") {
  ExportRequest r{format, std::move(title), std::move(segments), timestamps, std::move(names)};
  auto bytes = render_transcript_bytes(r);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : "";
}

// Binary mode keeps the bytes as written. A file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Times are rounded to whole milliseconds before being split: 59.9996 s becomes 60000 ms, so the
// carry reaches the minutes even in the short form. Otherwise the short form drops the fraction.
// Negative and NaN inputs give zero, and hours grow past two digits, as 360000 s is 100 hours.
TEST(Timestamps, CueAndShortForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float secs;
    const char* srt;
    const char* vtt;
    const char* shrt;
  } cases[] = {
      {3725.5f, "01:02:05,500", "01:02:05.500", "01:02:05"},
      {0.0005f, "00:00:00,001", "00:00:00.001", "00:00:00"},
      {-1.0f, "00:00:00,000", "00:00:00.000", "00:00:00"},
      {nan, "00:00:00,000", "00:00:00.000", "00:00:00"},
      {360000.0f, "100:00:00,000", "100:00:00.000", "100:00:00"},
      {62.345f, "00:01:02,345", "00:01:02.345", "00:01:02"},
      {59.9996f, "00:01:00,000", "00:01:00.000", "00:01:00"},
  };
  for (const auto& c : cases) {
    // The separator is the only difference between the two cue forms: a comma for SRT, a dot for
    // WebVTT.
    EXPECT_EQ(format_timestamp(c.secs, ','), c.srt) << c.secs;
    EXPECT_EQ(format_timestamp(c.secs, '.'), c.vtt) << c.secs;
    EXPECT_EQ(short_timestamp(c.secs), c.shrt) << c.secs;
  }
}

// Speaker indexes count from zero but the fallback numbers from one, so index 5 gives "Speaker 6".
// A name is trimmed first; one that is blank after that counts as missing, just like an index past
// the end of the list.
TEST(SpeakerLabels, NamesFallBackToNumbers) {
  const std::vector<std::string> names{"Ann", "  ", " Bo "};
  EXPECT_EQ(speaker_label(0, names), "Ann");
  EXPECT_EQ(speaker_label(1, names), "Speaker 2");
  EXPECT_EQ(speaker_label(2, names), "Bo");
  EXPECT_EQ(speaker_label(5, names), "Speaker 6");
  EXPECT_EQ(speaker_label(0, {}), "Speaker 1");
}

// A segment without a speaker does not reset the remembered one: "c" follows " x " but still
// belongs to speaker 0, so plain text leaves it unlabelled. Subtitles label every segment that has
// a speaker, since a cue is shown alone.
TEST(SpeakerLabels, OnlyChangesAreNamedOutsideSubtitles) {
  const std::vector<Segment> segs{{0, 1, "a", 0u}, {1, 2, "b", 0u}, {2, 3, " x ", std::nullopt},
                                  {3, 4, "c", 0u}, {4, 5, "d", 1u}, {5, 6, "e", 0u}};
  std::vector<std::string> text, srt;
  for (auto& s : label_speakers(segs, {}, "txt")) text.push_back(s.text);
  for (auto& s : label_speakers(segs, {}, "srt")) srt.push_back(s.text);
  EXPECT_EQ(text, (std::vector<std::string>{"Speaker 1: a", "b", " x ", "c", "Speaker 2: d", "Speaker 1: e"}));
  EXPECT_EQ(srt, (std::vector<std::string>{"Speaker 1: a", "Speaker 1: b", " x ", "Speaker 1: c", "Speaker 2: d",
                                           "Speaker 1: e"}));
}

// A transcript with a blank segment, a speaker change and an empty text that gets a label.
const std::vector<Segment> kTalk{{0.0f, 2.5f, " Hello there. ", 0u},
                                 {2.5f, 4.0f, "   ", 0u},
                                 {4.0f, 61.25f, "Second & <last>", 1u},
                                 {61.25f, 62.0f, "", 0u}};

// Labels are added before blank segments are dropped. The second segment of kTalk repeats speaker
// 0, gets no label and disappears; the last one is empty too, but the speaker has changed, so its
// label keeps it as "Speaker 1:" with the trailing space trimmed.
TEST(Formats, PlainTextAndMarkdown) {
  EXPECT_EQ(render("txt", kTalk), "Speaker 1: Hello there.\n\nSpeaker 2: Second & <last>\n\nSpeaker 1:");
  EXPECT_EQ(render("txt", kTalk, true),
            "[00:00:00] Speaker 1: Hello there.\n\n[00:00:04] Speaker 2: Second & <last>\n\n[00:01:01] Speaker 1:");
  // The format name is matched without regard to case.
  EXPECT_EQ(render("TXT", {{0, 1, "a", std::nullopt}, {1, 2, " ", std::nullopt}, {2, 3, "b", std::nullopt}}), "a\n\nb");
  EXPECT_EQ(render("md", kTalk, false, {}, "A <b> & c"),
            "# A <b> & c\n\nSpeaker 1: Hello there.\n\nSpeaker 2: Second & <last>\n\nSpeaker 1:\n");
  // The list names only speaker 0, so speaker 1 keeps the numbered label. The title goes into the
  // heading unescaped.
  EXPECT_EQ(render("md", kTalk, true, {"Ann"}),
            "# Talk\n\n**00:00:00** Ann: Hello there.\n\n**00:00:04** Speaker 2: Second & <last>\n\n**00:01:01** Ann:\n");
}

// Here the blank second segment survives, unlike in plain text: each cue with a speaker is
// labelled, so its text is no longer empty and all four segments become cues.
TEST(Formats, Subtitles) {
  EXPECT_EQ(render("srt", kTalk),
            "1\n00:00:00,000 --> 00:00:02,500\nSpeaker 1: Hello there.\n\n"
            "2\n00:00:02,500 --> 00:00:04,000\nSpeaker 1:\n\n"
            "3\n00:00:04,000 --> 00:01:01,250\nSpeaker 2: Second & <last>\n\n"
            "4\n00:01:01,250 --> 00:01:02,000\nSpeaker 1:\n\n");
  EXPECT_EQ(render("vtt", kTalk),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:02.500\nSpeaker 1: Hello there.\n\n"
            "00:00:02.500 --> 00:00:04.000\nSpeaker 1:\n\n"
            "00:00:04.000 --> 00:01:01.250\nSpeaker 2: Second & <last>\n\n"
            "00:01:01.250 --> 00:01:02.000\nSpeaker 1:\n\n");
  // No numbering gap for a blank segment without speaker.
  EXPECT_EQ(render("srt", {{0, 1, "a", std::nullopt}, {1, 2, " \n ", std::nullopt}, {2, 3, "b", std::nullopt}}),
            "1\n00:00:00,000 --> 00:00:01,000\na\n\n2\n00:00:02,000 --> 00:00:03,000\nb\n\n");
}

// A blank line would end the cue early and an arrow could be taken for a timing line. Runs of
// blank lines, including those of spaces or CRLF, therefore shrink to one line break, and "-->"
// becomes "->".
TEST(Formats, CueTextsHoldNoBlankLineNorArrow) {
  const std::vector<Segment> segs{{0, 1, "one\n\n \ntwo --> three\r\n\r\nfour", std::nullopt}};
  EXPECT_EQ(render("srt", segs), "1\n00:00:00,000 --> 00:00:01,000\none\ntwo -> three\nfour\n\n");
  EXPECT_EQ(render("vtt", segs), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\none\ntwo -> three\nfour\n\n");
}

// The speaker goes into its own key instead of the text, so an empty segment stays empty whatever
// its speaker: two of the four segments of kTalk remain. Keys come out in alphabetical order.
TEST(Formats, Json) {
  EXPECT_EQ(render("json", kTalk, true, {"Ann"}),
            "{\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"end\": 2.5,\n"
            "      \"speaker\": \"Ann\",\n"
            "      \"start\": 0.0,\n"
            "      \"text\": \"Hello there.\"\n"
            "    },\n"
            "    {\n"
            "      \"end\": 61.25,\n"
            "      \"speaker\": \"Speaker 2\",\n"
            "      \"start\": 4.0,\n"
            "      \"text\": \"Second & <last>\"\n"
            "    }\n"
            "  ],\n"
            "  \"title\": \"Talk\"\n"
            "}");
  // JSON has no infinity, so such a time is written as null. Finite times are rounded to three
  // decimals (1.23456 to 1.235), and a segment without a speaker has no speaker key.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(render("json", {{1.23456f, inf, "q\"\n", std::nullopt}}, false, {}, "A <b> & c"),
            "{\n  \"segments\": [\n    {\n      \"end\": null,\n      \"start\": 1.235,\n"
            "      \"text\": \"q\\\"\"\n    }\n  ],\n  \"title\": \"A <b> & c\"\n}");
}

// The fixed parts of a format stay without segments: the Markdown title, the WebVTT header and the
// JSON object. Plain text and SRT have none and give zero bytes.
TEST(Formats, EmptyTranscripts) {
  EXPECT_EQ(render("txt", {}), "");
  EXPECT_EQ(render("md", {}), "# Talk\n");
  EXPECT_EQ(render("srt", {}), "");
  EXPECT_EQ(render("vtt", {}), "WEBVTT\n\n");
  EXPECT_EQ(render("json", {}), "{\n  \"segments\": [],\n  \"title\": \"Talk\"\n}");
}

// The stored entries of a zip archive as (name, data), read from the local headers.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  // Zip numbers are little-endian. The cast to an unsigned byte stops values from 0x80 up from
  // being sign-extended into the higher bits.
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(zip[at])) | uint32_t(uint8_t(zip[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  size_t at = 0;
  // A local header has 30 fixed bytes before the name. The walk ends at the first record with
  // another signature, which is the central directory in a complete archive.
  while (at + 30 <= zip.size() && u32(at) == 0x04034b50) {
    // Method 0 means the data is stored uncompressed, so the bytes cut out below can be compared
    // directly as XML.
    EXPECT_EQ(u16(at + 8), 0u) << "entry not stored";
    const uint32_t size = u32(at + 18), name_len = u16(at + 26), extra = u16(at + 28);
    out.emplace_back(zip.substr(at + 30, name_len), zip.substr(at + 30 + name_len + extra, size));
    at += 30 + name_len + extra + size;
  }
  return out;
}

// The title ends in a control character that XML 1.0 does not allow; the expected document leaves
// it out and escapes the markup characters.
TEST(Formats, WordDocumentPackage) {
  const std::string docx = render("docx", kTalk, true, {}, "A <b> & \"c\"\x01");
  const auto entries = zip_entries(docx);
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
                         "word/_rels/document.xml.rels"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(entries[i].first, names[i]);
  // These four parts do not depend on the transcript, so their sizes stand in for their content.
  // An edit to one of them has to update its number here.
  EXPECT_EQ(entries[0].second.size(), 556u);
  EXPECT_EQ(entries[1].second.size(), 297u);
  EXPECT_EQ(entries[3].second.size(), 533u);
  EXPECT_EQ(entries[4].second.size(), 282u);
  // The time is a bold run of its own, ending in two spaces; without the preserve attribute a
  // reader may strip them.
  const std::string ts = R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">)";
  const std::string run = R"(<w:r><w:t xml:space="preserve">)";
  EXPECT_EQ(entries[2].second,
            std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
            R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t xml:space="preserve">A &lt;b&gt; &amp; &quot;c&quot;</w:t></w:r></w:p>)") +
                "<w:p>" + ts + "00:00:00  </w:t></w:r>" + run + "Speaker 1: Hello there.</w:t></w:r></w:p>" +
                "<w:p>" + ts + "00:00:04  </w:t></w:r>" + run + "Speaker 2: Second &amp; &lt;last&gt;</w:t></w:r></w:p>" +
                "<w:p>" + ts + "00:01:01  </w:t></w:r>" + run + "Speaker 1:</w:t></w:r></w:p>" +
                R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)");
  // Without segments only the title paragraph is left.
  const auto empty = zip_entries(render("docx", {}, false, {}, ""));
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_NE(empty[2].second.find(R"(<w:body><w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t xml:space="preserve"></w:t></w:r></w:p><w:sectPr>)"),
            std::string::npos);
}

TEST(Writing, FailureIsTheSystemText) {
  test::TempDir dir;
  ExportRequest r{"txt", "", {{0, 1, "a", std::nullopt}}, false, {}};
  auto missing = render_transcript((dir.path / "no" / "x.txt").string(), r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto path = (dir.path / "x.txt").string();
  // The earlier content is longer than the new one, so leftover bytes would show if the file were
  // not cut to the new length.
  ASSERT_TRUE(write_whole_file(path, "a much longer earlier content"));
  ASSERT_TRUE(render_transcript(path, r));
  EXPECT_EQ(slurp(path), "a");
}

// The files as independent readers see them.
TEST(Readers, SubtitlesAndWordDocumentOpen) {
  test::TempDir dir;
  const std::vector<Segment> segs{{0.0f, 2.5f, "Hello there.", 0u},
                                  {2.5f, 3725.5f, "Line one\n\nline --> two", 1u},
                                  {3725.5f, 3726.0f, "Tom & \"Jerry\"\x01 > x", 0u}};
  // Returns the path even when rendering fails; the failed expectation is already recorded by
  // then.
  auto write = [&](const std::string& format) {
    const auto path = (dir.path / ("t." + format)).string();
    EXPECT_TRUE(render_transcript(path, ExportRequest{format, "Title & <1>", segs, true, {"Ann"}}));
    return path;
  };
  const auto srt = write("srt"), vtt = write("vtt"), docx = write("docx");

  // Standard error is merged into the output, so a Python traceback appears in the failure
  // message. The parser's repr shows the line break as a backslash and n.
  auto out = test::run_command("/usr/bin/python3 -c 'import srt,sys; s=list(srt.parse(open(sys.argv[1]).read()));"
                               "print(len(s), s[1].end.total_seconds(), repr(s[1].content))' " + srt + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output, "3 3725.5 'Speaker 2: Line one\\nline -> two'\n");

  out = test::run_command("/usr/bin/python3 -c 'import webvtt,sys; c=webvtt.read(sys.argv[1]).captions;"
                          "print(len(c), c[1].end, repr(c[2].text))' " + vtt + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // The control character stays in WebVTT, while the Word document below loses it.
  EXPECT_EQ(out.output, "3 01:02:05.500 'Ann: Tom & \"Jerry\"\\x01 > x'\n");

  out = test::run_command("/usr/bin/python3 -c 'import docx,sys; d=docx.Document(sys.argv[1]);"
                          "print([(p.style.name, p.text) for p in d.paragraphs])' " + docx + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // The blank line and the full arrow survive here, because only subtitle cues have them
  // rewritten.
  EXPECT_EQ(out.output,
            "[('Title', 'Title & <1>'), ('Normal', '00:00:00  Ann: Hello there.'), "
            "('Normal', '00:00:02  Speaker 2: Line one\\n\\nline --> two'), "
            "('Normal', '01:02:05  Ann: Tom & \"Jerry\" > x')]\n");

  out = test::run_command("pandoc -s -f docx -t plain " + docx + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_NE(out.output.find("Title & <1>"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("Ann: Tom & \"Jerry\" > x"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace tivok::files
