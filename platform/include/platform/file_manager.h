#pragma once
// Showing a file in the desktop's file manager.
#include <filesystem>

namespace platform {

// Opens a file-manager window with the file selected (org.freedesktop.FileManager1 on the session
// bus). False when no file manager answered.
bool reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace platform
