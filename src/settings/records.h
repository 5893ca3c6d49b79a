#pragma once
// The records nested in the settings, with their JSON readers and both writers.
#include <map>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "settings/enums.h"

namespace tivok {

using nlohmann::json;

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
  // The compact answer form, members in declaration order.
  std::string write_json() const;
};

// A spelling fix noticed after a paste, waiting for the user's yes or no.
struct LearnSuggestion {
  std::string heard;
  std::string wanted;
  bool operator==(const LearnSuggestion&) const = default;
};

// "When I say `from`, write `to`."
struct Replacement {
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

// Centre of the dragged recording pill as fractions of its screen.
struct OverlayPoint {
  double x = 0;
  double y = 0;
  bool operator==(const OverlayPoint&) const = default;
};

struct Snippet {
  std::string trigger;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const LLMPrompt&) const = default;
  std::string write_json() const;
};

struct AppStyle {
  FormatMode mode = FormatMode::Clean;
  FormatTone tone = FormatTone::None;
  bool operator==(const AppStyle&) const = default;
};

// Provider id -> API key. A type of its own so that its values never reach a file or a log line.
struct SecretMap {
  std::map<std::string, std::string> keys;
  bool operator==(const SecretMap&) const = default;
};

// Store form: a document value (objects sorted by key).
json to_store_json(const ShortcutBinding& v);
json to_store_json(const LearnSuggestion& v);
json to_store_json(const Replacement& v);
json to_store_json(const OverlayPoint& v);
json to_store_json(const Snippet& v);
json to_store_json(const PostProcessProvider& v);
json to_store_json(const LLMPrompt& v);
json to_store_json(const AppStyle& v);

// Command-result form, members in declaration order.
void write_json(fw::JsonWriter& w, const ShortcutBinding& v);
void write_json(fw::JsonWriter& w, const LearnSuggestion& v);
void write_json(fw::JsonWriter& w, const Replacement& v);
void write_json(fw::JsonWriter& w, const OverlayPoint& v);
void write_json(fw::JsonWriter& w, const Snippet& v);
void write_json(fw::JsonWriter& w, const PostProcessProvider& v);
void write_json(fw::JsonWriter& w, const LLMPrompt& v);
void write_json(fw::JsonWriter& w, const AppStyle& v);

}  // namespace tivok

namespace fw::json_read {

template <> struct Reader<tivok::ShortcutBinding> { static Result<tivok::ShortcutBinding> read(const json& v); };
template <> struct Reader<tivok::LearnSuggestion> { static Result<tivok::LearnSuggestion> read(const json& v); };
template <> struct Reader<tivok::Replacement> { static Result<tivok::Replacement> read(const json& v); };
template <> struct Reader<tivok::OverlayPoint> { static Result<tivok::OverlayPoint> read(const json& v); };
template <> struct Reader<tivok::Snippet> { static Result<tivok::Snippet> read(const json& v); };
template <> struct Reader<tivok::PostProcessProvider> { static Result<tivok::PostProcessProvider> read(const json& v); };
template <> struct Reader<tivok::LLMPrompt> { static Result<tivok::LLMPrompt> read(const json& v); };
template <> struct Reader<tivok::AppStyle> { static Result<tivok::AppStyle> read(const json& v); };

// A JSON object whose members become the map's entries.
template <class V>
struct Reader<std::map<std::string, V>> {
  static Result<std::map<std::string, V>> read(const json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, V> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      FW_TRY_ASSIGN(V x, Reader<V>::read(it.value()));
      out.emplace(it.key(), std::move(x));
    }
    return out;
  }
};

template <> struct Reader<tivok::SecretMap> {
  static Result<tivok::SecretMap> read(const json& v) {
    FW_TRY_ASSIGN(auto keys, (Reader<std::map<std::string, std::string>>::read(v)));
    return tivok::SecretMap{std::move(keys)};
  }
};

}  // namespace fw::json_read
