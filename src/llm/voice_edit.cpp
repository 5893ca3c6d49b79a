/*
 * Carries out one spoken edit: the selection and the instruction are checked, put to a model, and
 * the answer is cleaned and judged before it is returned. The local edit model is asked first,
 * with example exchanges in its messages; the on-device model gets the same system text and user
 * text without the examples. Refusals come back as errors holding a short code, and a failed model
 * call passes its own error on. An edit installed through the setter takes the place of this whole
 * path, checks included.
 */
#include "llm/voice_edit.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "apple_intelligence/apple_intelligence.h"
#include "base/json_read.h"
#include "base/log.h"
#include "formatter/text.h"
#include "llm/model_catalog.h"
#include "log_target.h"

namespace tivok::command {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::command");
constexpr size_t kMaxSelection = 6000;
constexpr size_t kMaxInstructionWords = 40;

// Counts code points, not bytes, so the limits below treat accented and plain letters alike.
size_t char_count(const std::string& s) { return text::to_u32(s).size(); }

// Works on code points, so a cut cannot fall inside a multi-byte character. Text of whitespace
// alone leaves `b == e` and gives an empty string.
std::string trim_ws(const std::string& s) {
  const std::u32string u = text::to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && text::is_whitespace(u[b])) ++b;
  while (e > b && text::is_whitespace(u[e - 1])) --e;
  return text::to_utf8(std::u32string_view(u).substr(b, e - b));
}

// A text shorter than the prefix is safe here: `substr` from 0 yields what there is, and the
// comparison is false.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

fw::Result<std::string> field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return fw::json_read::invalid_type(obj, "a map");
  auto it = obj.find(key);
  if (it == obj.end()) return fw::err("missing field `{}`", key);
  return fw::json_read::read_string(*it);
}

fw::Result<CommandPrompt> parse_prompt(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fw::err("{}", e.what());
  }
  CommandPrompt p;
  FW_TRY_ASSIGN(p.system, field(doc, "system"));
  // `field` has already refused a document that is not an object, so this lookup works on a map.
  auto ex = doc.find("examples");
  if (ex == doc.end() || !ex->is_array()) return fw::err("missing field `examples`");
  for (const auto& e : *ex) {
    Shot s;
    FW_TRY_ASSIGN(s.instruction, field(e, "instruction"));
    FW_TRY_ASSIGN(s.text, field(e, "text"));
    FW_TRY_ASSIGN(s.out, field(e, "out"));
    p.examples.push_back(std::move(s));
  }
  return p;
}

// The examples and the real request both go through this layout, so the model sees the request in
// the form its examples taught.
std::string user_text(const std::string& instruction, const std::string& text) {
  return "INSTRUCTION: " + instruction + "\n\nTEXT:\n" + text;
}

}  // namespace

