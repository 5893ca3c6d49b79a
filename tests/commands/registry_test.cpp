// The registry against the command table as written down for the interface (a fixture, not the code).
#include "commands/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "commands/type_catalogue.h"
#include "managers/model/model_info.h"

namespace {

using namespace tivok;

// One row of the written table. `keys` holds the argument keys in their order, and a row with
// neither `fallible` nor `nothing` set stands for a command that returns a plain value.
struct TableRow {
  std::string name;
  std::vector<std::string> keys;
  bool fallible = false;
  bool nothing = false;
  bool async = false;
};

// Lines that don't have the form of a row are skipped, which passes over headings and prose but
// also over a row with a slip in it. A file that can't be opened gives an empty list. The caller's
// check of the row count catches both.
std::vector<TableRow> read_fixture() {
  std::ifstream in(TIVOK_SOURCE_DIR "/tests/fixtures/commands/command_table.md");
  std::vector<TableRow> rows;
  std::string line;
  // The groups are number, name, arguments, result and the async mark. For example, "| 7 | `do_it`
  // | `keyOne`, `keyTwo` | nothing | yes |" gives the name do_it, two keys, `nothing` and `async`
  // set, and `fallible` unset. The number is matched but not used further.
  const std::regex row(R"(^\| (\d+) \| `([a-z_]+)` \| ([^|]*) \| ([^|]*) \| (yes)? ?\|$)");
  const std::regex key("`([A-Za-z]+)`");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    TableRow r;
    r.name = m[2];
    std::string args = m[3];
    // The iterator points into the string it searches, so the arguments are first copied into a
    // named variable that outlives the loop. Group 1 leaves the backticks out.
    for (std::sregex_iterator it(args.begin(), args.end(), key), end; it != end; ++it) r.keys.push_back((*it)[1]);
    std::string result = m[4];
    r.fallible = result.find(", or error") != std::string::npos;
    // The whole text must be "nothing". A result of "nothing, or error" sets just `fallible`, in
    // line with the registry, where a command has one result kind.
    r.nothing = result == "nothing";
    r.async = m[5].matched;
    rows.push_back(r);
  }
  return rows;
}

TEST(CommandRegistry, MatchesTheTableInOrderWithKeysResultsAndAsyncFlags) {
  const auto table = read_fixture();
  // Stops the test here when rows are missing; otherwise every comparison after the gap would fail
  // and hide the cause.
  ASSERT_EQ(table.size(), 184u) << "fixture not read whole";
  TypeCollection types;
  const auto commands = build_command_registry(types);
  ASSERT_EQ(commands.size(), table.size());
  std::set<std::string> names;
  int async = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const CommandDesc& d = commands[i];
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(d.name, table[i].name) << "row " << i + 1;
    std::vector<std::string> keys;
    for (const auto& a : d.args) keys.push_back(a.key);
    EXPECT_EQ(keys, table[i].keys);
    EXPECT_EQ(d.async, table[i].async);
    EXPECT_EQ(d.result == CommandDesc::Result::Fallible, table[i].fallible);
    EXPECT_EQ(d.result == CommandDesc::Result::Nothing, table[i].nothing);
    names.insert(d.name);
    // Adding the flag counts 1 for each async command and 0 for the others.
    async += d.async;
  }
  EXPECT_EQ(names.size(), 184u) << "names are not distinct";
  // The totals and the first and last names are written here as well, so changing the registry and
  // the fixture together is not enough when one of these moves.
  EXPECT_EQ(async, 31);
  EXPECT_EQ(commands.front().name, "change_binding");
  EXPECT_EQ(commands.back().name, "open_model_folder");
}

TEST(CommandRegistry, ArgumentsAndResultsOfSingleCommands) {
  TypeCollection types;
  const auto commands = build_command_registry(types);
  // Returns a reference into `commands`, which must stay unchanged while it is used. An unknown
  // name throws, and the test then fails instead of reading a wrong entry.
  auto find = [&](std::string_view name) -> const CommandDesc& {
    for (const auto& c : commands)
      if (c.name == name) return c;
    throw std::runtime_error("missing");
  };
  const auto& fetch = find("fetch_post_process_models");
  ASSERT_EQ(fetch.args.size(), 1u) << "a supplied handle leaked into the arguments";
  EXPECT_EQ(fetch.args[0].name, "provider_id");
  EXPECT_EQ(fetch.args[0].key, "providerId");
  EXPECT_EQ(find("is_laptop").args.size(), 0u);
  EXPECT_EQ(find("cancel_operation").result, CommandDesc::Result::Nothing);
  const auto& feedback = find("change_audio_feedback_setting");
  EXPECT_EQ(feedback.result, CommandDesc::Result::Fallible);
  // A command that can fail but has no value to give is Fallible with the type "nothing". The kind
  // Nothing is for commands with neither an error nor a value, such as cancel_operation above.
  EXPECT_TRUE(feedback.result_type.is_nothing());
  EXPECT_EQ(find("get_formatter_model_status").result, CommandDesc::Result::Value);
  EXPECT_EQ(find("get_formatter_model_status").result_type.notation(), "optional FormatterModelStatus");
  EXPECT_EQ(find("get_entry_apps").result_type.notation(), "list of [int64, text]");
  EXPECT_EQ(find("share_image").args[0].type.notation(), "list of byte");
  EXPECT_EQ(find("set_selected_channel").args[0].type.notation(), "optional uint16");
  EXPECT_FALSE(find("suspend_all_bindings").doc.empty());
  EXPECT_TRUE(find("change_binding").doc.empty());
}

