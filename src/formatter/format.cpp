/*
 * Cleans up a transcription in stages: user replacements, rules, and, where mode and text call for
 * it, a rewrite by a local model or Apple Intelligence. A rewrite is used only after it passes the
 * guard and, in light mode, a word comparison; otherwise the text from the rules stands. The work
 * blocks, so a wrapper submits it to the runtime and returns a future. The warm-up sends a tiny
 * request built like a real one to the local model.
 */
#include "formatter/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "apple_intelligence/apple_intelligence.h"
#include "base/thread_pool.h"
#include "formatter/emoji.h"
#include "formatter/guard.h"
#include "formatter/language_detect.h"
#include "formatter/prompt.h"
#include "formatter/rules.h"
#include "formatter/strings.h"
#include "formatter/text.h"
#include "fw/app.h"
#include "llm/model_catalog.h"
#include "log_target.h"
#include "logging.h"
#include "settings/data_dir.h"

namespace tivok::formatter {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("formatter");

// Makes a user's words match literally: "c++" becomes "c\+\+". Going byte by byte is fine for
// UTF-8, whose multi-byte characters contain no ASCII bytes.
std::string escape_literal(std::string_view piece) {
  std::string out;
  for (char c : piece) {
    if (std::string_view("\\^$.|?*+()[]{}#-").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

size_t count_words(std::string_view text) { return text::split_whitespace(text::to_u32(text)).size(); }

const char* label_of(FormatBackend b) { return b == FormatBackend::Local ? "local" : "apple_intelligence"; }

// The file names and few-shot flags of the formatter-model catalog.
const std::vector<CatalogFewshot>& catalog_fewshot() {
  // Read on first use and kept for the life of the process, so later catalog changes are not seen
  // here.
  static const std::vector<CatalogFewshot> entries = [] {
    std::vector<CatalogFewshot> out;
    for (const auto& spec : download::load_model_catalog().models) out.push_back({spec.filename, spec.fewshot});
    return out;
  }();
  return entries;
}

nlohmann::json as_array(std::vector<nlohmann::json> messages) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& m : messages) out.push_back(std::move(m));
  return out;
}

}  // namespace

const Pattern& rewrite_cue() {
  static const Pattern p{std::string(kRewriteCue)};
  return p;
}

// Entries with a blank `from` are dropped, since their pattern would match at bare punctuation and
// spaces. Longer ones go first, so "new york city" is not broken up by "new york"; equal lengths
// keep the user's order. Each entry works on the result of those before it.
std::string apply_replacements(std::string_view input, const std::vector<Replacement>& replacements) {
  std::vector<const Replacement*> kept;
  for (const Replacement& r : replacements)
    if (!strings::trim(r.from).empty()) kept.push_back(&r);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Replacement* a, const Replacement* b) { return a->from.size() > b->from.size(); });
  std::string t(input);
  for (const Replacement* r : kept) {
    std::string joined;
    const std::u32string from = text::to_u32(r->from);
    for (auto piece : text::split_whitespace(from)) {
      // Between words, any run of spaces, commas and periods is accepted, or nothing at all: "open
      // ai" also matches "OpenAI" and "open, ai".
      if (!joined.empty()) joined += "[\\s,.]*\\s*";
      joined += escape_literal(text::to_utf8(piece));
    }
    auto p = Pattern::try_compile("(?i)(^|[^\\p{L}\\p{N}])" + joined + "([^\\p{L}\\p{N}]|$)");
    if (!p) continue;
    const std::string& to = r->to;
    // The two groups hold the characters around the match and must be written back. Building the
    // result in a function inserts `to` literally, so a "$1" in it is not read as a group.
    t = p->replace_all(t, [&to](const Captures& c) {
      return std::string(c.group(1)) + to + std::string(c.group(2));
    });
  }
  return t;
}

// Verbatim skips the model; Polished or any tone asks for it. Light needs a rewrite cue or two
// commas, and the remaining case also accepts more than 30 words.
bool needs_model_pass(FormatMode mode, FormatTone tone, std::string_view rules_text) {
  if (mode == FormatMode::Verbatim) return false;
  if (mode == FormatMode::Polished || tone != FormatTone::None) return true;
  const bool cue = rewrite_cue().matches(rules_text);
  const bool commas = std::count(rules_text.begin(), rules_text.end(), ',') >= 2;
  if (mode == FormatMode::Light) return cue || commas;
  return count_words(rules_text) > 30 || cue || commas;
}

