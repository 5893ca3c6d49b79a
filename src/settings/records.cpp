#include "settings/records.h"

#include "settings/record_io.h"

namespace tivok {

json to_store_json(const ShortcutBinding& v) {
  return {{"id", v.id}, {"name", v.name}, {"description", v.description},
          {"default_binding", v.default_binding}, {"current_binding", v.current_binding}};
}
json to_store_json(const LearnSuggestion& v) { return {{"heard", v.heard}, {"wanted", v.wanted}}; }
json to_store_json(const Replacement& v) { return {{"from", v.from}, {"to", v.to}}; }
json to_store_json(const OverlayPoint& v) { return {{"x", v.x}, {"y", v.y}}; }
json to_store_json(const Snippet& v) { return {{"trigger", v.trigger}, {"text", v.text}}; }
json to_store_json(const PostProcessProvider& v) {
  return {{"id", v.id},
          {"label", v.label},
          {"base_url", v.base_url},
          {"allow_base_url_edit", v.allow_base_url_edit},
          {"models_endpoint", v.models_endpoint ? json(*v.models_endpoint) : json(nullptr)},
          {"supports_structured_output", v.supports_structured_output}};
}
json to_store_json(const LLMPrompt& v) { return {{"id", v.id}, {"name", v.name}, {"prompt", v.prompt}}; }
json to_store_json(const AppStyle& v) {
  return {{"mode", std::string(to_string(v.mode))}, {"tone", std::string(to_string(v.tone))}};
}

void write_json(fw::JsonWriter& w, const ShortcutBinding& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("description").string(v.description);
  w.key("default_binding").string(v.default_binding);
  w.key("current_binding").string(v.current_binding);
  w.end_object();
}
void write_json(fw::JsonWriter& w, const LearnSuggestion& v) {
  w.begin_object().key("heard").string(v.heard).key("wanted").string(v.wanted).end_object();
}
void write_json(fw::JsonWriter& w, const Replacement& v) {
  w.begin_object().key("from").string(v.from).key("to").string(v.to).end_object();
}
void write_json(fw::JsonWriter& w, const OverlayPoint& v) {
  w.begin_object().key("x").f64(v.x).key("y").f64(v.y).end_object();
}
void write_json(fw::JsonWriter& w, const Snippet& v) {
  w.begin_object().key("trigger").string(v.trigger).key("text").string(v.text).end_object();
}
void write_json(fw::JsonWriter& w, const PostProcessProvider& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("label").string(v.label);
  w.key("base_url").string(v.base_url);
  w.key("allow_base_url_edit").boolean(v.allow_base_url_edit);
  w.key("models_endpoint");
  if (v.models_endpoint) w.string(*v.models_endpoint);
  else w.null();
  w.key("supports_structured_output").boolean(v.supports_structured_output);
  w.end_object();
}
void write_json(fw::JsonWriter& w, const LLMPrompt& v) {
  w.begin_object().key("id").string(v.id).key("name").string(v.name).key("prompt").string(v.prompt).end_object();
}
void write_json(fw::JsonWriter& w, const AppStyle& v) {
  w.begin_object().key("mode").string(to_string(v.mode)).key("tone").string(to_string(v.tone)).end_object();
}

std::string ShortcutBinding::write_json() const {
  fw::JsonWriter w;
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

using namespace tivok;

Result<ShortcutBinding> Reader<ShortcutBinding>::read(const json& v) {
  ShortcutBinding r;
  FW_TRY(read_record(v, "ShortcutBinding",
                     {field("id", r.id), field("name", r.name), field("description", r.description),
                      field("default_binding", r.default_binding), field("current_binding", r.current_binding)}));
  return r;
}

Result<LearnSuggestion> Reader<LearnSuggestion>::read(const json& v) {
  LearnSuggestion r;
  FW_TRY(read_record(v, "LearnSuggestion", {field("heard", r.heard), field("wanted", r.wanted)}));
  return r;
}

Result<Replacement> Reader<Replacement>::read(const json& v) {
  Replacement r;
  FW_TRY(read_record(v, "Replacement", {field("from", r.from), field("to", r.to)}));
  return r;
}

Result<OverlayPoint> Reader<OverlayPoint>::read(const json& v) {
  OverlayPoint r;
  FW_TRY(read_record(v, "OverlayPoint", {field("x", r.x), field("y", r.y)}));
  return r;
}

Result<Snippet> Reader<Snippet>::read(const json& v) {
  Snippet r;
  FW_TRY(read_record(v, "Snippet", {field("trigger", r.trigger), field("text", r.text)}));
  return r;
}

Result<PostProcessProvider> Reader<PostProcessProvider>::read(const json& v) {
  PostProcessProvider r;
  FW_TRY(read_record(v, "PostProcessProvider",
                     {field("id", r.id), field("label", r.label), field("base_url", r.base_url),
                      field("allow_base_url_edit", r.allow_base_url_edit, false),
                      field("models_endpoint", r.models_endpoint, false),
                      field("supports_structured_output", r.supports_structured_output, false)}));
  return r;
}

Result<LLMPrompt> Reader<LLMPrompt>::read(const json& v) {
  LLMPrompt r;
  FW_TRY(read_record(v, "LLMPrompt", {field("id", r.id), field("name", r.name), field("prompt", r.prompt)}));
  return r;
}

Result<AppStyle> Reader<AppStyle>::read(const json& v) {
  AppStyle r;
  FW_TRY(read_record(v, "AppStyle", {field("mode", r.mode), field("tone", r.tone)}));
  return r;
}

}  // namespace fw::json_read
