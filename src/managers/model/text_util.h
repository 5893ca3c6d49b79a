#pragma once
// Small text and file helpers of model management.
#include <filesystem>
#include <optional>
#include <string>

namespace tivok {

std::string trim(const std::string& s);
std::string replace_all(std::string s, const std::string& from, const std::string& to);
std::optional<std::string> read_text_file(const std::filesystem::path& path);
bool is_valid_utf8(const std::string& s);
// "my-custom_model" -> "My Custom Model".
std::string stem_display_name(const std::string& stem);

}  // namespace tivok
