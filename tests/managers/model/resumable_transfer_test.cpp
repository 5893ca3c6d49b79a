/*
 * Drives download_file_resumable() over loopback connections and checks its result, the events it
 * sends and the bytes it leaves in the partial file. One fixture runs a real nginx for full,
 * throttled and broken-off transfers; the other scripts its answers in an in-process httplib
 * server. Both keep the partial file's folder, the events and the cancellation token as members,
 * so a second fetch() in a test resumes from whatever the first one left behind. Scripted handlers
 * run on the server's threads, so the tests change what they share with them between fetches.
 */
#include "managers/model/download/resumable_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "managers/model/download/sha256_verification.h"
#include "loopback_http.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tivok {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace tivok::test;


// Collects what a transfer reports. Some tests run the transfer on a second thread while the test
// waits in wait_past(), so `mu` guards `list`. The sink keeps a pointer to this object, which
// therefore has to outlive the transfer.
struct Events {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<DownloadEvent> list;
  DownloadEventSink sink() {
    return [this](const DownloadEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
      arrived.notify_all();
    };
  }
  // Waits until progress past `bytes` is reported; false after a limit that only a hang reaches.
  bool wait_past(uint64_t bytes) {
    // The predicate looks through the whole list, so progress that arrived before the wait began
    // counts as well.
    std::unique_lock lock(mu);
    return arrived.wait_for(lock, 60s, [&] {
      return std::any_of(list.begin(), list.end(), [&](const DownloadEvent& e) {
        auto* p = std::get_if<DownloadProgress>(&e);
        return p && p->downloaded > bytes;
      });
    });
  }
  std::vector<DownloadProgress> progress() {
    std::lock_guard lock(mu);
    std::vector<DownloadProgress> out;
    for (auto& e : list)
      if (auto* p = std::get_if<DownloadProgress>(&e)) out.push_back(*p);
    return out;
  }
  size_t verifications() {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Any event that is not progress is counted as a verification event; a verified download sends
    // two of them.
    for (auto& e : list) n += !std::holds_alternative<DownloadProgress>(e);
    return n;
  }
};

class NginxTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At the slow path's 64 KiB/s this lasts 16 s: the tests that cut a transfer short have that long to do it.
    body = random_bytes(1024 * 1024);
    nginx = std::make_unique<Nginx>(dir.path / "nginx");
    write_file(nginx->html() / "model.bin", body);
    // The same bytes under a throttled path: a transfer broken off here can be resumed from the
    // fast path and checked against the same digest.
    write_file(nginx->html() / "slow" / "model.bin", body);
    digest = sha_of(nginx->html() / "model.bin");
    nginx->start();
  }
  fs::path partial() const { return dir.path / "model.bin.partial"; }
  fw::Result<DownloadOutcome> fetch(const std::string& path, std::optional<std::string> sha,
                                    std::optional<uint64_t> size = std::nullopt) {
    return download_file_resumable(size, events.sink(), "m", nginx->url(path), partial(), token, sha);
  }

  // Declared before `nginx`, so the server is destroyed first and the folder it works in after it.
  test::TempDir dir;
  std::unique_ptr<Nginx> nginx;
  std::string body;
  std::string digest;
  Events events;
  CancellationToken token;
};

TEST_F(NginxTransferTest, FullDownloadIsVerified) {
  auto r = fetch("model.bin", digest, body.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, DownloadOutcome::Completed);
  EXPECT_EQ(read_file(partial()), body);
  auto p = events.progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.front().downloaded, 0u);
  EXPECT_EQ(p.back().downloaded, body.size());
  EXPECT_DOUBLE_EQ(p.back().percentage, 100.0);
  EXPECT_EQ(events.verifications(), 2u);

  // Already full-size: verified again without a request, even with the server gone.
  nginx->kill_now();
  auto again = fetch("model.bin", digest, body.size());
  ASSERT_TRUE(again.ok()) << again.error();
}

