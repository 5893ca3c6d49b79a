#pragma once
// Snippet texts written with a little Markdown (links, bold, italic, lists), rendered as plain
// text and as an HTML fragment.
#include <cstddef>
#include <string>
#include <string_view>

namespace tivok::richtext {

bool has_markdown(std::string_view text);
bool has_numbered_item(std::string_view text);
size_t count_bullet_items(std::string_view text);
bool has_dash_item(std::string_view text);
std::string markdown_to_plain(std::string_view text);
std::string markdown_to_html(std::string_view text);
std::string inline_markdown_to_html(std::string_view line);

}  // namespace tivok::richtext
