#pragma once
// Transcript export: plain text, Markdown, SubRip, WebVTT, JSON and Word documents rendered in
// memory from a Segment list, and written in one go.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tivok/files/segment.h"

namespace tivok::files {

struct ExportRequest {
  std::string format;  // "srt", "vtt", "md", "docx", "json"; anything else is plain text
  std::string title;
  std::vector<Segment> segments;
  bool timestamps = false;
  std::vector<std::string> speaker_names;
};

// The trimmed name at index i when there is a non-empty one, otherwise "Speaker {i + 1}".
std::string speaker_label(uint32_t speaker, const std::vector<std::string>& names);
// hh:mm:ss{sep}mmm of a time in seconds (negative and NaN as 0); hours keep every digit past two.
std::string format_timestamp(float secs, char separator);
// hh:mm:ss.
std::string short_timestamp(float secs);
std::string xml_escape(std::string_view text);
// The segments with speaker prefixes: subtitles label every cue, the other formats only a change.
std::vector<Segment> label_speakers(const std::vector<Segment>& segments, const std::vector<std::string>& names,
                                    const std::string& format);
// One plain-text paragraph of a labelled segment.
std::string text_paragraph(const Segment& segment, bool timestamps);

// The file's bytes for the request's format.
fw::Result<std::string> render_transcript_bytes(const ExportRequest& request);
// Renders and writes the file (created or replaced); the error is the system's text.
fw::Result<void> render_transcript(const std::string& path, const ExportRequest& request);

// The CRC-32 (ISO 3309) of zip entries and PNG chunks.
uint32_t crc32(std::string_view data);

// A zip archive of stored (uncompressed) entries in the given order.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// Writes the bytes to the path in one go (create or truncate); the error is the system's text.
fw::Result<void> write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace tivok::files
