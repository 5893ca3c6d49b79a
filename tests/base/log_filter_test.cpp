/*
 * Parses logging specs and asks the resulting filter whether a level and target pass.
 * parse_filter_spec() returns an error for a bad spec, while filter_from_env() gives a usable
 * filter for the same kind of mistake, together with a warning to show.
 */
#include "base/log_filter.h"

#include <gtest/gtest.h>

namespace {

using fw::log::Level;

struct Case {
  const char* spec;
  Level level;
  const char* target;
  bool passes;
};

// A directive applies to targets that begin with its name, and the longest match wins: with
// "warn,kelvo_app_lib::managers=debug" a target below managers passes at debug, but kelvo_app_lib
// itself falls under warn and drops info. A name without a level lets trace through.
TEST(LogFilter, MatchesByLongestTargetPrefix) {
  const Case cases[] = {
      {"debug", Level::Debug, "any", true},
      {"debug", Level::Trace, "any", false},
      {"INFO", Level::Info, "any", true},
      {"INFO", Level::Debug, "any", false},
      {"kelvo_app_lib=trace", Level::Trace, "kelvo_app_lib::managers", true},
      {"kelvo_app_lib=trace", Level::Error, "fw::ipc", false},
      {"kelvo_app_lib", Level::Trace, "kelvo_app_lib", true},
      {"kelvo_app_lib=", Level::Trace, "kelvo_app_lib", true},
      {"warn,kelvo_app_lib::managers=debug", Level::Debug, "kelvo_app_lib::managers::model", true},
      {"warn,kelvo_app_lib::managers=debug", Level::Trace, "kelvo_app_lib::managers", false},
      {"warn,kelvo_app_lib::managers=debug", Level::Info, "kelvo_app_lib", false},
      {"warn,kelvo_app_lib::managers=debug", Level::Warn, "fw::ipc", true},
      {"info,kelvo_app_lib=off", Level::Error, "kelvo_app_lib", false},
      {"info/plainword", Level::Info, "any", true},
      {"info/plainword", Level::Debug, "any", false},
      {"trace,debug", Level::Trace, "any", false},  // the later one replaces the earlier
      {" debug , x=error ", Level::Debug, "y", true},
      {",", Level::Error, "any", true},  // nothing given: errors only
      {",", Level::Warn, "any", false},
  };
  for (const auto& c : cases) {
    auto f = fw::log::parse_filter_spec(c.spec);
    ASSERT_TRUE(f.ok()) << c.spec << ": " << f.error();
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes)
        << c.spec << " " << fw::log::level_name(c.level) << " " << c.target;
  }
}

// The error quotes the part that failed: the level for "x=loud", the directive for "x=a=b", and
// the whole spec for a second slash.
TEST(LogFilter, RejectsInvalidValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"info/a/b", "invalid logging spec 'info/a/b' (too many '/'s)"},
      {"x=loud", "invalid logging spec 'loud'"},
      {"info,x=a=b", "invalid logging spec 'x=a=b'"},
  };
  for (auto [spec, error] : cases) {
    auto f = fw::log::parse_filter_spec(spec);
    ASSERT_FALSE(f.ok()) << spec;
    EXPECT_EQ(f.error(), error);
  }
  // The text after the slash is compiled as a regex, and a lone open bracket does not compile.
  auto re = fw::log::parse_filter_spec("info/(");
  ASSERT_FALSE(re.ok());
  EXPECT_TRUE(re.error().starts_with("invalid regex filter - ")) << re.error();
}

TEST(LogFilter, EnvironmentValueFallsBackToInfo) {
  // Unset, empty, blank (the last three bytes are an ideographic space in UTF-8) and non-UTF-8
  // values give info without a warning.
  for (const char* value : {static_cast<const char*>(nullptr), "", " \t\xe3\x80\x80", "deb\xffug"}) {
    auto env = fw::log::filter_from_env("TIVOK_LOG", value);
    EXPECT_FALSE(env.warning) << (value ? value : "(unset)");
    EXPECT_TRUE(env.filter.enabled(Level::Info, "any"));
    EXPECT_FALSE(env.filter.enabled(Level::Debug, "any"));
  }
  auto bad = fw::log::filter_from_env("TIVOK_LOG", "x=loud");
  ASSERT_TRUE(bad.warning);
  EXPECT_EQ(*bad.warning,
            "Invalid TIVOK_LOG value 'x=loud': error parsing logger filter: invalid logging spec 'loud'. Falling "
            "back to info-level console logging");
  // Nothing of the faulty spec is kept: its own target x gets plain info.
  EXPECT_TRUE(bad.filter.enabled(Level::Info, "x"));
  EXPECT_FALSE(bad.filter.enabled(Level::Debug, "x"));

  auto good = fw::log::filter_from_env("TIVOK_LOG", "debug");
  EXPECT_FALSE(good.warning);
  EXPECT_TRUE(good.filter.enabled(Level::Debug, "any"));
}

}  // namespace
