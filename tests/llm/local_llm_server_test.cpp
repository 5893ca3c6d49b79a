// The real llama-server started by LocalLlm, on the tiny transition-table model.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "formatter/format.h"
#include "formatter/rules.h"
#include "llm/log_capture.h"
#include "llm/tiny_llama.h"
#include "llm/local_llm.h"
#include "llm/voice_edit.h"
#include "llm_client/http.h"
#include "support/temp_dir.h"

namespace tivok::llm {
namespace {

namespace fs = std::filesystem;
const fs::path kServer = fs::path(TIVOK_SOURCE_DIR) / "binaries/llama-server";

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kServer)) GTEST_SKIP() << "set-up builds " << kServer;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kServer.c_str(), 1);
    ASSERT_TRUE(test::write_tiny_llama(models.path / "tiny.gguf"));
  }
  test::TempDir runtime, models;
};

TEST_F(RealServer, CompleteAnswersWithTheKeyAndRefusesWithoutIt) {
  LocalLlm llm;
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
  // The warm-up path: start, wait for health, then one short request.
  llm.start_and_wait_healthy(models.path / "tiny.gguf");
  auto answer = llm.complete(models.path / "tiny.gguf", messages, 4);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), " hello world");

  auto endpoint = llm.ensure_running(models.path / "tiny.gguf");
  ASSERT_TRUE(endpoint.ok());
  llm_client::HttpClient no_key(llm_client::Headers{{"Content-Type", "application/json"}});
  no_key.set_unix_socket(endpoint->socket.string());
  auto refused = no_key.post("http://localhost/v1/chat/completions", local_request_body(messages, 4));
  ASSERT_TRUE(std::holds_alternative<llm_client::HttpResponse>(refused));
  EXPECT_EQ(std::get<llm_client::HttpResponse>(refused).status, 401);
}

TEST_F(RealServer, VoiceEditThroughTheEditServer) {
  // The edit request (ten messages, the budget) and the answer cleaning on the edit server; the
  // catalog's size check keeps `apply_voice_edit` itself for the real edit model file.
  EditLlm edit;
  auto answer = edit.llm().complete(models.path / "tiny.gguf",
                                    command::build_edit_messages("make it friendlier", "hi there"),
                                    command::edit_token_budget(8));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string cleaned = command::clean_edit_answer(answer.value(), "hi there");
  EXPECT_EQ(cleaned, "hello world");
  EXPECT_EQ(command::check_edit_answer(cleaned, "hi there"), "");
}

TEST_F(RealServer, FormatterRewriteAcceptedOrRejectedByTheGuard) {
  // Two formatter models: one says the dictation back with capitals and a full stop, the other
  // adds a number that was never said.
  ASSERT_TRUE(test::write_tiny_llama(models.path / "good.gguf", "Q",
                                     {"\u2581We", "\u2581meet", "\u2581at", "\u2581the", "\u2581station",
                                      "\u2581tomorrow."}));
  ASSERT_TRUE(test::write_tiny_llama(models.path / "inventive.gguf", "Q",
                                     {"\u2581We", "\u2581meet", "\u2581at", "\u25817", "\u2581tomorrow."}));
  const std::string spoken = "we meet at the station tomorrow";
  AppSettings settings;
  settings.selected_language = "en";
  settings.format_mode = FormatMode::Polished;
  settings.format_backend = FormatBackend::Auto;
  settings.format_local_model = "good.gguf";
  auto llm = std::make_shared<LocalLlm>();

  // The warm-up starts the server; the dictation then finds it running.
  formatter::warm_up_local_formatter(*llm, settings, models.path);
  const auto warm_pid = llm->child_pid();
  ASSERT_TRUE(warm_pid.has_value());
  const auto accepted = formatter::format(spoken, settings, llm, models.path).get();
  EXPECT_STREQ(accepted.backend_label, "local");
  EXPECT_EQ(accepted.rewrite, "We meet at the station tomorrow.");
  EXPECT_TRUE(accepted.notes.empty());
  EXPECT_EQ(accepted.final_text, "We meet at the station tomorrow.");
  EXPECT_EQ(llm->child_pid(), warm_pid);

  settings.format_local_model = "inventive.gguf";
  const auto rejected = formatter::format(spoken, settings, llm, models.path).get();
  EXPECT_STREQ(rejected.backend_label, "local");
  EXPECT_EQ(rejected.rewrite, "We meet at 7 tomorrow.");
  EXPECT_NE(std::find(rejected.notes.begin(), rejected.notes.end(), "number-invented 7"), rejected.notes.end());
  EXPECT_EQ(rejected.final_text, formatter::rules::apply_rules(spoken, "en", false));
  EXPECT_NE(llm->child_pid(), warm_pid);
}

