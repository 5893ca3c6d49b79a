// Usage events and consent: what is posted to a loopback receiver, and what the state remembers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/usage.h"
#include "fw/app.h"
#include "support/temp_dir.h"
#include "tivok/manager.h"
#include "tivok/usage_events.h"

namespace tivok {
namespace {

// A body as this machine sends it: "@os" stands for its OS text.
std::string on_this_os(std::string body) {
  // The search includes the quotes, so five characters go and dump() puts back a quoted, escaped
  // JSON string. Only the first placeholder is replaced, and a body without one throws
  // std::out_of_range, because find() then gives npos.
  body.replace(body.find("\"@os\""), 5, nlohmann::json(os_text()).dump());
  return body;
}

using nlohmann::json;
using test::TempDir;

// Records the body and content type of every POST to /events.
class Receiver {
 public:
  Receiver() {
    server.Post("/events", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads, so the lists are changed under mu. The inner block
        // drops the lock before notify_all(), so a woken waiter can take it at once.
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        types.push_back(req.get_header_value("Content-Type"));
      }
      cv.notify_all();
      res.status = 500;  // the answer is ignored either way
    });
    // Holds the request open until release(). Waiting on cv gives up mu, so a test can lock it and
    // read hung while the request is still parked here.
    server.Post("/hang", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mu);
      ++hung;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
    });
    // The system picks a free port, and binding happens before the thread starts, so url() is
    // right as soon as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() only reaches a server that is running.
    while (!server.is_running()) std::this_thread::yield();
  }
  // The order matters: release() frees a handler still parked in /hang, which would otherwise keep
  // the server thread from ending and join() from returning. The thread must be joined before the
  // members it uses are destroyed.
  ~Receiver() {
    release();
    server.stop();
    thread.join();
  }
  std::string url(const char* path = "/events") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The bodies once `n` have arrived.
  std::vector<std::string> wait_for(size_t n) {
    // There is no time limit, so a post that never arrives hangs the test here instead of failing
    // it. The result is a copy in arrival order and may hold more than n bodies, which is why
    // callers compare the whole list or its size.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bodies.size() >= n; });
    return bodies;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // Entry i of both lists belongs to the same request. They grow under one lock, so once
  // wait_for(n) returns, types has at least n entries too.
  std::vector<std::string> bodies, types;
  bool released = false;
  int hung = 0;
};

class UsageEventsTest : public testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<TivokManager>(dir.path);
    // The clock reads the fixture's day at each call, so a test moves the date just by changing
    // today.
    manager->set_clock([this] { return today; });
    manager->set_usage_endpoint(receiver.url());
    // The commands get this same manager, so consent given through a command applies to events a
    // test tracks directly on manager.
    app.manage(manager);
    register_usage_commands(app);
  }
  json ok(const std::string& name, json args = json::object()) {
    auto a = app.commands().call(app, name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value();
  }
  // Loads the state from disk again instead of asking the manager, so a key counts only once it
  // has been saved.
  std::vector<std::string> saved_keys() const { return TivokState::load(dir.path).analytics.sent; }

  TempDir dir;
  // Members are destroyed in reverse order, so the manager and the app go before the receiver and
  // the directory they point to.
  Receiver receiver;
  fw::App app;
  std::shared_ptr<TivokManager> manager;
  Day today = *parse_day("2026-03-05");
};

TEST(EventKey, Rule) {
  // A key is trimmed first, Unicode spaces included, and then judged: 80 characters pass and 81 do
  // not. Inner spaces, quotes, non-ASCII letters and broken UTF-8 refuse the whole text; nothing
  // is cut down or replaced to make it fit.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"src/audio/recorder.cpp:88", "src/audio/recorder.cpp:88"},
      {"  en-US_1.2 \t", "en-US_1.2"},
      {"\u00a0ggml-base\u3000", "ggml-base"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"two words", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"a\"b", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_key(c.text), c.want) << c.text;
}

// Bodies are compared as exact text, so the members must stay in alphabetical order, and a missing
// detail must leave its member out, not write null.
TEST(EventBody, MemberOrderAndOptionalDetail) {
  EXPECT_EQ(usage_event_body("linux", std::nullopt, "first_dictation", "1.0.30"),
            R"({"app_version":"1.0.30","event":"first_dictation","os":"linux"})");
  EXPECT_EQ(usage_event_body("Debian GNU/Linux 12", "mic_failed", "error", "1.0.30"),
            R"({"app_version":"1.0.30","detail":"mic_failed","event":"error","os":"Debian GNU/Linux 12"})");
}

