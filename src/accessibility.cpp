#include "accessibility.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "focus_context.h"
#include "fw/app.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"

namespace tivok {

std::atomic<uint64_t> FOCUS_CAPTURE_GENERATION{0};

namespace {

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "the", "and", "for", "are", "but", "not", "you", "all", "any", "can", "had", "her", "was", "one",
      "our", "out", "day", "get", "has", "him", "his", "how", "man", "new", "now", "old", "see", "two",
      "way", "who", "boy", "did", "its", "let", "put", "say", "she", "too", "use", "that", "with", "have",
      "this", "will", "your", "from", "they", "know", "want", "been", "good", "much", "some", "time", "very",
      "when", "come", "here", "just", "like", "long", "make", "many", "over", "such", "take", "than", "them",
      "well", "were", "what", "there", "their", "they're", "where", "which", "would", "could", "should",
      "about", "after", "again", "being", "every", "first", "going", "other", "right", "still", "think",
      "those", "three", "under", "while", "write", "wrote", "meeting", "message", "because", "morning",
      "tomorrow", "yesterday", "something", "anything"};
  return words;
}

std::u32string decode(const std::string& s) {
  std::u32string out;
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t i = 0;
    U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(c));
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(i));
  }
  return out;
}

bool ascii_alnum(char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }
bool is_word_char(char32_t c) {
  if (ascii_alnum(c)) return true;
  if (c >= 0xaa && u_isUAlphabetic(c)) return true;
  if (c >= 0xb2 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
  return c == '\'' || c == '-' || c == '.' || c == '_';
}
bool is_trim_char(char32_t c) { return c == '\'' || c == '-' || c == '.' || c == '_'; }
bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0x80 && u_isupper(c)); }

// The white-space pieces of a text, each split into its words.
std::vector<std::pair<std::u32string, std::vector<std::u32string>>> pieces(const std::string& text) {
  std::vector<std::pair<std::u32string, std::vector<std::u32string>>> out;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    std::vector<std::u32string> words;
    std::u32string run;
    auto end_run = [&] {
      size_t b = 0, e = run.size();
      while (b < e && is_trim_char(run[b])) ++b;
      while (e > b && is_trim_char(run[e - 1])) --e;
      if (e > b) words.push_back(run.substr(b, e - b));
      run.clear();
    };
    for (char32_t c : piece) {
      if (is_word_char(c)) run.push_back(c);
      else end_run();
    }
    end_run();
    out.emplace_back(piece, std::move(words));
    piece.clear();
  };
  for (char32_t c : decode(text)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) flush();
    else piece.push_back(c);
  }
  flush();
  return out;
}

bool upper_after_first(const std::u32string& w) { return std::any_of(w.begin() + 1, w.end(), is_upper); }
bool digit_and_letter(const std::u32string& w) {
  const bool digit = std::any_of(w.begin(), w.end(), [](char32_t c) { return c >= '0' && c <= '9'; });
  const bool letter = std::any_of(w.begin(), w.end(), [](char32_t c) {
    return (c < 0x80 && std::isalpha(static_cast<int>(c))) || (c >= 0xaa && u_isUAlphabetic(c));
  });
  return digit && letter;
}

struct Terms {
  std::vector<std::string> list;
  std::set<std::string> seen;

  void offer(const std::u32string& w) {
    if (w.size() < 4 || w.size() > 40) return;
    if (std::all_of(w.begin(), w.end(), [](char32_t c) { return (c >= '0' && c <= '9') || c == '.'; })) return;
    std::u32string lower;
    for (char32_t c : w) lower.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    const std::string key = encode(lower);
    if (stop_words().count(key) || !seen.insert(key).second) return;
    list.push_back(encode(w));
  }
};

}  // namespace

std::optional<std::string> ax_string_attribute(platform::Accessibility& ax, const platform::AxElement& element,
                                               const std::string& name) {
  return ax.string_attribute(element, name);
}

std::shared_ptr<platform::AxElement> focused_element_kind(fw::App& app) {
  auto service = app.try_state<AccessibilityService>();
  if (!service || !service->ax) return nullptr;
  platform::Accessibility& ax = *service->ax;
  auto element = ax.focused_element();
  if (!element) return nullptr;
  if (ax_string_attribute(ax, *element, "AXSubrole") == std::optional<std::string>("AXSecureTextField")) return nullptr;
  auto role = ax_string_attribute(ax, *element, "AXRole");
  if (role && (*role == "AXTextField" || *role == "AXTextArea" || *role == "AXComboBox")) return element;
  return nullptr;
}

std::pair<std::optional<std::string>, std::optional<std::string>> focused_window_title(fw::App& app) {
  auto service = app.try_state<AccessibilityService>();
  if (!service || !service->ax) return {};
  std::optional<std::string> value, title;
  if (auto element = focused_element_kind(app)) value = ax_string_attribute(*service->ax, *element, "AXValue");
  if (auto window = service->ax->focused_window()) title = ax_string_attribute(*service->ax, *window, "AXTitle");
  return {value, title};
}

std::vector<std::string> capture_focus_context(const std::optional<std::string>& value,
                                               const std::optional<std::string>& title) {
  Terms terms;
  if (value) {
    const bool short_value = decode(*value).size() < 161;
    bool sentence_start = true;
    for (const auto& [piece, words] : pieces(*value)) {
      for (const auto& w : words) {
        if (short_value || upper_after_first(w) || digit_and_letter(w) || (is_upper(w[0]) && !sentence_start))
          terms.offer(w);
      }
      const char32_t last = piece.back();
      sentence_start = last == '.' || last == '!' || last == '?';
    }
  }
  if (title) {
    for (const auto& [piece, words] : pieces(*title))
      for (const auto& w : words)
        if (upper_after_first(w) || digit_and_letter(w) || is_upper(w[0])) terms.offer(w);
  }
  if (terms.list.size() > kFocusContextMaxWords) terms.list.resize(kFocusContextMaxWords);
  return terms.list;
}

void capture_focus_context_once(fw::App& app) {
  auto [value, title] = focused_window_title(app);
  store_focus_context(capture_focus_context(value, title));
}

void refresh_focus_context(fw::App& app) {
  ++FOCUS_CAPTURE_GENERATION;
  if (load_settings_without_keys(app).screen_context) capture_focus_context_once(app);
}

void focus_context_poll_loop(fw::App& app, uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  while (FOCUS_CAPTURE_GENERATION.load() == generation) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(600)) return;
    capture_focus_context_once(app);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tivok
