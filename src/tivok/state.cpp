/*
 * Reads and writes the product state as one JSON file. Loading parses the text, checks types and
 * ranges field by field and stops at the first error; a file that fails this is copied aside and
 * the defaults are used. Saving builds the whole text in memory, writes it to a temporary file and
 * renames that over the old one. The reader and the writer share nothing but the key names, so a
 * field that is added or renamed has to change in both.
 */
#include "tivok/state.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_write.h"
#include "base/json_read.h"
#include "base/private_dirs.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
namespace jr = fw::json_read;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok::state");

// Only refers to the JSON value, so the parsed document has to outlive it. Made through as_object,
// which has checked that the value is an object.
struct Obj {
  const json& j;
  fw::Result<const json*> required(const char* key) const {
    auto it = j.find(key);
    if (it == j.end()) return fw::err("missing field `{}`", key);
    return &*it;
  }
  const json* optional(const char* key) const {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
};

fw::Result<Obj> as_object(const json& v) {
  if (!v.is_object()) return jr::invalid_type(v, "a map");
  return Obj{v};
}

// Assigns `out` only after the reader has succeeded. A missing key and a wrong type both come back
// as errors.
template <class T, class F>
fw::Result<void> read_required(T& out, const Obj& o, const char* key, F reader) {
  auto v = o.required(key);
  if (!v) return std::move(v).take_error();
  auto r = reader(**v);
  if (!r) return std::move(r).take_error();
  out = std::move(r).value();
  return {};
}
// Returns from the enclosing function on error, so it fits only functions that return an
// fw::Result.
#define REQ(var, obj, key, reader) FW_TRY(read_required(var, obj, key, reader))

fw::Result<uint64_t> u64(const json& v) { return jr::read_unsigned(v, UINT64_MAX, "u64"); }
// The upper bound passed to the reader is what makes the narrowing cast lossless.
fw::Result<uint32_t> u32(const json& v) {
  FW_TRY_ASSIGN(auto n, jr::read_unsigned(v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(n);
}
fw::Result<int64_t> i64(const json& v) { return jr::read_signed(v, INT64_MIN, INT64_MAX, "i64"); }

fw::Result<std::vector<std::string>> strings(const json& v) {
  if (!v.is_array()) return jr::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    FW_TRY_ASSIGN(auto s, jr::read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

fw::Result<Stats> read_stats(const json& v) {
  FW_TRY_ASSIGN(Obj o, as_object(v));
  Stats s;
  REQ(s.total_words, o, "total_words", u64);
  REQ(s.total_speaking_ms, o, "total_speaking_ms", u64);
  REQ(s.total_dictations, o, "total_dictations", u64);
  FW_TRY_ASSIGN(const json* days, o.required("days"));
  FW_TRY_ASSIGN(Obj d, as_object(*days));
  for (const auto& [date, day] : d.j.items()) {
    FW_TRY_ASSIGN(Obj dobj, as_object(day));
    DayStats ds;
    REQ(ds.words, dobj, "words", u32);
    REQ(ds.speaking_ms, dobj, "speaking_ms", u64);
    REQ(ds.dictations, dobj, "dictations", u32);
    s.days[date] = ds;
  }
  FW_TRY_ASSIGN(const json* apps, o.required("apps"));
  FW_TRY_ASSIGN(Obj a, as_object(*apps));
  for (const auto& [bundle, app] : a.j.items()) {
    FW_TRY_ASSIGN(Obj aobj, as_object(app));
    AppStat st;
    REQ(st.name, aobj, "name", jr::read_string);
    REQ(st.words, aobj, "words", u64);
    s.apps.emplace_back(bundle, std::move(st));
  }
  // Missing and null both mean that no typing speed is set; serialize_state writes null for that.
  if (const json* wpm = o.optional("typing_wpm"); wpm && !wpm->is_null()) {
    FW_TRY_ASSIGN(auto n, u32(*wpm));
    s.typing_wpm = n;
  }
  REQ(s.recap_enabled, o, "recap_enabled", jr::read_bool);
  REQ(s.last_recap_week, o, "last_recap_week", jr::read_string);
  return s;
}

fw::Result<Analytics> read_analytics(const json& v) {
  FW_TRY_ASSIGN(Obj o, as_object(v));
  Analytics a;
  REQ(a.opt_in, o, "opt_in", jr::read_bool);
  REQ(a.sent, o, "sent", strings);
  // This and the next two fields may be missing and then keep their defaults, but a value of the
  // wrong type still fails the whole parse.
  if (const json* p = o.optional("prompted")) {
    FW_TRY_ASSIGN(a.prompted, jr::read_bool(*p));
  }
  if (const json* p = o.optional("last_version")) {
    FW_TRY_ASSIGN(a.last_version, jr::read_string(*p));
  }
  if (const json* p = o.optional("last_crash")) {
    FW_TRY_ASSIGN(a.last_crash, jr::read_string(*p));
  }
  return a;
}

fw::Result<AchievementState> read_achievements(const json& v) {
  FW_TRY_ASSIGN(Obj o, as_object(v));
  AchievementState a;
  FW_TRY_ASSIGN(const json* unlocked, o.required("unlocked"));
  if (!unlocked->is_array()) return jr::invalid_type(*unlocked, "a sequence");
  for (const auto& item : *unlocked) {
    FW_TRY_ASSIGN(Obj u, as_object(item));
    Unlocked entry;
    REQ(entry.id, u, "id", jr::read_string);
    REQ(entry.at, u, "at", i64);
    a.unlocked.push_back(std::move(entry));
  }
  REQ(a.pending, o, "pending", strings);
  REQ(a.notify, o, "notify", jr::read_bool);
  return a;
}

}  // namespace

fw::Result<TivokState> parse_state(const std::string& text) {
  // One set of seen keys for each object that is open, innermost last. The JSON library accepts a
  // repeated key silently, so the callback has to notice it. {"a":1,"a":2} is refused, while
  // {"a":{"x":1},"b":{"x":2}} passes because each inner object has its own set.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
        duplicate.empty())
      duplicate = parsed.get<std::string>();
    // True keeps the parsed value; the callback only watches and drops nothing.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, track);
  } catch (const json::exception& e) {
    return fw::err("{}", e.what());
  }
  if (!duplicate.empty()) return fw::err("duplicate field `{}`", duplicate);
  // Unknown keys are not an error. They are ignored here and therefore gone after the next save.
  FW_TRY_ASSIGN(Obj o, as_object(doc));
  TivokState s;
  // The only field required at the top level. The groups below may be missing as a whole, but one
  // that is present must have all its required fields.
  REQ(s.first_run_at, o, "first_run_at", i64);
  if (const json* p = o.optional("language_hint_date")) {
    FW_TRY_ASSIGN(s.language_hint_date, jr::read_string(*p));
  }
  if (const json* p = o.optional("learn_notice_date")) {
    FW_TRY_ASSIGN(s.learn_notice_date, jr::read_string(*p));
  }
  if (const json* p = o.optional("stats")) {
    FW_TRY_ASSIGN(s.stats, read_stats(*p));
  }
  if (const json* p = o.optional("analytics")) {
    FW_TRY_ASSIGN(s.analytics, read_analytics(*p));
  }
  if (const json* p = o.optional("achievements")) {
    FW_TRY_ASSIGN(s.achievements, read_achievements(*p));
  }
  return s;
}

// Uses ordered_json so that the fields appear in the file in the order they are written here.
std::string serialize_state(const TivokState& s) {
  ordered_json days = ordered_json::object();
  for (const auto& [date, d] : s.stats.days)
    days[date] = {{"words", d.words}, {"speaking_ms", d.speaking_ms}, {"dictations", d.dictations}};
  ordered_json apps = ordered_json::object();
  for (const auto& [bundle, a] : s.stats.apps) apps[bundle] = {{"name", a.name}, {"words", a.words}};
  ordered_json unlocked = ordered_json::array();
  for (const auto& u : s.achievements.unlocked) unlocked.push_back({{"id", u.id}, {"at", u.at}});
  ordered_json out;
  out["first_run_at"] = s.first_run_at;
  out["language_hint_date"] = s.language_hint_date;
  out["learn_notice_date"] = s.learn_notice_date;
  out["stats"] = {{"total_words", s.stats.total_words},
                  {"total_speaking_ms", s.stats.total_speaking_ms},
                  {"total_dictations", s.stats.total_dictations},
                  {"days", days},
                  {"apps", apps},
                  {"typing_wpm", s.stats.typing_wpm ? ordered_json(*s.stats.typing_wpm) : ordered_json(nullptr)},
                  {"recap_enabled", s.stats.recap_enabled},
                  {"last_recap_week", s.stats.last_recap_week}};
  out["analytics"] = {{"opt_in", s.analytics.opt_in},
                      {"sent", s.analytics.sent},
                      {"prompted", s.analytics.prompted},
                      {"last_version", s.analytics.last_version},
                      {"last_crash", s.analytics.last_crash}};
  out["achievements"] = {{"unlocked", unlocked}, {"pending", s.achievements.pending}, {"notify", s.achievements.notify}};
  // Strict handling throws on text that is not valid UTF-8, so callers have to be ready for an
  // exception; save_state turns it into an error.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::strict);
}

// Has no way to report failure: the caller gets either the stored state or the defaults, for
// example when there is no file yet.
TivokState TivokState::load(const fs::path& dir) {
  const fs::path file = dir / kStateFileName;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto parsed = parse_state(text.str());
  if (parsed) return std::move(parsed).value();
  // Kept aside rather than overwritten by the defaults at the next save.
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The seconds in the name keep copies from different starts apart; within the same second the
  // later copy replaces the earlier.
  const fs::path aside = dir / fmt::format("{}.corrupt-{}", kStateFileName, epoch);
  std::error_code ec;
  fs::copy_file(file, aside, fs::copy_options::overwrite_existing, ec);
  fw::log::warn(kTarget, "The product state could not be read ({}); a copy is kept at {}", parsed.error(),
                aside.string());
  return {};
}

fw::Result<void> save_state(const fs::path& dir, const TivokState& state) {
  FW_TRY(fw::create_private_dirs(dir));
  std::string bytes;
  try {
    // Done before a file is opened, so a state that cannot be serialised leaves the disk as it
    // was.
    bytes = serialize_state(state);
  } catch (const std::exception& e) {
    return fw::err("{}", e.what());
  }
  // Lies in the same folder as the target, so the rename stays within one file system and replaces
  // the old state in one step.
  const fs::path tmp = dir / (std::string(kStateFileName) + ".tmp");
  // A link planted at the temporary name is refused; the file is the user's alone.
  FW_TRY_ASSIGN(const int fd, fw::open_for_write(tmp, false, 0600));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fw::err("cannot write {}: {}", tmp.string(), std::strerror(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some write errors show up only on closing, so this is checked before the rename puts the new
  // file in place of the good one.
  if (::close(fd) != 0) return fw::err("cannot write {}: {}", tmp.string(), std::strerror(errno));
  std::error_code ec;
  fs::rename(tmp, dir / kStateFileName, ec);
  if (ec) return fw::err("{}", ec.message());
  return {};
}

}  // namespace tivok
