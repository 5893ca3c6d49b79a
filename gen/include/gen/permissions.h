#pragma once
// Which platform operations each window's page may invoke, and within which paths and URLs.
// Backend commands are not listed here: the command dispatcher checks them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct ScopeEntry {
  std::string path;  // a path pattern ("$APPDATA/**"), or
  std::string url;   // a URL pattern ("https://*")
};

struct GrantScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct OperationGrant {
  bool local_origin = true;  // the application's own pages; remote origins get nothing
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<uint64_t> scope;
};

// Folder variables of path patterns.
struct ScopeFolders {
  std::string resource;  // $RESOURCE
  std::string app_data;  // $APPDATA
};

struct PermissionRequest {
  std::string_view operation;  // "plugin:operation", e.g. "window:start_dragging"
  std::string_view window;
  bool local_origin = true;
  std::optional<std::string> path;  // for operations that take one
  std::optional<std::string> url;
};

struct PermissionTable {
  std::map<std::string, std::vector<OperationGrant>> allowed;
  std::map<std::string, std::vector<OperationGrant>> denied;
  std::map<uint64_t, GrantScope> operation_scopes;
  std::map<std::string, GrantScope> plugin_scopes;

  // Ok when the window may run the operation with this argument; the refusal's text otherwise.
  fw::Result<void> check(const PermissionRequest& request, const ScopeFolders& folders) const;
};

PermissionTable build_permission_table();

// "*" matches within one path component, "**" any number of components.
bool path_pattern_matches(std::string_view pattern, std::string_view path);
// "*" matches any characters.
bool url_pattern_matches(std::string_view pattern, std::string_view url);
