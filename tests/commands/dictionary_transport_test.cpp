// The dictionary, product-settings, learning and share-image commands as the interface calls them:
// over the loopback HTTP transport, with the record read back from the store file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/dictionary_commands.h"
#include "commands/usage.h"
#include "fw/app.h"
#include "fw/clipboard.h"
#include "fw/ipc_server.h"
#include "platform/image.h"
#include "platform/pasteboard.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "tivok/files/export.h"
#include "tivok/manager.h"
#include "tivok/stats.h"

fw::AssetTable test_web_assets();

namespace tivok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DictionaryOverTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<SettingsBackend>(fw::KvStore::open(file()).value(), platform::make_memory_credential_store());
    app.manage(backend);
    app.manage(std::make_shared<TivokManager>(dir.path));
    app.manage(std::make_shared<fw::Clipboard>(board));
    register_dictionary_commands(app);
    register_usage_commands(app);
    ASSERT_TRUE(server.start().ok());
  }
  void TearDown() override { server.stop(); }

  fs::path file() const { return dir.path / "settings_store.json"; }
  json stored() const {
    fw::KvStore::flush_all();
    std::ifstream in(file());
    return json::parse(in)["settings"];
  }
  // (status, parsed body)
  std::pair<int, json> post(const std::string& name, const json& args) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(120, 0);
    auto r = c.Post("/ipc/" + name, {{"Authorization", "Bearer " + server.token()}}, args.dump(), "application/json");
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body)};
  }
  json ok(const std::string& name, const json& args) {
    auto [status, body] = post(name, args);
    EXPECT_EQ(status, 200) << name << ": " << body.dump();
    return body;
  }

  test::TempDir dir;
  std::shared_ptr<SettingsBackend> backend;
  std::shared_ptr<platform::FakePasteboard> board = std::make_shared<platform::FakePasteboard>();
  fw::App app;
  fw::IpcServer server{app, test_web_assets()};
};

TEST_F(DictionaryOverTransport, EntriesAreNormalisedBeforeTheyAreStored) {
  EXPECT_EQ(ok("update_snippets", {{"snippets", {{{"trigger", "  sig "}, {"text", "Best, Ana"}},
                                                 {{"trigger", "   "}, {"text", "dropped"}}}}}),
            nullptr);
  EXPECT_EQ(stored()["snippets"], json::parse(R"([{"trigger":"sig","text":"Best, Ana"}])"));

  ok("update_replacements", {{"replacements", {{{"from", "Tea  pot"}, {"to", "teapot"}},
                                               {{"from", "tea pot"}, {"to", "Teapot"}},
                                               {{"from", "same"}, {"to", " same "}}}}});
  EXPECT_EQ(stored()["replacements"], json::parse(R"([{"from":"Tea pot","to":"teapot"}])"));

  ok("update_my_languages", {{"languages", {"EN", " de ", "en", "eng", "e1", "fr", "es"}}});
  EXPECT_EQ(stored()["my_languages"], json({"en", "de", "eng"}));
}

