#include "settings/debug_text.h"

#include <charconv>
#include <cmath>

#include "base/log.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("settings");
constexpr const char* kRedacted = "\"[REDACTED]\"";

template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  F a = std::fabs(v);
  if (a >= F(1e16) || a < F(1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    if (exp[0] == '+' || exp[0] == '-') exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Writes values in the debug form; `user` marks the user's own texts.
class Printer {
 public:
  explicit Printer(bool show_user_texts) : show_(show_user_texts) {}
  std::string out;

  void text(const std::string& s, bool user = false) { out += (user && !show_) ? kRedacted : debug_string(s); }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void num(uint64_t n) { out += std::to_string(n); }
  void f32(float f) { out += debug_float(f); }
  void f64(double d) { out += debug_float(d); }
  template <SettingsEnum E>
  void variant(E e) {
    std::string storage;
    out += debug_variant_name(to_string(e), storage);
  }

  template <class F>
  void record(const char* name, F fields) {
    out += name;
    out += " { ";
    first_ = true;
    fields();
    out += " }";
  }
  template <class F>
  void field(const char* name, F value) {
    if (!first_) out += ", ";
    first_ = false;
    out += name;
    out += ": ";
    bool saved = first_;
    value();
    first_ = saved;
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F inner) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    inner(*v);
    out += ")";
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F item) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      item(v[i]);
    }
    out += "]";
  }
  template <class V, class F>
  void map(const std::map<std::string, V>& m, F value) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      text(k);
      out += ": ";
      value(v);
    }
    out += "}";
  }

 private:
  bool show_;
  bool first_ = true;
};

}  // namespace

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::string debug_float(double v) { return float_text(v); }
std::string debug_float(float v) { return float_text(v); }

