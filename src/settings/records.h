#pragma once
// The records nested in the settings, with their JSON readers and both writers.
#include <map>
#include <optional>
#include <string>
#include <type_traits>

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

// Field tags of the lists below: whether a stored object must hold the field, and whether the
// field is the user's own text (kept out of the log's settings line unless asked for).
struct Required {};
struct MayBeAbsent {};
struct Shown {};
struct UserText {};

// X(field, presence, log), in declaration order: the one list per record that the store form,
// the answer writer, the reader and the log printer expand.
#define TIVOK_SHORTCUT_BINDING_FIELDS(X)                                                 \
  X(id, Required, Shown) X(name, Required, Shown) X(description, Required, Shown)        \
  X(default_binding, Required, Shown) X(current_binding, Required, Shown)
#define TIVOK_LEARN_SUGGESTION_FIELDS(X) X(heard, Required, UserText) X(wanted, Required, UserText)
#define TIVOK_REPLACEMENT_FIELDS(X) X(from, Required, UserText) X(to, Required, UserText)
#define TIVOK_OVERLAY_POINT_FIELDS(X) X(x, Required, Shown) X(y, Required, Shown)
#define TIVOK_SNIPPET_FIELDS(X) X(trigger, Required, UserText) X(text, Required, UserText)
#define TIVOK_POST_PROCESS_PROVIDER_FIELDS(X)                                            \
  X(id, Required, Shown) X(label, Required, Shown) X(base_url, Required, Shown)          \
  X(allow_base_url_edit, MayBeAbsent, Shown) X(models_endpoint, MayBeAbsent, Shown)      \
  X(supports_structured_output, MayBeAbsent, Shown)
#define TIVOK_LLM_PROMPT_FIELDS(X) X(id, Required, Shown) X(name, Required, Shown) X(prompt, Required, Shown)
#define TIVOK_APP_STYLE_FIELDS(X) X(mode, Required, Shown) X(tone, Required, Shown)

// R(type, field list) for every nested record.
#define TIVOK_SETTINGS_RECORDS(R)                                                        \
  R(ShortcutBinding, TIVOK_SHORTCUT_BINDING_FIELDS)                                      \
  R(LearnSuggestion, TIVOK_LEARN_SUGGESTION_FIELDS)                                      \
  R(Replacement, TIVOK_REPLACEMENT_FIELDS)                                               \
  R(OverlayPoint, TIVOK_OVERLAY_POINT_FIELDS)                                            \
  R(Snippet, TIVOK_SNIPPET_FIELDS)                                                       \
  R(PostProcessProvider, TIVOK_POST_PROCESS_PROVIDER_FIELDS)                             \
  R(LLMPrompt, TIVOK_LLM_PROMPT_FIELDS)                                                  \
  R(AppStyle, TIVOK_APP_STYLE_FIELDS)

// The record's name and a visit of its fields: f(name, member, required, user_text).
template <class T>
struct RecordFields;
#define TIVOK_VISIT_FIELD(field, presence, log) \
  f(#field, r.field, std::is_same_v<presence, Required>, std::is_same_v<log, UserText>);
#define TIVOK_RECORD_FIELDS(Type, FIELDS)                       \
  template <>                                                   \
  struct RecordFields<Type> {                                   \
    static constexpr const char* name = #Type;                  \
    template <class R, class F>                                 \
    static void visit(R& r, F&& f) {                            \
      FIELDS(TIVOK_VISIT_FIELD)                                 \
    }                                                           \
  };
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_FIELDS)
#undef TIVOK_RECORD_FIELDS
#undef TIVOK_VISIT_FIELD

template <class T>
concept SettingsRecord = requires { RecordFields<T>::name; };

// Store form: a document value (objects sorted by key). Command-result form: members in
// declaration order.
#define TIVOK_RECORD_FORMS(Type, FIELDS)    \
  json to_store_json(const Type& v);        \
  void write_json(fw::JsonWriter& w, const Type& v);
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_FORMS)
#undef TIVOK_RECORD_FORMS

}  // namespace tivok

namespace fw::json_read {

#define TIVOK_RECORD_READER(Type, FIELDS) \
  template <>                             \
  struct Reader<tivok::Type> {            \
    static Result<tivok::Type> read(const json& v); \
  };
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_READER)
#undef TIVOK_RECORD_READER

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
