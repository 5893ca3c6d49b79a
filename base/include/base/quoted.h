#pragma once
// Text from outside (file names, model metadata, addresses, other programs' output) as it goes
// into a log line: in double quotes, with every character that could end the line, forge another
// one or drive a terminal written as an escape.
#include <string>
#include <string_view>

namespace fw {

// `"text"`: `"` and `\` with a backslash; line feed, carriage return and tab as \n, \r, \t; other
// control characters (C0, DEL) and bytes that are not UTF-8 as \xNN; C1 controls, the line and
// paragraph separators and the direction overrides as \uNNNN. Everything else stays as it is.
std::string quoted(std::string_view text);

}  // namespace fw
