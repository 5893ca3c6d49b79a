/*
 * Turns one dictated text into its final form. post_process_transcript takes a snapshot of the
 * settings and shared services on the calling thread, then runs post_process_with as a runtime
 * task. There a single text value passes from stage to stage, each reading what the one before
 * left, while the output records the rewritten text separately. A raw run or a matching snippet
 * ends the chain early. Otherwise either the language model or the formatter runs, followed by the
 * code syntax, spelling and translation stages that the target and settings call for.
 */
#include "postprocess/post_process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <utility>

#include "apple_intelligence/apple_intelligence.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "formatter/devsyntax.h"
#include "formatter/format.h"
#include "formatter/language_detect.h"
#include "formatter/output_language.h"
#include "formatter/snippets.h"
#include "formatter/spelling.h"
#include "formatter/strings.h"
#include "fw/app.h"
#include "llm/voice_edit.h"
#include "llm_client/chat_completion.h"
#include "log_target.h"
#include "logging.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("actions::post_process");

std::string trimmed(std::string_view s) { return std::string(formatter::strings::trim(s)); }

// The model text read as a token limit; 0 when it is not an unsigned 32-bit number.
uint32_t token_limit(std::string_view model) {
  // from_chars does not skip leading blanks, hence the trim. The end check rejects trailing text:
  // " 4096 " gives 4096, while "4096 tokens", "-1" and 4294967296, which is one too large, give 0.
  const std::string t = trimmed(model);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return value;
}

// The pointer refers into settings and is valid only while that object lives and its prompt list
// is unchanged. With duplicate ids the first one wins.
const LLMPrompt* find_prompt(const AppSettings& settings, const std::string& id) {
  for (const auto& p : settings.post_process_prompts)
    if (p.id == id) return &p;
  return nullptr;
}

// The structured reply: the "transcription" member, or the content itself when it is not the
// expected JSON.
std::string structured_content(const std::string& content, const std::string& provider_id) {
  // A leading think block would make the JSON parse fail, so it is removed first. The fallbacks
  // below return this stripped body too.
  const std::string body = strip_think_tags(content);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    fw::log::error(kLog, "Failed to parse structured output JSON: {}. Returning raw content.", e.what());
    return strip_invisible_characters(body);
  }
  // The order of the tests matters: the member is looked up only once the value is known to be an
  // object that contains it, and get<std::string> runs only on a string.
  if (!parsed.is_object() || !parsed.contains("transcription") || !parsed["transcription"].is_string()) {
    fw::log::error(kLog, "Structured output response missing 'transcription' field");
    return strip_invisible_characters(body);
  }
  std::string out = strip_invisible_characters(parsed["transcription"].get<std::string>());
  fw::log::debug(kLog, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                 provider_id, out.size());
  return out;
}

// The configured model text is read as a token limit here, so a model name that is not a number
// passes 0. An unavailable service, a failed call and a blank reply give nullopt, and the caller
// then keeps the text it had.
std::optional<std::string> on_device_result(const std::string& system_prompt, const std::string& user_message,
                                            const std::string& model) {
  if (!is_apple_intelligence_available()) {
    fw::log::debug(kLog, "Apple Intelligence selected but not currently available on this device");
    return std::nullopt;
  }
  auto reply = ondevice::process_text_with_apple_llm(system_prompt, user_message,
                                                     static_cast<int32_t>(token_limit(model)));
  if (!reply) {
    fw::log::error(kLog, "Apple Intelligence post-processing failed: {}", reply.error());
    return std::nullopt;
  }
  if (formatter::strings::trim(*reply).empty()) {
    fw::log::debug(kLog, "Apple Intelligence returned an empty response");
    return std::nullopt;
  }
  std::string out = strip_invisible_characters(*reply);
  fw::log::debug(kLog, "Apple Intelligence post-processing succeeded. Output length: {} chars", out.size());
  return out;
}

