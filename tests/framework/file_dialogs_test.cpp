#include "fw/file_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

using fw::json;

TEST(FileDialogRequest, ReadsWhatThePagesSend) {
  auto r = fw::parse_file_dialog_request(json::parse(R"({
    "multiple": false, "directory": false, "defaultPath": "talk.srt",
    "filters": [{"name": "Audio and video", "extensions": ["m4a", "mp3"]}, {"name": "SRT", "extensions": ["srt"]}],
    "somethingElse": 3})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->default_path, "talk.srt");
  ASSERT_EQ(r->filters.size(), 2u);
  EXPECT_EQ(r->filters[0].name, "Audio and video");
  EXPECT_EQ(r->filters[0].extensions, (std::vector<std::string>{"m4a", "mp3"}));
  EXPECT_FALSE(r->multiple);
  EXPECT_TRUE(fw::parse_file_dialog_request(json()).ok());
}

TEST(FileDialogRequest, RefusesMalformedMembers) {
  const char* bad[] = {
      R"([1])", R"({"multiple": "yes"})", R"({"defaultPath": 4})", R"({"filters": {"name": "x"}})",
      R"({"filters": [{"name": "x"}]})", R"({"filters": [{"name": "x", "extensions": [""]}]})",
      R"({"filters": [{"name": "x", "extensions": ["*"]}]})", R"({"filters": [{"name": "x", "extensions": ["a/b"]}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(fw::parse_file_dialog_request(json::parse(text)).ok()) << text;
}

TEST(DroppedFiles, LocalPathsOfTheUriList) {
  const std::string list =
      "# dropped by the file manager\r\n"
      "file:///home/ann/Voice%20memo%202026-03-07.m4a\r\n"
      "file://localhost/tmp/caf%C3%A9.wav\r\n"
      "https://example.com/remote.mp3\r\n"
      "file://otherhost/share/x.wav\r\n"
      "file:///bad%zzescape\r\n"
      "file:///nul%00byte\r\n"
      "\r\n"
      "file:///last/without/newline.mov";
  EXPECT_EQ(fw::paths_from_uri_list(list), (std::vector<std::string>{
                                               "/home/ann/Voice memo 2026-03-07.m4a",
                                               "/tmp/caf\xC3\xA9.wav",
                                               "/last/without/newline.mov",
                                           }));
  EXPECT_TRUE(fw::paths_from_uri_list("").empty());
  EXPECT_TRUE(fw::paths_from_uri_list("text dragged from a page").empty());
}

// A save opens where the user saved last, else in their documents, never in the program's working
// folder; a proposed path that names an existing folder wins.
TEST(SaveDialogTarget, OpensInTheLastFolderOrTheDocuments) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("save-target-" + std::to_string(::getpid()));
  const fs::path docs = root / "Documents", last = root / "talks", home = root;
  fs::create_directories(docs);
  fs::create_directories(last);
  const std::string gone = (root / "gone").string();
  struct Case {
    std::string proposed, last_folder, documents;
    fw::SaveTarget want;
  };
  const Case cases[] = {
      {"Talk.txt", "", docs.string(), {docs.string(), "Talk.txt"}},
      {"Talk.txt", last.string(), docs.string(), {last.string(), "Talk.txt"}},
      {"Talk.txt", gone, docs.string(), {docs.string(), "Talk.txt"}},
      {"Talk.txt", "", gone, {home.string(), "Talk.txt"}},
      {(last / "Memo.srt").string(), "", docs.string(), {last.string(), "Memo.srt"}},
      {"sub/Talk.txt", "", docs.string(), {docs.string(), "Talk.txt"}},
  };
  for (const auto& c : cases) {
    const fw::SaveTarget t = fw::save_dialog_target(c.proposed, c.last_folder, c.documents, home.string());
    EXPECT_EQ(t.folder, c.want.folder) << c.proposed << " / " << c.last_folder << " / " << c.documents;
    EXPECT_EQ(t.name, c.want.name) << c.proposed;
  }
  fs::remove_all(root);
}

}  // namespace
