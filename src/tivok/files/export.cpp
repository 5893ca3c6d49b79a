/*
 * Turns a list of transcript segments into the bytes of one output format and writes them to a
 * file. A request is rendered completely in memory, and only then is the target opened. JSON is
 * built from the raw segments, while the other formats first pass through a labelling step that
 * puts speaker names into the text, so their renderers see plain segments. A Word document is a
 * set of XML strings packed by the small zip writer further down. Timestamps in the subtitle, text
 * and document formats share one conversion to whole milliseconds, and nothing here keeps state
 * between calls apart from a constant checksum table.
 */
#include "tivok/files/export.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace tivok::files {
namespace {

constexpr const char* kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string trimmed(std::string_view s) { return std::string(fw::trim_unicode_space(s)); }

// Rounds to the nearest millisecond before any field is split off, so a carry reaches seconds,
// minutes and hours together. NaN and negative times become 0.
uint64_t to_millis(float secs) {
  if (std::isnan(secs) || secs < 0) secs = 0;
  const float ms = std::round(secs * 1000.0f);
  // Converting a float beyond the uint64_t range is undefined in C++. The bound sits just under
  // 2^64 (about 1.845e19), so larger values and infinity return the maximum instead of reaching
  // the cast.
  if (ms >= 1.8e19f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

// A cue text never holds a blank line (it would end the cue) nor the timing arrow.
std::string cue_text(std::string_view text) {
  std::string out;
  // True while nothing has been kept on the current output line. A line break is copied only when
  // this is false, which folds runs of blank lines: "a\n \n\nb" comes out as "a\nb".
  bool line_empty = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // In a CR LF pair the CR is dropped and the LF handled on the next turn; a lone CR counts as
      // a line break itself.
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      c = '\n';
    }
    if (c == '\n') {
      if (!line_empty) out += '\n';
      line_empty = true;
      continue;
    }
    if (c == '-' && text.substr(i, 3) == "-->") {
      out += "->";
      i += 2;
      line_empty = false;
      continue;
    }
    if (line_empty && (c == ' ' || c == '\t')) {
      // a line of blanks is a blank line: keep the blanks only when text follows on it
      size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      if (j >= text.size() || text[j] == '\n' || text[j] == '\r') {
        // Stops one short of the break or the end of the text, because the loop's ++i then lands
        // exactly on it.
        i = j - 1;
        continue;
      }
    }
    out += c;
    line_empty = false;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Characters XML 1.0 cannot hold: C0 controls other than tab, line feed and carriage return.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out += c;
  }
  return xml_escape(out);
}

// JSON has no notation for NaN or infinity, so these become null. Other times are rounded to three
// decimals: 1.23456 gives 1235 ms and is written as 1.235.
std::string json_time(float secs) {
  if (!std::isfinite(secs)) return "null";
  return fw::shortest_f32(std::round(secs * 1000.0f) / 1000.0f);
}

std::string render_text(const std::vector<Segment>& labelled, bool timestamps) {
  std::string out;
  bool first = true;
  for (const Segment& s : labelled) {
    if (trimmed(s.text).empty()) continue;
    // The separator goes before every paragraph but the first one written, so skipped segments
    // leave no gap and the text ends without a line break.
    if (!first) out += "\n\n";
    first = false;
    out += text_paragraph(s, timestamps);
  }
  return out;
}

std::string render_markdown(const std::string& title, const std::vector<Segment>& labelled, bool timestamps) {
  std::string out = fmt::format("# {}\n", title);
  for (const Segment& s : labelled) {
    const std::string t = trimmed(s.text);
    if (t.empty()) continue;
    if (timestamps) out += fmt::format("\n**{}** {}\n", short_timestamp(s.start_secs), t);
    else out += fmt::format("\n{}\n", t);
  }
  return out;
}

std::string render_srt(const std::vector<Segment>& labelled) {
  std::string out;
  size_t number = 0;
  for (const Segment& s : labelled) {
    const std::string t = cue_text(trimmed(s.text));
    if (t.empty()) continue;
    // The number grows only when a cue is written, so cues count 1, 2, 3 without holes even if
    // segments were skipped. SubRip puts a comma before the milliseconds, WebVTT a dot.
    out += fmt::format("{}\n{} --> {}\n{}\n\n", ++number, format_timestamp(s.start_secs, ','),
                       format_timestamp(s.end_secs, ','), t);
  }
  return out;
}

std::string render_vtt(const std::vector<Segment>& labelled) {
  std::string out = "WEBVTT\n\n";
  for (const Segment& s : labelled) {
    const std::string t = cue_text(trimmed(s.text));
    if (t.empty()) continue;
    out += fmt::format("{} --> {}\n{}\n\n", format_timestamp(s.start_secs, '.'), format_timestamp(s.end_secs, '.'), t);
  }
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  fw::append_json_string(out, s);
  return out;
}

// Works on the unlabelled segments: the speaker is a field of its own, left out when the segment
// has none, and the text carries no prefix. Keys are written in alphabetical order at both levels.
// With no items the list is a plain [].
std::string render_json(const ExportRequest& r) {
  std::vector<std::string> items;
  for (const Segment& s : r.segments) {
    const std::string t = trimmed(s.text);
    if (t.empty()) continue;
    std::string item = "    {\n";
    item += "      \"end\": " + json_time(s.end_secs) + ",\n";
    if (s.speaker) item += "      \"speaker\": " + json_string(speaker_label(*s.speaker, r.speaker_names)) + ",\n";
    item += "      \"start\": " + json_time(s.start_secs) + ",\n";
    item += "      \"text\": " + json_string(t) + "\n    }";
    items.push_back(std::move(item));
  }
  std::string out = "{\n  \"segments\": ";
  if (items.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) out += items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    out += "  ]";
  }
  out += ",\n  \"title\": " + json_string(r.title) + "\n}";
  return out;
}