TEST_F(NginxTransferTest, WrongDigestDeletesTheFile) {
  std::string upper = digest;
  // These are the digest's own characters in upper case, so the comparison is one of exact text:
  // even the right value is refused in the wrong case. The cast is needed because toupper() is
  // undefined for negative char values.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto r = fetch("model.bin", upper);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download verification failed for model m: file is corrupt. Please retry.");
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(NginxTransferTest, NoDigestIsNotReportedAsVerified) {
  auto r = fetch("model.bin", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events.verifications(), 0u);
  EXPECT_EQ(read_file(partial()), body);
}

TEST_F(NginxTransferTest, ResumesAfterTheServerIsKilledMidFile) {
  std::optional<fw::Result<DownloadOutcome>> first;
  std::thread t([&] { first.emplace(fetch("slow/model.bin", digest, body.size())); });
  // Kept in a variable and asserted after the join: a failing ASSERT returns at once, and
  // destroying a thread that is still joinable ends the whole process.
  const bool partway = events.wait_past(64 * 1024);
  nginx->kill_now();
  t.join();
  ASSERT_TRUE(partway);
  ASSERT_FALSE(first->ok());
  uint64_t kept = fs::file_size(partial());
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, body.size());

  nginx->start();
  // Without this, front() below would be the first event of the broken transfer. A resume starts
  // its progress at the bytes already on disk, not at 0.
  events.list.clear();
  auto r = fetch("model.bin", digest, body.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(partial()), body);
  EXPECT_EQ(events.progress().front().downloaded, kept);
}

TEST_F(NginxTransferTest, CancelKeepsTheBytesForTheNextResume) {
  std::optional<fw::Result<DownloadOutcome>> first;
  std::thread t([&] { first.emplace(fetch("slow/model.bin", digest, body.size())); });
  const bool partway = events.wait_past(32 * 1024);
  token.cancel();
  t.join();
  ASSERT_TRUE(partway);
  ASSERT_TRUE(first->ok()) << first->error();
  // Cancelling is an outcome, not an error, and leaves a correct prefix of the file: had 40000
  // bytes arrived, they would equal the first 40000 of `body`.
  EXPECT_EQ(first->value(), DownloadOutcome::Cancelled);
  uint64_t kept = fs::file_size(partial());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body.size());
  EXPECT_EQ(body.compare(0, kept, read_file(partial())), 0);

  token = CancellationToken();
  auto r = fetch("model.bin", digest, body.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(partial()), body);
}

// Answers nginx does not give: a loopback server scripted per test.
class ScriptedTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server.bind_to_any_port("127.0.0.1");
    // The handlers answer ranges themselves; keep the server from applying them again.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // This clears the parsed ranges; the Range header itself stays readable for the handlers.
      // Unhandled passes the request on to them.
      const_cast<httplib::Request&>(req).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  // The socket listens since SetUp, so connections queue until the thread accepts them; but stop()
  // does nothing until the accept loop runs, so wait for that (the limit only turns a hang into a failure).
  void start() {
    ASSERT_GT(port, 0);
    // Each test registers its handlers before start(), because from here on the server reads them
    // on its own threads.
    thread = std::thread([this] { server.listen_after_bind(); });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!server.is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server.is_running());
  }
  void TearDown() override {
    // stop() makes the accept loop return, without which join() would not. The join has to happen
    // here, before the thread member is destroyed.
    server.stop();
    if (thread.joinable()) thread.join();
  }
  fw::Result<DownloadOutcome> fetch(std::optional<uint64_t> size, std::optional<std::string> sha = std::nullopt,
                                    TransferLimits limits = {}) {
    return download_file_resumable(size, events.sink(), "m", fmt::format("http://127.0.0.1:{}/f", port), partial(),
                                   token, sha, limits);
  }
  fs::path partial() const { return dir.path / "f.partial"; }

  test::TempDir dir;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Events events;
  CancellationToken token;
  std::string range_seen;
  // Random bytes, so that a piece written at the wrong offset shows up in a comparison.
  const std::string body = random_bytes(5000);
};

TEST_F(ScriptedTransferTest, A200ToARangeRequestRestartsTheFile) {
  server.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    range_seen = req.get_header_value("Range");
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  });
  start();
  // The 1000 stale bytes cause a range request. A 200 carries the file from its first byte, so
  // they have to be dropped; appending would leave 6000 bytes instead of 5000.
  write_file(partial(), std::string(1000, 'z'));
  auto r = fetch(5000);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(range_seen, "bytes=1000-");
  EXPECT_EQ(read_file(partial()), body);
}

TEST_F(ScriptedTransferTest, ARangeAnsweredFromTheRightPlaceIsAppended) {
  server.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    range_seen = req.get_header_value("Range");
    res.status = 206;
    // Fits the partial file exactly: 1000 bytes on disk plus the 4000 from 1000 to 4999 make 5000.
    // The digest then covers the joined file.
    res.set_header("Content-Range", "bytes 1000-4999/5000");
    res.set_content(body.substr(1000), "application/octet-stream");
  });
  start();
  write_file(partial(), body.substr(0, 1000));
  std::string digest;
  {
    write_file(dir.path / "whole", body);
    digest = sha_of(dir.path / "whole");
  }
  auto r = fetch(5000, digest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(range_seen, "bytes=1000-");
  EXPECT_EQ(read_file(partial()), body);
}

