/*
 * Reads the catalog document into typed records and stops at the first defect. The text is first
 * parsed into a JSON tree with a check for repeated keys, then one reader per record type checks
 * the required keys and copies the fields. An error at any depth passes up unchanged and no
 * partial catalog is returned. The embedded document takes the same path once, and its result is
 * shared for the rest of the run.
 */
#include "catalog/catalog.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/json_read.h"

namespace tivok {
namespace {

using nlohmann::json;
namespace jr = fw::json_read;

// Thrown by the parser callback to leave the parse with the offending key; parse_strict catches
// it, so it does not reach callers.
struct DuplicateField {
  std::string key;
};

fw::Result<json> parse_strict(std::string_view text) {
  // One set of keys for each object that is open, innermost last. The same key may appear in
  // different objects: {"a":{"b":1},"b":2} passes, while {"a":1,"a":2} fails at the second "a".
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) throw DuplicateField{parsed.get<std::string>()};
        break;
      default: break;
    }
    // True tells the parser to keep the value; false would drop it from the tree.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateField& d) {
    return fw::err("duplicate field `{}`", d.key);
  } catch (const json::exception& e) {
    return fw::err("{}", e.what());
  }
}

// Looks at presence alone. The type of a value is checked later, when field or a record reader
// takes it.
fw::Result<void> require(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!obj.contains(k)) return fw::err("missing field `{}`", k);
  return fw::ok();
}

// Reads `key` as T when present; leaves `out` unchanged when absent.
template <class T>
fw::Result<void> field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // Absence is no error here, so the default in the record stands. Required keys have to go
  // through require first.
  if (it == obj.end()) return fw::ok();
  FW_TRY_ASSIGN(out, jr::read<T>(*it));
  return fw::ok();
}

// A file of a repository: a relative path of plain components (no "." or "..", no empty part).
bool is_repository_path(std::string_view path) {
  // An embedded zero byte would cut the name short wherever it is used as a C string.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Empty parts also rule out a leading slash, a trailing slash and a double one: "/a", "a/" and
    // "a//b" all fail, while "a/b.gguf" passes as "a" and "b.gguf".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

fw::Result<QuantFile> read_file(const json& v) {
  if (!v.is_object()) return jr::invalid_type(v, "struct QuantFile");
  FW_TRY(require(v, {"filename", "quant"}));
  // The exact size where it is known, otherwise an estimate; one of the two.
  if (!v.contains("size_bytes") && !v.contains("approx_size_mb")) return fw::err("missing field `size_bytes`");
  QuantFile f;
  FW_TRY(field(v, "filename", f.filename));
  if (!is_repository_path(f.filename)) return fw::err("invalid file name `{}`", f.filename);
  FW_TRY(field(v, "quant", f.quant));
  FW_TRY(field(v, "size_bytes", f.size_bytes));
  FW_TRY(field(v, "approx_size_mb", f.approx_size_mb));
  // The earlier test saw just the keys; this one sees the values read, so a returned file has at
  // least one size set.
  if (!f.size_bytes && !f.approx_size_mb) return fw::err("missing field `size_bytes`");
  FW_TRY(field(v, "sha256", f.sha256));
  return f;
}

fw::Result<CatalogCaps> read_caps(const json& v) {
  if (!v.is_object()) return jr::invalid_type(v, "struct CatalogCaps");
  FW_TRY(require(v, {"streaming", "translate", "lang_detect"}));
  CatalogCaps c;
  FW_TRY(field(v, "streaming", c.streaming));
  FW_TRY(field(v, "translate", c.translate));
  FW_TRY(field(v, "lang_detect", c.lang_detect));
  return c;
}

fw::Result<CatalogModel> read_model(const json& v) {
  if (!v.is_object()) return jr::invalid_type(v, "struct CatalogModel");
  // Fields read below but not named here are optional. A missing license, for example, leaves an
  // empty string.
  FW_TRY(require(v, {"id", "name", "description", "languages", "capabilities", "files"}));
  CatalogModel m;
  FW_TRY(field(v, "id", m.id));
  FW_TRY(field(v, "revision", m.revision));
  FW_TRY(field(v, "name", m.name));
  FW_TRY(field(v, "architecture", m.architecture));
  FW_TRY(field(v, "description", m.description));
  FW_TRY(field(v, "license", m.license));
  FW_TRY(field(v, "languages", m.languages));
  // The at calls in this function cannot throw for a missing key, because require has already
  // found it.
  FW_TRY_ASSIGN(m.capabilities, read_caps(v.at("capabilities")));
  FW_TRY(field(v, "speed_score", m.speed_score));
  FW_TRY(field(v, "accuracy_score", m.accuracy_score));
  const json& files = v.at("files");
  if (!files.is_array()) return jr::invalid_type(files, "a sequence");
  for (const auto& f : files) {
    // One bad file rejects the whole model, and through parse_catalog the whole document.
    FW_TRY_ASSIGN(auto file, read_file(f));
    m.files.push_back(std::move(file));
  }
  FW_TRY(field(v, "default_quant", m.default_quant));
  FW_TRY(field(v, "recommended", m.recommended));
  FW_TRY(field(v, "recommended_rank", m.recommended_rank));
  return m;
}

}  // namespace

fw::Result<Catalog> parse_catalog(std::string_view text) {
  FW_TRY_ASSIGN(json doc, parse_strict(text));
  if (!doc.is_object()) return jr::invalid_type(doc, "struct Catalog");
  FW_TRY(require(doc, {"models"}));
  Catalog c;
  FW_TRY(field(doc, "mirrors", c.mirrors));
  const json& models = doc.at("models");
  if (!models.is_array()) return jr::invalid_type(models, "a sequence");
  for (const auto& m : models) {
    FW_TRY_ASSIGN(auto model, read_model(m));
    c.models.push_back(std::move(model));
  }
  return c;
}

const Catalog& catalog() {
  // A local static is initialized once even when several threads arrive together, and the returned
  // reference stays valid until the program exits.
  static const Catalog parsed = [] {
    auto r = parse_catalog(embedded_catalog_json());
    if (!r.ok()) {
      std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema: %s\n",
                   r.error().c_str());
      std::abort();
    }
    return std::move(r).value();
  }();
  return parsed;
}

}  // namespace tivok
