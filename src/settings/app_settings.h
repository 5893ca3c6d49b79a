#pragma once
// The one record of every user setting: 81 keys, copied whole, read fresh by every operation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/enums.h"
#include "settings/records.h"

namespace tivok {

inline constexpr uint32_t kSettingsSchemaVersion = 4;
inline constexpr const char* kAppVersion = "1.0.30";

using BindingMap = std::map<std::string, ShortcutBinding>;
using StringMap = std::map<std::string, std::string>;
using AppStyleMap = std::map<std::string, AppStyle>;
using Strings = std::vector<std::string>;

// Codecs that differ from the plain reading/writing of their C++ type.
struct DefaultCodec {};
struct UsizeCodec {};      // a u64 named "usize" in errors
struct GpuDeviceCodec {};  // text, null, or a legacy device index (reads as absent)
struct ApiKeysCodec {};    // key values never enter the store form

// X(key, type, codec, log), in declaration order; `log` marks the user's own texts (UserText)
// that the log's settings line keeps out unless asked for.
#define TIVOK_SETTINGS_FIELDS(X)                                                      \
  X(settings_schema_version, uint32_t, DefaultCodec, Shown)                           \
  X(bindings, BindingMap, DefaultCodec, Shown)                                        \
  X(shortcut_activation, ShortcutActivation, DefaultCodec, Shown)                     \
  X(hold_threshold_ms, uint64_t, DefaultCodec, Shown)                                 \
  X(audio_feedback, bool, DefaultCodec, Shown)                                        \
  X(audio_feedback_volume, float, DefaultCodec, Shown)                                \
  X(sound_theme, SoundTheme, DefaultCodec, Shown)                                     \
  X(start_hidden, bool, DefaultCodec, Shown)                                          \
  X(autostart_enabled, bool, DefaultCodec, Shown)                                     \
  X(update_checks_enabled, bool, DefaultCodec, Shown)                                 \
  X(show_whats_new_on_update, bool, DefaultCodec, Shown)                              \
  X(whats_new_last_seen_version, std::string, DefaultCodec, Shown)                    \
  X(selected_model, std::string, DefaultCodec, Shown)                                 \
  X(onboarding_completed, bool, DefaultCodec, Shown)                                  \
  X(always_on_microphone, bool, DefaultCodec, Shown)                                  \
  X(selected_microphone, std::optional<std::string>, DefaultCodec, Shown)             \
  X(selected_channel, std::optional<uint16_t>, DefaultCodec, Shown)                   \
  X(clamshell_microphone, std::optional<std::string>, DefaultCodec, Shown)            \
  X(selected_output_device, std::optional<std::string>, DefaultCodec, Shown)          \
  X(translate_to_english, bool, DefaultCodec, Shown)                                  \
  X(selected_language, std::string, DefaultCodec, Shown)                              \
  X(overlay_position, OverlayPosition, DefaultCodec, Shown)                           \
  X(debug_mode, bool, DefaultCodec, Shown)                                            \
  X(log_level, LogLevel, DefaultCodec, Shown)                                         \
  X(custom_words, Strings, DefaultCodec, UserText)                                    \
  X(screen_context, bool, DefaultCodec, Shown)                                        \
  X(allow_url_control, bool, DefaultCodec, Shown)                                     \
  X(learn_corrections, std::optional<bool>, DefaultCodec, Shown)                      \
  X(learn_suggestions, std::vector<LearnSuggestion>, DefaultCodec, Shown)             \
  X(learn_declined, Strings, DefaultCodec, UserText)                                  \
  X(replacements, std::vector<Replacement>, DefaultCodec, Shown)                      \
  X(my_languages, Strings, DefaultCodec, Shown)                                       \
  X(output_language, std::string, DefaultCodec, Shown)                                \
  X(overlay_custom, std::optional<OverlayPoint>, DefaultCodec, Shown)                 \
  X(snippets, std::vector<Snippet>, DefaultCodec, Shown)                              \
  X(model_unload_timeout, ModelUnloadTimeout, DefaultCodec, Shown)                    \
  X(word_correction_threshold, double, DefaultCodec, Shown)                           \
  X(history_limit, uint64_t, UsizeCodec, Shown)                                       \
  X(recording_retention_period, RecordingRetentionPeriod, DefaultCodec, Shown)        \
  X(paste_method, PasteMethod, DefaultCodec, Shown)                                   \
  X(clipboard_handling, ClipboardHandling, DefaultCodec, Shown)                       \
  X(auto_submit, bool, DefaultCodec, Shown)                                           \
  X(auto_submit_key, AutoSubmitKey, DefaultCodec, Shown)                              \
  X(post_process_enabled, bool, DefaultCodec, Shown)                                  \
  X(post_process_provider_id, std::string, DefaultCodec, Shown)                       \
  X(post_process_providers, std::vector<PostProcessProvider>, DefaultCodec, Shown)    \
  X(post_process_api_keys, SecretMap, ApiKeysCodec, Shown)                            \
  X(post_process_models, StringMap, DefaultCodec, Shown)                              \
  X(post_process_prompts, std::vector<LLMPrompt>, DefaultCodec, Shown)                \
  X(post_process_selected_prompt_id, std::optional<std::string>, DefaultCodec, Shown) \
  X(format_mode, FormatMode, DefaultCodec, Shown)                                     \
  X(format_tone, FormatTone, DefaultCodec, Shown)                                     \
  X(format_backend, FormatBackend, DefaultCodec, Shown)                               \
  X(format_local_model, std::string, DefaultCodec, Shown)                             \
  X(format_app_styles, AppStyleMap, DefaultCodec, Shown)                              \
  X(mute_while_recording, bool, DefaultCodec, Shown)                                  \
  X(append_trailing_space, bool, DefaultCodec, Shown)                                 \
  X(app_language, std::string, DefaultCodec, Shown)                                   \
  X(theme, Theme, DefaultCodec, Shown)                                                \
  X(look, Look, DefaultCodec, Shown)                                                  \
  X(british_spelling, bool, DefaultCodec, Shown)                                      \
  X(smart_capitalization, bool, DefaultCodec, Shown)                                  \
  X(experimental_enabled, bool, DefaultCodec, Shown)                                  \
  X(lazy_stream_close, bool, DefaultCodec, Shown)                                     \
  X(keyboard_implementation, KeyboardImplementation, DefaultCodec, Shown)             \
  X(show_tray_icon, bool, DefaultCodec, Shown)                                        \
  X(paste_delay_ms, uint64_t, DefaultCodec, Shown)                                    \
  X(paste_delay_after_ms, uint64_t, DefaultCodec, Shown)                              \
  X(reliable_paste, bool, DefaultCodec, Shown)                                        \
  X(typing_tool, TypingTool, DefaultCodec, Shown)                                     \
  X(external_script_path, std::optional<std::string>, DefaultCodec, UserText)         \
  X(filler_word_removal_enabled, bool, DefaultCodec, Shown)                           \
  X(custom_filler_words, std::optional<Strings>, DefaultCodec, UserText)              \
  X(chinese_script, ChineseScript, DefaultCodec, Shown)                               \
  X(vocrin_accelerator, VocrinAcceleratorSetting, DefaultCodec, Shown)                \
  X(ort_accelerator, OrtAcceleratorSetting, DefaultCodec, Shown)                      \
  X(vocrin_gpu_device, std::optional<std::string>, GpuDeviceCodec, Shown)             \
  X(extra_recording_buffer_ms, uint64_t, DefaultCodec, Shown)                         \
  X(vad_enabled, bool, DefaultCodec, Shown)                                           \
  X(vad_backend, VadBackend, DefaultCodec, Shown)                                     \
  X(overlay_style, OverlayStyle, DefaultCodec, Shown)

struct AppSettings {
  uint32_t settings_schema_version = kSettingsSchemaVersion;
  BindingMap bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrToggle;
  uint64_t hold_threshold_ms = 300;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::Marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version = kAppVersion;
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Debug;
  Strings custom_words;
  bool screen_context = false;
  bool allow_url_control = false;
  std::optional<bool> learn_corrections;
  std::vector<LearnSuggestion> learn_suggestions;
  Strings learn_declined;
  std::vector<Replacement> replacements;
  Strings my_languages;
  std::string output_language;
  std::optional<OverlayPoint> overlay_custom;
  std::vector<Snippet> snippets;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Min5;
  double word_correction_threshold = 0.18;
  uint64_t history_limit = 200;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  PasteMethod paste_method = PasteMethod::CtrlV;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  SecretMap post_process_api_keys;
  StringMap post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  FormatMode format_mode = FormatMode::Clean;
  FormatTone format_tone = FormatTone::None;
  FormatBackend format_backend = FormatBackend::Auto;
  std::string format_local_model;
  AppStyleMap format_app_styles;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language = "en";
  Theme theme = Theme::System;
  Look look = Look::Diary;
  bool british_spelling = false;
  bool smart_capitalization = true;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::KelvoKeys;
  bool show_tray_icon = true;
  uint64_t paste_delay_ms = 60;
  uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = true;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  std::optional<Strings> custom_filler_words;
  ChineseScript chinese_script = ChineseScript::AsTranscribed;
  VocrinAcceleratorSetting vocrin_accelerator = VocrinAcceleratorSetting::Auto;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::Auto;
  std::optional<std::string> vocrin_gpu_device;
  uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::Silero;
  OverlayStyle overlay_style = OverlayStyle::Live;

  bool operator==(const AppSettings&) const = default;

  // Store form: an object of the 81 members (sorted by key), API keys blanked, f32 widened.
  nlohmann::json to_json() const;
  // The record read from a stored object, or the first member's error text.
  static fw::Result<AppSettings> from_json(const nlohmann::json& v);
  // Command-result form: compact text in declaration order, API keys included.
  std::string write_json() const;
};

// The 81 keys in declaration order.
const std::vector<std::string_view>& settings_keys();

// The record an empty stored object reads as: the fresh defaults but for `bindings` (empty),
// `reliable_paste` (false) and `chinese_script` (as transcribed).
AppSettings missing_key_defaults();

}  // namespace tivok
