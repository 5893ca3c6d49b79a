/*
 * Sorts curl results into those where no connection came about and the rest, and marks error texts
 * with a prefix that is later searched for anywhere in a text.
 */
#include "managers/model/download/unreachable.h"

#include <curl/curl.h>

namespace tivok {

bool is_unreachable_code(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return true;
    default:
      return false;
  }
}

std::string unreachable_error(std::string_view detail) {
  std::string text(kUnreachablePrefix);
  text += detail;
  return text;
}

bool is_unreachable_error(std::string_view text) { return text.find(kUnreachablePrefix) != std::string_view::npos; }

}  // namespace tivok
