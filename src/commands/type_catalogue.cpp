/*
 * Turns a table of compact text notations into structured type descriptions, built on demand and
 * once per name. Macros over the settings field lists spell C++ types as text, definitions() joins
 * that text with hand-written entries in one constant table, and refer() parses the entry of a
 * requested name, following the named types it mentions. The table is shared by the whole process,
 * while each TypeCollection keeps its own descriptions and registration order. Names are resolved
 * only in refer(), so a misspelt one aborts there and not while the table is built.
 */
#include "commands/type_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>
#include <utility>

#include "settings/app_settings.h"
#include "settings/enums.h"
#include "settings/records.h"

namespace tivok {
namespace {

using Shape = NamedTypeDesc::Shape;

// The notation of a settings field's C++ type.
template <class T>
struct Notation;
// The primary template is declared but never defined, so a settings field of a type without a
// specialisation fails to compile instead of getting a wrong notation.
template <> struct Notation<bool> { static std::string get() { return "bool"; } };
template <> struct Notation<uint16_t> { static std::string get() { return "uint16"; } };
template <> struct Notation<uint32_t> { static std::string get() { return "uint32"; } };
template <> struct Notation<uint64_t> { static std::string get() { return "uint64"; } };
template <> struct Notation<float> { static std::string get() { return "float32"; } };
template <> struct Notation<double> { static std::string get() { return "float64"; } };
template <> struct Notation<std::string> { static std::string get() { return "text"; } };
// Wrappers recurse into their element type: std::optional<std::vector<uint32_t>> gives "optional
// list of uint32", which parse_type reads back in the same nesting.
template <class T> struct Notation<std::optional<T>> { static std::string get() { return "optional " + Notation<T>::get(); } };
template <class T> struct Notation<std::vector<T>> { static std::string get() { return "list of " + Notation<T>::get(); } };
// Only maps with std::string keys match; another key type has no notation and does not compile.
template <class V> struct Notation<std::map<std::string, V>> { static std::string get() { return "map of text to " + Notation<V>::get(); } };
// The name returned here must also be a key of definitions(), because refer() aborts on a field
// type it cannot look up.
template <SettingsEnum E> struct Notation<E> { static std::string get() { return std::string(EnumSpec<E>::type_name); } };
#define TIVOK_NAMED(T) template <> struct Notation<T> { static std::string get() { return #T; } };
TIVOK_NAMED(ShortcutBinding)
TIVOK_NAMED(LearnSuggestion)
TIVOK_NAMED(Replacement)
TIVOK_NAMED(OverlayPoint)
TIVOK_NAMED(Snippet)
TIVOK_NAMED(PostProcessProvider)
TIVOK_NAMED(LLMPrompt)
TIVOK_NAMED(AppStyle)
TIVOK_NAMED(SecretMap)
#undef TIVOK_NAMED

template <class Codec>
std::string codec_notation(std::string plain) {
  // The codec overrides the notation of the C++ type. Where size_t and uint64_t are the same type,
  // the type alone could not tell "size" from "uint64".
  if constexpr (std::is_same_v<Codec, UsizeCodec>) return "size";
  return plain;
}

std::string app_settings_fields() {
  std::string out;
// Every entry ends in "; ", the last one too; the loop in definitions() that adds the "?" marks
// relies on it. A field `k` of type std::optional<std::string> gives "k optional text; ".
#define TIVOK_FIELD(key, type, codec, log) out += std::string(#key) + " " + codec_notation<codec>(Notation<type>::get()) + "; ";
  TIVOK_SETTINGS_FIELDS(TIVOK_FIELD)
#undef TIVOK_FIELD
  return out;
}

// "field type; " for every entry of a nested record's field list.
template <class Rec>
std::string record_fields();
// The type is taken from the member itself through decltype, so a changed field type changes the
// notation without an edit here.
#define TIVOK_FIELD_NOTATION(field, presence, log) \
  out += std::string(#field) + " " + Notation<std::remove_cvref_t<decltype(std::declval<Rec&>().field)>>::get() + "; ";
#define TIVOK_RECORD_NOTATION(Type, FIELDS) \
  template <>                               \
  std::string record_fields<Type>() {       \
    using Rec = Type;                       \
    std::string out;                        \
    FIELDS(TIVOK_FIELD_NOTATION)            \
    return out;                             \
  }
// Defines one specialisation per settings record. They have to stand before definitions(), which
// calls them for the same list of records.
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_NOTATION)
#undef TIVOK_RECORD_NOTATION
#undef TIVOK_FIELD_NOTATION

template <SettingsEnum E>
std::string variants_of() {
  std::string out;
  // Variants keep the order of EnumSpec. A name must not contain a space, since refer() splits the
  // text at spaces; the trailing space is harmless because split() drops empty pieces.
  for (auto n : EnumSpec<E>::names) out += std::string(n) + " ";
  return out;
}

struct Definition {
  Shape shape;
  // Records: "name type; name type"; a leading "?" marks a field that may be absent.
  // Enumerations: the variant names separated by spaces. Maps: the value type.
  std::string members;
  std::string reaches;  // owner-described records: the named types they reach, space-separated
  std::string doc;
  // Docs of fields and variants by name; a variant's field as "Variant.field".
  std::map<std::string, std::string, std::less<>> member_docs;
  // Enumerations: the fields of the variants that carry some, in the record notation.
  std::map<std::string, std::string, std::less<>> variant_fields;
};

const std::map<std::string, Definition, std::less<>>& definitions() {
  // Built on the first call and never changed afterwards. C++ runs the initialiser of a local
  // static once, even with concurrent first calls, so references into the table stay valid while
  // the program runs.
  static const std::map<std::string, Definition, std::less<>> defs = [] {
    std::map<std::string, Definition, std::less<>> d;
    // Each of the three helpers assigns a whole Definition. Using a name twice replaces the
    // earlier entry together with its docs, so docs and variant fields are filled in after the
    // helper call.
    auto record = [&](const char* name, std::string members) { d[name] = {Shape::Record, std::move(members), ""}; };
    auto owned = [&](const char* name, const char* reaches) { d[name] = {Shape::Record, "", reaches}; };
    auto enumeration = [&](const char* name, std::string variants) { d[name] = {Shape::Enumeration, std::move(variants), ""}; };

    // Records whose full shape the command registry fixes.
    record("ImplementationChangeResult", "success bool; reset_bindings list of text");
    record("GpuDeviceOption", "id text; name text; total_vram_mb size");
    record("AvailableAccelerators", "vocrin list of text; ort list of text; gpu_devices list of GpuDeviceOption");
    record("SecureInputStatus",
           "enabled bool; sustained bool; culprit_pid optional int32; culprit_name optional text; "
           "fallback_active bool; covered_bindings list of text; degraded_bindings list of text; "
           "uncovered_bindings list of text; recorder_blocked bool");
    record("KeyboardDiagnosticReport",
           "secure_input_enabled bool; culprit_pid optional int32; culprit_name optional text; key_down uint32; "
           "key_up uint32; flags_changed uint32; mouse uint32; duration_ms uint32");
    enumeration("Kind", "words streak saved");
    record("AchievementView", "id text; kind Kind; target uint32; progress uint32; unlocked_at optional int64");
    record("FormatterModelOption", "filename text; name text; size_bytes uint64; installed bool; selected bool");
    record("DiarizeStatus", "installed bool; size_bytes uint64");
    enumeration("MemoPhase", "idle recording transcribing done failed");
    record("MemoStatus",
           "phase MemoPhase; secs uint32; limit_secs uint32; hit_limit bool; live_count uint32; error optional text");
    // PermissionAccess gets its entry further down. The order of entries does not matter, because
    // the names inside a notation are looked up only once the table is complete.
    record("WindowsMicrophonePermissionStatus",
           "supported bool; overall_access PermissionAccess; device_access PermissionAccess; "
           "app_access PermissionAccess; desktop_app_access PermissionAccess");
    record("CustomSounds", "start bool; stop bool");
    record("ModelLoadStatus", "is_loaded bool; current_model optional text");
    record("ShortcutRefusal", "binding_id text; binding text; message text");
    record("ModelFolders", "speech optional text; formatter optional text; diarization optional text");
    record("ShortcutReach", "way text; session text; backend text; detail text; input_group text; toggle_command text; "
                            "cancel_command text");

    // The settings record and its nested records and enumerations.
    std::string settings;
    std::string all = app_settings_fields();
    for (size_t pos = 0; pos < all.size();) {  // every settings field may be absent
      // Relies on the closing "; " of every entry, so the search always finds one. "a bool; b
      // text; " becomes "?a bool; ?b text; ".
      size_t end = all.find("; ", pos);
      settings += "?" + all.substr(pos, end - pos) + "; ";
      pos = end + 2;
    }
    record("AppSettings", settings);
#define TIVOK_NESTED_RECORD(Type, FIELDS) record(#Type, record_fields<Type>());
    // Runs over the same list that generated record_fields, so a record added to that list gets
    // both its notation and its entry. The key is the type's spelling, which must match the name
    // that Notation returns for it.
    TIVOK_SETTINGS_RECORDS(TIVOK_NESTED_RECORD)
#undef TIVOK_NESTED_RECORD
    d["SecretMap"] = {Shape::Map, "text", ""};
    enumeration("ShortcutActivation", variants_of<ShortcutActivation>());
    enumeration("VadBackend", variants_of<VadBackend>());
    enumeration("ChineseScript", variants_of<ChineseScript>());
    enumeration("VocrinAcceleratorSetting", variants_of<VocrinAcceleratorSetting>());
    enumeration("OrtAcceleratorSetting", variants_of<OrtAcceleratorSetting>());
    enumeration("SoundTheme", variants_of<SoundTheme>());
    enumeration("OverlayPosition", variants_of<OverlayPosition>());
    enumeration("LogLevel", variants_of<LogLevel>());
    enumeration("ModelUnloadTimeout", variants_of<ModelUnloadTimeout>());
    enumeration("RecordingRetentionPeriod", variants_of<RecordingRetentionPeriod>());
    enumeration("PasteMethod", variants_of<PasteMethod>());
    enumeration("ClipboardHandling", variants_of<ClipboardHandling>());
    enumeration("AutoSubmitKey", variants_of<AutoSubmitKey>());
    enumeration("FormatMode", variants_of<FormatMode>());
    enumeration("FormatTone", variants_of<FormatTone>());
    enumeration("FormatBackend", variants_of<FormatBackend>());
    enumeration("Theme", variants_of<Theme>());
    enumeration("Look", variants_of<Look>());
    enumeration("KeyboardImplementation", variants_of<KeyboardImplementation>());
    enumeration("TypingTool", variants_of<TypingTool>());
    enumeration("OverlayStyle", variants_of<OverlayStyle>());

    // Audio devices.
    record("AudioDevice", "index text; name text; is_default bool");
    enumeration("PermissionAccess", "allowed denied unknown");

    // Records of subsystems built later: their owners fill in the fields.
    owned("BindingResponse", "ShortcutBinding");
    // There are no fields to discover the nested types from, so the second argument names them and
    // refer() registers them from it.
    owned("StatsView", "StreakInfo AppUsage DayWords");
    owned("StreakInfo", "");
    owned("AppUsage", "");
    owned("DayWords", "");
    owned("FormatterModelStatus", "");
    owned("Segment", "");
    owned("HistoryEntry", "");
    owned("PaginatedHistory", "HistoryEntry");
    record("ModelInfo",
           "id text; name text; description text; filename text; source ModelSource; size_mb uint64; "
           "is_downloaded bool; is_downloading bool; partial_size uint64; is_directory bool; "
           "engine_type EngineType; accuracy_score float32; speed_score float32; supports_translation bool; "
           "is_recommended bool; supported_languages list of text; supports_language_selection bool; "
           "is_custom bool; supports_streaming bool; supports_language_detection bool; size_is_approximate bool");
    // operator[] creates an entry when the key is missing, so the name must be spelt exactly as in
    // the call above; a different spelling would add a second entry with the Placeholder shape.
    d["ModelInfo"].doc = "A speech model the application can select, download or delete.";
    // Keys are matched against the field names of the notation. A field without an entry here,
    // such as `id`, ends up with an empty doc.
    d["ModelInfo"].member_docs = {
        {"size_mb", "Download size in mebibytes, rounded down."},
        {"partial_size", "Bytes already present of an unfinished download; 0 when there is none."},
        {"filename", "The model's file, or its folder when `is_directory` is set."},
        {"accuracy_score", "Relative accuracy, 0 to 1; 0 when the catalog gives none."},
        {"speed_score", "Relative speed, 0 to 1; 0 when the catalog gives none."},
        {"supports_language_selection", "More than one supported language, so the user may choose one."},
        {"is_custom", "A model put into the models folder that no catalog describes."},
        {"size_is_approximate", "`size_mb` is an estimate: the exact size of the file is not known."},
    };
    enumeration("ModelSource", "Url HuggingFace Local");
    d["ModelSource"].doc = "Where a model comes from and how it is obtained.";
    // Keys are variant names. Local has no entry and so carries no fields, while Url gets two:
    // `url`, always present, and `sha256`, whose type is optional.
    d["ModelSource"].variant_fields = {
        {"Url", "url text; sha256 optional text"},
        {"HuggingFace", "repo_id text; revision text"},
    };
    // "Url.sha256" is found because refer() puts the variant name and a dot before the field name
    // when it looks up a doc.
    d["ModelSource"].member_docs = {
        {"Url", "A direct download over HTTP from a URL."},
        {"Url.sha256", "Expected SHA-256 for integrity verification; `None` skips it."},
        {"HuggingFace", "A file inside a Hugging Face Hub repository, at a commit or branch."},
        {"Local", "Already present on disk; nothing is downloaded."},
    };
    enumeration("EngineType", "VocrinCpp Parakeet Moonshine MoonshineStreaming SenseVoice GigaAM Canary Cohere");
    d["EngineType"].doc = "The speech engine that runs a model.";
    d["EngineType"].member_docs = {
        {"VocrinCpp",
         "Any GGML or GGUF model loaded through the vocrin speech library; the architecture is read from the "
         "file, so this covers every family of the library."},
    };

    // Event payloads.
    owned("HistoryUpdatePayload", "HistoryEntry");
    record("StreamTextEvent", "committed text; tentative text");
    record("StreamPhaseEvent", "phase StreamPhase; kind StreamWorkKind");
    enumeration("StreamPhase", "listening working");
    enumeration("StreamWorkKind", "transcribing polishing");
    return d;
  }();
  return defs;
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// For mistakes in the tables or in a requested name, not for user input: there is no error to
// return, the process ends after the message.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "type catalogue: %s\n", message.c_str());
  std::abort();
}

TypeDesc parse_or_die(std::string_view notation) {
  auto t = parse_type(notation);
  if (!t) fatal(t.error());
  return std::move(t).value();
}

// The pieces are views into `s`, valid only as long as its text. Empty pieces are skipped, so "a b
// " split at " " gives "a" and "b", and an empty string gives nothing. `sep` must not be empty, or
// the loop would not advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find(sep);
    std::string_view part = s.substr(0, end);
    if (!part.empty()) out.push_back(part);
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + sep.size());
  }
  return out;
}

}  // namespace

