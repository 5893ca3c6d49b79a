/*
 * Runs LocalLlm against real child processes and judges it from outside, by /proc, the pid file,
 * the socket folder and wait statuses. The servers are a fake llama-server from the build tree,
 * steered by FAKE_LLAMA_ variables, or a copied `sleep` that plays a server left behind. The
 * fixture keeps runtime files and models in temporary folders and hands their places to the code
 * under test through the process environment. A running server keeps the environment it was
 * started with, so a variable has to be set before the call that starts the server.
 */
#include "llm/local_llm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of environ to the program. The killed-owner test copies it to give
// a helper process one more variable.
extern char** environ;

namespace tivok::llm {
namespace {

namespace fs = std::filesystem;
const fs::path kFakeServer = fs::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server";

// A file that cannot be opened reads as an empty string, which proc_state relies on for processes
// that are gone. Reading to the end of the stream also suits /proc files, whose reported size is
// 0.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A piece counts only once its NUL is seen, as /proc ends each argument and variable with one:
// "a\0b\0" gives {"a", "b"}, while "a\0b" gives only {"a"}. Empty arguments are kept.
std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Waits for a condition that another process brings about; fails the test after a minute.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is tested before the clock, so one that already holds costs no sleep, and one
  // that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives the state letter from /proc/<pid>/stat, or '?' when there is no such process. The command
// name stands in parentheses and may itself hold blanks or ')', hence the search from the end: in
// "12 (a) b) S 1" the last ')' is followed by a blank and then the 'S'.
char proc_state(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}
// A process that has ended stays as a zombie until its parent waits for it. Use this where only
// the end matters; a test that also requires the reaping compares proc_state with '?'.
bool gone_or_zombie(pid_t pid) {
  const char s = proc_state(pid);
  return s == '?' || s == 'Z';
}

// Starts `program args...` as our child.
pid_t start_child(const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  // Only the child comes in here. If the exec fails it leaves by _exit, so that it neither runs
  // the exit handlers nor flushes the buffers it inherited from the test process; 127 is the
  // shell's status for a command that could not be run.
  if (pid == 0) {
    std::vector<char*> argv;
    std::string p = program.string();
    argv.push_back(p.data());
    // execv wants pointers to writable characters, so the constant arguments are copied. The copy
    // is complete before pointers into it are taken and does not grow afterwards, which would make
    // them dangle.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(p.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// GoogleTest builds a new fixture for each test, so the folders start out empty, but the
// environment belongs to the whole process and outlasts a test. SetUp therefore also clears the
// variables that an earlier test may have left set.
class LocalLlmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
    ::unsetenv("FAKE_LLAMA_MODE");
    ::unsetenv("FAKE_LLAMA_REPLY");
    ::unsetenv("FAKE_LLAMA_READY_FILE");
    ::setenv("FAKE_LLAMA_STARTS", starts_file().c_str(), 1);
  }
  fs::path starts_file() const { return runtime.path / "starts"; }
  // How many servers were started.
  size_t starts() const {
    // Counts the lines of the file named by FAKE_LLAMA_STARTS. Before the first start there is no
    // file, and the loop then ends at once with 0.
    std::ifstream in(starts_file());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Writes the file anew on each call. The temporary stream closes at the end of its statement, so
  // the content is on disk before the path is returned.
  fs::path model(const std::string& name) {
    const fs::path p = models.path / name;
    std::ofstream(p) << "GGUF";
    return p;
  }
  // Members of the fixture outlive the locals of a test body, so a LocalLlm in a test is
  // destroyed, and its server stopped, before these folders go.
  test::TempDir runtime, models;
};

// Takes one object through a first start, a second call for the same model and a change of model,
// and compares pid, key, socket folder and pid file between the steps.
TEST_F(LocalLlmTest, StartsWithExactCommandLineAndKeyThenReusesAndReplaces) {
  const fs::path a = model("a.gguf"), b = model("b.gguf");
  LocalLlm llm;
  auto first = llm.ensure_running(a);
  ASSERT_TRUE(first.ok()) << first.error();
  const pid_t pid = *llm.child_pid();
  // 48 hexadecimal digits are 24 bytes, or 192 bits. The next check finds the first character
  // outside the lower-case hex digits and expects none.
  EXPECT_EQ(first->api_key.size(), 48u);
  EXPECT_EQ(first->api_key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Right after the start the kernel may show no arguments yet.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  ASSERT_TRUE(wait_until([&] { return !read_file(proc / "cmdline").empty(); }));
  const auto cmdline = nul_split(read_file(proc / "cmdline"));
  // The thread count depends on the machine, so the expected value comes from the same function
  // rather than from a fixed number.
  const std::string threads = std::to_string(formatter_threads());
  const std::vector<std::string> want = {kFakeServer.string(), "-m", a.string(), "--host", first->socket.string(),
                                         "-ngl", "99", "-c", "4096", "--jinja", "--no-webui", "--no-slots",
                                         "--threads", threads, "--threads-batch", threads};
  // Comparing the whole list also shows that the key is not among the arguments, which other users
  // can commonly read in /proc. It is looked for in the environment further down.
  EXPECT_EQ(cmdline, want);
  // The socket lies in a folder of its own that only we may enter.
  const fs::path folder = first->socket.parent_path();
  EXPECT_EQ(folder.parent_path(), runtime.path);
  // rfind with start position 0 can match only at index 0, so a result of 0 means "begins with".
  // What follows the dot differs from start to start.
  EXPECT_EQ(folder.filename().string().rfind("tivok-dictate-llama-server.", 0), 0u) << folder;
  EXPECT_EQ(first->socket.filename(), "llama.sock");
  struct stat folder_st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check. The
  // mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode has to be exactly
  // 0700.
  ASSERT_EQ(::lstat(folder.c_str(), &folder_st), 0);
  EXPECT_TRUE(S_ISDIR(folder_st.st_mode));
  EXPECT_EQ(folder_st.st_mode & 07777, 0700u);
  EXPECT_EQ(folder_st.st_uid, ::getuid());
  EXPECT_TRUE(LocalLlm::health_check(first->socket, std::chrono::seconds(30)));
  const auto environ_of = nul_split(read_file(proc / "environ"));
  EXPECT_NE(std::find(environ_of.begin(), environ_of.end(), "LLAMA_API_KEY=" + first->api_key), environ_of.end());

  const fs::path pid_file = runtime.path / "tivok-dictate-llama-server.pid";
  EXPECT_EQ(read_file(pid_file), std::to_string(pid));
  struct stat st {};
  ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same model: same server; the pid file is not touched.
  fs::remove(pid_file);
  auto again = llm.ensure_running(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->socket, first->socket);
  EXPECT_EQ(again->api_key, first->api_key);
  EXPECT_EQ(*llm.child_pid(), pid);
  // The file was deleted just before the second call, so a rewrite would show as its return.
  EXPECT_FALSE(fs::exists(pid_file));

  // Another model: the old child is killed and reaped, a new one gets a new key.
  auto other = llm.ensure_running(b);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(*llm.child_pid(), pid);
  EXPECT_NE(other->api_key, first->api_key);
  // '?' and not 'Z': the old child has been waited for by the time ensure_running returns, so no
  // zombie is left.
  EXPECT_EQ(proc_state(pid), '?');
  EXPECT_EQ(read_file(pid_file), std::to_string(*llm.child_pid()));
  EXPECT_NE(other->socket.parent_path(), folder);
  EXPECT_FALSE(fs::exists(folder)) << "the old server's folder goes with it";
}

TEST_F(LocalLlmTest, CompleteSendsTheBodyWithTheKeyAndMapsAnswers) {
  LocalLlm llm;
  // nlohmann::json turns a list of pairs that begin with a string into an object and sorts its
  // keys. That is why the expected body has content before role, although they are written the
  // other way round here.
  const nlohmann::json messages = nlohmann::json::array(
      {{{"role", "system"}, {"content", "Fix it."}}, {{"role", "user"}, {"content", "<transcript>\nok\n</transcript>"}}});
  auto answer = llm.complete(model("echo.gguf"), messages, 4);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The stand-in answers with the body it received, and only with the right key.
  EXPECT_EQ(answer.value(),
            R"({"model":"local","messages":[{"content":"Fix it.","role":"system"},)"
            R"({"content":"<transcript>\nok\n</transcript>","role":"user"}],"temperature":0,"max_tokens":4,)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");

  // For a success, text is the whole answer; for a failure it is only the beginning of the error.
  // An empty content is a valid answer, unlike a missing or null one.
  struct Case {
    std::string reply;
    bool ok;
    std::string text;
  };
  const Case cases[] = {{"empty_content", true, ""},
                        {"empty_choices", false, "local formatter returned no content"},
                        {"null_content", false, "local formatter returned no content"},
                        {"html", false, "local formatter bad response: "}};
  for (const auto& c : cases) {
    ::setenv("FAKE_LLAMA_REPLY", c.reply.c_str(), 1);
    auto r = llm.complete(model(c.reply + ".gguf"), messages, 8);  // a new model starts a new server
    ASSERT_EQ(r.ok(), c.ok) << c.reply << (r.ok() ? "" : r.error());
    if (c.ok) EXPECT_EQ(r.value(), c.text);
    else EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
  }
  // Calls the parser directly, with no server: a body that holds an error object in place of
  // choices gives the same message as an empty answer.
  EXPECT_EQ(local_answer_content(R"({"error":{"code":401,"message":"Invalid API Key"}})").error(),
            "local formatter returned no content");
}

// The real time limit is waited out here, so this test is slow by design.
TEST_F(LocalLlmTest, AnswerSlowerThanTwentySecondsFails) {
  ::setenv("FAKE_LLAMA_MODE", "slow_answer", 1);
  LocalLlm llm;
  auto r = llm.complete(model("slow.gguf"), nlohmann::json::array(), 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("local formatter request failed: ", 0), 0u) << r.error();
  // Leaving out the first letter lets both "Timeout" and "timeout" match.
  EXPECT_NE(r.error().find("imeout"), std::string::npos) << r.error();
}

TEST_F(LocalLlmTest, HealthWaitsForReadinessAndChildThatExitedIsReplaced) {
  const fs::path ready = runtime.path / "ready";
  ::setenv("FAKE_LLAMA_READY_FILE", ready.c_str(), 1);
  LocalLlm llm;
  auto e = llm.ensure_running(model("a.gguf"));
  ASSERT_TRUE(e.ok());
  // ensure_running returns once the process is started, not once it can answer. Until the ready
  // file exists the health check uses up its 400 ms and reports false.
  EXPECT_FALSE(LocalLlm::health_check(e->socket, std::chrono::milliseconds(400)));
  // Opening the stream is what creates the file; nothing needs to be written to it.
  std::ofstream(ready) << "";
  EXPECT_TRUE(LocalLlm::health_check(e->socket, std::chrono::seconds(30)));

  ::setenv("FAKE_LLAMA_MODE", "exit", 1);
  auto dying = llm.ensure_running(model("b.gguf"));
  // Still a success: the program could be run, and what it does afterwards is not part of the
  // start.
  ASSERT_TRUE(dying.ok());
  const pid_t dead = *llm.child_pid();
  // Its watcher reaps it.
  ASSERT_TRUE(wait_until([&] { return proc_state(dead) == '?'; }));
  ::unsetenv("FAKE_LLAMA_MODE");
  // The model is the same as before, so a living child would be kept. The new pid shows that an
  // ended one is not.
  auto fresh = llm.ensure_running(model("b.gguf"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*llm.child_pid(), dead);
  EXPECT_EQ(proc_state(dead), '?');  // reaped
  EXPECT_TRUE(LocalLlm::health_check(fresh->socket, std::chrono::seconds(30)));
}

// Each case leaves a pid file behind and then asks for a start. The file has to go in every case,
// but only a process that runs the configured executable may be stopped.
TEST_F(LocalLlmTest, StalePidFileClearsOnlyOurOwnServer) {
  test::LogCapture log;
  // A copied `sleep` named llama-server stands for a server an earlier run left behind.
  const fs::path fake = models.path / "bin/llama-server";
  fs::create_directories(fake.parent_path());
  fs::copy_file("/bin/sleep", fake);
  ::setenv("TIVOK_LLAMA_SERVER", fake.c_str(), 1);
  // Same name and same content under another path: a comparison by name alone would take this
  // process for ours.
  const fs::path other_copy = models.path / "other/llama-server";
  fs::create_directories(other_copy.parent_path());
  fs::copy_file("/bin/sleep", other_copy);
  const fs::path pid_file = runtime.path / "tivok-dictate-llama-server-edit.pid";
  // A model that does not exist ends ensure_running after the clean-up, so no new server or pid
  // file gets in the way of the checks.
  const fs::path missing = models.path / "missing.gguf";

  // text turns the pid into the content of the pid file. A plain function pointer is enough
  // because the lambdas capture nothing.
  struct Case {
    std::string name;
    fs::path program;  // empty: no process
    std::string (*text)(pid_t);
    bool killed;
  };
  // Blanks around the number are accepted, as in " 123\n", but "123x" has to be refused as a whole
  // and not read as 123.
  const Case cases[] = {
      {"our server", fake, [](pid_t p) { return " " + std::to_string(p) + "\n"; }, true},
      {"another command", "/bin/sleep", [](pid_t p) { return std::to_string(p); }, false},
      {"same name, other file", other_copy, [](pid_t p) { return std::to_string(p); }, false},
      {"not a number", "/bin/sleep", [](pid_t p) { return std::to_string(p) + "x"; }, false},
  };
  LocalLlm llm("-edit");
  for (const auto& c : cases) {
    const pid_t pid = start_child(c.program, {"1000"});
    // Between fork and exec the child still bears the test's own name, so the pid file is written
    // only after the name has changed. The kernel cuts this name to 15 characters; "llama-server"
    // has 12 and stays whole.
    ASSERT_TRUE(wait_until([&] { return read_file(fs::path("/proc") / std::to_string(pid) / "comm") ==
                                        c.program.filename().string().substr(0, 15) + "\n"; }));
    std::ofstream(pid_file) << c.text(pid);
    auto r = llm.ensure_running(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "formatter model missing: " + missing.string());
    EXPECT_FALSE(fs::exists(pid_file)) << c.name;
    const std::string line = "Stopping stale formatter sidecar (pid " + std::to_string(pid) + ")";
    EXPECT_EQ(log.all().find(line) != std::string::npos, c.killed) << c.name;
    if (!c.killed) {
      // A process that was rightly spared would sleep for 1000 seconds, so it is killed here;
      // otherwise the waitpid below would block for that long.
      EXPECT_FALSE(gone_or_zombie(pid)) << c.name;
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The wait status tells which signal ended the process: the stale server gets SIGTERM, not
    // SIGKILL.
    if (c.killed) EXPECT_EQ(WTERMSIG(status), SIGTERM) << c.name;
  }
}

TEST_F(LocalLlmTest, ExecutableAndModelErrorsInOrder) {
  const fs::path missing = models.path / "none.gguf";
  ::unsetenv("TIVOK_LLAMA_SERVER");
  LocalLlm llm;
  // Both the executable and the model are missing here, and the error names the executable, so
  // that is looked up first.
  EXPECT_EQ(llm.ensure_running(missing).error(), "llama-server not found");
  EXPECT_EQ(llm.ensure_running(model("m.gguf")).error(), "llama-server not found");
  ::setenv("TIVOK_LLAMA_SERVER", (models.path / "no-such-server").c_str(), 1);
  // The path is taken as given and fails only when it is run; the system's reason for that reaches
  // the caller in the error.
  EXPECT_EQ(llm.ensure_running(model("m.gguf")).error(), "failed to start llama-server: No such file or directory");
  EXPECT_EQ(llm.complete(model("m.gguf"), nlohmann::json::array(), 4).error(),
            "failed to start llama-server: No such file or directory");
  // A failed start leaves no child behind, not even a pid that is no longer valid.
  EXPECT_FALSE(llm.child_pid().has_value());
}

TEST_F(LocalLlmTest, FormatterAndEditServersRunSideBySide) {
  // Held by pointer so that it can be destroyed in the middle of the test while the formatter's
  // server goes on running.
  auto edit = std::make_unique<EditLlm>();
  LocalLlm formatter;
  auto f = formatter.ensure_running(model("f.gguf"));
  auto e = edit->llm().ensure_running(model("e.gguf"));
  ASSERT_TRUE(f.ok() && e.ok());
  EXPECT_NE(f->socket.parent_path(), e->socket.parent_path());
  EXPECT_EQ(e->socket.parent_path().filename().string().rfind("tivok-dictate-llama-server-edit.", 0), 0u);
  EXPECT_NE(f->api_key, e->api_key);
  const pid_t edit_pid = *edit->llm().child_pid();
  const fs::path edit_pid_file = runtime.path / "tivok-dictate-llama-server-edit.pid";
  EXPECT_EQ(read_file(edit_pid_file), std::to_string(edit_pid));
  EXPECT_EQ(read_file(runtime.path / "tivok-dictate-llama-server.pid"), std::to_string(*formatter.child_pid()));

  edit.reset();  // kills and reaps its child, removes its pid file only
  // The destructor waits for its child, so the checks can follow directly without wait_until.
  EXPECT_EQ(proc_state(edit_pid), '?');
  EXPECT_FALSE(fs::exists(edit_pid_file));
  EXPECT_FALSE(fs::exists(e->socket.parent_path()));
  EXPECT_TRUE(fs::exists(runtime.path / "tivok-dictate-llama-server.pid"));
  EXPECT_TRUE(LocalLlm::health_check(f->socket, std::chrono::seconds(30)));
}

// Another user reaches neither the server's socket nor its folder, so it can neither listen in
// its place nor read what is sent to it.
TEST_F(LocalLlmTest, AnotherUserCannotReachTheServer) {
  // Dropping the supplementary groups matters as well: with root's groups kept, the command could
  // still get in by group rights.
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  // Changing the user takes root, and setpriv or the nobody account may be absent, so a harmless
  // `true` is tried first.
  if (::getuid() != 0 || std::system((as_nobody + "true").c_str()) != 0)
    GTEST_SKIP() << "setpriv cannot run a command as nobody here";
  // Only our own folder may keep the other user out.
  ASSERT_EQ(::chmod(runtime.path.c_str(), 0755), 0);
  LocalLlm llm;
  auto e = llm.ensure_running(model("a.gguf"));
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_TRUE(LocalLlm::health_check(e->socket, std::chrono::seconds(30)));
  const std::string health = "curl -sf -o /dev/null --max-time 20 --unix-socket '" + e->socket.string() +
                             "' http://localhost/health";
  // The same command has to work for the owner first. Only then does its failure as nobody below
  // say something about access and not about curl or the address; -f makes curl fail on HTTP
  // errors too.
  EXPECT_EQ(std::system(health.c_str()), 0);
  const fs::path folder = e->socket.parent_path();
  // The attempts are to connect, to list the folder, to put another socket beside ours and to move
  // ours away. Each of them must end with a status other than 0.
  for (const std::string& attempt :
       {health, "ls '" + folder.string() + "'", "touch '" + (folder / "other.sock").string() + "'",
        "mv '" + e->socket.string() + "' /tmp/tivok-moved-socket-" + std::to_string(::getpid())}) {
    EXPECT_NE(std::system((as_nobody + attempt + " 2>/dev/null").c_str()), 0) << attempt;
  }
  EXPECT_TRUE(fs::exists(e->socket));
  EXPECT_FALSE(fs::exists(folder / "other.sock"));
}

// Run by the next test in a process of its own: starts a server, names its pid, and waits.
TEST_F(LocalLlmTest, DISABLED_HoldsAServer) {
  const char* out = std::getenv("TIVOK_TEST_HELD_SERVER");
  // Without the variable the test is skipped, so a run that includes disabled tests does not hang
  // in the endless loop below.
  if (out == nullptr) GTEST_SKIP() << "only run as a helper";
  LocalLlm llm;
  ASSERT_TRUE(llm.ensure_running(model("held.gguf")).ok());
  // The pid is written under another name and then renamed. A rename within one folder is atomic,
  // so the waiting test never finds the file empty or half written.
  const std::string tmp = std::string(out) + ".tmp";
  std::ofstream(tmp) << *llm.child_pid();
  fs::rename(tmp, out);
  // pause returns after a handled signal, hence the loop. The process is meant to end by being
  // killed.
  for (;;) ::pause();
}

// SIGKILL gives the owner no chance to run destructors, so the end of the server must not depend
// on any clean-up by the owner.
TEST_F(LocalLlmTest, AKilledOwnerLeavesNoServerBehind) {
  const fs::path out = runtime.path / "held.pid";
  // The environment is put together before the fork, which leaves the child only the exec and
  // _exit to call. The strings are also complete before envp points into them, since a growing
  // vector would move them.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TIVOK_TEST_HELD_SERVER=" + out.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::execle("/proc/self/exe", "local_llm_owner", "--gtest_filter=LocalLlmTest.DISABLED_HoldsAServer",
             "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(owner, 0);
  int status = 0;
  // The wait also ends when the helper exits early, so that failure shows at once and not after a
  // minute. WNOHANG keeps waitpid from blocking between the looks at the file.
  ASSERT_TRUE(wait_until([&] { return fs::exists(out) || ::waitpid(owner, &status, WNOHANG) == owner; }));
  ASSERT_TRUE(fs::exists(out)) << "the owner ended first";
  const pid_t server = std::stoi(read_file(out));
  // The server has to be alive before its owner is killed, or its absence afterwards would prove
  // nothing.
  ASSERT_FALSE(gone_or_zombie(server));
  ::kill(owner, SIGKILL);
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  // The server is the helper's child and not ours, so we cannot reap it; a zombie counts as ended.
  EXPECT_TRUE(wait_until([&] { return gone_or_zombie(server); })) << "the server outlived its owner";
  if (!gone_or_zombie(server)) ::kill(server, SIGKILL);
}

TEST_F(LocalLlmTest, FoldersLeftByAnEarlierRunAreRemovedAtTheNextStart) {
  // The first two names differ only in "-edit" before the dot, so the match has to include the
  // dot. "keep-me" has the formatter's prefix too, but its ending is not six letters or digits
  // like "AbC123", and it stays.
  const fs::path left = runtime.path / "tivok-dictate-llama-server.AbC123";
  const fs::path edit = runtime.path / "tivok-dictate-llama-server-edit.AbC123";
  const fs::path unrelated = runtime.path / "tivok-dictate-llama-server.keep-me";
  for (const auto& f : {left, edit, unrelated}) {
    fs::create_directories(f);
    // A file inside makes sure that the removal copes with a folder that is not empty.
    std::ofstream(f / "llama.sock") << "";
  }
  LocalLlm llm;
  auto e = llm.ensure_running(model("a.gguf"));
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(edit)) << "the edit server's folders are its own";
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(LocalLlm::health_check(e->socket, std::chrono::seconds(30)));
}

TEST_F(LocalLlmTest, PidFileThatIsASymbolicLinkIsNeitherFollowedNorWritten) {
  const fs::path victim = models.path / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, runtime.path / "tivok-dictate-llama-server.pid");
  LocalLlm llm;
  ASSERT_TRUE(llm.ensure_running(model("a.gguf")).ok());
  EXPECT_EQ(read_file(victim), "keep me");
  // Confirms that the link was put at the very path LocalLlm uses; otherwise the untouched victim
  // would mean nothing.
  EXPECT_EQ(pid_file_path(""), runtime.path / "tivok-dictate-llama-server.pid");
}

TEST(FormatterThreads, TheSpeechModelKeepsItsCores) {
  struct Case {
    int logical, physical, want;
  };
  // The speech model takes its physical cores, at most 4; the server the rest, at least one.
  const Case cases[] = {{1, 1, 1}, {2, 2, 1}, {4, 4, 1}, {4, 2, 2}, {8, 4, 4}, {16, 8, 12}, {6, 6, 2}};
  // For 16 logical and 8 physical cores the speech model takes 4 and the server gets 16 - 4 = 12.
  // For 2 and 2 nothing would be left, and the result is raised to 1.
  for (const auto& c : cases)
    EXPECT_EQ(formatter_threads(c.logical, c.physical), c.want) << c.logical << " cpus, " << c.physical << " cores";
  EXPECT_GE(formatter_threads(), 1);
}

TEST_F(LocalLlmTest, AModelTheServerCannotLoadIsToldOnceAndNotStartedAgainUntilTheFileChanges) {
  test::LogCapture log;
  ::setenv("FAKE_LLAMA_MODE", "fail_load", 1);
  // The path is kept and used again below. Calling model() once more would rewrite the file, and
  // the test needs it unchanged until the append.
  const fs::path bad = model("bad.gguf");
  LocalLlm llm;
  std::vector<std::pair<fs::path, std::string>> told;
  llm.set_load_failure_sink([&](const fs::path& m, const std::string& reason) { told.emplace_back(m, reason); });
  // The reason is the server's last lines that tell of an error.
  const std::string want = "local formatter cannot load bad.gguf: llama_model_load: error loading model: tensor "
                           "'output.weight' data is not within the file bounds | llama_model_load_from_file_impl: "
                           "failed to load model | main: exiting due to model loading error";
  // The second and third requests get the same error from memory; the count of starts below stays
  // at 1.
  for (int i = 0; i < 3; ++i) {
    auto r = llm.complete(bad, nlohmann::json::array(), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want) << "request " << i;
  }
  llm.start_and_wait_healthy(bad);  // the warm-up of the same file does not start it either
  EXPECT_EQ(starts(), 1u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, bad.lexically_normal());
  // The sink receives only the reason, and the error of the request puts the sentence with the
  // file name in front of it.
  EXPECT_EQ("local formatter cannot load bad.gguf: " + told[0].second, want);
  const std::string all = log.all();
  size_t lines = 0;
  // Counts the matches; ++p steps past the beginning of the last one so that the next search does
  // not find it again.
  for (size_t p = 0; (p = all.find("Local formatter cannot load \"bad.gguf\": \"llama_model_load", p)) != std::string::npos; ++p)
    ++lines;
  EXPECT_EQ(lines, 1u) << all;

  // Another model is not held back by it.
  ::unsetenv("FAKE_LLAMA_MODE");
  ASSERT_TRUE(llm.complete(model("good.gguf"), nlohmann::json::array(), 4).ok());
  EXPECT_EQ(starts(), 2u);
  // The variable is unset by now, so a newly started server would load this file. The failure and
  // the unchanged count show that the refusal outlasts a success with another model.
  EXPECT_FALSE(llm.complete(bad, nlohmann::json::array(), 4).ok());
  EXPECT_EQ(starts(), 2u);

  // A new file under the same name is tried again.
  std::ofstream(bad, std::ios::app) << "more";
  // The append takes the file from 4 bytes to 8, so the remembered failure no longer fits it and a
  // third server is started.
  auto fixed = llm.complete(bad, nlohmann::json::array(), 4);
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(starts(), 3u);
}

TEST_F(LocalLlmTest, AServerThatDiesIsSeenAtOnceAndTheNextRequestStartsANewOne) {
  struct Case {
    std::string mode;
    std::string error;  // the beginning of the request's error
  };
  // A server that dies was not a model it could not load: nothing is remembered. Neither error
  // is one of the time limits (30 s for health, 20 s for the answer).
  const Case cases[] = {{"crash_while_loading", "local formatter stopped: killed by signal 9"},
                        {"die_on_request", "local formatter stopped during the request ("}};
  LocalLlm llm;
  bool told = false;
  llm.set_load_failure_sink([&](const fs::path&, const std::string&) { told = true; });
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path m = model(c.mode + ".gguf");
    ::setenv("FAKE_LLAMA_MODE", c.mode.c_str(), 1);
    auto r = llm.complete(m, messages, 4);
    ::unsetenv("FAKE_LLAMA_MODE");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // The variable was unset after the first request, so the next server behaves normally. The
    // count must then rise by exactly one: the dead server is not used again and one start is
    // enough.
    const size_t before = starts();
    auto again = llm.complete(m, messages, 4);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(starts(), before + 1);
  }
  EXPECT_FALSE(told);
}

// Without a runtime folder the pid file lies in the temporary folder, where anybody may put
// something at its name first: nothing there is opened for good, followed or trusted.
TEST_F(LocalLlmTest, WhatIsPlantedAtThePidFileIsNeitherWaitedOnNorFollowedNorTrusted) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const char* old_tmp = std::getenv("TMPDIR");
  // The value is copied at once, because the setenv below may invalidate the pointer that getenv
  // returned.
  const std::string kept_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", runtime.path.c_str(), 1);
  // SetUp does not reset TMPDIR, so this test has to put it back itself, also when an ASSERT
  // leaves it early. The flag tells a variable that was not set from one that was set but empty.
  struct Restore {
    std::string tmp;
    bool had;
    ~Restore() { had ? (void)::setenv("TMPDIR", tmp.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  } restore{kept_tmp, old_tmp != nullptr};
  const fs::path pid_file = runtime.path / "tivok-dictate-llama-server.pid";
  ASSERT_EQ(pid_file_path(""), pid_file);

  // A copied `sleep` named llama-server stands for our own server left behind: a trusted pid file
  // naming it would stop it.
  const fs::path fake = models.path / "bin/llama-server";
  fs::create_directories(fake.parent_path());
  fs::copy_file("/bin/sleep", fake);
  const pid_t stale = start_child(fake, {"1000"});
  ASSERT_TRUE(wait_until([&] { return read_file(fs::path("/proc") / std::to_string(stale) / "comm") == "llama-server\n"; }));
  // The link leads to a file with a valid pid, so following it would show in two ways: the process
  // is stopped or this text changes.
  const fs::path target = models.path / "named-pid.txt";
  std::ofstream(target) << stale;
  const bool root = ::geteuid() == 0;

  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(pid_file.c_str(), 0666), 0); }},
      {"symbolic link", [&] { fs::create_symlink(target, pid_file); }},
      {"another user's file", [&] {
         std::ofstream(pid_file) << stale;
         if (root) ASSERT_EQ(::chown(pid_file.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's file" && !root) continue;
    // What was planted may be removed or replaced by a pass, so it is put in place anew for each
    // one.
    for (const bool start : {false, true}) {
      std::error_code ec;
      fs::remove(pid_file, ec);
      c.plant();
      // First only the clean-up before a start (the model is missing), then a whole start with
      // the stand-in server, which writes the pid file.
      ::setenv("TIVOK_LLAMA_SERVER", start ? kFakeServer.c_str() : fake.c_str(), 1);
      LocalLlm llm;
      const fs::path m = start ? model("a.gguf") : models.path / "missing.gguf";
      // Opening a FIFO can block until the other end is opened. The start therefore runs on its
      // own thread while this one keeps the time.
      auto done = std::async(std::launch::async, [&] { return llm.ensure_running(m); });
      if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        // Let a blocked open of the FIFO return before failing.
        const int fd = ::open(pid_file.c_str(), O_RDWR | O_NONBLOCK);
        ADD_FAILURE() << "the start waits on what lies at the pid file";
        done.wait();
        if (fd >= 0) ::close(fd);
        continue;
      }
      auto r = done.get();
      EXPECT_EQ(r.ok(), start) << (r.ok() ? "" : r.error());
      EXPECT_FALSE(gone_or_zombie(stale)) << "a pid named by a planted file was stopped";
      EXPECT_EQ(read_file(target), std::to_string(stale)) << "written through the link";
      if (start) {
        struct stat st {};
        // lstat looks at the entry itself: the planted thing must have given way to a regular file
        // of our own and not merely lead to one.
        ASSERT_EQ(::lstat(pid_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(read_file(pid_file), std::to_string(*llm.child_pid()));
      }
    }
  }
  ::kill(stale, SIGKILL);
  ::waitpid(stale, nullptr, 0);
}

}  // namespace
}  // namespace tivok::llm