TEST(TypeCatalogue, HoldsEachTypeOnceWithItsShape) {
  TypedRegistry registry;
  // Building the registry already brings in the types that the commands name. Registering the
  // events then adds their own, 62 + 5 = 67, so the first count has to be taken before that step.
  EXPECT_EQ(registry.types.size(), 62u) << "types reached from the commands";
  ASSERT_TRUE(register_typed_events(registry).ok());
  EXPECT_EQ(registry.types.size(), 67u) << "and five more from the events";
  std::set<std::string> distinct(registry.types.names().begin(), registry.types.names().end());
  EXPECT_EQ(distinct.size(), registry.types.size());

  // Gives each field as its name and its type in one text, so a single comparison covers both. The
  // name must be a registered one, since the result of the lookup is used without a test for null.
  auto fields = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : registry.types.find(name)->fields) out.push_back(f.name + " " + f.type.notation());
    return out;
  };
  EXPECT_EQ(fields("AvailableAccelerators"),
            (std::vector<std::string>{"vocrin list of text", "ort list of text", "gpu_devices list of GpuDeviceOption"}));
  EXPECT_EQ(fields("SecureInputStatus")[2], "culprit_pid optional int32");
  EXPECT_EQ(fields("KeyboardDiagnosticReport")[1], "culprit_pid optional int32");
  EXPECT_EQ(fields("ShortcutRefusal"), (std::vector<std::string>{"binding_id text", "binding text", "message text"}));
  EXPECT_EQ(registry.types.find("MemoPhase")->variants,
            (std::vector<std::string>{"idle", "recording", "transcribing", "done", "failed"}));
  EXPECT_EQ(registry.types.find("FormatMode")->variants,
            (std::vector<std::string>{"verbatim", "light", "clean", "polished"}));

  const NamedTypeDesc* settings = registry.types.find("AppSettings");
  ASSERT_EQ(settings->fields.size(), 81u);
  // Every settings field may be missing, whereas the fields of MemoStatus below must all be
  // present. The two loops hold the catalogue to that difference.
  for (const auto& f : settings->fields) EXPECT_TRUE(f.may_be_absent) << f.name;
  EXPECT_EQ(settings->fields[1].type.notation(), "map of text to ShortcutBinding");
  for (const auto& f : registry.types.find("MemoStatus")->fields) EXPECT_FALSE(f.may_be_absent) << f.name;
}

TEST(TypeCatalogue, NestedSettingsRecordsFollowTheirFieldLists) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"ShortcutBinding",
       {"id text", "name text", "description text", "default_binding text", "current_binding text"}},
      {"LearnSuggestion", {"heard text", "wanted text"}},
      {"Replacement", {"from text", "to text"}},
      {"OverlayPoint", {"x float64", "y float64"}},
      {"Snippet", {"trigger text", "text text"}},
      {"PostProcessProvider",
       {"id text", "label text", "base_url text", "allow_base_url_edit bool", "models_endpoint optional text",
        "supports_structured_output bool"}},
      {"LLMPrompt", {"id text", "name text", "prompt text"}},
      {"AppStyle", {"mode FormatMode", "tone FormatTone"}},
  };
  TypeCollection types;
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    // The collection starts empty, and referring to a name is what registers its description. It
    // is shared by the cases, so a later record meets the types that earlier ones brought in.
    types.refer(name);
    const NamedTypeDesc* d = types.find(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->shape, NamedTypeDesc::Shape::Record);
    std::vector<std::string> got;
    for (const auto& f : d->fields) {
      got.push_back(f.name + " " + f.type.notation());
      EXPECT_FALSE(f.may_be_absent) << f.name;
    }
    // Lists are compared in order, so moving a field in a record fails here just like renaming it
    // or changing its type.
    EXPECT_EQ(got, want);
  }
  // No case refers to FormatMode by itself. It gets in through the `mode` field of AppStyle.
  EXPECT_NE(types.find("FormatMode"), nullptr) << "the enumerations a record names are registered with it";
}