TEST_F(DictionaryOverTransport, SettingsAndTheirRefusals) {
  struct Row {
    const char* command;
    json args;
    const char* key;
    json stored;
  } rows[] = {
      {"update_allow_url_control", {{"enabled", true}}, "allow_url_control", true},
      {"update_output_language", {{"language", "de"}}, "output_language", "de"},
      {"update_output_language", {{"language", ""}}, "output_language", ""},
      {"set_format_mode", {{"mode", "polished"}}, "format_mode", "polished"},
      {"set_format_tone", {{"tone", "formal"}}, "format_tone", "formal"},
      {"set_format_backend", {{"backend", "off"}}, "format_backend", "off"},
      {"update_learn_corrections", {{"enabled", true}}, "learn_corrections", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ok(r.command, r.args), nullptr) << r.command;
    EXPECT_EQ(stored()[r.key], r.stored) << r.command;
  }
  ok("update_output_language", {{"language", "fr"}});
  for (const char* language : {"EN", "ja", " fr"}) {
    auto [status, body] = post("update_output_language", {{"language", language}});
    EXPECT_EQ(status, 422) << language;
    EXPECT_EQ(body, json({{"error", "unsupported output language"}})) << language;
  }
  EXPECT_EQ(stored()["output_language"], "fr") << "a refused language stores nothing";

  struct Bad {
    const char* command;
    json args;
    const char* key;
  } bad[] = {
      {"set_format_mode", {{"mode", "loud"}}, "mode"},
      {"set_format_tone", {{"tone", 3}}, "tone"},
      {"set_format_backend", json::object(), "backend"},
      {"update_snippets", {{"snippets", {{{"trigger", "t"}}}}}, "snippets"},
      {"set_app_style", {{"appId", "com.a"}, {"style", {{"mode", "clean"}}}}, "style"},
  };
  for (const auto& b : bad) {
    auto [status, body] = post(b.command, b.args);
    EXPECT_EQ(status, 422) << b.command;
    const std::string error = body.value("error", "");
    EXPECT_NE(error.find(b.command), std::string::npos) << error;
    EXPECT_NE(error.find(b.key), std::string::npos) << error;
  }
  EXPECT_EQ(stored()["format_mode"], "polished");
  EXPECT_EQ(stored()["format_app_styles"], json::object());
}

TEST_F(DictionaryOverTransport, PerApplicationStyles) {
  ok("set_app_style", {{"appId", "com.mail"}, {"style", {{"mode", "light"}, {"tone", "casual"}}}});
  ok("set_app_style", {{"appId", "com.chat"}, {"style", {{"mode", "verbatim"}, {"tone", "none"}}}});
  ok("set_app_style", {{"appId", "com.mail"}, {"style", {{"mode", "polished"}, {"tone", "professional"}}}});
  EXPECT_EQ(stored()["format_app_styles"],
            json::parse(R"({"com.chat":{"mode":"verbatim","tone":"none"},"com.mail":{"mode":"polished","tone":"professional"}})"));
  ok("set_app_style", {{"appId", "com.chat"}, {"style", nullptr}});
  ok("set_app_style", {{"appId", "com.mail"}});
  ok("set_app_style", {{"appId", "com.never.stored"}, {"style", nullptr}});
  EXPECT_EQ(stored()["format_app_styles"], json::object());
}

// X11 has no Globe key: the check answers false with any binding and asks no system tool.
TEST_F(DictionaryOverTransport, TheGlobeKeyNeverNeedsSetup) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path runs = dir.path / "runs";
  std::ofstream(bin / "defaults") << "#!/bin/sh\necho \"$*\" >> '" << runs.string() << "'\necho 3\n";
  fs::permissions(bin / "defaults", fs::perms::owner_all);
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  for (const char* binding : {"ctrl+space", "fn", "fn+space"}) {
    ASSERT_TRUE(backend->update([&](AppSettings& s) {
      for (auto& [id, b] : s.bindings) b.current_binding = id == "transcribe" ? binding : "ctrl+alt+" + id;
    }));
    EXPECT_EQ(ok("globe_key_needs_setup", json::object()), false) << binding;
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(fs::exists(runs));
}

TEST(KeyboardSettings, TheCurrentDesktopsToolsComeFirst) {
  auto programs = [](std::string_view desktop) {
    std::vector<std::string> out;
    for (const auto& t : keyboard_settings_tools(desktop)) out.push_back(t.program);
    return out;
  };
  const std::vector<std::string> gnome_first = {"gnome-control-center", "systemsettings", "kcmshell6", "kcmshell5",
                                                "xfce4-keyboard-settings"};
  EXPECT_EQ(programs(""), gnome_first);
  EXPECT_EQ(programs("ubuntu:GNOME"), gnome_first);
  EXPECT_EQ(programs("XFCE").front(), "xfce4-keyboard-settings");
  EXPECT_EQ(programs("KDE").front(), "systemsettings");
  EXPECT_EQ(programs("X-Cinnamon:xfce").front(), "xfce4-keyboard-settings");
  EXPECT_EQ(programs("KDE").size(), gnome_first.size()) << "each program once";
  EXPECT_EQ(keyboard_settings_tools("KDE").front().args, std::vector<std::string>{"kcm_keyboard"});
}