std::string docx_document(const ExportRequest& r, const std::vector<Segment>& labelled) {
  std::string body = R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t xml:space="preserve">)" +
                     xml_text(r.title) + "</w:t></w:r></w:p>";
  for (const Segment& s : labelled) {
    const std::string t = trimmed(s.text);
    if (t.empty()) continue;
    body += "<w:p>";
    // The timestamp is a separate bold run. Its two trailing spaces survive only because of
    // xml:space="preserve", since Word otherwise strips blanks at the edges of a run.
    if (r.timestamps)
      body += R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">)" + short_timestamp(s.start_secs) +
              "  </w:t></w:r>";
    body += R"(<w:r><w:t xml:space="preserve">)" + xml_text(t) + "</w:t></w:r></w:p>";
  }
  // The body is passed as an argument and not joined into the format string, so braces in the
  // transcript are not read as placeholders.
  return fmt::format(
      R"({}<w:document xmlns:w="{}"><w:body>{}<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
      R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)",
      kXmlDecl, kWordNs, body);
}

// The parts refer to each other by name: the root relationships point to word/document.xml, whose
// own relationships point to styles.xml relative to word/. The style id "Title" must match the one
// docx_document uses. Renaming a part means changing its content type override and its
// relationship as well.
std::string render_docx(const ExportRequest& r, const std::vector<Segment>& labelled) {
  const std::string decl = kXmlDecl;
  const std::string content_types =
      decl +
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
      R"(</Types>)";
  const std::string rels =
      decl +
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";
  const std::string styles =
      decl + R"(<w:styles xmlns:w=")" + kWordNs + R"(">)"
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>)"
      R"(<w:pPr><w:spacing w:after="160" w:line="300" w:lineRule="auto"/></w:pPr><w:rPr><w:sz w:val="24"/></w:rPr></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/>)"
      R"(<w:pPr><w:spacing w:after="320"/></w:pPr><w:rPr><w:b/><w:sz w:val="40"/></w:rPr></w:style>)"
      R"(</w:styles>)";
  const std::string doc_rels =
      decl +
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(</Relationships>)";
  return stored_zip({{"[Content_Types].xml", content_types},
                     {"_rels/.rels", rels},
                     {"word/document.xml", docx_document(r, labelled)},
                     {"word/styles.xml", styles},
                     {"word/_rels/document.xml.rels", doc_rels}});
}


// Little-endian, as zip requires; only the low 16 bits of v are written.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