// Only looks the name up; nothing is registered in a collection.
bool is_catalogue_type(std::string_view name) { return definitions().count(name) > 0; }

// Answers null for a name not yet referred to, even when the catalogue knows it. An unordered_map
// keeps its elements in place as it grows, so later registrations leave the pointer valid.
const NamedTypeDesc* TypeCollection::find(std::string_view name) const {
  auto it = types_.find(std::string(name));
  return it == types_.end() ? nullptr : &it->second;
}

// A name that occurs twice in `t` is harmless, since the second refer() returns at once.
void TypeCollection::refer_all(const TypeDesc& t) {
  std::vector<std::string> names;
  named_types(t, names);
  for (const auto& n : names) refer(n);
}

TypeDesc TypeCollection::refer(std::string_view name) {
  TypeDesc ref;
  ref.kind = TypeDesc::Kind::Named;
  ref.name = std::string(name);
  if (types_.count(ref.name)) return ref;  // described, or being described: a reference only

  auto def = definitions().find(name);
  if (def == definitions().end()) fatal(fmt::format("unknown type `{}`", name));
  // The entry goes in before any member is parsed. A type that reaches itself, directly or through
  // others, then meets the check above and gets a plain reference instead of recursing without
  // end.
  NamedTypeDesc& placeholder = types_[ref.name];
  placeholder.name = ref.name;
  placeholder.identity = fnv1a(name);
  // Recorded before the members are followed, so an outer type precedes the types it introduces:
  // AvailableAccelerators comes first, then GpuDeviceOption.
  order_.push_back(ref.name);

  const Definition& definition = def->second;
  auto doc_of = [&](const std::string& member) {
    auto it = definition.member_docs.find(member);
    return it == definition.member_docs.end() ? std::string() : it->second;
  };
  auto fields_of = [&](std::string_view notation, const std::string& doc_prefix) {
    std::vector<FieldDesc> fields;
    for (auto field : split(notation, "; ")) {
      FieldDesc f;
      // front() needs a non-empty piece, which split() guarantees. The mark is removed first so
      // that it does not become part of the name.
      if (field.front() == '?') {
        f.may_be_absent = true;
        field.remove_prefix(1);
      }
      // Cuts at the first space only, because the type may contain spaces itself: "culprit_pid
      // optional int32" gives the name `culprit_pid` and the type "optional int32".
      size_t space = field.find(' ');
      f.name = std::string(field.substr(0, space));
      f.type = parse_or_die(field.substr(space + 1));
      f.doc = doc_of(doc_prefix + f.name);
      refer_all(f.type);
      fields.push_back(std::move(f));
    }
    return fields;
  };

  // The description is built in a local copy that keeps the name and the identity. Until it is
  // stored at the end, the collection shows the type with the Placeholder shape.
  NamedTypeDesc desc = placeholder;
  desc.shape = definition.shape;
  desc.doc = definition.doc;
  if (desc.shape == Shape::Record) {
    // For owner-described records the notation is empty and yields no fields; only the `reaches`
    // names below lead further.
    desc.fields = fields_of(definition.members, "");
    for (auto r : split(definition.reaches, " ")) {
      desc.reaches.emplace_back(r);
      refer(r);
    }
  } else if (desc.shape == Shape::Enumeration) {
    for (auto v : split(definition.members, " ")) {
      VariantDesc variant{std::string(v), doc_of(std::string(v)), {}};
      if (auto f = definition.variant_fields.find(v); f != definition.variant_fields.end())
        variant.fields = fields_of(f->second, variant.name + ".");
      // The name is copied before the next statement moves the variant away, which keeps both
      // lists in the same order.
      desc.variants.push_back(variant.name);
      desc.variant_descs.push_back(std::move(variant));
    }
  } else if (desc.shape == Shape::Map) {
    // A map is described by its value type alone, as one field called "value". Named types inside
    // it are not registered here; SecretMap has text values and needs none.
    FieldDesc value{"value", parse_or_die(def->second.members), false};
    desc.fields.push_back(std::move(value));
  }
  // `placeholder` may have moved while the members were registered.
  types_[ref.name] = std::move(desc);
  return ref;
}

}  // namespace tivok
