#pragma once
// The language rules of a transcription: the user's choice mapped onto a model's list, the run's
// language and task, where the output language came from, and the text-language operations.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.h"

namespace tivok {

class ModelManager;

enum class TranscriptionTask { Transcribe = 0, Translate = 1 };
const char* task_name(TranscriptionTask task);

struct LanguageSource {
  enum class Kind { UserSelected = 0, ModelConstrained, ModelDetected, TextDetected, TranslatedToEnglish, Unknown };
  Kind kind = Kind::Unknown;
  std::string language;  // for the first four kinds

  static LanguageSource user_selected(std::string l) { return {Kind::UserSelected, std::move(l)}; }
  static LanguageSource model_constrained(std::string l) { return {Kind::ModelConstrained, std::move(l)}; }
  static LanguageSource model_detected(std::string l) { return {Kind::ModelDetected, std::move(l)}; }
  static LanguageSource text_detected(std::string l) { return {Kind::TextDetected, std::move(l)}; }
  static LanguageSource translated() { return {Kind::TranslatedToEnglish, {}}; }
  static LanguageSource unknown() { return {Kind::Unknown, {}}; }
  bool has_language() const { return kind <= Kind::TextDetected; }
  bool operator==(const LanguageSource&) const = default;
};
// `ModelDetected("fr")`, `Unknown`.
std::string debug_string(const LanguageSource& source);

struct RunLanguage {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  TranscriptionTask task = TranscriptionTask::Transcribe;
  bool operator==(const RunLanguage&) const = default;
};

// Primary subtag with "fil" read as "tl" and "nb" as "no".
std::string normalized_primary_subtag(std::string_view code);

std::string resolve_language_for_model(const std::string& requested, const ModelManager& models,
                                       const std::string& model_id);
RunLanguage select_run_language(bool translate, const std::string& language,
                                const std::vector<std::string>& candidates, bool translation_supported);
LanguageSource classify_language_source(const std::string& selected, const std::optional<std::string>& evidence,
                                        const std::vector<std::string>& candidates, bool translated);

// The language to pin for a second run when `detected` is a near relative of one of the user's
// languages; none when no re-run is wanted.
std::optional<std::string> language_guard_pin(const std::string& detected, const std::vector<std::string>& my_languages,
                                              const std::vector<std::string>& candidates);

// Two-letter code of the text's language when the detector is more than 90% sure; limited to the
// candidates when there are any.
std::optional<std::string> detect_text_language(const std::string& text, const std::vector<std::string>& candidates);
// 0 Mandarin, 1 Cantonese, 2 anything else.
int normalize_language_tag(std::string_view code);
std::string convert_chinese_script(const std::string& text, bool cantonese, ChineseScript script);
enum class ChineseVariant { Mandarin, Cantonese };
// The same conversion for the live preview, which knows the variant.
std::string convert_chinese_script(const std::string& text, ChineseVariant variant, ChineseScript script);

}  // namespace tivok
