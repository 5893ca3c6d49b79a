/*
 * Turns the settings into one line of debug text and logs it when they are loaded.
 * settings_debug_text walks the field list and hands each value to a print_value overload, which
 * recurses through optionals, lists, maps and records down to plain values. Printer collects the
 * output and carries the choice to show or redact the user's texts. get_settings builds the
 * redacted text for debug level and the open one for trace.
 */
#include "settings/debug_text.h"

#include <charconv>
#include <cmath>

#include "base/log.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("settings");
// Carries its own quotes because it is appended raw, in place of a quoted string.
constexpr const char* kRedacted = "\"[REDACTED]\"";

// Works in the caller's own type, so a float gets the shortest digits that identify it as a float:
// 0.1f prints 0.1, without the tail a widening to double would add.
template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero is handled before the range test below, which would otherwise send it to the exponent
  // form.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  F a = std::fabs(v);
  // Very large and very small values take the exponent form, which also keeps the fixed form short
  // enough for the buffer.
  if (a >= F(1e16) || a < F(1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    // to_chars writes a sign and at least two exponent digits; both are reduced here. 1e16 comes
    // as "1e+16" and leaves as "1e16"; 0.00001 comes as "1e-05" and leaves as "1e-5".
    if (exp[0] == '+' || exp[0] == '-') exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole number keeps a decimal part, so 3 prints as "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Writes values in the debug form; `user` marks the user's own texts.
class Printer {
 public:
  explicit Printer(bool show_user_texts) : show_(show_user_texts) {}
  std::string out;

  void text(const std::string& s, bool user = false) { out += (user && !show_) ? kRedacted : debug_string(s); }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void num(uint64_t n) { out += std::to_string(n); }
  void f32(float f) { out += debug_float(f); }
  void f64(double d) { out += debug_float(d); }
  template <SettingsEnum E>
  void variant(E e) {
    // The name may be a view into this buffer, so the buffer has to live until the append is done.
    std::string storage;
    out += debug_variant_name(to_string(e), storage);
  }

  template <class F>
  void record(const char* name, F fields) {
    out += name;
    out += " { ";
    first_ = true;
    fields();
    out += " }";
  }
  template <class F>
  void field(const char* name, F value) {
    if (!first_) out += ", ";
    first_ = false;
    out += name;
    out += ": ";
    // A record nested in the value sets first_ for its own fields. Putting the saved state back
    // keeps the comma before the next field of the outer record.
    bool saved = first_;
    value();
    first_ = saved;
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F inner) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    inner(*v);
    out += ")";
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F item) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      item(v[i]);
    }
    out += "]";
  }
  template <class V, class F>
  void map(const std::map<std::string, V>& m, F value) {
    out += "{";
    // A local flag, so that printing a map leaves the record's first_ alone.
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      text(k);
      out += ": ";
      value(v);
    }
    out += "}";
  }

 private:
  bool show_;
  bool first_ = true;
};

// One value in the debug form; `user` marks the user's own texts, down to the strings inside.
void print_value(Printer& p, const std::string& v, bool user) { p.text(v, user); }
void print_value(Printer& p, bool v, bool) { p.boolean(v); }
void print_value(Printer& p, uint16_t v, bool) { p.num(v); }
void print_value(Printer& p, uint32_t v, bool) { p.num(v); }
void print_value(Printer& p, uint64_t v, bool) { p.num(v); }
void print_value(Printer& p, float v, bool) { p.f32(v); }
void print_value(Printer& p, double v, bool) { p.f64(v); }
template <SettingsEnum E>
void print_value(Printer& p, E v, bool) {
  p.variant(v);
}
// Each provider id with "[REDACTED]" for a key, or an empty text: nothing of a key is printed.
void print_value(Printer& p, const SecretMap& v, bool) {
  // Does not consult the user-text switch, so keys stay hidden in the trace text too.
  p.map(v.keys, [&](const std::string& key) { p.out += key.empty() ? "\"\"" : kRedacted; });
}
template <SettingsRecord R>
void print_value(Printer& p, const R& r, bool);
template <class T>
void print_value(Printer& p, const std::optional<T>& v, bool user) {
  p.optional(v, [&](const T& x) { print_value(p, x, user); });
}
template <class T>
void print_value(Printer& p, const std::vector<T>& v, bool user) {
  p.list(v, [&](const T& x) { print_value(p, x, user); });
}
template <class V>
void print_value(Printer& p, const std::map<std::string, V>& m, bool user) {
  p.map(m, [&](const V& x) { print_value(p, x, user); });
}
// The flag passed in is dropped: inside a record each field's own tag decides what is redacted.
template <SettingsRecord R>
void print_value(Printer& p, const R& r, bool) {
  p.record(RecordFields<R>::name, [&] {
    RecordFields<R>::visit(r, [&](const char* name, const auto& v, bool, bool user) {
      p.field(name, [&] { print_value(p, v, user); });
    });
  });
}

}  // namespace

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::string debug_float(double v) { return float_text(v); }
std::string debug_float(float v) { return float_text(v); }

// The result points either to a literal or into `storage`, so it is valid only while `storage`
// lives and is not changed. "push_to_talk" gives "PushToTalk".
std::string_view debug_variant_name(std::string_view spelling, std::string& storage) {
  // snake_case spelling -> CamelCase variant name; "directml" is the one irregular name.
  if (spelling == "directml") return "DirectMl";
  storage.clear();
  bool upper = true;
  for (char c : spelling) {
    if (c == '_') {
      upper = true;
      continue;
    }
    storage += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return storage;
}

// The macro expands to one field call per setting, in list order; the setting's log tag becomes
// the user flag.
std::string settings_debug_text(const AppSettings& s, bool show_user_texts) {
  Printer p(show_user_texts);
  p.record("AppSettings", [&] {
#define TIVOK_DEBUG_FIELD(name, type, codec, log) \
  p.field(#name, [&] { print_value(p, s.name, std::is_same_v<log, UserText>); });
    TIVOK_SETTINGS_FIELDS(TIVOK_DEBUG_FIELD)
#undef TIVOK_DEBUG_FIELD
  });
  return std::move(p.out);
}

AppSettings get_settings(fw::App& app) {
  AppSettings s = load_settings_without_keys(app);
  if (fw::log::enabled(fw::log::Level::Debug, kTarget))
    fw::log::debug(kTarget, "Loaded settings: {}", settings_debug_text(s, false));
  if (fw::log::enabled(fw::log::Level::Trace, kTarget))
    fw::log::trace(kTarget, "Loaded settings with the user's texts: {}", settings_debug_text(s, true));
  return s;
}

}  // namespace tivok