TEST_F(ScriptedTransferTest, BadAnswersFailWithTheirTexts) {
  std::string mode;
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == "wrong-range") {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-4999/5000");
      res.set_content(body.substr(1000), "application/octet-stream");
    } else if (mode == "no-range") {
      res.status = 206;
      res.set_content(body.substr(1000), "application/octet-stream");
    } else if (mode == "404") {
      res.status = 404;
    } else if (mode == "416") {
      res.status = 416;
    } else if (mode == "advertises") {
      res.status = 206;
      res.set_header("Content-Range", "bytes 1000-4999/5000");
      // The announced range is right, but the body has 3000 bytes: with the 1000 on disk the total
      // would be 4000, not 5000. The length header shows this before any of the body is used, and
      // the partial file survives.
      res.set_content(body.substr(1000, 3000), "application/octet-stream");
    } else if (mode == "too-much") {
      // A chunked answer announces no length, so too much or too little data can be found only by
      // counting what arrives.
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    } else if (mode == "short") {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write(body.data(), 3000);
        sink.done();
        return true;
      });
    }
  });
  start();
  struct Case {
    std::string mode;
    size_t partial_bytes;
    std::optional<uint64_t> size;
    std::string error;
    // The partial file survives a 404 and a wrong length announced up front; in the other cases it
    // is gone and a next attempt would start from zero.
    bool partial_kept;
  };
  const Case cases[] = {
      {"wrong-range", 1000, 5000, "server returned Content-Range starting at Some(0), expected 1000", false},
      {"no-range", 1000, 5000, "server returned Content-Range starting at None, expected 1000", false},
      {"404", 1000, 5000, "server returned HTTP 404", true},
      {"416", 1000, 5000, "server returned HTTP 416", false},  // asked once more from the start
      {"advertises", 1000, 5000, "server advertises 4000 bytes, expected 5000", true},
      {"too-much", 0, 4000, "server sent more than the expected 4000 bytes", false},
      {"short", 0, 5000, "download incomplete: expected 5000 bytes, got 3000", false},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    std::error_code ec;
    fs::remove(partial(), ec);
    if (c.partial_bytes) write_file(partial(), body.substr(0, c.partial_bytes));
    auto r = fetch(c.size);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error(), c.error) << c.mode;
    EXPECT_EQ(fs::exists(partial()), c.partial_kept) << c.mode;
  }
}

TEST_F(ScriptedTransferTest, A416ToAResumeStartsOverFromTheFirstByte) {
  std::vector<std::string> ranges;
  server.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    ranges.push_back(req.get_header_value("Range"));
    if (req.has_header("Range")) {
      res.status = 416;
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  start();
  write_file(dir.path / "whole", body);
  const std::string digest = sha_of(dir.path / "whole");
  // In the first round the size shows that 1000 bytes are not the whole file; in the second
  // nothing can vouch for them. Either way the file is fetched again without a Range header, which
  // get_header_value() returns as an empty string.
  for (std::optional<uint64_t> size : {std::optional<uint64_t>(5000), std::optional<uint64_t>()}) {
    SCOPED_TRACE(size ? "size known" : "no size, no digest");
    ranges.clear();
    write_file(partial(), std::string(1000, 'z'));  // bytes of another version of the file
    auto r = fetch(size, size ? std::optional<std::string>(digest) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(partial()), body);
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-", ""}));
  }
}

TEST_F(ScriptedTransferTest, WithoutAnExpectedSizeTheBodyStopsAtTheCap) {
  std::string mode;
  std::atomic<uint64_t> sent{0};
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    if (mode == "endless") {
      // It ends after 64 MiB, so that a transfer that is not cut off fails instead of filling the disk.
      res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= (size_t{64} << 20)) {
          sink.done();
          return true;
        }
        sent += body.size();
        return sink.write(body.data(), body.size());
      });
    } else {
      res.set_content(std::string(300000, 'x'), "application/octet-stream");  // a length past the cap
    }
  });
  start();
  TransferLimits limits;
  // The endless body comes in pieces of 5000 bytes, so 20 of them fill the cap exactly and the
  // 21st exceeds it. Its handler ignores the Range header, so a partial file of 20000 bytes is
  // started over and the error stays the same. The fixed-length answer is refused by its announced
  // 300000.
  limits.max_bytes = 100000;
  struct Case {
    std::string mode;
    size_t partial_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"endless", 0, "server sent more than the 100000 bytes allowed"},
      {"endless", 20000, "server sent more than the 100000 bytes allowed"},
      {"long", 0, "server advertises 300000 bytes, more than the 100000 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " from " + std::to_string(c.partial_bytes));
    mode = c.mode;
    std::error_code ec;
    fs::remove(partial(), ec);
    if (c.partial_bytes) write_file(partial(), std::string(c.partial_bytes, 'p'));
    auto r = fetch(std::nullopt, std::nullopt, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(partial()));
  }
  // Two endless runs that were not cut off would send 64 MiB each, 128 in total, past this bound.
  // It is loose because `sent` counts what the server hands over, and socket buffers can take
  // bytes that the client does not read.
  EXPECT_LT(sent.load(), uint64_t{100} << 20) << "the transfer ended soon after the cap";
}

