/*
 * Converts the nested settings records to and from JSON, in a sorted store form and a compact
 * answer form. All three directions go through RecordFields::visit, so a field added to a record's
 * list in records.h is stored, answered and read without changes here, given an overload for its
 * type. The macros stamp out the public functions for each record from the templates.
 */
#include "settings/records.h"

#include <vector>

#include "settings/record_io.h"

namespace tivok {
namespace {

json store_value(const std::string& v) { return v; }
json store_value(bool v) { return v; }
json store_value(double v) { return v; }
// An absent value is stored as null; the member itself is still written.
json store_value(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
template <SettingsEnum E>
json store_value(E v) {
  return std::string(to_string(v));
}

void write_value(fw::JsonWriter& w, const std::string& v) { w.string(v); }
void write_value(fw::JsonWriter& w, bool v) { w.boolean(v); }
void write_value(fw::JsonWriter& w, double v) { w.f64(v); }
void write_value(fw::JsonWriter& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
template <SettingsEnum E>
void write_value(fw::JsonWriter& w, E v) {
  w.string(to_string(v));
}

template <SettingsRecord T>
json record_store_json(const T& r) {
  json o = json::object();
  RecordFields<T>::visit(r, [&](const char* name, const auto& v, bool, bool) { o[name] = store_value(v); });
  return o;
}

// Writes members in the order of the field list, since the writer streams them as they are
// visited.
template <SettingsRecord T>
void record_write_json(fw::JsonWriter& w, const T& r) {
  w.begin_object();
  RecordFields<T>::visit(r, [&](const char* name, const auto& v, bool, bool) {
    w.key(name);
    write_value(w, v);
  });
  w.end_object();
}

}  // namespace

#define TIVOK_RECORD_FORMS(Type, FIELDS)                                                 \
  json to_store_json(const Type& v) { return record_store_json(v); }                     \
  void write_json(fw::JsonWriter& w, const Type& v) { record_write_json(w, v); }
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_FORMS)
#undef TIVOK_RECORD_FORMS

std::string ShortcutBinding::write_json() const {
  fw::JsonWriter w;
  // The qualification is needed: inside the member function a plain write_json would find the
  // member, not the free function.
  tivok::write_json(w, *this);
  return w.take();
}

std::string LLMPrompt::write_json() const {
  fw::JsonWriter w;
  tivok::write_json(w, *this);
  return w.take();
}

}  // namespace tivok

namespace fw::json_read {
namespace {

// The field readers hold references into `r`, so it must outlive them. A field that may be absent
// keeps its initial value, such as false for allow_base_url_edit. On failure the half-filled
// record is dropped.
template <tivok::SettingsRecord T>
Result<T> read_settings_record(const json& v) {
  T r;
  std::vector<tivok::FieldReader> fields;
  tivok::RecordFields<T>::visit(r, [&](const char* name, auto& member, bool required, bool) {
    fields.push_back(tivok::field(name, member, required));
  });
  FW_TRY(tivok::read_record(v, tivok::RecordFields<T>::name, fields));
  return r;
}

}  // namespace

#define TIVOK_RECORD_READER(Type, FIELDS) \
  Result<tivok::Type> Reader<tivok::Type>::read(const json& v) { return read_settings_record<tivok::Type>(v); }
TIVOK_SETTINGS_RECORDS(TIVOK_RECORD_READER)
#undef TIVOK_RECORD_READER

}  // namespace fw::json_read
