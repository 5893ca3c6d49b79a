/*
 * Sorts clipboard target names into text, HTML and images; the text check searches the same list
 * that text_targets() returns, so the names written and the names recognised stay in step.
 */
#include <algorithm>

#include "platform/pasteboard.h"

namespace platform {

const std::vector<std::string>& text_targets() {
  static const std::vector<std::string> t = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                             "text/plain"};
  return t;
}

bool is_text_target(const std::string& target) {
  const auto& t = text_targets();
  return std::find(t.begin(), t.end(), target) != t.end();
}

bool is_html_target(const std::string& target) { return target == "text/html"; }

bool is_image_target(const std::string& target) { return target.rfind("image/", 0) == 0; }

}  // namespace platform
