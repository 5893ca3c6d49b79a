// A scripted stand-in for the local model server. It takes the real server's command line, requires
// "Authorization: Bearer $LLAMA_API_KEY" on its chat endpoint and answers with the request body as
// the content. FAKE_LLAMA_MODE: "exit" quits at once; "slow_answer" waits 25 s before answering;
// FAKE_LLAMA_READY_FILE: "/health" answers 503 until that file exists. FAKE_LLAMA_REPLY picks a
// malformed answer: "empty_choices", "null_content", "empty_content", "html".
// FAKE_LLAMA_SCRIPT names a folder read at each request: "reply" overrides FAKE_LLAMA_REPLY, "content"
// is the answer's content; every authorised request is appended to "requests.jsonl" as
// {"authorization", "body"} before the answer goes out.
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  if (env("FAKE_LLAMA_MODE") == "exit" || port == 0) return 3;
  const std::string key = env("LLAMA_API_KEY");
  const std::string ready_file = env("FAKE_LLAMA_READY_FILE");
  const std::filesystem::path script = env("FAKE_LLAMA_SCRIPT");
  std::mutex log_mu;
  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const bool ready = ready_file.empty() || std::filesystem::exists(ready_file);
    res.status = ready ? 200 : 503;
    res.set_content(ready ? R"({"status":"ok"})" : R"({"error":"loading"})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"Invalid API Key"}})", "application/json");
      return;
    }
    if (env("FAKE_LLAMA_MODE") == "slow_answer") std::this_thread::sleep_for(std::chrono::seconds(25));
    std::string reply = env("FAKE_LLAMA_REPLY");
    std::optional<std::string> content;
    if (!script.empty()) {
      if (auto r = read_file(script / "reply")) reply = *r;
      content = read_file(script / "content");
      std::lock_guard<std::mutex> lock(log_mu);
      std::ofstream log(script / "requests.jsonl", std::ios::app);
      log << nlohmann::json({{"authorization", req.get_header_value("Authorization")}, {"body", req.body}}).dump()
          << "\n";
    }
    nlohmann::json body;
    if (reply == "html") {
      res.set_content("<html>busy</html>", "text/html");
      return;
    } else if (reply == "empty_choices") {
      body = {{"choices", nlohmann::json::array()}};
    } else if (reply == "null_content") {
      body = {{"choices", {{{"message", {{"content", nullptr}}}}}}};
    } else if (reply == "empty_content") {
      body = {{"choices", {{{"message", {{"content", ""}}}}}}};
    } else {
      body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content ? *content : req.body}}}}}}};
    }
    res.set_content(body.dump(), "application/json");
  });
  server.listen("127.0.0.1", port);
  return 0;
}
