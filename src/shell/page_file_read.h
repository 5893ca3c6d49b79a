#pragma once
#include <cstdint>
#include <filesystem>

#include "fw/app.h"
#include "gen/permissions.h"

namespace tivok {

// Files a page may read by path are capped: the answer travels as one JSON list of bytes.
constexpr uintmax_t kPageFileReadMax = 64ull << 20;

// The platform's file-reading service for the pages ("fs:read_file" {path}): the file's bytes as
// a list of numbers. The path is resolved (links and "..") first and must then lie in the file
// scope that the permission table grants the calling window (its folders resolved likewise). A
// missing file is refused in the same words as one outside the scope.
fw::Result<nlohmann::json> read_page_file(const PermissionTable& table, const ScopeFolders& folders,
                                          std::string_view window, const nlohmann::json& args);

void register_page_file_read(fw::App& app, const PermissionTable& table, ScopeFolders folders);

}  // namespace tivok