// The desktop's own keyboard settings open; without any of them the error names what was tried.
TEST_F(DictionaryOverTransport, OpeningTheKeyboardSettings) {
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path runs = dir.path / "runs";
  auto tool = [&](const char* name) {
    std::ofstream(bin / name) << "#!/bin/sh\necho \"" << name << " $*\" > '" << runs.string() << ".tmp'\n"
                              << "/bin/mv '" << runs.string() << ".tmp' '" << runs.string() << "'\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  auto ran = [&] {
    // The tool starts on a thread of its own: wait until it has written its line.
    for (int i = 0; i < 12000 && !fs::exists(runs); ++i) ::usleep(5000);
    std::ifstream in(runs);
    std::string line;
    std::getline(in, line);
    fs::remove(runs);
    return line;
  };
  const std::string saved_path = ::getenv("PATH");
  const char* desktop = ::getenv("XDG_CURRENT_DESKTOP");
  const std::string saved_desktop = desktop ? desktop : "";
  ::setenv("PATH", bin.string().c_str(), 1);

  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  auto [status, body] = post("open_keyboard_settings", json::object());
  EXPECT_EQ(status, 422) << body.dump();
  const std::string error = body.is_string() ? body.get<std::string>() : body.dump();
  for (const char* named : {"(XFCE)", "xfce4-keyboard-settings", "gnome-control-center", "systemsettings", "kcmshell5"})
    EXPECT_NE(error.find(named), std::string::npos) << error;

  tool("gnome-control-center");
  tool("xfce4-keyboard-settings");
  EXPECT_EQ(ok("open_keyboard_settings", json::object()), nullptr);
  EXPECT_EQ(ran(), "xfce4-keyboard-settings ");
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  EXPECT_EQ(ok("open_keyboard_settings", json::object()), nullptr);
  EXPECT_EQ(ran(), "gnome-control-center keyboard") << "KDE's tools are missing: the next one installed";
  tool("kcmshell5");
  EXPECT_EQ(ok("open_keyboard_settings", json::object()), nullptr);
  EXPECT_EQ(ran(), "kcmshell5 kcm_keyboard");

  ::setenv("PATH", saved_path.c_str(), 1);
  if (desktop) ::setenv("XDG_CURRENT_DESKTOP", saved_desktop.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(DictionaryOverTransport, AnsweringSuggestions) {
  ASSERT_TRUE(backend->update([](AppSettings& s) {
    s.learn_suggestions = {{"nine", "Nein"}, {"cooper netties", "Kubernetes"}};
  }));
  struct Case {
    const char* wanted;
    bool add;
    const char* answer;
  } cases[] = {{"Nein", true, "exact"}, {"Kubernetes", true, "added"}, {"Kubernetes", true, "gone"},
               {"Karla", false, "declined"}};
  for (const auto& c : cases) EXPECT_EQ(ok("answer_learn_suggestion", {{"wanted", c.wanted}, {"add", c.add}}), c.answer);
  const json s = stored();
  EXPECT_EQ(s["replacements"], json::parse(R"([{"from":"nine","to":"Nein"}])"));
  EXPECT_EQ(s["custom_words"], json({"Kubernetes"}));
  EXPECT_EQ(s["learn_declined"], json({"Karla"}));
  EXPECT_EQ(s["learn_suggestions"], json::array());
}

// A small card with four distinct corner pixels.
std::string card_png(int width, int height) {
  platform::RgbaImage image{width, height, std::string(static_cast<size_t>(width * height * 4), '\0')};
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    char* p = image.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    p[0] = static_cast<char>(r), p[1] = static_cast<char>(g), p[2] = static_cast<char>(b), p[3] = static_cast<char>(a);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) put(x, y, 250, 246, 238, 255);
  put(0, 0, 255, 0, 0, 255);
  put(width - 1, 0, 0, 255, 0, 255);
  put(0, height - 1, 0, 0, 255, 128);
  put(width - 1, height - 1, 17, 34, 51, 0);
  return platform::encode_png(image).value();
}

json bytes_of(const std::string& s) { return json(std::vector<uint8_t>(s.begin(), s.end())); }

TEST_F(DictionaryOverTransport, TheShareCardIsSavedOrCopied) {
  const std::string home = (dir.path / "home").string();
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::string card = card_png(120, 64);

  struct Refusal {
    std::string bytes;
    bool save;
    const char* error;
  } refusals[] = {
      {"", true, "not a PNG"},
      {card.substr(0, 7), false, "not a PNG"},
      {"GIF89a-not-a-png", true, "not a PNG"},
      {card.substr(0, 40) + "this is no longer a PNG", true, "not a PNG"},
      {card, true, "Downloads folder not found"},
  };
  for (const auto& r : refusals) {
    auto [status, body] = post("share_image", {{"png", bytes_of(r.bytes)}, {"save", r.save}});
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body, json({{"error", r.error}}));
  }
  { std::ofstream(fs::path(home) / "Downloads") << "a file, not a folder"; }
  EXPECT_EQ(post("share_image", {{"png", bytes_of(card)}, {"save", true}}).second,
            json({{"error", "Downloads folder not found"}}));
  fs::remove(fs::path(home) / "Downloads");
  fs::create_directories(fs::path(home) / "Downloads");

  // Saved: the bytes unchanged, under today's name; a second save replaces the first.
  const json path = ok("share_image", {{"png", bytes_of(card_png(60, 32))}, {"save", true}});
  const std::string want = home + "/Downloads/Tivok-Derizur-" + format_day(local_today()) + ".png";
  EXPECT_EQ(path, want);
  EXPECT_EQ(ok("share_image", {{"png", bytes_of(card)}, {"save", true}}), want);
  std::ifstream in(want, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), card);

  // Copied: the clipboard holds an image that decodes to the card's size and pixels.
  EXPECT_EQ(ok("share_image", {{"png", bytes_of(card)}, {"save", false}}), nullptr);
  auto item = board->read_target("image/png");
  ASSERT_TRUE(item) << item.error();
  auto image = platform::decode_image(item->data);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 120);
  EXPECT_EQ(image->height, 64);
  auto pixel = [&](int x, int y) {
    const auto* p = reinterpret_cast<const uint8_t*>(image->pixels.data()) + (static_cast<size_t>(y) * 120 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(119, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(0, 63), (std::vector<int>{0, 0, 255, 128}));
  EXPECT_EQ(pixel(119, 63)[3], 0);
  EXPECT_EQ(pixel(60, 32), (std::vector<int>{250, 246, 238, 255}));

  // A whole PNG whose header the decoder refuses (no width) cannot be copied: the decoder's reason,
  // and the clipboard keeps the card.
  std::string damaged = card;
  for (size_t i = 16; i < 20; ++i) damaged[i] = '\0';
  const uint32_t crc = files::crc32(std::string_view(damaged).substr(12, 17));
  for (int i = 0; i < 4; ++i) damaged[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  auto [status, body] = post("share_image", {{"png", bytes_of(damaged)}, {"save", false}});
  EXPECT_EQ(status, 422);
  EXPECT_FALSE(body.value("error", "").empty());
  EXPECT_NE(body.value("error", ""), "not a PNG");
  EXPECT_EQ(board->read_target("image/png")->data, item->data);
}

}  // namespace
}  // namespace tivok
