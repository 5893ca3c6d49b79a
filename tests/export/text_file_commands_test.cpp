// The export and text-file commands through the command registry: argument checks, the paths they
// may reach, the size limit and the system's error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "commands/dispatcher.h"
#include "commands/files.h"
#include "commands/registry.h"
#include "fw/app.h"
#include "support/stand_in_commands.h"
#include "support/temp_dir.h"
#include "tivok/files/path_grants.h"

namespace tivok {
namespace {
using nlohmann::json;

// Sends commands by name through a real fw::App and judges them twice: by the answer and by what
// then lies on disk. Each test gets its own temporary folder and app, with the file commands
// registered in SetUp. A path in that folder is out of reach until granted() enters it in
// files::path_grants(), so a test grants first and calls second, or leaves the grant out to
// provoke a refusal. AllowedFolderTest opens a whole folder instead, where existing files and
// links have to survive a write.
class TextFileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_file_commands(app); }
  fw::Answer call(const std::string& name, json args) { return app.commands().call(app, name, std::move(args)); }
  // Only the name is granted; no file is made. Tests use this to save to a path that is new, or to
  // reach the system's error for a missing one.
  std::string granted(const std::string& name) {
    const auto p = (dir.path / name).string();
    files::path_grants().grant(p);
    return p;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir;
  fw::App app;
};

TEST_F(TextFileCommandsTest, SaveTranscriptTakesObjectsAndArrays) {
  const auto path = granted("t.srt");
  // Three shapes of a segment: an object whose unknown key is ignored, an array whose fourth item
  // 0 picks speakerNames[0], "Ann", and an array whose null leaves the line without a name. The
  // times are written although timestamps is false, since an SRT cue needs them.
  json args{{"path", path}, {"format", "srt"}, {"title", "T"}, {"timestamps", false}, {"speakerNames", {"Ann"}},
            {"segments", json::array({json{{"start_secs", 0}, {"end_secs", 1.5}, {"text", "a"}, {"extra", 1}},
                                      json::array({1.5, 2, "b", 0}), json::array({2, 3, "c", nullptr})})}};
  auto a = call("save_transcript", args);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(slurp(path), "1\n00:00:00,000 --> 00:00:01,500\na\n\n2\n00:00:01,500 --> 00:00:02,000\nAnn: b\n\n"
                         "3\n00:00:02,000 --> 00:00:03,000\nc\n\n");

  // A segment without text is an argument error and writes nothing.
  const auto other = granted("u.srt");
  args["path"] = other;
  args["segments"] = json::array({json{{"start_secs", 0}, {"end_secs", 1}}});
  a = call("save_transcript", args);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("invalid args `segments`"), std::string::npos) << a.text;
  args["segments"] = json::array({json::array({0, 1})});
  EXPECT_FALSE(call("save_transcript", args).ok);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(TextFileCommandsTest, OnlyChosenPathsAreReached) {
  const auto stray = (dir.path / "stray.txt").string();
  std::ofstream(stray) << "secret";
  auto a = call("read_text_file", {{"path", stray}});
  EXPECT_FALSE(a.ok);
  a = call("save_text_file", {{"path", stray}, {"body", "x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(slurp(stray), "secret");
  a = call("save_transcript", {{"path", (dir.path / "x.txt").string()}, {"format", "txt"}, {"title", ""},
                               {"segments", json::array()}, {"timestamps", false}, {"speakerNames", json::array()}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "x.txt"));
  // A granted name does not open its folder, nor a way out of it.
  granted("ok.txt");
  // Tidied as text, this path is stray.txt, which exists and was not granted. A check that only
  // compared the beginning of the path with the granted name would let it pass.
  EXPECT_FALSE(call("read_text_file", {{"path", (dir.path / "ok.txt" / ".." / "stray.txt").string()}}).ok);
}

TEST_F(TextFileCommandsTest, TextFilesRoundTripWithLimits) {
  const auto path = granted("dict.txt");
  ASSERT_TRUE(call("save_text_file", {{"path", path}, {"body", "wörd\nline"}}).ok);
  auto a = call("read_text_file", {{"path", path}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value(), "wörd\nline");

  const auto big = granted("big.txt");
  // The unnamed stream closes at the semicolon, so the bytes are written out before the call.
  // 2000000 bytes are still read; the one appended below makes 2000001 and is refused.
  std::ofstream(big) << std::string(2000000, 'a');
  a = call("read_text_file", {{"path", big}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value().get<std::string>().size(), 2000000u);
  std::ofstream(big, std::ios::app) << "a";
  EXPECT_EQ(call("read_text_file", {{"path", big}}).text, R"("too-large")");

  const auto bad = granted("bad.txt");
  std::ofstream(bad) << "\xff\xfe";
  EXPECT_FALSE(call("read_text_file", {{"path", bad}}).ok);
  EXPECT_EQ(call("read_text_file", {{"path", granted("missing.txt")}}).text, R"("No such file or directory")");
  EXPECT_EQ(call("save_text_file", {{"path", granted("no/such/dir.txt")}, {"body", ""}}).text,
            R"("No such file or directory")");
}

// A folder the application allows (as it does its data folder), with a file of its own.
class AllowedFolderTest : public TextFileCommandsTest {
 protected:
  void SetUp() override {
    TextFileCommandsTest::SetUp();
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(outside);
    files::path_grants().allow_folder(data);
    std::ofstream(data / "settings_store.json") << "{\"kept\":true}";
  }
  // Initialised from the base's dir, which is constructed earlier. The folder outside is created
  // but not allowed, so it stands for the rest of the disk.
  std::filesystem::path data = dir.path / "data", outside = dir.path / "outside";
};

TEST_F(AllowedFolderTest, WritesInsideMakeNewFilesAndNeverFollowALink) {
  // A new file is written; the folder's own files and links are never written through.
  ASSERT_TRUE(call("save_text_file", {{"path", (data / "new.txt").string()}, {"body", "fresh"}}).ok);
  EXPECT_EQ(slurp((data / "new.txt").string()), "fresh");

  // The target does not exist: opening the link for writing in the ordinary way would create
  // planted.txt outside the allowed folder.
  std::filesystem::create_symlink(outside / "planted.txt", data / "dangling.txt");
  std::ofstream(outside / "victim.txt") << "victim";
  std::filesystem::create_symlink(outside / "victim.txt", data / "link.txt");
  const json transcript{{"format", "txt"}, {"title", "T"}, {"segments", json::array({json::array({0, 1, "x"})})},
                        {"timestamps", false}, {"speakerNames", json::array()}};
  // settings_store.json is no link: it is refused because it already exists, as the folder's
  // permission lets a save make new files only. A file granted by its own name may be replaced.
  for (const char* name : {"dangling.txt", "link.txt", "settings_store.json"}) {
    const auto path = (data / name).string();
    EXPECT_FALSE(call("save_text_file", {{"path", path}, {"body", "overwritten"}}).ok) << name;
    json args = transcript;
    args["path"] = path;
    EXPECT_FALSE(call("save_transcript", args).ok) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "planted.txt"));
  EXPECT_EQ(slurp((outside / "victim.txt").string()), "victim");
  EXPECT_EQ(slurp((data / "settings_store.json").string()), "{\"kept\":true}");
  EXPECT_TRUE(std::filesystem::is_symlink(data / "dangling.txt"));

  // Reading follows a link only to where reading is allowed.
  EXPECT_NE(call("read_text_file", {{"path", (data / "link.txt").string()}}).text.find("not chosen by the user"),
            std::string::npos);
  std::filesystem::create_symlink(data / "new.txt", data / "inner.txt");
  EXPECT_EQ(call("read_text_file", {{"path", (data / "inner.txt").string()}}).value(), "fresh");
}

TEST_F(TextFileCommandsTest, AChosenFileIsReplacedWholeAndALinkThereIsNotFollowed) {
  // The user chose an existing file: it is replaced, keeps its mode, and no temporary file stays.
  const auto path = granted("list.txt");
  // Longer than the new body, so that a write in place without truncation would show as leftover
  // text after "short".
  std::ofstream(path) << "a much longer earlier content";
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(call("save_text_file", {{"path", path}, {"body", "short"}}).ok);
  EXPECT_EQ(slurp(path), "short");
  // A replacement made as a new file has the mode it was created with, so the old 0600 has to be
  // carried over to it.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A chosen name that is a link: the link is replaced, its target stays as it was.
  std::ofstream(dir.path / "profile") << "export PATH=/usr/bin";
  std::filesystem::create_symlink(dir.path / "profile", dir.path / "linked.txt");
  const auto linked = granted("linked.txt");
  ASSERT_TRUE(call("save_text_file", {{"path", linked}, {"body", "words"}}).ok);
  EXPECT_EQ(slurp((dir.path / "profile").string()), "export PATH=/usr/bin");
  EXPECT_FALSE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(slurp(linked), "words");

  std::vector<std::string> names;
  // directory_iterator gives no fixed order, hence the sort. A temporary file left by either save
  // would appear as a fourth name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked.txt", "list.txt", "profile"}));
}

TEST_F(TextFileCommandsTest, AFifoIsRefusedAtOnce) {
  const auto fifo = granted("pipe.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the call runs on a second
  // thread and the test waits at most a minute. The future of std::async also waits in its
  // destructor, so leaving through FAIL would hang unless the read were released first.
  auto answer = std::async(std::launch::async, [&] { return call("read_text_file", {{"path", fifo}}); });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked read go
    FAIL() << "read_text_file blocked on a FIFO";
  }
  EXPECT_EQ(answer.get().text, R"("not a regular file")");
}

TEST(FileCommands, RunInTheModesOfTheCommandTable) {
  fw::App app;
  register_file_commands(app);
  TypedRegistry registry;
  test::add_stand_in_bodies(app, registry.commands);
  const auto done = check_command_registry(app, registry.commands);
  EXPECT_TRUE(done.ok()) << done.error();
}

// The fixture makes an app but opens no window, so the command has to answer with an error text
// instead of showing a dialog.
TEST_F(TextFileCommandsTest, PrintWindowWithoutTheMainWindowAnswersNoWindow) {
  EXPECT_EQ(call("print_window", json::object()).text, R"("no window")");
}

}  // namespace
}  // namespace tivok