std::string clean_answer(std::string_view answer) {
  std::string_view t = strings::trim(answer);
  constexpr std::string_view open = "<transcript>", close = "</transcript>";
  // 25 is the length of both tags together (12 + 13), so they cannot overlap and the subtraction
  // below cannot wrap.
  if (t.size() >= 25 && t.starts_with(open) && t.ends_with(close)) {
    t = t.substr(open.size(), t.size() - open.size() - close.size());
    t = strings::trim(t);
  }
  if (t.size() >= 3 && t.front() == '"' && t.back() == '"') t = strings::trim(t.substr(1, t.size() - 2));
  return std::string(t);
}

// Treats the spoken words as a stock from which each rewritten word takes one. Returns a note when
// the rewrite strays too far, nothing when it passes.
std::optional<std::string> light_word_check(std::string_view rules_text, std::string_view rewrite) {
  const std::vector<std::string> spoken = guard::word_list(rules_text);
  std::unordered_map<std::string, size_t> left;
  for (const std::string& w : spoken) ++left[w];
  std::vector<std::string> added;
  for (const std::string& w : guard::word_list(rewrite)) {
    auto it = left.find(w);
    if (it != left.end() && it->second >= 1) {
      // A repeated word has to be spoken as often as it is written; the surplus counts as added.
      // Words starting with a digit are exempt, so "twenty" may become "20".
      --it->second;
    } else if (w.empty() || w[0] < '0' || w[0] > '9') {
      added.push_back(w);
    }
  }
  if (added.size() >= 2) return fmt::format("light-new-words {}", fmt::join(added, " "));
  size_t dropped = 0;
  // What remains in stock was dropped. For 40 spoken words the limit is max(6, 10) = 10, so 11
  // dropped words fail; short texts may lose 6.
  for (const auto& [w, n] : left) dropped += n;
  if (dropped > std::max<size_t>(6, spoken.size() / 4)) return fmt::format("light-dropped-words {}", dropped);
  return std::nullopt;
}

// Ranges from 96 to 1024: 200 characters give 100 + 96 = 196, while 2000 hit the cap with 928 +
// 96.
uint32_t local_max_tokens(size_t characters) {
  return static_cast<uint32_t>(std::min<size_t>(characters / 2, 928) + 96);
}

std::optional<std::filesystem::path> local_model_path(const std::filesystem::path& formatter_folder,
                                                      std::string_view file_name) {
  // Only a bare file name is accepted, so the result is a direct child of the formatter folder.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find_first_of("/\\") != std::string_view::npos || file_name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return formatter_folder / std::string(file_name);
}

// The examples use the same transcript tags as the request itself, so the model sees its input in
// one form.
std::string on_device_system_prompt(FormatMode mode, FormatTone tone) {
  std::string out = system_prompt(mode, tone, false) + "\n\nExamples:";
  for (const PromptExample& ex : load_prompt_config().examples)
    out += fmt::format("\n{}\n=> {}", fmt::format("<transcript>\n{}\n</transcript>", ex.in), ex.out);
  return out;
}