const CommandPrompt& load_command_prompt() {
  static const CommandPrompt prompt = [] {
    auto parsed = parse_prompt(std::string(embedded_command_prompt()));
    if (!parsed) {
      fw::log::error(kLog, "command prompt.json is valid: {}", parsed.error());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return prompt;
}

nlohmann::json build_edit_user_message(const std::string& instruction, const std::string& text) {
  return {{"role", "user"}, {"content", user_text(instruction, text)}};
}

fw::Result<std::string> edit_with_apple_llm(const std::string& instruction, const std::string& text) {
  return ondevice::process_text_with_apple_llm(load_command_prompt().system, user_text(instruction, text), 0);
}

bool edit_model_available(const std::filesystem::path& formatter_folder) {
  // Its metadata can be read; the size is not the catalog's business here (downloads land under
  // this name only when complete).
  std::error_code ec;
  (void)std::filesystem::status(formatter_folder / download::kEditModelFile, ec);
  return !ec;
}

// Decides whether the words sound like an order and not a question or greeting. An instruction of
// 1 to 40 words passes unless its first word is one of the openers; then it must also contain
// "rewrite", "shorter" or "translate". "Can you make this shorter" passes through "shorter", while
// "what time is it" is refused.
bool is_edit_instruction(const std::string& instruction) {
  const std::string lower = text::to_lower_full(trim_ws(instruction));
  const std::u32string u = text::to_u32(lower);
  const auto words = text::split_whitespace(u);
  if (words.empty() || words.size() > kMaxInstructionWords) return false;
  static const char* kOpeners[] = {"is",    "do",    "hi",   "who",  "why",   "how",   "are",    "can",   "hey",
                                   "what",  "when",  "does", "where", "could", "hello", "what's", "thanks"};
  const std::string first = text::to_utf8(words[0]);
  if (std::none_of(std::begin(kOpeners), std::end(kOpeners), [&](const char* w) { return first == w; })) return true;
  return lower.find("rewrite") != std::string::npos || lower.find("shorter") != std::string::npos ||
         lower.find("translate") != std::string::npos;
}

// Grows with the selection up to a ceiling: 100 characters give 2 * 100 + 128 = 328 tokens, and
// from 960 characters on the result stays at 2048. The minimum is taken before the cast, so the
// value fits 32 bits.
uint32_t edit_token_budget(size_t selection_chars) {
  return static_cast<uint32_t>(std::min<size_t>(2 * selection_chars + 128, 2048));
}

std::string clean_edit_answer(const std::string& answer, const std::string& selection) {
  std::string out = trim_ws(answer);
  // The reasoning block goes first, since the later steps look at the ends of the answer. 7 and 8
  // are the lengths of the opening and closing tags. Text after a second closing tag is dropped
  // too, and a block that is never closed is left as it is.
  if (starts_with(out, "<think>")) {
    const std::string rest = out.substr(7);
    const auto close = rest.find("</think>");
    if (close != std::string::npos) {
      std::string after = rest.substr(close + 8);
      const auto next = after.find("</think>");
      if (next != std::string::npos) after.resize(next);
      out = trim_ws(after);
    }
  }
  // Strips backticks from both ends and keeps those inside: for "```abc```" the first other
  // character is at 3 and the last at 5, so 5 - 3 + 1 = 3 characters stay. An answer of backticks
  // alone becomes empty and is later rejected.
  const auto b = out.find_first_not_of('`');
  if (b == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(b, out.find_last_not_of('`') - b + 1);
  }
  out = trim_ws(out);
  const std::string sel = trim_ws(selection);
  // Quotes around the answer are taken as the model's own unless the selection itself began with
  // one.
  if (out.size() > 2 && out.front() == '"' && out.back() == '"' && (sel.empty() || sel.front() != '"'))
    out = trim_ws(out.substr(1, out.size() - 2));
  return out;
}

std::string check_edit_answer(const std::string& cleaned, const std::string& selection) {
  if (cleaned.empty()) return "rejected-empty";
  // A 10-character selection allows an answer of 6 * 10 + 200 = 260 characters. An empty selection
  // counts as one character and allows 206.
  if (char_count(cleaned) > 6 * std::max<size_t>(char_count(selection), 1) + 200) return "rejected-too-long";
  const std::string a = text::to_lower_full(cleaned), s = text::to_lower_full(selection);
  static const char* kChatter[] = {"here is",  "here's", "sure,",    "sure!",          "certainly",
                                   "i cannot", "i can't", "as an ai", "the edited text"};
  // An opening phrase counts as chatter when the selection does not start with it too, so editing
  // a text that begins with "Certainly" can keep that word.
  for (const char* p : kChatter)
    if (starts_with(a, p) && !starts_with(s, p)) return "rejected-chatter";
  return "";
}

nlohmann::json build_edit_messages(const std::string& instruction, const std::string& selection) {
  const auto& prompt = load_command_prompt();
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", prompt.system}});
  // Each example becomes a user turn and the assistant's reply, so roles alternate and the real
  // request comes last, as the turn to be answered.
  for (const auto& shot : prompt.examples) {
    messages.push_back(build_edit_user_message(shot.instruction, shot.text));
    messages.push_back({{"role", "assistant"}, {"content", shot.out}});
  }
  messages.push_back(build_edit_user_message(instruction, selection));
  return messages;
}

namespace {
std::mutex g_edit_mu;
VoiceEdit g_edit;
}  // namespace

void set_voice_edit(VoiceEdit edit) {
  std::lock_guard lock(g_edit_mu);
  g_edit = std::move(edit);
}

fw::Result<std::string> apply_voice_edit(const AppSettings& settings, llm::EditLlm& edit_llm,
                                         const std::filesystem::path& formatter_folder, const std::string& selection,
                                         const std::string& instruction) {
  VoiceEdit replaced;
  {
    // The function is copied under the lock and called after its release, so a long edit does not
    // block the setter, and the edit may call the setter itself without deadlock.
    std::lock_guard lock(g_edit_mu);
    replaced = g_edit;
  }
  if (replaced) return replaced(settings, edit_llm, formatter_folder, selection, instruction);
  const size_t selection_chars = char_count(selection);
  // Both refusals come before the model is chosen, so a bad request costs no server start and
  // reports its own code even when no model is there.
  if (selection_chars > kMaxSelection) return fw::err("selection-too-long");
  if (!is_edit_instruction(instruction)) return fw::err("not-an-instruction");
  std::string answer;
  if (edit_model_available(formatter_folder)) {
    FW_TRY_ASSIGN(answer, edit_llm.llm().complete(formatter_folder / download::kEditModelFile,
                                                  build_edit_messages(instruction, selection),
                                                  edit_token_budget(selection_chars)));
  } else if (settings.format_backend != FormatBackend::Off && ::is_apple_intelligence_available() == 1) {
    FW_TRY_ASSIGN(answer, edit_with_apple_llm(instruction, selection));
  } else {
    return fw::err("model-missing");
  }
  const std::string cleaned = clean_edit_answer(answer, selection);
  // The check needs the cleaned text: fences, quotes or a reasoning block would hide a chatty
  // opening and add to the length.
  if (auto code = check_edit_answer(cleaned, selection); !code.empty()) return fw::err(code);
  return cleaned;
}

}  // namespace tivok::command
