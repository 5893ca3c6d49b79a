/*
 * Runs download_file against loopback servers, then the slot and the task wrapped around it, and
 * checks results, progress events, files on disk and the Range headers the servers saw. The
 * fixture tests share one random payload: spec() describes it as the expected file, run()
 * downloads into folder() and the recorder collects the events. Tests that resume first create the
 * folder and plant a partial file in it. The DownloadSlot tests need no server; they claim, cancel
 * and release a slot directly and then start a download that fails.
 */
#include "managers/model/download/formatter_download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "llm/file_server.h"
#include "support/temp_dir.h"

namespace tivok::download {
namespace {

namespace fs = std::filesystem;
using test::FileServer;
using test::random_bytes;
using test::read_file;
using test::sha_hex;

// A plain server that answers every request with the whole payload and 200, whatever its Range.
class WholeFileServer {
 public:
  explicit WholeFileServer(std::string payload) : payload_(std::move(payload)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The zeroed port asks the kernel for a free one; getsockname below writes the chosen port
    // back into the same struct.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread takes one connection and ends, so each instance answers a single request. The
    // socket already listens here, so a client that connects before accept runs waits in the
    // backlog.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const auto at = req.find("Range: ");
      // "Range: " is 7 characters long. For "Range: bytes=1000-" at position 0 the line ends at
      // 18, and 18 - 0 - 7 leaves the 11 characters "bytes=1000-".
      if (at != std::string::npos) range_ = req.substr(at + 7, req.find("\r\n", at) - at - 7);
      const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                           payload_.size());
      std::string out = head + payload_;
      for (size_t off = 0; off < out.size();) {
        const ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept when no request ever came; without it the
  // join would hang. The descriptor is closed only after the join, while no thread uses it any
  // more.
  ~WholeFileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whole"; }
  std::string range() {
    return range_;
  }

 private:
  std::string payload_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string range_;
};

struct Event {
  std::string phase;
  uint64_t downloaded, total;
};

class Recorder {
 public:
  // The callback holds a pointer to this recorder, which must therefore outlive the download. The
  // mutex lets one thread wait for or read events while another reports them.
  ProgressCallback callback() {
    return [this](const std::string& phase, uint64_t d, uint64_t t, const std::optional<std::string>&) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({phase, d, t});
      cv_.notify_all();
    };
  }
  // Returns a copy, so callers can walk the list without the lock. phases() relies on this and
  // must not run with mu_ held.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.phase);
    return out;
  }
  // Searches every event so far, so a phase reported before the call returns at once. There is no
  // timeout: a phase that never comes blocks the test.
  void wait_for_phase(const std::string& phase) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      for (auto& e : events_)
        if (e.phase == phase) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class Download : public ::testing::Test {
 protected:
  // The payload is 3145745 bytes, not a multiple of 4096 or 65536, so block-wise copying ends on a
  // short block. It is declared before the server, which is built from it.
  Download() : payload(random_bytes(3 * 1024 * 1024 + 17)), server(payload) {}
  ModelSpec spec(std::vector<std::string> urls) {
    ModelSpec s;
    s.filename = "m.gguf";
    s.size_bytes = payload.size();
    s.sha256 = sha_hex(payload, true);  // compared without case
    s.urls = std::move(urls);
    return s;
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // download starts. The folder must already exist, because opening the stream does not create it.
  void write_partial(const std::string& data) { std::ofstream(folder() / "m.gguf.part", std::ios::binary) << data; }
  fs::path folder() { return dir.path / "formatter"; }
  // Runs within one test share the recorder and the cancel flag, so their events pile up in one
  // list.
  fw::Result<void> run(const ModelSpec& s) {
    TransferTimes times;
    times.progress_interval = std::chrono::milliseconds(0);  // every chunk reports
    return download_file(folder(), s, recorder.callback(), cancel, times);
  }
  // read_file gives an empty string for a missing file, which never equals the payload, so the
  // first half needs no separate existence check.
  bool installed() { return read_file(folder() / "m.gguf") == payload && !fs::exists(folder() / "m.gguf.part"); }

  test::TempDir dir;
  std::string payload;
  FileServer server;
  Recorder recorder;
  std::atomic<bool> cancel{false};
};

TEST_F(Download, FreshDownloadReportsProgressVerifiesAndRenames) {
  ASSERT_TRUE(run(spec({server.url("/range")})).ok());
  EXPECT_TRUE(installed());
  const auto events = recorder.events();
  // Also keeps size() - 2 below from wrapping around.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].phase, "downloading");
  EXPECT_EQ(events[events.size() - 2].phase, "verifying");
  EXPECT_EQ(events.back().phase, "done");
  EXPECT_EQ(events.back().downloaded, payload.size());
  EXPECT_EQ(server.requests(), (std::vector<std::pair<std::string, std::string>>{{"/range", ""}}));
}

TEST_F(Download, ResumeAppendsOn206AndRewritesOn200) {
  fs::create_directories(folder());
  write_partial(payload.substr(0, 1000));
  {
    auto r = run(spec({server.url("/range")}));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_TRUE(installed());
  EXPECT_EQ(server.requests().back().second, "bytes=1000-");
  // Progress counts the bytes already on disk, not just those of this request.
  EXPECT_GE(recorder.events().front().downloaded, 1000u);

  // The installed file goes first, so installed() can pass below only on a newly written one.
  fs::remove(folder() / "m.gguf");
  write_partial(std::string(1000, 'z'));  // wrong bytes: a server that ignores the range replaces them
  WholeFileServer whole(payload);
  Recorder fresh;
  TransferTimes times;
  times.progress_interval = std::chrono::milliseconds(0);
  {
    auto r = download_file(folder(), spec({whole.url()}), fresh.callback(), cancel, times);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_TRUE(installed());
  EXPECT_EQ(whole.range(), "bytes=1000-");
  EXPECT_LT(fresh.events().front().downloaded, 1000u + 65536u);
  EXPECT_LE(fresh.events().front().downloaded, payload.size());
}

TEST_F(Download, PartialOfFullSizeSkipsTheRequestAndLargerOneStartsOver) {
  fs::create_directories(folder());
  write_partial(payload);
  ASSERT_TRUE(run(spec({server.url("/range")})).ok());
  EXPECT_TRUE(installed());
  // No "downloading" phase: a partial file that already has the expected size goes straight to the
  // digest.
  EXPECT_EQ(recorder.phases(), (std::vector<std::string>{"verifying", "done"}));
  EXPECT_TRUE(server.requests().empty());

  fs::remove(folder() / "m.gguf");
  write_partial(payload + "extra");
  ASSERT_TRUE(run(spec({server.url("/range")})).ok());
  EXPECT_TRUE(installed());
  EXPECT_EQ(server.requests().back().second, "");  // no Range header
}

TEST_F(Download, FailedAddressesMoveOnWithTheSamePartialFile) {
  fs::create_directories(folder());
  write_partial(payload.substr(0, 1000));
  ASSERT_TRUE(run(spec({server.url("/404"), server.url("/416"), server.url("/cut"), server.url("/range")})).ok());
  EXPECT_TRUE(installed());
  const auto reqs = server.requests();
  // Four addresses make five requests, because "/416" is asked twice.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].second, "bytes=1000-");
  // The refused resume dropped the partial file and asked once more from the start.
  EXPECT_EQ(reqs[1], std::make_pair(std::string("/416"), std::string("bytes=1000-")));
  EXPECT_EQ(reqs[2], std::make_pair(std::string("/416"), std::string()));
  // The cut connection kept half the payload, and the next address went on from there.
  EXPECT_EQ(reqs[3].second, "");
  // 3145745 / 2 is 1572872, so the last header reads "bytes=1572872-".
  EXPECT_EQ(reqs[4].second, fmt::format("bytes={}-", payload.size() / 2));

  struct Case {
    std::vector<std::string> urls;
    std::string error;
  };
  // With several addresses the error of the last one is reported: the third case fails with 404
  // first, yet expects the 416 text.
  const Case cases[] = {{{}, "no download URL configured"},
                        {{server.url("/404")}, "server answered HTTP 404 Not Found"},
                        {{server.url("/404"), server.url("/416")}, "server answered HTTP 416 Range Not Satisfiable"},
                        {{"http://127.0.0.1:1/x"}, "request failed: "}};
  fs::remove(folder() / "m.gguf");
  for (const auto& c : cases) {
    auto r = run(spec(c.urls));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tries only the start of the string, so this is a prefix check; the
    // text after "request failed: " may vary.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

TEST_F(Download, ARefusedResumeStartsOverFromTheFirstByte) {
  fs::create_directories(folder());
  write_partial(std::string(1000, 'z'));  // bytes of another version of the file
  auto r = run(spec({server.url("/fresh-only")}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(installed());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].second, "bytes=1000-");
  EXPECT_EQ(reqs[1].second, "");
}

// The two servers exceed the size in different ways. "/endless" sends no length, so the excess
// shows only as bytes arrive; "/longer" announces 6291490 bytes, so its header is enough to refuse
// it.
TEST_F(Download, ABodyPastTheCatalogSizeIsCutOffAndRemoved) {
  const std::pair<const char*, std::string> cases[] = {
      {"/endless", fmt::format("server sent more than the expected {} bytes", payload.size())},
      {"/longer", fmt::format("server advertises {} bytes, expected {}", 2 * payload.size(), payload.size())},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto r = run(spec({server.url(path)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
    EXPECT_FALSE(fs::exists(folder() / "m.gguf.part"));
    EXPECT_FALSE(fs::exists(folder() / "m.gguf"));
  }
}

// The name is checked before anything else happens: no request goes out and even the download
// folder is not created.
TEST_F(Download, AFileNameOutsideItsFolderTouchesNothing) {
  for (const char* name : {"../../escape-m.gguf", "sub/m.gguf", "..", ""}) {
    SCOPED_TRACE(name);
    ModelSpec s = spec({server.url("/range")});
    s.filename = name;
    auto r = run(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("invalid model file name: {}", name));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path / "escape-m.gguf"));
  EXPECT_FALSE(fs::exists(dir.path / "escape-m.gguf.part"));
  EXPECT_FALSE(fs::exists(folder()));
}

// A link planted at the partial file's name is refused; nothing is fetched or written through it.
TEST_F(Download, APartialFileThatIsALinkIsRefused) {
  fs::create_directories(folder());
  const fs::path victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder() / "m.gguf.part");
  auto r = run(spec({server.url("/range")}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("it is a link"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(folder() / "m.gguf"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, CutConnectionKeepsTheBytesWritten) {
  auto r = run(spec({server.url("/cut")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("connection lost: ", 0), 0u) << r.error();
  EXPECT_EQ(read_file(folder() / "m.gguf.part"), payload.substr(0, payload.size() / 2));
}

TEST_F(Download, ChecksumMismatchDeletesThePartialFile) {
  auto s = spec({server.url("/range")});
  // The digest has the right length but does not match, so the whole file arrives and fails only
  // on verification. A full-size partial left behind would make the next run skip the request and
  // fail again.
  s.sha256 = std::string(64, '0');
  EXPECT_EQ(run(s).error(), "checksum mismatch: the download was corrupted, please try again");
  EXPECT_FALSE(fs::exists(folder() / "m.gguf.part"));
  EXPECT_FALSE(fs::exists(folder() / "m.gguf"));
}

TEST_F(Download, WithoutADigestTheSizeAloneDecides) {
  auto s = spec({server.url("/range")});
  s.sha256.clear();
  ASSERT_TRUE(run(s).ok());
  EXPECT_TRUE(installed());
  fs::remove(folder() / "m.gguf");
  s.size_bytes = payload.size() + 1;  // the server's whole file is one byte short of the catalog
  EXPECT_FALSE(run(s).ok());
  EXPECT_FALSE(fs::exists(folder() / "m.gguf"));
}

TEST_F(Download, CancelWhileNoDataComesReportsTheBytesOnDisk) {
  // run() blocks this thread, so another one cancels. It waits for the first report, by which time
  // the server's only chunk of 4096 bytes has begun to arrive.
  std::thread canceller([&] {
    recorder.wait_for_phase("downloading");
    cancel.store(true);
  });
  auto r = run(spec({server.url("/stall")}));
  canceller.join();
  // Cancelling is not an error: the result is ok and only the last phase tells it from a finished
  // download.
  ASSERT_TRUE(r.ok()) << r.error();
  const auto events = recorder.events();
  EXPECT_EQ(events.back().phase, "cancelled");
  EXPECT_EQ(events.back().downloaded, 4096u);
  EXPECT_EQ(fs::file_size(folder() / "m.gguf.part"), 4096u);
  server.release();
}

TEST(DownloadSlot, OneDownloadPerSlotAndTheTaskEndsWithOneEvent) {
  auto slot = std::make_shared<ModelDownloadSlot>();
  auto first = try_begin(*slot);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(try_begin(*slot).has_value());
  EXPECT_TRUE(slot_busy(*slot));
  request_cancel(*slot);
  // request_cancel sets the very flag that try_begin handed out.
  EXPECT_TRUE((*first)->load());
  fw::AppThreads idle;
  // The slot is still held, so the start is refused.
  EXPECT_FALSE(start_formatter_download(idle, nullptr, kFormatterProgressEvent, "/nonexistent", {}, slot, nullptr).ok());
  release_slot(*slot);
  EXPECT_FALSE(slot_busy(*slot));
  request_cancel(*slot);  // nothing running: nothing happens

  // A failing download: the slot is free before the one "error" event, and no warm-up follows.
  test::TempDir dir;
  ModelSpec spec;
  spec.filename = "x.gguf";
  spec.size_bytes = 10;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  // Starts as true, so the check below passes only if emit ran and found the slot free.
  bool busy_at_error = true, warmed = false;
  auto emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(event, kDiarizeProgressEvent);
    busy_at_error = slot_busy(*slot);
    payloads.push_back(payload.dump());
    cv.notify_all();
  };
  fw::AppThreads threads;  // ends the task before what it uses goes
  ASSERT_TRUE(start_formatter_download(threads, emit, kDiarizeProgressEvent, dir.path / "diarization", spec, slot,
                                       [&] { warmed = true; }).ok());
  // Declared after threads and so released before it is destroyed; a task still waiting for mu in
  // emit could not end otherwise.
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return !payloads.empty(); });
  EXPECT_FALSE(busy_at_error);
  EXPECT_FALSE(warmed);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"phase":"error","downloaded":0,"total":10,"error":"no download URL configured","filename":"x.gguf"})"}));
}

TEST(DownloadSlot, PayloadKeysInOrder) {
  // Comparing the dumped text checks the key order too, and that a missing error is written as
  // null instead of being left out.
  EXPECT_EQ(progress_payload("downloading", 5, 10, std::nullopt, "m.gguf").dump(),
            R"({"phase":"downloading","downloaded":5,"total":10,"error":null,"filename":"m.gguf"})");
}

}  // namespace
}  // namespace tivok::download