std::string_view debug_variant_name(std::string_view spelling, std::string& storage) {
  // snake_case spelling -> CamelCase variant name; "directml" is the one irregular name.
  if (spelling == "directml") return "DirectMl";
  storage.clear();
  bool upper = true;
  for (char c : spelling) {
    if (c == '_') {
      upper = true;
      continue;
    }
    storage += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return storage;
}

std::string settings_debug_text(const AppSettings& s, bool show_user_texts) {
  Printer p(show_user_texts);
  auto text = [&](const std::string& v) { p.text(v); };
  auto user_text = [&](const std::string& v) { p.text(v, true); };
  auto opt_text = [&](const std::optional<std::string>& v) { p.optional(v, text); };
  auto binding = [&](const ShortcutBinding& b) {
    p.record("ShortcutBinding", [&] {
      p.field("id", [&] { p.text(b.id); });
      p.field("name", [&] { p.text(b.name); });
      p.field("description", [&] { p.text(b.description); });
      p.field("default_binding", [&] { p.text(b.default_binding); });
      p.field("current_binding", [&] { p.text(b.current_binding); });
    });
  };
  auto provider = [&](const PostProcessProvider& v) {
    p.record("PostProcessProvider", [&] {
      p.field("id", [&] { p.text(v.id); });
      p.field("label", [&] { p.text(v.label); });
      p.field("base_url", [&] { p.text(v.base_url); });
      p.field("allow_base_url_edit", [&] { p.boolean(v.allow_base_url_edit); });
      p.field("models_endpoint", [&] { opt_text(v.models_endpoint); });
      p.field("supports_structured_output", [&] { p.boolean(v.supports_structured_output); });
    });
  };
  auto prompt = [&](const LLMPrompt& v) {
    p.record("LLMPrompt", [&] {
      p.field("id", [&] { p.text(v.id); });
      p.field("name", [&] { p.text(v.name); });
      p.field("prompt", [&] { p.text(v.prompt); });
    });
  };
  auto style = [&](const AppStyle& v) {
    p.record("AppStyle", [&] {
      p.field("mode", [&] { p.variant(v.mode); });
      p.field("tone", [&] { p.variant(v.tone); });
    });
  };

  p.record("AppSettings", [&] {
    p.field("settings_schema_version", [&] { p.num(s.settings_schema_version); });
    p.field("bindings", [&] { p.map(s.bindings, binding); });
    p.field("shortcut_activation", [&] { p.variant(s.shortcut_activation); });
    p.field("hold_threshold_ms", [&] { p.num(s.hold_threshold_ms); });
    p.field("audio_feedback", [&] { p.boolean(s.audio_feedback); });
    p.field("audio_feedback_volume", [&] { p.f32(s.audio_feedback_volume); });
    p.field("sound_theme", [&] { p.variant(s.sound_theme); });
    p.field("start_hidden", [&] { p.boolean(s.start_hidden); });
    p.field("autostart_enabled", [&] { p.boolean(s.autostart_enabled); });
    p.field("update_checks_enabled", [&] { p.boolean(s.update_checks_enabled); });
    p.field("show_whats_new_on_update", [&] { p.boolean(s.show_whats_new_on_update); });
    p.field("whats_new_last_seen_version", [&] { p.text(s.whats_new_last_seen_version); });
    p.field("selected_model", [&] { p.text(s.selected_model); });
    p.field("onboarding_completed", [&] { p.boolean(s.onboarding_completed); });
    p.field("always_on_microphone", [&] { p.boolean(s.always_on_microphone); });
    p.field("selected_microphone", [&] { opt_text(s.selected_microphone); });
    p.field("selected_channel", [&] { p.optional(s.selected_channel, [&](uint16_t c) { p.num(c); }); });
    p.field("clamshell_microphone", [&] { opt_text(s.clamshell_microphone); });
    p.field("selected_output_device", [&] { opt_text(s.selected_output_device); });
    p.field("translate_to_english", [&] { p.boolean(s.translate_to_english); });
    p.field("selected_language", [&] { p.text(s.selected_language); });
    p.field("overlay_position", [&] { p.variant(s.overlay_position); });
    p.field("debug_mode", [&] { p.boolean(s.debug_mode); });
    p.field("log_level", [&] { p.variant(s.log_level); });
    p.field("custom_words", [&] { p.list(s.custom_words, user_text); });
    p.field("screen_context", [&] { p.boolean(s.screen_context); });
    p.field("allow_url_control", [&] { p.boolean(s.allow_url_control); });
    p.field("learn_corrections", [&] { p.optional(s.learn_corrections, [&](bool b) { p.boolean(b); }); });
    p.field("learn_suggestions", [&] {
      p.list(s.learn_suggestions, [&](const LearnSuggestion& v) {
        p.record("LearnSuggestion", [&] {
          p.field("heard", [&] { p.text(v.heard, true); });
          p.field("wanted", [&] { p.text(v.wanted, true); });
        });
      });
    });
    p.field("learn_declined", [&] { p.list(s.learn_declined, user_text); });
    p.field("replacements", [&] {
      p.list(s.replacements, [&](const Replacement& v) {
        p.record("Replacement", [&] {
          p.field("from", [&] { p.text(v.from, true); });
          p.field("to", [&] { p.text(v.to, true); });
        });
      });
    });
    p.field("my_languages", [&] { p.list(s.my_languages, text); });
    p.field("output_language", [&] { p.text(s.output_language); });
    p.field("overlay_custom", [&] {
      p.optional(s.overlay_custom, [&](const OverlayPoint& v) {
        p.record("OverlayPoint", [&] {
          p.field("x", [&] { p.f64(v.x); });
          p.field("y", [&] { p.f64(v.y); });
        });
      });
    });
    p.field("snippets", [&] {
      p.list(s.snippets, [&](const Snippet& v) {
        p.record("Snippet", [&] {
          p.field("trigger", [&] { p.text(v.trigger, true); });
          p.field("text", [&] { p.text(v.text, true); });
        });
      });
    });
    p.field("model_unload_timeout", [&] { p.variant(s.model_unload_timeout); });
    p.field("word_correction_threshold", [&] { p.f64(s.word_correction_threshold); });
    p.field("history_limit", [&] { p.num(s.history_limit); });
    p.field("recording_retention_period", [&] { p.variant(s.recording_retention_period); });
    p.field("paste_method", [&] { p.variant(s.paste_method); });
    p.field("clipboard_handling", [&] { p.variant(s.clipboard_handling); });
    p.field("auto_submit", [&] { p.boolean(s.auto_submit); });
    p.field("auto_submit_key", [&] { p.variant(s.auto_submit_key); });
    p.field("post_process_enabled", [&] { p.boolean(s.post_process_enabled); });
    p.field("post_process_provider_id", [&] { p.text(s.post_process_provider_id); });
    p.field("post_process_providers", [&] { p.list(s.post_process_providers, provider); });
    p.field("post_process_api_keys", [&] {
      p.map(s.post_process_api_keys.keys, [&](const std::string& key) { p.out += key.empty() ? "\"\"" : kRedacted; });
    });
    p.field("post_process_models", [&] { p.map(s.post_process_models, text); });
    p.field("post_process_prompts", [&] { p.list(s.post_process_prompts, prompt); });
    p.field("post_process_selected_prompt_id", [&] { opt_text(s.post_process_selected_prompt_id); });
    p.field("format_mode", [&] { p.variant(s.format_mode); });
    p.field("format_tone", [&] { p.variant(s.format_tone); });
    p.field("format_backend", [&] { p.variant(s.format_backend); });
    p.field("format_local_model", [&] { p.text(s.format_local_model); });
    p.field("format_app_styles", [&] { p.map(s.format_app_styles, style); });
    p.field("mute_while_recording", [&] { p.boolean(s.mute_while_recording); });
    p.field("append_trailing_space", [&] { p.boolean(s.append_trailing_space); });
    p.field("app_language", [&] { p.text(s.app_language); });
    p.field("theme", [&] { p.variant(s.theme); });
    p.field("look", [&] { p.variant(s.look); });
    p.field("british_spelling", [&] { p.boolean(s.british_spelling); });
    p.field("smart_capitalization", [&] { p.boolean(s.smart_capitalization); });
    p.field("experimental_enabled", [&] { p.boolean(s.experimental_enabled); });
    p.field("lazy_stream_close", [&] { p.boolean(s.lazy_stream_close); });
    p.field("keyboard_implementation", [&] { p.variant(s.keyboard_implementation); });
    p.field("show_tray_icon", [&] { p.boolean(s.show_tray_icon); });
    p.field("paste_delay_ms", [&] { p.num(s.paste_delay_ms); });
    p.field("paste_delay_after_ms", [&] { p.num(s.paste_delay_after_ms); });
    p.field("reliable_paste", [&] { p.boolean(s.reliable_paste); });
    p.field("typing_tool", [&] { p.variant(s.typing_tool); });
    p.field("external_script_path", [&] { p.optional(s.external_script_path, user_text); });
    p.field("filler_word_removal_enabled", [&] { p.boolean(s.filler_word_removal_enabled); });
    p.field("custom_filler_words", [&] {
      p.optional(s.custom_filler_words, [&](const Strings& v) { p.list(v, user_text); });
    });
    p.field("chinese_script", [&] { p.variant(s.chinese_script); });
    p.field("vocrin_accelerator", [&] { p.variant(s.vocrin_accelerator); });
    p.field("ort_accelerator", [&] { p.variant(s.ort_accelerator); });
    p.field("vocrin_gpu_device", [&] { opt_text(s.vocrin_gpu_device); });
    p.field("extra_recording_buffer_ms", [&] { p.num(s.extra_recording_buffer_ms); });
    p.field("vad_enabled", [&] { p.boolean(s.vad_enabled); });
    p.field("vad_backend", [&] { p.variant(s.vad_backend); });
    p.field("overlay_style", [&] { p.variant(s.overlay_style); });
  });
  return std::move(p.out);
}

AppSettings get_settings(fw::App& app) {
  AppSettings s = load_settings(app);
  if (fw::log::enabled(fw::log::Level::Debug, kTarget))
    fw::log::debug(kTarget, "Loaded settings: {}", settings_debug_text(s, false));
  if (fw::log::enabled(fw::log::Level::Trace, kTarget))
    fw::log::trace(kTarget, "Loaded settings with the user's texts: {}", settings_debug_text(s, true));
  return s;
}

}  // namespace tivok
