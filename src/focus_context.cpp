/*
 * Keeps one process-wide word list behind a mutex; storing appends to it up to the limit, and
 * taking swaps it for an empty list.
 */
#include "focus_context.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/ascii.h"

namespace tivok {
namespace {
std::mutex g_mu;
std::vector<std::string> g_words;

}  // namespace

void store_focus_context(const std::vector<std::string>& words) {
  std::lock_guard lock(g_mu);
  for (const auto& w : words) {
    // Checked per word: with 39 held, one new word still fits.
    if (g_words.size() >= kFocusContextMaxWords) break;
    if (std::any_of(g_words.begin(), g_words.end(), [&](const std::string& o) { return fw::ascii_iequals(o, w); }))
      continue;
    g_words.push_back(w);
  }
}

std::vector<std::string> take_focus_context_words() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_words, {});
}

}  // namespace tivok
