/*
 * Checks the spellings of the settings enums and the error texts of their JSON readers, together
 * with the readers of the small records built from them. A template walks each enum's name table
 * and sends every value through to_string, parse_enum and fw::json_read::read. The remaining tests
 * fix individual spellings, durations and messages, which have to match word for word.
 */
#include "settings/enums.h"

#include <gtest/gtest.h>

#include "settings/records.h"

namespace {

using namespace tivok;
using nlohmann::json;

template <class E>
void expect_round_trip() {
  // Turning an index into an enum value relies on the enumerators counting up from 0 in the same
  // order as the name table. A value missing from the table would not be visited here.
  for (size_t i = 0; i < EnumSpec<E>::names.size(); ++i) {
    E v = static_cast<E>(i);
    auto parsed = parse_enum<E>(to_string(v));
    ASSERT_TRUE(parsed.ok()) << to_string(v);
    EXPECT_EQ(*parsed, v);
    // The JSON reader is checked separately from parse_enum, because some enums accept more
    // through it than their own names, as LogLevel and OverlayPosition do below.
    EXPECT_EQ(fw::json_read::read<E>(json(std::string(to_string(v)))).value(), v);
  }
}

// A new enum is covered only once it is added to this list.
TEST(SettingsEnums, EveryValueRoundTrips) {
  expect_round_trip<ShortcutActivation>();
  expect_round_trip<SoundTheme>();
  expect_round_trip<OverlayPosition>();
  expect_round_trip<OverlayStyle>();
  expect_round_trip<ModelUnloadTimeout>();
  expect_round_trip<RecordingRetentionPeriod>();
  expect_round_trip<PasteMethod>();
  expect_round_trip<ClipboardHandling>();
  expect_round_trip<AutoSubmitKey>();
  expect_round_trip<FormatMode>();
  expect_round_trip<FormatTone>();
  expect_round_trip<FormatBackend>();
  expect_round_trip<Theme>();
  expect_round_trip<Look>();
  expect_round_trip<KeyboardImplementation>();
  expect_round_trip<TypingTool>();
  expect_round_trip<ChineseScript>();
  expect_round_trip<VocrinAcceleratorSetting>();
  expect_round_trip<OrtAcceleratorSetting>();
  expect_round_trip<VadBackend>();
  expect_round_trip<LogLevel>();
}

TEST(SettingsEnums, SpellingsInDeclarationOrder) {
  // These fix the stored spelling, which a round trip cannot do: a misspelt name would still read
  // back as itself. Digits follow the word without an underscore, as in "sec15".
  EXPECT_EQ(to_string(PasteMethod::CtrlShiftV), "ctrl_shift_v");
  EXPECT_EQ(to_string(ModelUnloadTimeout::Sec15), "sec15");
  EXPECT_EQ(to_string(RecordingRetentionPeriod::PreserveLimit), "preserve_limit");
  EXPECT_EQ(to_string(KeyboardImplementation::KelvoKeys), "kelvo_keys");
  EXPECT_EQ(to_string(VocrinAcceleratorSetting::Gpu), "gpu");
  EXPECT_EQ(unload_timeout_seconds(ModelUnloadTimeout::Min2), 120u);
  EXPECT_EQ(unload_timeout_seconds(ModelUnloadTimeout::Hour1), 3600u);
  // Two weeks are 14 days of 86400 seconds, which makes 1209600.
  EXPECT_EQ(retention_seconds(RecordingRetentionPeriod::Weeks2), 1209600u);
}

TEST(SettingsEnums, ReaderErrors) {
  struct Case {
    json value;
    std::string error;
  };
  // The match is exact: neither an added underscore nor a capital letter is forgiven. The message
  // lists the names in declaration order, so "sec15" comes last here, after the longer times.
  const Case timeouts[] = {
      {"min_2",
       "unknown variant `min_2`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, "
       "`sec15`"},
      {"Min2",
       "unknown variant `Min2`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, "
       "`sec15`"},
  };
  for (const auto& c : timeouts) EXPECT_EQ(fw::json_read::read<ModelUnloadTimeout>(c.value).error(), c.error);
  EXPECT_EQ(fw::json_read::read<RecordingRetentionPeriod>(json("days_3")).error(),
            "unknown variant `days_3`, expected one of `never`, `preserve_limit`, `days3`, `weeks2`, `months3`");
  // With exactly two choices the message reads "`a` or `b`"; from three on it reads "one of".
  EXPECT_EQ(fw::json_read::read<VadBackend>(json("webrtc")).error(),
            "unknown variant `webrtc`, expected `silero` or `earshot`");
  // The list includes "none" although it has no value of its own: it is accepted as an alias and
  // reads as Bottom, as the last check of this test shows.
  EXPECT_EQ(fw::json_read::read<OverlayPosition>(json("left")).error(),
            "unknown variant `left`, expected one of `top`, `bottom`, `none`");
  EXPECT_EQ(fw::json_read::read<FormatMode>(json("Polished")).error(),
            "unknown variant `Polished`, expected one of `verbatim`, `light`, `clean`, `polished`");
  EXPECT_EQ(fw::json_read::read<OrtAcceleratorSetting>(json("coreml")).error(),
            "unknown variant `coreml`, expected one of `auto`, `cpu`, `cuda`, `directml`, `rocm`");
  EXPECT_EQ(fw::json_read::read<OverlayPosition>(json("none")).value(), OverlayPosition::Bottom);
}

TEST(SettingsEnums, LogLevelReadsNamesInAnyCaseAndNumbers) {
  const std::string expected = "a string or integer representing log level";
  struct Case {
    json value;
    std::optional<LogLevel> level;
    std::string error;
  };
  // Numbers run from 1 for Trace to 5 for Error, so 3 is Info. 0 and 6 are reported as out of
  // range, but -1 counts as a wrong type, and so does 3.0 even though it is whole. An unknown name
  // is echoed back in its original case.
  const Case cases[] = {
      {"INFO", LogLevel::Info, ""},
      {"Info", LogLevel::Info, ""},
      {3, LogLevel::Info, ""},
      {1, LogLevel::Trace, ""},
      {5, LogLevel::Error, ""},
      {0, std::nullopt, "invalid value: integer `0`, expected 1-5"},
      {6, std::nullopt, "invalid value: integer `6`, expected 1-5"},
      {-1, std::nullopt, "invalid type: integer `-1`, expected " + expected},
      {3.0, std::nullopt, "invalid type: floating point `3.0`, expected " + expected},
      {nullptr, std::nullopt, "invalid type: null, expected " + expected},
      {"Verbose", std::nullopt,
       "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
  };
  for (const auto& c : cases) {
    auto r = fw::json_read::read<LogLevel>(c.value);
    // An empty level marks a case that must fail; only then is the error column compared.
    if (c.level) {
      ASSERT_TRUE(r.ok()) << c.value.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.level);
    } else {
      ASSERT_FALSE(r.ok()) << c.value.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SettingsRecords, MissingFieldsAndDefaults) {
  // Just the three required members are given. The two flags then read as false and the endpoint
  // stays empty, whereas leaving out the label is an error.
  auto p = fw::json_read::read<PostProcessProvider>(json::parse(R"({"id":"x","label":"X","base_url":"http://h"})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->allow_base_url_edit);
  EXPECT_FALSE(p->supports_structured_output);
  EXPECT_FALSE(p->models_endpoint.has_value());

  EXPECT_EQ(fw::json_read::read<PostProcessProvider>(json::parse(R"({"id":"x","base_url":"h"})")).error(),
            "missing field `label`");
  EXPECT_EQ(fw::json_read::read<AppStyle>(json::parse(R"({"mode":"clean"})")).error(), "missing field `tone`");
  // The first element is complete and the second is not. One bad element fails the whole list, and
  // its message comes through without saying which element it was.
  EXPECT_EQ(fw::json_read::read<std::vector<Replacement>>(json::parse(R"([{"from":"a","to":"b"},{"from":"c"}])"))
                .error(),
            "missing field `to`");
  EXPECT_EQ(fw::json_read::read<ShortcutBinding>(json("x")).error(),
            "invalid type: string \"x\", expected struct ShortcutBinding");
  // The first failing member in byte order decides, before any missing field.
  EXPECT_EQ(fw::json_read::read<ShortcutBinding>(json::parse(R"({"id":1,"current_binding":2})")).error(),
            "invalid type: integer `2`, expected a string");

  // The unknown member z is ignored, and coordinates outside 0..1 are kept as they are. Reading
  // does not clamp, so code that places the overlay has to call clamped_to_screen itself.
  auto point = fw::json_read::read<OverlayPoint>(json::parse(R"({"x":1.5,"y":-0.2,"z":true})"));
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(*point, (OverlayPoint{1.5, -0.2}));
}

}  // namespace