TEST(EventBody, TheOsIsTheLinuxDistribution) {
  // NAME joined with VERSION_ID wins over PRETTY_NAME, hence "Debian GNU/Linux 12" without the
  // code name. A missing version leaves NAME alone, PRETTY_NAME serves when there is no NAME, and
  // an ID by itself gives an empty name.
  const struct {
    const char *os_release, *name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "Debian GNU/Linux 12"},
      {"NAME='Fedora Linux'\nVERSION_ID=40\n", "Fedora Linux 40"},
      {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Arch Linux"},
      {"# comment\nPRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "Say \"hi\" OS"},
      {"ID=unknown\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_name(c.os_release), c.name) << c.os_release;
}

TEST(EventBody, TheOsTextNamesTheSystemOnce) {
  // "Linux " is put in front only when the name lacks the word: "Ubuntu 24.04" gains it, "Fedora
  // Linux 40" does not. An empty name becomes plain "linux".
  const struct {
    const char *os_release, *text;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"NAME='Fedora Linux'\nVERSION_ID=40\n", "Fedora Linux 40"},
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", "Linux Ubuntu 24.04"},
      {"NAME=\"openSUSE Tumbleweed\"\n", "Linux openSUSE Tumbleweed"},
      {"NAME=\"Gentoo\"\nID=gentoo\n", "Linux Gentoo"},
      {"ID=unknown\n", "linux"},
      {"", "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_text_for(os_release_name(c.os_release)), c.text) << c.os_release;
}

TEST_F(UsageEventsTest, NothingIsPostedOrRememberedWithoutConsent) {
  // With the file gone, finding it afterwards proves that this track_event() call wrote it.
  std::filesystem::remove(dir.path / kStateFileName);
  manager->track_event("unclean_exit:2026-03-05", "unclean_exit", std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path / kStateFileName)) << "the state is written in every case";
  EXPECT_TRUE(saved_keys().empty());

  // Once consent is given the same key is new, and goes out.
  ok("set_analytics_opt_in", {{"enabled", true}});
  manager->track_event("unclean_exit:2026-03-05", "unclean_exit", std::nullopt);
  // Comparing the whole list also checks that the call made before consent has not added a body of
  // its own.
  EXPECT_EQ(receiver.wait_for(1),
            std::vector<std::string>{on_this_os(R"({"app_version":"1.0.30","event":"unclean_exit","os":"@os"})")});
  EXPECT_EQ(receiver.types[0], "application/json");
  EXPECT_EQ(saved_keys(), std::vector<std::string>{"unclean_exit:2026-03-05"});

  // Turning consent off stops posts; the remembered keys stay.
  ok("set_analytics_opt_in", {{"enabled", false}});
  manager->report_error("mic_failed");
  EXPECT_EQ(saved_keys(), std::vector<std::string>{"unclean_exit:2026-03-05"});
}

TEST_F(UsageEventsTest, ErrorsOncePerKindAndDay) {
  ok("set_analytics_opt_in", {{"enabled", true}});
  // The key joins the kind and the day, so the second call on the same day finds its key already
  // saved and adds nothing.
  manager->report_error("paste_failed");
  manager->report_error("paste_failed");
  EXPECT_EQ(saved_keys(), std::vector<std::string>{"error:paste_failed:2026-03-05"});
  today += std::chrono::days{1};
  manager->report_error("paste_failed");
  EXPECT_EQ(saved_keys(),
            (std::vector<std::string>{"error:paste_failed:2026-03-05", "error:paste_failed:2026-03-06"}));
  // The body carries no date, so both days send the same text and their order of arrival does not
  // matter.
  const std::string body = on_this_os(R"({"app_version":"1.0.30","detail":"paste_failed","event":"error","os":"@os"})");
  EXPECT_EQ(receiver.wait_for(2), (std::vector<std::string>{body, body}));
}

TEST_F(UsageEventsTest, TheMostRecent300KeysAreRemembered) {
  // Filling the list through update() posts nothing, so the two bodies awaited at the end come
  // from the calls below.
  manager->update([](TivokState& s) {
    s.analytics.opt_in = true;
    for (int i = 0; i < 300; ++i) s.analytics.sent.push_back("k" + std::to_string(i));
  });
  // A known key is not moved to the back either. k0 therefore stays the oldest, and adding k300 as
  // the 301st key pushes it out, leaving k1 to k300.
  manager->track_event("k0", "onboarding_completed", std::nullopt);  // known: not posted
  manager->track_event("k300", "onboarding_completed", std::nullopt);
  auto keys = saved_keys();
  ASSERT_EQ(keys.size(), 300u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "k300");
  manager->track_event("k0", "onboarding_completed", std::nullopt);  // forgotten: posted again
  EXPECT_EQ(saved_keys().back(), "k0");
  EXPECT_EQ(receiver.wait_for(2).size(), 2u);
}

TEST_F(UsageEventsTest, InterfaceEventsAndTheirDetails) {
  ok("answer_analytics_prompt", {{"optIn", true}});
  // onboarding_completed goes out without its detail, whatever that says. The other two known
  // events need a valid detail, which is trimmed and becomes part of the key; without one the
  // whole event is ignored.
  struct Case {
    json args;
    const char* key;  // nullptr: ignored
  } cases[] = {
      {{{"event", "onboarding_completed"}, {"detail", "ignored detail"}}, "onboarding_completed"},
      {{{"event", "language_picked"}}, nullptr},
      {{{"event", "language_picked"}, {"detail", "  de  "}}, "language_picked:de"},
      {{{"event", "model_downloaded"}, {"detail", std::string(81, 'm')}}, nullptr},
      {{{"event", "model_downloaded"}, {"detail", "parakeet v3"}}, nullptr},
      {{{"event", "model_downloaded"}, {"detail", "ggml-small.en"}}, "model_downloaded:ggml-small.en"},
      {{{"event", "something_else"}, {"detail", "x"}}, nullptr},
      {{{"event", "language_picked"}, {"detail", nullptr}}, nullptr},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // The command succeeds with null even for an ignored event, so the saved keys are what tells
    // the cases apart.
    EXPECT_EQ(ok("track_ui_event", c.args), nullptr) << c.args.dump();
    if (c.key) want.push_back(c.key);
    EXPECT_EQ(saved_keys(), want) << c.args.dump();
  }
  auto bodies = receiver.wait_for(3);
  // Sorting makes the check independent of arrival order. Bodies with a detail come first, since
  // "detail" sorts before "event".
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        on_this_os(R"({"app_version":"1.0.30","detail":"de","event":"language_picked","os":"@os"})"),
                        on_this_os(R"({"app_version":"1.0.30","detail":"ggml-small.en","event":"model_downloaded","os":"@os"})"),
                        on_this_os(R"({"app_version":"1.0.30","event":"onboarding_completed","os":"@os"})"),
                    }));
}

