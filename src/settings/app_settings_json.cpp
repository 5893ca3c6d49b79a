// Both JSON forms of AppSettings and its reader.
#include <functional>
#include <unordered_map>

#include "settings/app_settings.h"
#include "settings/defaults.h"

namespace tivok {
namespace {

using fw::JsonWriter;

// ---- store form ----
template <class T>
json store(const std::optional<T>& v);
template <class T>
json store(const std::vector<T>& v);
template <class V>
json store(const std::map<std::string, V>& m);
json store(bool v) { return v; }
json store(uint16_t v) { return v; }
json store(uint32_t v) { return v; }
json store(uint64_t v) { return v; }
json store(float v) { return static_cast<double>(v); }  // widened: 0.7f is stored as 0.699999988079071
json store(double v) { return v; }
json store(const std::string& v) { return v; }
template <SettingsEnum E>
json store(E v) {
  return std::string(to_string(v));
}
template <SettingsRecord R>
json store(const R& v) {
  return to_store_json(v);
}
template <class T>
json store(const std::optional<T>& v) {
  return v ? store(*v) : json(nullptr);
}
template <class T>
json store(const std::vector<T>& v) {
  json a = json::array();
  for (const auto& x : v) a.push_back(store(x));
  return a;
}
template <class V>
json store(const std::map<std::string, V>& m) {
  json o = json::object();
  for (const auto& [k, x] : m) o[k] = store(x);
  return o;
}

template <class T>
json store_field(const T& v, DefaultCodec) { return store(v); }
json store_field(uint64_t v, UsizeCodec) { return v; }
json store_field(const std::optional<std::string>& v, GpuDeviceCodec) { return store(v); }
json store_field(const SecretMap& v, ApiKeysCodec) {
  json o = json::object();
  for (const auto& [id, key] : v.keys) o[id] = "";
  return o;
}

// ---- command-result form ----
template <class T>
void write(JsonWriter& w, const std::optional<T>& v);
template <class T>
void write(JsonWriter& w, const std::vector<T>& v);
template <class V>
void write(JsonWriter& w, const std::map<std::string, V>& m);
void write(JsonWriter& w, bool v) { w.boolean(v); }
void write(JsonWriter& w, uint16_t v) { w.uint(v); }
void write(JsonWriter& w, uint32_t v) { w.uint(v); }
void write(JsonWriter& w, uint64_t v) { w.uint(v); }
void write(JsonWriter& w, float v) { w.f32(v); }
void write(JsonWriter& w, double v) { w.f64(v); }
void write(JsonWriter& w, const std::string& v) { w.string(v); }
template <SettingsEnum E>
void write(JsonWriter& w, E v) {
  w.string(to_string(v));
}
template <class R>
  requires requires(JsonWriter& w, const R& r) { tivok::write_json(w, r); }
void write(JsonWriter& w, const R& v) {
  tivok::write_json(w, v);
}
template <class T>
void write(JsonWriter& w, const std::optional<T>& v) {
  if (v) write(w, *v);
  else w.null();
}
template <class T>
void write(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write(w, x);
  w.end_array();
}
template <class V>
void write(JsonWriter& w, const std::map<std::string, V>& m) {
  w.begin_object();
  for (const auto& [k, x] : m) {
    w.key(k);
    write(w, x);
  }
  w.end_object();
}
void write(JsonWriter& w, const SecretMap& v) { write(w, v.keys); }

template <class T, class C>
void write_field(JsonWriter& w, const T& v, C) {
  write(w, v);
}

// ---- reader ----
template <class T>
fw::Result<T> read_field(const json& v, DefaultCodec) {
  return fw::json_read::read<T>(v);
}
template <class T>
fw::Result<T> read_field(const json& v, ApiKeysCodec) {
  return fw::json_read::read<T>(v);
}
template <class T>
fw::Result<T> read_field(const json& v, UsizeCodec) {
  return fw::json_read::read_unsigned(v, UINT64_MAX, "usize");
}
template <class T>
fw::Result<T> read_field(const json& v, GpuDeviceCodec) {
  if (v.is_null() || v.is_number()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
  return fw::err("vocrin GPU device must be a string, integer, or null");
}

using FieldRead = std::function<fw::Result<void>(const json&, AppSettings&)>;

const std::unordered_map<std::string_view, FieldRead>& field_readers() {
  static const std::unordered_map<std::string_view, FieldRead> readers = {
#define TIVOK_READER(name, type, codec, log)                                         \
  {#name, [](const json& v, AppSettings& s) -> fw::Result<void> {               \
     FW_TRY_ASSIGN(s.name, read_field<type>(v, codec{}));                       \
     return {};                                                                 \
   }},
      TIVOK_SETTINGS_FIELDS(TIVOK_READER)
#undef TIVOK_READER
  };
  return readers;
}

}  // namespace

const std::vector<std::string_view>& settings_keys() {
  static const std::vector<std::string_view> keys = {
#define TIVOK_KEY(name, type, codec, log) #name,
      TIVOK_SETTINGS_FIELDS(TIVOK_KEY)
#undef TIVOK_KEY
  };
  return keys;
}

AppSettings missing_key_defaults() {
  AppSettings s = get_default_settings();
  s.bindings.clear();
  s.reliable_paste = false;
  s.chinese_script = ChineseScript::AsTranscribed;
  return s;
}

json AppSettings::to_json() const {
  json o = json::object();
#define TIVOK_STORE(name, type, codec, log) o[#name] = store_field(name, codec{});
  TIVOK_SETTINGS_FIELDS(TIVOK_STORE)
#undef TIVOK_STORE
  return o;
}

std::string AppSettings::write_json() const {
  JsonWriter w;
  w.begin_object();
#define TIVOK_WRITE(name, type, codec, log) \
  w.key(#name);                        \
  write_field(w, name, codec{});
  TIVOK_SETTINGS_FIELDS(TIVOK_WRITE)
#undef TIVOK_WRITE
  w.end_object();
  return w.take();
}

fw::Result<AppSettings> AppSettings::from_json(const json& v) {
  if (!v.is_object()) return fw::json_read::invalid_type(v, "struct AppSettings");
  AppSettings s = missing_key_defaults();
  const auto& readers = field_readers();
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto r = readers.find(it.key());
    if (r == readers.end()) continue;  // legacy or unknown member
    FW_TRY(r->second(it.value(), s));
  }
  return s;
}

}  // namespace tivok
