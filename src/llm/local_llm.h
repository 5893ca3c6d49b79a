#pragma once
// The owner of one local `llama-server` child: started for a model file on a Unix socket in a
// private folder of its own with a fresh access key, reused while the same model is wanted,
// replaced for another, cleared away through its pid file when an earlier run left it behind,
// killed on destruction and by the kernel when our process ends. A thread per child reads its
// output (the last lines are kept as the reason of a failure) and reaps it, so that a request
// waiting on a server that died ends at once; a model file the server could not load is not
// started again until the file changes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tivok::llm {

// What the thread that reads a child's output and reaps it knows about the child.
struct ChildWatch;

struct ServerEndpoint {
  std::filesystem::path socket;  // the server's Unix socket, in a folder only we may enter
  std::string api_key;
  std::shared_ptr<ChildWatch> child;
};

// Told once when a model file is found that the server cannot load: the file and the server's
// own last lines.
using LoadFailureSink = std::function<void(const std::filesystem::path& model, const std::string& reason)>;

class LocalLlm {
 public:
  explicit LocalLlm(std::string pid_suffix = "");
  ~LocalLlm();
  LocalLlm(const LocalLlm&) = delete;
  LocalLlm& operator=(const LocalLlm&) = delete;

  const std::string& pid_suffix() const { return pid_suffix_; }

  // The socket and key of a server for `model_path`, starting one when needed.
  fw::Result<ServerEndpoint> ensure_running(const std::filesystem::path& model_path);
  // Polls "/health" every 150 ms until a 2xx answer (true) or the timeout (false).
  static bool health_check(const std::filesystem::path& socket, std::chrono::milliseconds timeout);
  // The same poll that also watches the child: it ends as soon as the child exits, with the
  // server's last lines as the error. A child that exits before it ever answered, with an exit
  // code of its own, marks its model file as one the server cannot load.
  fw::Result<void> wait_healthy(const ServerEndpoint& endpoint, std::chrono::milliseconds timeout);
  void set_load_failure_sink(LoadFailureSink sink);
  // Starts the server ahead of its first request; failures are only logged.
  void start_and_wait_healthy(const std::filesystem::path& model_path);
  // One chat request to the server for `model_path`: the first choice's content as sent.
  fw::Result<std::string> complete(const std::filesystem::path& model_path, nlohmann::json messages,
                                   uint32_t max_tokens);

  // The running child's process id, when there is one (for diagnostics and tests).
  std::optional<pid_t> child_pid() const;

 private:
  struct RunningServer {
    std::filesystem::path model_path;
    std::string api_key;
    pid_t pid = -1;
    std::shared_ptr<ChildWatch> child;  // none before the spawn
    std::filesystem::path folder;  // private folder holding the socket
    bool unhealthy = false;  // did not become healthy within the wait: replaced at the next call
    std::filesystem::path socket() const;
  };
  // A model file the server could not load, known by what changes when the file does.
  struct FailedModel {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    std::string reason;
  };
  fw::Result<ServerEndpoint> ensure_running_locked(const std::filesystem::path& model_path);
  void mark_unhealthy(const std::filesystem::path& socket);
  static void stop(RunningServer& server);
  static std::optional<FailedModel> identify(const std::filesystem::path& model_path);

  const std::string pid_suffix_;
  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::optional<RunningServer> running_;
  std::optional<FailedModel> failed_;
  LoadFailureSink on_load_failure_;
};

// The edit-by-voice model's server: a second owner with its own pid file.
class EditLlm {
 public:
  EditLlm() : llm_("-edit") {}
  LocalLlm& llm() { return llm_; }

 private:
  LocalLlm llm_;
};

// "tivok-dictate-llama-server{suffix}.pid" in the per-user runtime folder (XDG_RUNTIME_DIR, else TMPDIR,
// else /tmp).
std::filesystem::path pid_file_path(const std::string& suffix);
// A new folder "tivok-dictate-llama-server{suffix}.XXXXXX" (mode 0700) for a server's socket, in the
// runtime folder, or in /tmp when the socket's path would be too long there.
fw::Result<std::filesystem::path> new_socket_folder(const std::string& suffix);
std::string spawn_error(int error_number);
// The server's thread count: the processors we may run on less the speech model's threads (its
// physical cores, at most 4), and at least one, so that a live preview or the next dictation
// transcribing while the formatter answers keeps its cores.
int formatter_threads(int logical_cpus, int physical_cores);
// The same for this process's processors.
int formatter_threads();
// 48 lowercase hexadecimal characters from 24 random bytes, or the error text.
fw::Result<std::string> new_api_key();
// The server executable: `llama-server` beside our own executable, else TIVOK_LLAMA_SERVER.
fw::Result<std::filesystem::path> find_server_executable();
// The request body of `LocalLlm::complete`.
std::string local_request_body(const nlohmann::json& messages, uint32_t max_tokens);
// The text at choices[0].message.content of an answer body, or the error text.
fw::Result<std::string> local_answer_content(const std::string& body);

}  // namespace tivok::llm