// Rewrites text in place with a copy of the settings whose mode and tone may be replaced for the
// target app. A style stored for the app wins; only without one does a terminal get Verbatim and
// no tone.
void run_formatter(const AppSettings& settings, const PostProcessContext& context,
                   const std::optional<std::string>& target, std::string& text, PostProcessOutput& out) {
  AppSettings styled = settings;
  // Without a target the iterator is set to end(), so the one comparison below covers both no
  // target and no stored style.
  const auto style = target ? settings.format_app_styles.find(*target) : settings.format_app_styles.end();
  if (style != settings.format_app_styles.end()) {
    styled.format_mode = style->second.mode;
    styled.format_tone = style->second.tone;
  } else if (target && devsyntax::is_terminal_app(*target)) {
    styled.format_mode = FormatMode::Verbatim;
    styled.format_tone = FormatTone::None;
  }
  // Already on the runtime: the formatter runs here rather than as a task of its own.
  auto llm = context.local_llm ? context.local_llm : std::make_shared<LocalLlm>();
  const formatter::FormatOutcome outcome = formatter::format_blocking(text, styled, *llm, context.formatter_folder);
  for (const auto& note : outcome.notes) {
    // The prefix "backend-error" is 13 characters long. The loop stops at the first such note, so
    // one run reports the failure at most once.
    if (note.size() >= 13 && note.starts_with("backend-error")) {
      if (context.report_error) context.report_error("formatter_failed");
      break;
    }
  }
  // A rewrite that comes with notes is treated as rejected, and it is used only for the log line.
  const std::optional<std::string> rejected = outcome.rewrite && !outcome.notes.empty()
                                                 ? std::optional<std::string>(dictation_text(*outcome.rewrite))
                                                 : std::nullopt;
  fw::log::debug(kLog, "Tivok formatter: backend={} {}ms guard={} rejected_rewrite={}", outcome.backend_label,
                 outcome.elapsed_ms, dictation_notes(outcome.notes), rejected ? *rejected : std::string("None"));
  // The comparison must come before text is overwritten, since it decides whether the formatter
  // changed anything. An unchanged text leaves post_processed_text unset.
  if (outcome.final_text != text) out.post_processed_text = outcome.final_text;
  text = outcome.final_text;
}

void run_british_spelling(std::string& text, PostProcessOutput& out) {
  const auto language = formatter::detect_language(text, {});
  // Only a text detected as another language is skipped; when no language is detected the spelling
  // pass still runs.
  if (language && *language != "en") return;
  std::string rewrite = spelling::apply_british_spelling(text);
  // Returning here keeps post_processed_text as an earlier stage left it, or unset, when no word
  // changed.
  if (rewrite == text) return;
  fw::log::debug(kLog, "British spelling applied");
  text = rewrite;
  out.post_processed_text = std::move(rewrite);
}

// Translation is a voice edit with the whole text as its selection and an instruction such as
// "translate to French". An output code without a known language name, or a failed edit, leaves
// text and out untouched.
void run_translation(const AppSettings& settings, const PostProcessContext& context, std::string& text,
                     PostProcessOutput& out) {
  const auto name = language_name_for_code(settings.output_language);
  if (!name) return;
  auto edit_llm = context.edit_llm ? context.edit_llm : std::make_shared<EditLlm>();
  auto translated = command::apply_voice_edit(settings, *edit_llm, context.formatter_folder, text,
                                              fmt::format("translate to {}", *name));
  if (!translated) {
    fw::log::warn(kLog, "Translation not applied: {}", translated.error());
    return;
  }
  // The result is copied into text first, because the next line moves it away.
  text = *translated;
  out.post_processed_text = std::move(translated).value();
}

}  // namespace

