#pragma once
// Transfers that never reached their server (no name resolution, no connection): their error
// texts carry one prefix, so that the interface can say so.
#include <string>
#include <string_view>

namespace tivok {

inline constexpr std::string_view kUnreachablePrefix = "server unreachable: ";

// Whether curl's result `code` (a CURLcode) means the server was never reached.
bool is_unreachable_code(int code);
// `detail` behind the prefix.
std::string unreachable_error(std::string_view detail);
// Whether `text` holds such an error, on its own or inside a download's failure text.
bool is_unreachable_error(std::string_view text);

}  // namespace tivok
