/*
 * Holds the language decisions around a transcription, before, during and after the model runs. A
 * user's choice is first resolved against the model's list, then turned into a language and task
 * for the run, and afterwards the result is classified by where its language came from. Beside
 * that path stand the guard that corrects a detection between related languages, language
 * detection on finished text, and Chinese script conversion. The functions keep no state except
 * the script converters, which are opened on first use and shared by all callers.
 */
#include "managers/transcription/language.h"

#include <cld2/public/compact_lang_det.h>
#include <opencc.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/ascii.h"
#include "formatter/text.h"
#include "base/log.h"
#include "managers/model/model_manager.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription");

// Groups of languages that the guard treats as mistakable for one another. A code stands in one
// group at most, since the lookup returns the first group that contains it.
const std::array<std::vector<std::string>, 7> kConfusionGroups = {{
    {"hi", "ur", "ne", "mr", "pa", "bn", "ar", "fa"},
    {"ms", "id"},
    {"ru", "uk", "be", "bg"},
    {"es", "pt", "ca", "gl"},
    {"no", "nb", "nn", "da", "sv"},
    {"cs", "sk"},
    {"hr", "sr", "bs", "sl"},
}};

// The group's index, or -1 for a code in no group: "uk" gives 2, "en" gives -1. Codes must match
// exactly.
int confusion_group(const std::string& code) {
  for (size_t g = 0; g < kConfusionGroups.size(); ++g)
    if (std::find(kConfusionGroups[g].begin(), kConfusionGroups[g].end(), code) != kConfusionGroups[g].end())
      return static_cast<int>(g);
  return -1;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// A candidate as one of the detector's languages; UNKNOWN_LANGUAGE when the detector lacks it.
CLD2::Language detector_language(const std::string& candidate) {
  std::string code = fw::ascii_lower(formatter::primary_language_subtag(trim(candidate)));
  // Both Chinese scripts are folded into one detector language here, which is why
  // detect_text_language folds CHINESE_T the same way before comparing.
  if (code == "zh") return CLD2::CHINESE;
  if (code.size() != 2 && code.size() != 3) return CLD2::UNKNOWN_LANGUAGE;
  CLD2::Language l = CLD2::GetLanguageFromName(code.c_str());
  // The detector's name lookup also takes language names; only a code that it spells back counts.
  if (l == CLD2::UNKNOWN_LANGUAGE || fw::ascii_lower(CLD2::LanguageCode(l)) != code) return CLD2::UNKNOWN_LANGUAGE;
  return l;
}

}  // namespace

const char* task_name(TranscriptionTask task) {
  return task == TranscriptionTask::Transcribe ? "Transcribe" : "Translate";
}

std::string debug_string(const LanguageSource& s) {
  // Indexed by the value of Kind, so the names must keep the order of that enum.
  static constexpr const char* names[] = {"UserSelected",        "ModelConstrained", "ModelDetected",
                                          "TextDetected",        "TranslatedToEnglish", "Unknown"};
  std::string out = names[static_cast<int>(s.kind)];
  if (s.has_language()) out += "(\"" + s.language + "\")";
  return out;
}

std::string normalized_primary_subtag(std::string_view code) {
  std::string p = formatter::primary_language_subtag(code);
  if (p == "fil") return "tl";
  if (p == "nb") return "no";
  return p;
}

// Finds the model's own spelling of the requested language, else a fallback the model can work
// with. A model that is unknown or lists no languages gets the request unchanged. For "pt-BR" and
// a list of {"en", "pt"} the answer is "pt".
std::string resolve_language_for_model(const std::string& requested, const ModelManager& models,
                                       const std::string& model_id) {
  auto info = models.get_model_info(model_id);
  if (!info || info->supported_languages.empty()) return requested;
  const auto& list = info->supported_languages;
  if (requested != "auto") {
    const std::string p = formatter::primary_language_subtag(requested);
    for (const auto& l : list)
      if (formatter::primary_language_subtag(l) == p) return l;
    // Aliases are tried only after the plain subtags found nothing, so a list with both "nb" and
    // "no" answers "nb" with "nb", while a list with only "no" still matches.
    const std::string np = normalized_primary_subtag(requested);
    for (const auto& l : list)
      if (normalized_primary_subtag(l) == np) return l;
  }
  // Reached for "auto" and for a language the model lacks: detection is preferred, then English,
  // then the first entry of the list.
  if (info->supports_language_detection) return "auto";
  for (const auto& l : list)
    if (formatter::primary_language_subtag(l) == "en") return l;
  if (list.front() == "zh-Hans" || list.front() == "zh-Hant") return "zh";
  return list.front();
}

RunLanguage select_run_language(bool translate, const std::string& language,
                                const std::vector<std::string>& candidates, bool translation_supported) {
  RunLanguage r;
  // The match is on the whole string, so the language should have gone through
  // resolve_language_for_model first. Anything not listed leaves the language unset.
  if (language != "auto" && std::find(candidates.begin(), candidates.end(), language) != candidates.end())
    r.language = language;
  // An unset language also counts as not English, so "auto" with translation on does translate;
  // only a run pinned to "en" stays a transcription.
  if (translate && translation_supported && r.language != "en") {
    r.target_language = "en";
    r.task = TranscriptionTask::Translate;
  }
  return r;
}