// The catalogue's model types follow what the model commands really send.
TEST(TypeCatalogue, ModelTypesMatchTheirJsonForm) {
  TypeCollection types;
  types.refer("ModelInfo");
  const NamedTypeDesc* info = types.find("ModelInfo");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->shape, NamedTypeDesc::Shape::Record);
  ModelInfo m;
  m.supported_languages = {"en"};
  std::vector<std::string> sent, described;
  // Kept in a variable because `items()` refers to the object it walks over; a temporary could be
  // gone before the loop starts.
  const auto json = to_json(m);
  for (const auto& [key, value] : json.items()) sent.push_back(key);
  for (const auto& f : info->fields) described.push_back(f.name);
  // The order counts too: the catalogue must list the fields in the order in which the JSON form
  // yields its keys.
  EXPECT_EQ(described, sent);
  auto field = [&](std::string_view name) -> const FieldDesc& {
    return *std::find_if(info->fields.begin(), info->fields.end(), [&](const FieldDesc& f) { return f.name == name; });
  };
  EXPECT_EQ(field("source").type.notation(), "ModelSource");
  EXPECT_EQ(field("engine_type").type.notation(), "EngineType");
  EXPECT_EQ(field("size_mb").type.notation(), "uint64");
  EXPECT_EQ(field("accuracy_score").type.notation(), "float32");
  EXPECT_EQ(field("supported_languages").type.notation(), "list of text");

  // Neither EngineType nor ModelSource is referred to directly; both are registered because fields
  // of ModelInfo name them.
  const NamedTypeDesc* engine = types.find("EngineType");
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> engines;
  // The expected names come from the function that turns an engine into text, in this order. A new
  // engine has to be added to this list as well as to the catalogue.
  for (auto e : {EngineType::VocrinCpp, EngineType::Parakeet, EngineType::Moonshine, EngineType::MoonshineStreaming,
                 EngineType::SenseVoice, EngineType::GigaAM, EngineType::Canary, EngineType::Cohere})
    engines.push_back(engine_type_name(e));
  EXPECT_EQ(engine->variants, engines);
  EXPECT_FALSE(engine->variant_descs.front().doc.empty()) << "VocrinCpp";

  const NamedTypeDesc* source = types.find("ModelSource");
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->doc.empty());
  // One value for each kind of source, in the order of the catalogue's variants, because the loop
  // below pairs the two lists by index.
  const std::vector<ModelSource> sources = {UrlSource{"https://example.org/m.bin", std::nullopt},
                                            HuggingFaceSource{"org/repo", "main"}, LocalSource{}};
  ASSERT_EQ(source->variant_descs.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const VariantDesc& v = source->variant_descs[i];
    SCOPED_TRACE(v.name);
    EXPECT_FALSE(v.doc.empty());
    const auto j = to_json(sources[i]);
    // A variant without fields is sent as its bare name. One with fields is an object that holds
    // them under the variant's name, so its keys are one level down.
    if (v.fields.empty()) {
      EXPECT_EQ(j, v.name);
      continue;
    }
    // Must stop the test on failure: reading a missing key from a constant JSON object is not
    // allowed.
    ASSERT_TRUE(j.contains(v.name)) << j.dump();
    std::vector<std::string> keys, names;
    for (const auto& [key, value] : j[v.name].items()) keys.push_back(key);
    for (const auto& f : v.fields) names.push_back(f.name);
    EXPECT_EQ(names, keys);
  }
  // Variant 0 is the URL source and field 1 its optional checksum. The value sent above has none,
  // yet the key comparison holds, so the key is sent even when there is no checksum.
  const FieldDesc& sha = source->variant_descs[0].fields[1];
  EXPECT_EQ(sha.type.notation(), "optional text");
  EXPECT_EQ(sha.doc, "Expected SHA-256 for integrity verification; `None` skips it.");
}

TEST(TypedEvents, ASecondRegistrationOfANameIsRefused) {
  TypedRegistry registry;
  ASSERT_TRUE(register_typed_events(registry).ok());
  ASSERT_EQ(registry.events.size(), 3u);
  EXPECT_EQ(registry.events[1].name, "stream-text-event");
  auto again = registry.add_event("stream-text-event", "StreamTextEvent");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the event `stream-text-event` is registered twice");
  // The refused registration must leave the list as it was, without a second entry.
  EXPECT_EQ(registry.events.size(), 3u);
}

TEST(TypeNotation, ParsesAndPrintsBack) {
  for (const char* n : {"text", "optional uint16", "list of [int64, text]", "map of text to list of Segment",
                        "nothing", "optional list of AudioDevice"}) {
    // Parsing and printing must give back the same text, nested forms included, so the notation
    // used by the other tests has one spelling for each of these types.
    auto t = parse_type(n);
    ASSERT_TRUE(t.ok()) << n;
    EXPECT_EQ(t->notation(), n);
  }
  // Unfinished notations are errors: a list needs an element type, and an opened bracket must be
  // closed.
  EXPECT_FALSE(parse_type("list of").ok());
  EXPECT_FALSE(parse_type("[int64, text").ok());
}

}  // namespace