// Built on first use and then shared, so callers get a reference that stays valid for the rest of
// the run.
const nlohmann::json& transcription_schema() {
  static const nlohmann::json schema = {
      {"type", "object"},
      {"properties",
       {{"transcription", {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
      {"required", {"transcription"}},
      {"additionalProperties", false}};
  return schema;
}

std::string normalize_spoken_phrase(std::string_view text) { return snippets::normalize_phrase(text); }

// Used when the dictated text is sent as a message of its own, so the placeholder is dropped
// rather than filled: "Fix this: ${output}" becomes "Fix this:". The placeholder is 9 bytes long.
std::string substitute_output_placeholder(std::string_view prompt) {
  std::string out;
  for (size_t i = 0; i < prompt.size();) {
    if (prompt.substr(i).starts_with("${output}")) {
      i += 9;
    } else {
      out.push_back(prompt[i++]);
    }
  }
  return trimmed(out);
}

// Removes one think block, and only at the start of the text: "<think>plan</think> Hello" gives
// "Hello". Without an opening tag there, or without a closing one, the text comes back unchanged
// and untrimmed. The offsets 7 and 8 are the lengths of the two tags.
std::string strip_think_tags(std::string_view text) {
  const std::string_view t = formatter::strings::trim(text);
  if (!t.starts_with("<think>")) return std::string(text);
  const size_t close = t.find("</think>", 7);
  if (close == std::string_view::npos) return std::string(text);
  return trimmed(t.substr(close + 8));
}

// Drops the zero-width space, non-joiner and joiner and the byte order mark, wherever they stand.
// Other characters are copied as their original bytes.
std::string strip_invisible_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const char32_t c = formatter::strings::decode_at(text, i, &len);
    if (c != 0x200B && c != 0x200C && c != 0x200D && c != 0xFEFF) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Gives nullopt when the text matches no snippet, which lets the caller go on with the other
// stages.
std::optional<PostProcessOutput> snippet_output(std::string_view text, const std::vector<Snippet>& snippets) {
  const auto snippet = snippets::expand_snippet(text, snippets);
  if (!snippet) return std::nullopt;
  auto paste = snippets::render_for_paste(*snippet);
  PostProcessOutput out;
  out.text = std::move(paste.text);
  out.html = std::move(paste.html);
  out.from_snippet = true;
  return out;
}

// Checks the text, provider, model and prompt in turn and gives nullopt at the first one missing,
// so no request is sent with an incomplete setup. A provider with structured output is asked that
// way first; if that call fails, the plain request below is tried.
std::optional<std::string> language_model_result(const AppSettings& settings, const std::string& text) {
  if (formatter::strings::trim(text).empty()) {
    fw::log::debug(kLog, "Post-processing skipped because the transcription is empty");
    return std::nullopt;
  }
  const std::string& provider_id = settings.post_process_provider_id;
  const PostProcessProvider* provider = nullptr;
  // The loop does not stop at a match, so of several providers with the same id the last one is
  // used.
  for (const auto& p : settings.post_process_providers)
    if (p.id == provider_id) provider = &p;
  if (provider == nullptr) {
    fw::log::debug(kLog, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  const auto model_it = settings.post_process_models.find(provider_id);
  const std::string model = model_it == settings.post_process_models.end() ? "" : model_it->second;
  if (formatter::strings::trim(model).empty()) {
    fw::log::debug(kLog, "Post-processing skipped because provider '{}' has no model configured", provider_id);
    return std::nullopt;
  }
  if (!settings.post_process_selected_prompt_id) {
    fw::log::debug(kLog, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const LLMPrompt* prompt = find_prompt(settings, *settings.post_process_selected_prompt_id);
  if (prompt == nullptr) {
    fw::log::debug(kLog, "Post-processing skipped because prompt '{}' was not found",
                   *settings.post_process_selected_prompt_id);
    return std::nullopt;
  }
  if (formatter::strings::trim(prompt->prompt).empty()) {
    fw::log::debug(kLog, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  fw::log::debug(kLog, "Starting LLM post-processing with provider '{}' (model: {})", provider_id, model);
  const auto key_it = settings.post_process_api_keys.keys.find(provider_id);
  // A missing key becomes an empty string and does not stop the request, so a provider configured
  // without a key is still called.
  const std::string api_key = key_it == settings.post_process_api_keys.keys.end() ? "" : key_it->second;
  const bool reasoning_control = provider_id == "custom" || provider_id == "openrouter";

  if (provider->supports_structured_output) {
    fw::log::debug(kLog, "Using structured outputs for provider '{}'", provider_id);
    const std::string system_prompt = substitute_output_placeholder(prompt->prompt);
    // The on-device path returns whatever it gets, so it never reaches the chat completion calls
    // or the plain fallback.
    if (provider_id == "apple_intelligence") return on_device_result(system_prompt, text, model);
    auto reply = llm_client::send_chat_completion(*provider, api_key, model, text, system_prompt,
                                                  transcription_schema(), reasoning_control);
    if (reply) {
      // Two levels of failure are kept apart: a failed call falls through to the plain request,
      // while a successful call without content ends the stage.
      if (!reply->has_value()) {
        fw::log::error(kLog, "LLM API response has no content");
        return std::nullopt;
      }
      return structured_content(**reply, provider_id);
    }
    fw::log::warn(kLog, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider_id,
                  reply.error());
  }

  // The plain request carries the dictation inside the prompt. The scan covers the prompt only and
  // appends the text whole, so a "${output}" that occurs in the dictation itself is not expanded
  // again.
  std::string processed;
  for (size_t i = 0; i < prompt->prompt.size();) {
    if (std::string_view(prompt->prompt).substr(i).starts_with("${output}")) {
      processed += text;
      i += 9;
    } else {
      processed.push_back(prompt->prompt[i++]);
    }
  }
  fw::log::debug(kLog, "Processed prompt length: {} chars", processed.size());
  auto reply = llm_client::send_chat_completion(*provider, api_key, model, processed, std::nullopt, std::nullopt,
                                                reasoning_control);
  if (!reply) {
    fw::log::error(kLog, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
                   provider_id, reply.error());
    return std::nullopt;
  }
  if (!reply->has_value()) {
    fw::log::error(kLog, "LLM API response has no content");
    return std::nullopt;
  }
  std::string out = strip_invisible_characters(strip_think_tags(**reply));
  fw::log::debug(kLog, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider_id,
                 out.size());
  return out;
}

// Runs the stages on the calling thread and blocks until they finish. The helpers take text by
// reference, so what one leaves there is the next one's input.
PostProcessOutput post_process_with(const AppSettings& settings, const PostProcessContext& context,
                                    std::string text, const std::optional<std::string>& target, bool post_process,
                                    bool raw) {
  PostProcessOutput out;
  if (raw) {
    out.text = std::move(text);
    return out;
  }
  // A snippet's text is final: it skips the rewriting, code syntax, spelling and translation
  // below.
  if (auto snippet = snippet_output(text, settings.snippets)) return std::move(*snippet);

  if (post_process) {
    if (auto result = language_model_result(settings, text)) {
      // text takes a copy before the result is moved into out; the other way round it would
      // receive a moved-from string.
      text = *result;
      out.post_processed_text = std::move(*result);
      // The selected prompt id can be dereferenced here because language_model_result gives a
      // result only when it is set.
      if (const LLMPrompt* p = find_prompt(settings, *settings.post_process_selected_prompt_id))
        out.post_process_prompt = p->prompt;
    }
  } else {
    run_formatter(settings, context, target, text, out);
  }

  // This step runs after the rewriting so that its symbols are not reworded by it. It changes text
  // only; post_processed_text is not updated.
  if (target && devsyntax::is_terminal_app(*target)) text = devsyntax::apply_spoken_code_syntax(text);
  // British spelling and translation exclude each other: the first needs an empty output language,
  // the second a set one.
  if (settings.british_spelling && settings.output_language.empty()) run_british_spelling(text, out);
  if (!text.empty() && !settings.output_language.empty()) run_translation(settings, context, text, out);
  out.text = std::move(text);
  return out;
}

std::future<PostProcessOutput> post_process_transcript(fw::App& app, std::string text,
                                                       std::optional<std::string> target_app_bundle_id,
                                                       bool post_process, bool raw) {
  // Only the language model's rewriting needs a provider's key: the rest never waits for the keyring.
  AppSettings settings = post_process ? load_settings_with_keys(app) : load_settings(app);
  PostProcessContext context;
  // The local model is looked up only when the formatter will run, which is neither in a raw run
  // nor with the language model.
  if (!raw && !post_process) context.local_llm = formatter::local_llm_state(app);
  context.edit_llm = app.try_state<EditLlm>();
  context.formatter_folder = formatter::formatter_dir(app);
  // The run may be abandoned by a cancel and outlive the dictation: it keeps the manager, not the app.
  context.report_error = [manager = app.try_state<TivokManager>()](const std::string& kind) {
    if (manager) manager->report_error(kind);
  };
  // The task owns its settings, context and text, so the caller's values may go away first. The
  // lambda is mutable because the text is moved out of its capture.
  return fw::runtime().submit([settings = std::move(settings), context = std::move(context), text = std::move(text),
                               target = std::move(target_app_bundle_id), post_process, raw]() mutable {
    return post_process_with(settings, context, std::move(text), target, post_process, raw);
  });
}

}  // namespace tivok