FormatOutcome format_blocking(std::string_view text, const AppSettings& settings, LocalLlm& llm,
                              const std::filesystem::path& formatter_folder) {
  const auto started = std::chrono::steady_clock::now();
  // Replacements come first, so language detection and the rules both see the user's own
  // spellings.
  const std::string replaced = apply_replacements(text, settings.replacements);
  const std::string language = formatting_language(settings.selected_language, replaced);
  const FormatMode mode = settings.format_mode;
  const std::string rules_text = rules::apply_rules(replaced, language, mode == FormatMode::Verbatim);
  auto rules_only = [&] { return emoji::apply_emoji(started, "rules", std::nullopt, rules_text, {}); };

  // Hindi, blank and verbatim texts end with the rules, whatever backend is chosen.
  if (language == "hi" || strings::trim(rules_text).empty() || mode == FormatMode::Verbatim) return rules_only();
  if (!needs_model_pass(mode, settings.format_tone, rules_text)) return rules_only();

  const size_t characters = text::to_u32(rules_text).size();
  const auto model_path = local_model_path(formatter_folder, settings.format_local_model);
  std::error_code ec;
  // With the error code, a failed lookup counts as a missing file instead of throwing.
  const bool model_exists = model_path && std::filesystem::exists(*model_path, ec);

  FormatBackend backend = settings.format_backend;
  if (backend == FormatBackend::Off) return rules_only();
  // Auto prefers a local model that is on disk, then Apple Intelligence, then the rules alone. A
  // backend picked by hand is tried without this check, and its failure is handled below.
  if (backend == FormatBackend::Auto) {
    if (model_exists) backend = FormatBackend::Local;
    else if (::is_apple_intelligence_available() == 1) backend = FormatBackend::AppleIntelligence;
    else return rules_only();
  }
  const char* label = label_of(backend);

  fw::Result<std::string> answer = fw::err("no request");
  if (backend == FormatBackend::Local) {
    if (!model_path) {
      answer = fw::err("local formatter model is not a file name: {}", settings.format_local_model);
    } else {
      const bool fewshot = model_uses_fewshot(settings.format_local_model, catalog_fewshot());
      answer = llm.complete(*model_path, as_array(build_messages(mode, settings.format_tone, rules_text, fewshot)),
                            local_max_tokens(characters));
    }
  } else {
    answer = ondevice::process_text_with_apple_llm(on_device_system_prompt(mode, settings.format_tone),
                                                   fmt::format("<transcript>\n{}\n</transcript>", rules_text), 0);
  }
  if (!answer) {
    const std::string error = answer.error();
    fw::log::warn(kLog, "Formatter backend {} failed: {}", label, error);
    // The user still gets the text from the rules; the label and note record which backend failed
    // and why.
    return emoji::apply_emoji(started, label, std::nullopt, rules_text, {"backend-error " + error});
  }

  std::string rewrite = clean_answer(answer.value());
  guard::GuardVerdict verdict = guard::check_rewrite(rules_text, rewrite, language);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  fw::log::debug(kLog, "Formatter {} in {}ms, guard ok={} [{}]", label, ms.count(), verdict.ok,
                 fmt::join(dictation_notes(verdict.notes), ", "));
  // The rejected rewrite travels along in the outcome for reference, but the final text is that of
  // the rules.
  if (!verdict.ok) return emoji::apply_emoji(started, label, std::move(rewrite), rules_text, std::move(verdict.notes));
  if (mode == FormatMode::Light) {
    if (auto note = light_word_check(rules_text, rewrite))
      return emoji::apply_emoji(started, label, std::move(rewrite), rules_text, {*note});
  }
  // A copy is needed because the call moves `rewrite` away while the final text is passed as a
  // view.
  std::string final_text = rewrite;
  return emoji::apply_emoji(started, label, std::move(rewrite), final_text, {});
}

std::future<FormatOutcome> format(std::string text, AppSettings settings, std::shared_ptr<LocalLlm> llm,
                                  std::filesystem::path formatter_folder) {
  // The job owns its inputs and a share of the model, so the caller need not wait for it to keep
  // them alive.
  return fw::runtime().submit([text = std::move(text), settings = std::move(settings), llm = std::move(llm),
                               folder = std::move(formatter_folder)] {
    return format_blocking(text, settings, *llm, folder);
  });
}

std::filesystem::path formatter_dir(fw::App&) {
  auto dir = app_data_dir();
  // Without a data directory the path is relative to the working directory.
  return dir ? dir.value() / "formatter" : std::filesystem::path("formatter");
}

std::shared_ptr<LocalLlm> local_llm_state(fw::App& app) {
  auto llm = app.try_state<LocalLlm>();
  if (!llm) {
    // Callers get a non-null pointer: the model must be registered before the first call, or the
    // process stops here.
    fw::log::error(kLog, "LocalLlm asked for before it was registered");
    std::abort();
  }
  return llm;
}

void warm_up_local_formatter(LocalLlm& llm, const AppSettings& settings, const std::filesystem::path& formatter_folder) {
  const auto model_path = local_model_path(formatter_folder, settings.format_local_model);
  if (!model_path) {
    fw::log::warn(kLog, "Local formatter not started: no usable model file name");
    return;
  }
  llm.start_and_wait_healthy(*model_path);
  const bool fewshot = model_uses_fewshot(settings.format_local_model, catalog_fewshot());
  auto messages = as_array(build_messages(settings.format_mode, settings.format_tone, "ok", fewshot));
  // Four tokens are enough, as the answer itself is not used; a failure is only logged.
  auto answer = llm.complete(*model_path, std::move(messages), 4);
  if (!answer) fw::log::debug(kLog, "Formatter warm-up request failed: {}", answer.error());
}

void warm_up_task(AppSettings settings, std::shared_ptr<LocalLlm> llm, std::filesystem::path formatter_folder) {
  fw::runtime().spawn([settings = std::move(settings), llm = std::move(llm), folder = std::move(formatter_folder)] {
    warm_up_local_formatter(*llm, settings, folder);
  });
}

}  // namespace tivok::formatter