// Table-driven, one byte per step, with the table built on the first call. The register starts
// with all bits set and is inverted at the end, so empty data gives 0 and "123456789" gives
// 0xCBF43926.
uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string speaker_label(uint32_t speaker, const std::vector<std::string>& names) {
  if (speaker < names.size()) {
    std::string name = trimmed(names[speaker]);
    if (!name.empty()) return name;
  }
  // Widened before adding 1, so the largest uint32_t index yields 4294967296 instead of wrapping
  // to 0.
  return fmt::format("Speaker {}", static_cast<uint64_t>(speaker) + 1);
}

// For example 3725.5 s is 3725500 ms: 1 hour, 62 % 60 = 2 minutes, 3725 % 60 = 5 seconds and 500
// left, so "01:02:05,500" with a comma.
std::string format_timestamp(float secs, char separator) {
  const uint64_t ms = to_millis(secs);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, separator,
                     ms % 1000);
}

// Rounds to milliseconds first and then cuts them off: 59.9 s shows 00:00:59, but 59.9996 s rounds
// to 60000 ms and shows 00:01:00.
std::string short_timestamp(float secs) {
  const uint64_t ms = to_millis(secs);
  return fmt::format("{:02}:{:02}:{:02}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
}

// Apostrophes pass unchanged, so the result fits element text and double-quoted attributes, not
// single-quoted ones.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<Segment> label_speakers(const std::vector<Segment>& segments, const std::vector<std::string>& names,
                                    const std::string& format) {
  const bool every = format == "srt" || format == "vtt";
  std::vector<Segment> out;
  out.reserve(segments.size());
  std::optional<uint32_t> last;
  for (const Segment& s : segments) {
    Segment copy = s;
    if (s.speaker) {
      if (every || !last || *last != *s.speaker)
        copy.text = fmt::format("{}: {}", speaker_label(*s.speaker, names), trimmed(s.text));
      // Segments without a speaker leave this alone. Outside subtitles, speakers 0, 0, none, 0, 1
      // therefore get a prefix on the first and the last segment only.
      last = s.speaker;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::string text_paragraph(const Segment& segment, bool timestamps) {
  const std::string t = trimmed(segment.text);
  if (timestamps) return fmt::format("[{}] {}", short_timestamp(segment.start_secs), t);
  return t;
}

fw::Result<std::string> render_transcript_bytes(const ExportRequest& r) {
  // Taken before labelling, because a name prefix in the text would duplicate the speaker field.
  if (r.format == "json") return render_json(r);
  const auto labelled = label_speakers(r.segments, r.speaker_names, r.format);
  if (r.format == "srt") return render_srt(labelled);
  if (r.format == "vtt") return render_vtt(labelled);
  if (r.format == "md") return render_markdown(r.title, labelled, r.timestamps);
  if (r.format == "docx") return render_docx(r, labelled);
  return render_text(labelled, r.timestamps);
}

fw::Result<void> render_transcript(const std::string& path, const ExportRequest& request) {
  FW_TRY_ASSIGN(auto bytes, render_transcript_bytes(request));
  return write_whole_file(path, bytes);
}

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  // 1980-01-01 00:00 in DOS time: the entries carry no real modification time.
  constexpr uint32_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
  for (const auto& [name, data] : entries) {
    // Taken before the local header is appended, since the central directory must point at that
    // header's first byte. The header is 30 bytes plus the name: after a one-letter entry with 3
    // bytes of data the next offset is 34.
    const auto offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    const auto size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 10);  // version needed
    put16(out, 0x0800);  // UTF-8 names
    put16(out, 0);  // stored
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // Compressed and uncompressed size are equal because the data is stored as is.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += data;

    // The directory record repeats the local header's values and is collected separately, as all
    // records must follow the last entry's data.
    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    put16(central, 10);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended; the end record below gives readers this
  // position.
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

fw::Result<void> write_whole_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fw::err("{}", std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fw::err("{}", std::strerror(e));
    }
    // write may accept fewer bytes than asked, so the next turn continues after those already
    // taken. Empty input skips the loop and leaves an empty file.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fw::err("{}", std::strerror(errno));
  return fw::ok();
}

}  // namespace tivok::files