TEST_F(ScriptedTransferTest, A416WithADigestAndNoSizeVerifiesThePartialAsTheWholeFile) {
  // With a digest but no size, a 416 may mean that nothing is left to fetch. The partial file is
  // hashed instead of being thrown away, as the two verification events show.
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) { res.status = 416; });
  start();
  write_file(partial(), body);
  auto r = fetch(std::nullopt, sha_of(partial()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events.verifications(), 2u);
}

TEST_F(ScriptedTransferTest, AStalledServerIsGivenUpOn) {
  // The server's thread can still be inside the wait (woken, not yet out) when the test's body
  // returns, so what it waits on lives as long as the provider holding it; it opens on every way
  // out of the body.
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
    void release() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // A local of the test's body, so it opens the gate before TearDown() runs, also after a failed
  // ASSERT. Otherwise the handler would keep waiting and the join in TearDown() would not return.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->release(); }
  } opener{gate};
  server.Get("/f", [this, gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [this, gate](size_t offset, size_t, httplib::DataSink& sink) {
                               // The response promises 5000 bytes; the first call delivers 100,
                               // and the next one, at offset 100, blocks.
                               if (offset == 0) return sink.write(body.data(), 100);
                               // Silent until the client has given up.
                               std::unique_lock lock(gate->mu);
                               gate->opened.wait(lock, [&] { return gate->open; });
                               return false;
                             });
  });
  start();
  TransferLimits limits;
  limits.stall = 1s;
  auto r = fetch(body.size(), std::nullopt, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transfer stalled: no data for 1s");
  // Giving up keeps what arrived, as cancelling does, so the bytes are there for a later resume.
  EXPECT_EQ(read_file(partial()), body.substr(0, 100));
}

// A link planted at the partial file's name is refused before anything is fetched, and what it
// points at stays as it was.
TEST_F(ScriptedTransferTest, APartialFileThatIsALinkIsRefused) {
  int requests = 0;
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(body, "application/octet-stream");
  });
  start();
  const fs::path victim = dir.path / "victim";
  write_file(victim, "keep");
  // The link points at an existing file: a transfer that followed it would find 4 bytes to resume
  // from and write into that file.
  fs::create_symlink(victim, partial());
  auto r = fetch(5000);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("it is a link"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(requests, 0);
}

// A redirect to another host over plain http is refused, the host never asked; one from this
// server to itself (a server of the tests) is followed.
TEST_F(ScriptedTransferTest, RedirectsKeepHttps) {
  httplib::Server away;
  std::atomic<int> asked_away{0};
  away.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    ++asked_away;
    res.set_content(body, "application/octet-stream");
  });
  // A second loopback address makes this server another host for the redirect check while the
  // traffic stays on this machine.
  const int away_port = away.bind_to_any_port("127.0.0.2");
  ASSERT_GT(away_port, 0);
  std::thread away_thread([&] { away.listen_after_bind(); });
  while (!away.is_running()) std::this_thread::sleep_for(1ms);  // stop() needs the accept loop
  std::string target;
  // `target` is captured by reference and read per request, so one handler can send the two
  // fetches below to different places.
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 302); });
  server.Get("/here", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  start();
  target = fmt::format("http://127.0.0.2:{}/f", away_port);
  auto r = fetch(5000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("refused a redirect to \"http://127.0.0.2:{}/f\": downloads follow redirects over "
                                   "https only",
                                   away_port));
  EXPECT_EQ(asked_away.load(), 0);
  target = fmt::format("http://127.0.0.1:{}/here", port);
  r = fetch(5000);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(partial()), body);
  away.stop();
  away_thread.join();
}

}  // namespace
}  // namespace tivok
