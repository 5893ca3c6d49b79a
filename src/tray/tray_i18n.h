#pragma once
// The tray's own labels in the 38 interface languages, and the fallbacks that map a locale tag
// onto them.
#include <map>
#include <optional>
#include <string>

namespace tivok {

struct TrayStrings {
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string record_memo;
  std::string stop_memo;
  std::string model;
  std::string quit;
  std::string secure_input_warning;
  std::string settings;
  std::string unload_model;
  bool operator==(const TrayStrings&) const = default;
};

// Built once on first use; never changed.
const std::map<std::string, TrayStrings>& build_tray_translations();

// The labels for `locale` (absent: "en"): an exact key ignoring ASCII case, then the Chinese
// script of the tag, then its primary subtag, then English.
TrayStrings tray_label(const std::optional<std::string>& locale);

}  // namespace tivok