TEST_F(RealServer, IqQuantisedModelAnswersTheSameWithAndWithoutThePanel) {
  // 256-wide projections in IQ4_XS and a prompt of seventeen "\u2581Q" pieces (about the only ones
  // the model knows): the prompt's products are wide enough for the tensor library's IQ-panel
  // product, and GGML_NO_IQ_PANEL turns it off.
  test::TinyLlamaShape shape;
  shape.n_embd = 256;
  shape.proj_type = GGML_TYPE_IQ4_XS;
  shape.mix = 2e-4f;
  shape.prompt_has_messages = true;
  ASSERT_TRUE(test::write_tiny_llama(models.path / "iq.gguf", "Q", {"\u2581hello", "\u2581world"}, shape));
  const nlohmann::json messages =
      nlohmann::json::array({{{"role", "user"}, {"content", "Q Q Q Q Q Q Q Q Q Q Q Q Q Q Q Q"}}});
  auto ask = [&] {
    LocalLlm llm;
    auto answer = llm.complete(models.path / "iq.gguf", messages, 4);
    return answer.ok() ? answer.value() : "error: " + answer.error();
  };
  const std::string with_panel = ask();
  ::setenv("GGML_NO_IQ_PANEL", "", 1);
  const std::string without_panel = ask();
  ::unsetenv("GGML_NO_IQ_PANEL");
  EXPECT_EQ(with_panel, " hello world");
  EXPECT_EQ(without_panel, with_panel);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST_F(RealServer, ADamagedModelFileIsRefusedOnceWithTheServersReasonAndNotStartedPerRequest) {
  // The model cut short in the middle of its tensor data.
  const fs::path damaged = models.path / "damaged.gguf";
  fs::copy_file(models.path / "tiny.gguf", damaged);
  fs::resize_file(damaged, fs::file_size(damaged) / 2);
  test::LogCapture log;
  LocalLlm llm;
  std::vector<std::string> told;
  llm.set_load_failure_sink([&](const fs::path&, const std::string& reason) { told.push_back(reason); });
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
  std::string first;
  for (int i = 0; i < 3; ++i) {
    auto r = llm.complete(damaged, messages, 4);
    ASSERT_FALSE(r.ok());
    if (i == 0) first = r.error();
    EXPECT_EQ(r.error(), first);
  }
  EXPECT_EQ(first.rfind("local formatter cannot load damaged.gguf: ", 0), 0u) << first;
  // The reason is the server's own: its last lines name the model it failed to load.
  EXPECT_NE(first.find("load"), std::string::npos) << first;
  EXPECT_EQ(occurrences(log.all(), "Starting local formatter"), 1u) << log.all();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ("local formatter cannot load damaged.gguf: " + told[0], first);

  // The sound file beside it still answers.
  auto good = llm.complete(models.path / "tiny.gguf", messages, 4);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good.value(), " hello world");
}

// Socket descriptors of this process: a request under way holds one more.
size_t open_sockets() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST_F(RealServer, AServerKilledUnderARequestEndsItAtOnceAndTheNextStartsANewOne) {
  LocalLlm llm;
  const fs::path model = models.path / "tiny.gguf";
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
  ASSERT_TRUE(llm.complete(model, messages, 4).ok());
  const pid_t first = *llm.child_pid();
  // Stopped, the server still takes the connection (the kernel queues it) but never answers:
  // the request is under way when it is killed.
  const size_t idle = open_sockets();
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  auto request = std::async(std::launch::async, [&] { return llm.complete(model, messages, 4); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (open_sockets() <= idle && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(open_sockets(), idle) << "the request never connected";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto r = request.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("local formatter stopped", 0), 0u) << r.error();

  auto next = llm.complete(model, messages, 4);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.value(), " hello world");
  EXPECT_NE(*llm.child_pid(), first);
}

}  // namespace
}  // namespace tivok::llm
