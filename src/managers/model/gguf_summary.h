#pragma once
// The few facts model discovery takes from a GGUF file's metadata head.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tivok {

struct GgufSummary {
  std::optional<std::string> name;
  std::optional<std::string> architecture;
  std::optional<std::vector<std::string>> languages;
  std::optional<bool> streaming;
  std::optional<bool> translate;
  std::optional<bool> lang_detect;
  std::optional<bool> architecture_unrecognized;
};

// Reads at most the first 16 MiB; any file it cannot read or understand gives the empty summary.
GgufSummary read_gguf_metadata(const std::filesystem::path& path);

}  // namespace tivok
