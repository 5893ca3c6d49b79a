// The real executable on a private desktop formats through the real `llama-server` beside it: the
// warm-up at start starts the server for the configured model (a tiny transition-table model),
// restyling a history entry goes through it, and quitting stops it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "llm/tiny_llama.h"
#include "managers/history/history_manager.h"
#include "startup/app_session.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

const fs::path kServerBesideExe = fs::path(TIVOK_APP_EXE).parent_path() / "llama-server";

class FormatterExe : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kServerBesideExe)) GTEST_SKIP() << "set-up puts llama-server beside " << TIVOK_APP_EXE;
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    data = run.data();
    log_file = run.log_file();
    fs::create_directories(data / "formatter");
    // The model answers the dictation back with an exclamation mark, which the rules never add.
    ASSERT_TRUE(tivok::test::write_tiny_llama(data / "formatter" / "tiny-formatter.gguf", "Q",
                                              {"\u2581We", "\u2581meet", "\u2581at", "\u2581the", "\u2581station",
                                               "\u2581tomorrow!"}));
    ASSERT_TRUE(tivok::HistoryManager::create(data).ok());
    ASSERT_EQ(sh("sqlite3 '" + (data / "history.db").string() +
                 "' \"INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
                 "('kelvo-1.wav', 1, 'Entry', 'we meet at the station tomorrow');\"")
                  .first,
              0);
    run.write_settings({{"onboarding_completed", true},
                        {"format_backend", "local"},
                        {"format_mode", "clean"},
                        {"format_local_model", "tiny-formatter.gguf"}});
  }
  void TearDown() override { run.stop(); }

  // The process named in the formatter server's pid file, when it runs the server beside the exe.
  std::optional<pid_t> running_server() {
    const std::string text = slurp(root.path / "tivok-dictate-llama-server.pid");
    if (text.empty()) return std::nullopt;
    std::error_code ec;
    const pid_t pid = std::stoi(text);
    const fs::path exe = fs::read_symlink("/proc/" + text + "/exe", ec);
    if (ec || exe != fs::canonical(kServerBesideExe)) return std::nullopt;
    return pid;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  fs::path data, log_file;
  startup_test::AppSession run{desktop, root.path};
};

TEST_F(FormatterExe, RestylesThroughTheWarmedUpServerAndStopsItOnQuit) {
  ASSERT_TRUE(run.launch(TIVOK_APP_EXE, {"--debug"}, {{"TIVOK_LLAMA_SERVER", ""}}));
  // The warm-up at start starts the server beside the executable for the configured model.
  ASSERT_TRUE(eventually([&] { return running_server().has_value(); })) << slurp(log_file);
  const pid_t server = *running_server();
  ASSERT_TRUE(eventually([&] { return run.listens(); }));
  auto restyle = [&](const char* mode) {
    return run.invoke("restyle_history_entry", {{"id", 1}, {"mode", mode}, {"tone", "none"}});
  };

  // Polished: the model pass, through the running server.
  const json polished = restyle("polished");
  ASSERT_EQ(polished["status"], 200) << polished.dump();
  EXPECT_EQ(polished["body"], "We meet at the station tomorrow!");
  EXPECT_EQ(running_server(), server);
  // Clean, short and without a cue: the rules alone.
  const json clean = restyle("clean");
  ASSERT_EQ(clean["status"], 200) << clean.dump();
  EXPECT_EQ(clean["body"], "We meet at the station tomorrow");

  // Quitting stops the server and removes its pid file.
  EXPECT_EQ(run.stop(), 0);
  EXPECT_TRUE(eventually([&] {
    const std::string stat = slurp("/proc/" + std::to_string(server) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(root.path / "tivok-dictate-llama-server.pid"));
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST_F(FormatterExe, ADamagedModelAndAKilledServerFallBackToTheRulesAtOnce) {
  // The model file cut short: the server cannot load it.
  const fs::path model = data / "formatter" / "tiny-formatter.gguf";
  const fs::path good = data / "formatter" / "good.gguf";
  fs::copy_file(model, good);
  fs::resize_file(model, fs::file_size(model) / 2);
  ASSERT_TRUE(run.launch(TIVOK_APP_EXE, {"--debug"}, {{"TIVOK_LLAMA_SERVER", ""}}));
  ASSERT_TRUE(eventually([&] { return run.listens(); }));
  startup_test::WindowEvents events(run, "main");
  ASSERT_TRUE(events.connected());
  auto restyle = [&] {
    const auto start = std::chrono::steady_clock::now();
    const json answer = run.invoke("restyle_history_entry", {{"id", 1}, {"mode", "polished"}, {"tone", "none"}});
    std::cout << "restyle answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    return answer;
  };
  // The warm-up at start finds that the server cannot load the file ...
  ASSERT_TRUE(eventually([&] { return slurp(log_file).find("Local formatter cannot load \"tiny-formatter.gguf\": ") !=
                                      std::string::npos; })) << slurp(log_file);
  // ... and each restyle has the rules' text without starting it again.
  for (int i = 0; i < 3; ++i) {
    const json answer = restyle();
    ASSERT_EQ(answer["status"], 200) << answer.dump();
    EXPECT_EQ(answer["body"], "We meet at the station tomorrow") << i;
  }
  const std::string log = slurp(log_file);
  EXPECT_EQ(occurrences(log, "Starting local formatter"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Local formatter cannot load \"tiny-formatter.gguf\": "), 1u) << log;
  // The window heard why, once.
  ASSERT_TRUE(eventually([&] {
    const auto names = events.names();
    return std::find(names.begin(), names.end(), "local-formatter-failed") != names.end();
  }));

  // A sound file again: the model pass answers.
  fs::rename(good, model);
  const json polished = restyle();
  ASSERT_EQ(polished["status"], 200) << polished.dump();
  EXPECT_EQ(polished["body"], "We meet at the station tomorrow!");
  const auto server = running_server();
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(::kill(*server, SIGKILL), 0);
  // The restyle right after the kill answers at once, with the rules' text when it still met the
  // dying server; the next one is the model's again, from a new server.
  const json after = restyle();
  ASSERT_EQ(after["status"], 200) << after.dump();
  const json again = restyle();
  ASSERT_EQ(again["status"], 200) << again.dump();
  EXPECT_EQ(again["body"], "We meet at the station tomorrow!") << "a new server was started for it";
  EXPECT_NE(running_server(), server);
}

}  // namespace
