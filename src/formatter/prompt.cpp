/*
 * Turns the embedded prompt JSON into the chat messages for the formatter model.
 * parse_prompt_config checks the text strictly, and load_prompt_config runs it once and keeps the
 * result for the life of the program. system_prompt picks lines from that result by mode and tone,
 * and build_messages puts them in front of the example turns and the transcript. Whether examples
 * are sent is the caller's choice, for which model_uses_fewshot gives an answer by file name.
 */
#include "formatter/prompt.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "formatter/prompt_json.h"

namespace tivok::formatter {
namespace {

using nlohmann::json;

// The results are keys of "modes" in the JSON and must match its spelling. Light and Clean share
// one instruction, and a value outside the enum also falls back to "clean".
const char* mode_key(FormatMode mode) {
  switch (mode) {
    case FormatMode::Verbatim: return "verbatim";
    case FormatMode::Light: return "clean";
    case FormatMode::Clean: return "clean";
    case FormatMode::Polished: return "polished";
  }
  return "clean";
}

// Null means that no tone line is added; system_prompt tests for it before the lookup.
const char* tone_key(FormatTone tone) {
  switch (tone) {
    case FormatTone::Casual: return "casual";
    case FormatTone::Professional: return "professional";
    case FormatTone::Formal: return "formal";
    case FormatTone::None: break;
  }
  return nullptr;
}

fw::Result<std::string> text_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fw::err(std::string("missing key \"") + key + "\"");
  if (!it->is_string()) return fw::err(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

// Any key is accepted as long as its value is a text, so a misspelled mode or tone passes here and
// is later left out of the prompt without an error.
fw::Result<std::map<std::string, std::string>> text_map(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fw::err(std::string("missing key \"") + key + "\"");
  if (!it->is_object()) return fw::err(std::string("\"") + key + "\" is not an object");
  std::map<std::string, std::string> out;
  for (auto& [name, value] : it->items()) {
    if (!value.is_string()) return fw::err(std::string("\"") + key + "." + name + "\" is not a text");
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace

// Errors come back as text, and the first one found ends the parse. Keys that are not looked up,
// such as "version", are ignored.
fw::Result<FormatterPrompt> parse_prompt_config(std::string_view json_text) {
  // Each open object keeps the keys seen so far, to refuse a key given twice.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // The parsed document holds one value per key, so a repeated key can only be noticed while
  // parsing. The stack follows the nesting: "in" may occur in each example, but not twice in the
  // same one. Returning true keeps every value.
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      std::string key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  // The last argument turns exceptions off, so bad input gives a discarded value, which has to be
  // tested before anything else is read from doc.
  json doc = json::parse(json_text.begin(), json_text.end(), check, false);
  if (doc.is_discarded()) return fw::err("malformed JSON");
  if (!duplicate.empty()) return fw::err("key \"" + duplicate + "\" given twice");
  if (!doc.is_object()) return fw::err("the document is not an object");

  FormatterPrompt p;
  auto base = doc.find("base");
  if (base == doc.end() || !base->is_array()) return fw::err("\"base\" is missing or not a list");
  for (const auto& line : *base) {
    if (!line.is_string()) return fw::err("a \"base\" line is not a text");
    p.base.push_back(line.get<std::string>());
  }
  FW_TRY_ASSIGN(p.modes, text_map(doc, "modes"));
  FW_TRY_ASSIGN(p.tones, text_map(doc, "tones"));
  FW_TRY_ASSIGN(p.output, text_at(doc, "output"));
  FW_TRY_ASSIGN(p.compact, text_at(doc, "compact"));
  auto examples = doc.find("examples");
  if (examples == doc.end() || !examples->is_array()) return fw::err("\"examples\" is missing or not a list");
  for (const auto& e : *examples) {
    if (!e.is_object()) return fw::err("an example is not an object");
    PromptExample ex;
    FW_TRY_ASSIGN(ex.in, text_at(e, "in"));
    FW_TRY_ASSIGN(ex.out, text_at(e, "out"));
    p.examples.push_back(std::move(ex));
  }
  return p;
}

// The static local is initialised by the first call, and other threads calling meanwhile wait for
// it. The reference stays valid until the program exits.
const FormatterPrompt& load_prompt_config() {
  static const FormatterPrompt prompt = [] {
    auto parsed = parse_prompt_config(kPromptJson);
    if (!parsed) {
      std::fprintf(stderr, "formatter prompt.json is invalid: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return prompt;
}

// Joins the parts with line feeds in a fixed order: rules, mode, tone, output. The compact text
// replaces only the base rules. With the embedded JSON, Polished and Casual give 11 + 1 + 1 + 1 =
// 14 lines, and compact without a tone gives 3.
std::string system_prompt(FormatMode mode, FormatTone tone, bool compact) {
  const FormatterPrompt& p = load_prompt_config();
  std::vector<std::string> parts;
  if (compact) parts.push_back(p.compact);
  else parts = p.base;
  if (auto it = p.modes.find(mode_key(mode)); it != p.modes.end()) parts.push_back(it->second);
  if (const char* key = tone_key(tone))
    if (auto it = p.tones.find(key); it != p.tones.end()) parts.push_back(it->second);
  parts.push_back(p.output);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// Without examples the compact system prompt is used, with them the full one. The 11 embedded
// examples make 1 + 22 + 1 = 24 messages.
std::vector<nlohmann::json> build_messages(FormatMode mode, FormatTone tone, std::string_view transcript,
                                           bool fewshot) {
  // Example inputs and the real transcript get the same tags, which the system prompt refers to.
  // The assistant turns stay bare, as the model is told to output no tags.
  auto wrap = [](std::string_view t) { return "<transcript>\n" + std::string(t) + "\n</transcript>"; };
  std::vector<json> out;
  // nlohmann reads a braced list of pairs that each start with a string as an object, which is
  // what makes this a message and not an array.
  out.push_back({{"role", "system"}, {"content", system_prompt(mode, tone, !fewshot)}});
  if (fewshot) {
    for (const auto& e : load_prompt_config().examples) {
      out.push_back({{"role", "user"}, {"content", wrap(e.in)}});
      out.push_back({{"role", "assistant"}, {"content", e.out}});
    }
  }
  out.push_back({{"role", "user"}, {"content", wrap(transcript)}});
  return out;
}

// The first catalog entry with exactly this file name decides. A file not listed there gets
// examples unless its name starts with the 12 characters compared below, case included.
bool model_uses_fewshot(std::string_view filename, const std::vector<CatalogFewshot>& catalog) {
  for (const auto& entry : catalog)
    if (entry.filename == filename) return entry.fewshot;
  return !(filename.size() >= 12 && filename.substr(0, 12) == "Tivok-Format");
}

}  // namespace tivok::formatter