LanguageSource classify_language_source(const std::string& selected, const std::optional<std::string>& evidence,
                                        const std::vector<std::string>& candidates, bool translated) {
  if (translated) return LanguageSource::translated();
  if (!evidence || evidence->empty() || *evidence == "auto") {
    // With a single candidate the language is known without evidence, since the model can produce
    // no other.
    if (candidates.size() == 1) return LanguageSource::model_constrained(candidates.front());
    return LanguageSource::unknown();
  }
  if (selected == "auto") return LanguageSource::model_constrained(*evidence);
  // Compared with aliases folded: selected "nb" and evidence "no" count as the user's choice,
  // reported as "no".
  if (normalized_primary_subtag(selected) == normalized_primary_subtag(*evidence))
    return LanguageSource::user_selected(*evidence);
  return LanguageSource::model_constrained(*evidence);
}

std::optional<std::string> language_guard_pin(const std::string& detected, const std::vector<std::string>& my_languages,
                                              const std::vector<std::string>& candidates) {
  const std::string d = formatter::primary_language_subtag(detected);
  if (my_languages.empty() || d.empty()) return std::nullopt;
  std::vector<std::string> mine;
  for (const auto& l : my_languages) mine.push_back(formatter::primary_language_subtag(l));
  // A detection that is already one of the user's languages is accepted as it is.
  if (std::find(mine.begin(), mine.end(), d) != mine.end()) return std::nullopt;
  if (d.size() != 2) return std::nullopt;
  const int group = confusion_group(d);
  if (group < 0) return std::nullopt;
  // The first relative in the order of my_languages wins: detected "ru" with {"en", "uk", "bg"}
  // gives "uk".
  auto m = std::find_if(mine.begin(), mine.end(),
                        [&](const std::string& s) { return s.size() == 2 && confusion_group(s) == group; });
  if (m == mine.end()) return std::nullopt;
  auto listed = [&](const std::string& code) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& c) { return formatter::primary_language_subtag(c) == code; });
  };
  if (candidates.empty() || listed(*m)) return *m;
  // Hindi stands in for Nepali or Marathi when the model lists it but not them: detected "ur",
  // user language "mr" and candidates {"hi", "ur"} give "hi".
  if ((*m == "ne" || *m == "mr") && listed("hi")) return std::string("hi");
  return std::nullopt;
}

std::optional<std::string> detect_text_language(const std::string& text, const std::vector<std::string>& candidates) {
  std::vector<CLD2::Language> allowed;
  for (const auto& c : candidates) {
    CLD2::Language l = detector_language(c);
    if (l != CLD2::UNKNOWN_LANGUAGE) allowed.push_back(l);
  }
  // Stopping here matters because an empty allowed list means no restriction below; candidates the
  // detector does not know must not open the search to all languages.
  if (!candidates.empty() && allowed.empty()) return std::nullopt;
  auto is_allowed = [&](CLD2::Language l) {
    if (l == CLD2::UNKNOWN_LANGUAGE) return false;
    if (allowed.empty()) return true;
    if (l == CLD2::CHINESE_T) l = CLD2::CHINESE;
    return std::find(allowed.begin(), allowed.end(), l) != allowed.end();
  };
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3, percent3, &text_bytes,
                                 &reliable);
  // The first allowed language among the top three decides, and later ones are not tried. Its
  // share is of the whole text, so 95 passes while 90 does not.
  for (int i = 0; i < 3; ++i) {
    if (!is_allowed(top3[i])) continue;
    if (percent3[i] / 100.0 <= 0.9) return std::nullopt;
    if (top3[i] == CLD2::CHINESE || top3[i] == CLD2::CHINESE_T) return std::string("zh");
    std::string code = CLD2::LanguageCode(top3[i]);
    if (code.size() != 2) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

int normalize_language_tag(std::string_view code) {
  std::string p = fw::ascii_lower(formatter::primary_language_subtag(code));
  if (p == "zh") return 0;
  if (p == "yue") return 1;
  return 2;
}

namespace {
// One OpenCC converter, opened at most once; (opencc_t)-1 is the library's value for a failed
// open.
struct Converter {
  std::once_flag once;
  opencc_t handle = reinterpret_cast<opencc_t>(-1);
};

std::string convert_with(const char* config, Converter& conv, const std::string& text) {
  // A failed open is logged once and not retried; from then on each call returns its text
  // unchanged. The config counts only on the first call, so a Converter must always be used with
  // the same one.
  std::call_once(conv.once, [&] {
    conv.handle = opencc_open(config);
    if (conv.handle == reinterpret_cast<opencc_t>(-1))
      fw::log::error(kLog, "Failed to initialize OpenCC converter: {}. Keeping the original script.",
                     fmt::format("{}: {}", config, opencc_error()));
  });
  if (conv.handle == reinterpret_cast<opencc_t>(-1)) return text;
  char* out = opencc_convert_utf8(conv.handle, text.data(), text.size());
  if (out == nullptr) return text;
  // The buffer belongs to OpenCC and must be released with its own function, so the text is copied
  // out first.
  std::string result(out);
  opencc_convert_utf8_free(out);
  return result;
}
}  // namespace

std::string convert_chinese_script(const std::string& text, ChineseVariant variant, ChineseScript script) {
  return convert_chinese_script(text, variant == ChineseVariant::Cantonese, script);
}

std::string convert_chinese_script(const std::string& text, bool cantonese, ChineseScript script) {
  // One converter for each config, kept for the life of the process, because opening loads
  // dictionaries and the live preview converts on every text update.
  static Converter tw2sp, hk2s, s2tw, s2hk;
  switch (script) {
    case ChineseScript::AsTranscribed:
      return text;
    case ChineseScript::Simplified:
      return cantonese ? convert_with("hk2s.json", hk2s, text) : convert_with("tw2sp.json", tw2sp, text);
    case ChineseScript::Traditional:
      return cantonese ? convert_with("s2hk.json", s2hk, text) : convert_with("s2tw.json", s2tw, text);
  }
  return text;
}

}  // namespace tivok