TEST_F(UsageEventsTest, AnInvalidDetailIsDroppedFromTheBody) {
  ok("set_analytics_opt_in", {{"enabled", true}});
  // Unlike track_ui_event, which ignores the event, track_event still posts it and leaves out only
  // the bad detail.
  manager->track_event("panic:2026-03-05:odd", "panic", "not a key");
  EXPECT_EQ(receiver.wait_for(1),
            std::vector<std::string>{on_this_os(R"({"app_version":"1.0.30","event":"panic","os":"@os"})")});
}

TEST_F(UsageEventsTest, ConsentAndPromptCommands) {
  EXPECT_EQ(ok("get_analytics_opt_in"), false);
  EXPECT_EQ(ok("get_analytics_prompted"), false);
  ok("set_analytics_opt_in", {{"enabled", true}});
  EXPECT_EQ(ok("get_analytics_prompted"), true) << "a user who turned events on counts as asked";
  // The command's true is worked out from consent; the stored flag is still false. After the
  // refusal below, consent is off, so true can then come only from the stored flag.
  EXPECT_FALSE(TivokState::load(dir.path).analytics.prompted);
  ok("answer_analytics_prompt", {{"optIn", false}});
  EXPECT_EQ(ok("get_analytics_opt_in"), false);
  EXPECT_EQ(ok("get_analytics_prompted"), true);
  const auto a = TivokState::load(dir.path).analytics;
  EXPECT_TRUE(a.prompted);
  EXPECT_FALSE(a.opt_in);
}

TEST_F(UsageEventsTest, APostGivesUpOnAReceiverThatNeverAnswersAfterFiveSeconds) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const auto start = Clock::now();
  // The post blocks its caller, so it runs on its own thread and the test can put a bound on the
  // wait.
  std::thread post([&] {
    post_usage_event(receiver.url("/hang"), "linux", std::nullopt, "error", "1.0.30");
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  Clock::duration took{};
  {
    std::unique_lock lock(mu);
    // Far beyond the limit: a post without one would still be waiting here.
    const bool returned = cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    took = Clock::now() - start;
    EXPECT_TRUE(returned) << "the post is still waiting for an answer";
  }
  {
    std::lock_guard lock(receiver.mu);
    EXPECT_EQ(receiver.hung, 1) << "the request reached the receiver";
  }
  // Releasing before join() lets a post that never gave up get its answer and end, so a failure is
  // reported instead of hanging the test.
  receiver.release();
  post.join();
  // The lower bound leaves 100 ms for timer differences; the upper bound is the 60-second wait
  // above.
  EXPECT_GE(took, std::chrono::milliseconds(4900)) << "it gave up before the five seconds";
}

}  // namespace
}  // namespace tivok
