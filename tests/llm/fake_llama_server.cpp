// A scripted stand-in for the local model server. It takes the real server's command line, listens
// on the Unix socket named by "--host <path>.sock", requires "Authorization: Bearer $LLAMA_API_KEY"
// on its chat endpoint and answers with the request body as the content. FAKE_LLAMA_MODE: "exit"
// quits at once; "slow_answer" waits 25 s before answering; "fail_load" says on standard error
// that it cannot load its model and exits with 1; "say" writes FAKE_LLAMA_SAY there and exits with
// 1; "crash_while_loading" answers 503 on "/health" for 200 ms, then kills itself; "die_on_request"
// kills itself when a chat request arrives.
// FAKE_LLAMA_STARTS names a file that gets one line per start. FAKE_LLAMA_READY_FILE: "/health"
// answers 503 until that file exists. FAKE_LLAMA_REPLY picks a malformed answer: "empty_choices",
// "null_content", "empty_content", "html".
// FAKE_LLAMA_SCRIPT names a folder read at each request: "reply" overrides FAKE_LLAMA_REPLY, "content"
// is the answer's content; every authorised request is appended to "requests.jsonl" as
// {"authorization", "body"} before the answer goes out.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};
struct Response {
  int status = 200;
  std::string type = "application/json", body;
};

std::mutex log_mu;

Response answer(const Request& req) {
  const std::string key = env("LLAMA_API_KEY");
  const std::string ready_file = env("FAKE_LLAMA_READY_FILE");
  const std::filesystem::path script = env("FAKE_LLAMA_SCRIPT");
  if (req.method == "GET" && req.path == "/health") {
    const bool ready = env("FAKE_LLAMA_MODE") != "crash_while_loading" &&
                       (ready_file.empty() || std::filesystem::exists(ready_file));
    return {ready ? 200 : 503, "application/json", ready ? R"({"status":"ok"})" : R"({"error":"loading"})"};
  }
  if (req.method != "POST" || req.path != "/v1/chat/completions") return {404, "text/plain", "not found"};
  if (env("FAKE_LLAMA_MODE") == "die_on_request") ::kill(::getpid(), SIGKILL);
  if (req.header("authorization") != "Bearer " + key)
    return {401, "application/json", R"({"error":{"code":401,"message":"Invalid API Key"}})"};
  if (env("FAKE_LLAMA_MODE") == "slow_answer") std::this_thread::sleep_for(std::chrono::seconds(25));
  std::string reply = env("FAKE_LLAMA_REPLY");
  std::optional<std::string> content;
  if (!script.empty()) {
    if (auto r = read_file(script / "reply")) reply = *r;
    content = read_file(script / "content");
    std::lock_guard<std::mutex> lock(log_mu);
    std::ofstream log(script / "requests.jsonl", std::ios::app);
    log << nlohmann::json({{"authorization", req.header("authorization")}, {"body", req.body}}).dump() << "\n";
  }
  nlohmann::json body;
  if (reply == "html") return {200, "text/html", "<html>busy</html>"};
  if (reply == "empty_choices") {
    body = {{"choices", nlohmann::json::array()}};
  } else if (reply == "null_content") {
    body = {{"choices", {{{"message", {{"content", nullptr}}}}}}};
  } else if (reply == "empty_content") {
    body = {{"choices", {{{"message", {{"content", ""}}}}}}};
  } else {
    body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content ? *content : req.body}}}}}}};
  }
  return {200, "application/json", body.dump()};
}

// One request per connection, answered and closed.
void serve(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return (void)::close(fd);
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream(line) >> req.method >> req.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  const size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return (void)::close(fd);
    req.body.append(buf, static_cast<size_t>(n));
  }
  const Response res = answer(req);
  const std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.type +
                          "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          res.body;
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  std::string host;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--host") host = argv[i + 1];
  const bool unix_socket = host.size() > 5 && host.compare(host.size() - 5, 5, ".sock") == 0;
  if (const std::string starts = env("FAKE_LLAMA_STARTS"); !starts.empty())
    std::ofstream(starts, std::ios::app) << ::getpid() << "\n";
  if (env("FAKE_LLAMA_MODE") == "exit" || !unix_socket) return 3;
  if (env("FAKE_LLAMA_MODE") == "say") {
    std::fputs(env("FAKE_LLAMA_SAY").c_str(), stderr);
    return 1;
  }
  if (env("FAKE_LLAMA_MODE") == "fail_load") {
    std::fprintf(stderr, "build: fake\nloading model\nllama_model_load: error loading model: tensor 'output.weight' "
                         "data is not within the file bounds\nllama_model_load_from_file_impl: failed to load model\n"
                         "main: exiting due to model loading error\nmain: cleaning up\n");
    return 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || host.size() >= sizeof addr.sun_path) return 4;
  std::memcpy(addr.sun_path, host.c_str(), host.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return 5;
  if (env("FAKE_LLAMA_MODE") == "crash_while_loading") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGKILL);
    }).detach();
  }
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) std::thread(serve, client).detach();
  }
}
