/*
 * Builds tar.gz archives with libarchive and checks how they are unpacked, both through
 * ModelManager::extract_model_archive and directly through unpack_tar_gz. In the fixture,
 * extract() writes the archive to m.partial and has the manager turn it into the folder m; the
 * tests then look at the disk, the returned error and the events collected by the emit callback. A
 * run must leave neither m.partial nor m.extracting behind whether it succeeds or fails, so
 * extract() writes its archive anew on each call. The direct test passes limits of its own to
 * reach their exact edge.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "managers/model/archive_unpack.h"
#include "managers/model/model_manager.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {
namespace fs = std::filesystem;

// Filled by position, so the field order matters: {"a.onnx", "A"} is a file holding A, and {"d/l",
// "", Entry::Symlink, "t.txt"} is a link to t.txt. The content is written for File entries only;
// link is used by the two link kinds only.
struct Entry {
  std::string path;
  std::string content;  // files
  enum { File, Dir, Symlink, Hardlink } kind = File;
  std::string link;
};

// Writes a tar.gz archive with exactly the entries given, names unchecked.
void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, 0644);
    if (e.kind == Entry::Dir) {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else if (e.kind == Entry::Symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
    } else if (e.kind == Entry::Hardlink) {
      // A hard link is stored as a regular file entry that names its target; it gets no size and
      // no data here.
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.link.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      // Must be set before the header is written: tar stores the size ahead of the data, and
      // libarchive accepts no more bytes than were announced.
      archive_entry_set_size(en, la_int64_t(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A file that can't be opened reads as an empty string, so a match with non-empty text also proves
// that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ArchiveExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> fw::Result<fs::path> { return dir.path / "data"; };
    o.hf_cache_dir = dir.path / "hub";
    o.emit = [this](const std::string& name, const nlohmann::json& payload) { events.emplace_back(name, payload); };
    manager = ModelManager::create(o).value();
    // Drops anything sent while the manager was created, so that event counts cover the extraction
    // alone.
    events.clear();
  }
  fs::path models() const { return manager->models_dir; }
  fs::path partial() const { return models() / "m.partial"; }
  // The archive goes where a finished download would lie. The call hands that path over for good,
  // as the tests expect it to be gone afterwards.
  fw::Result<void> extract(const std::vector<Entry>& entries) {
    write_tar_gz(partial(), entries);
    return manager->extract_model_archive("m-id", "m", partial(), models() / "m");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (auto& e : events) n.push_back(e.first);
    return n;
  }

  test::TempDir dir;
  std::shared_ptr<ModelManager> manager;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST_F(ArchiveExtractionTest, OneTopLevelFolderBecomesTheModelFolder) {
  // An earlier model folder with content of its own: the new one must replace it, not merge with
  // it.
  fs::create_directories(models() / "m" / "old");
  ASSERT_TRUE(extract({{"inner", "", Entry::Dir}, {"inner/a.onnx", "A"}, {"inner/sub/b.txt", "B"}}).ok());
  // The single top folder is dropped from the path: inner/a.onnx ends up as m/a.onnx.
  EXPECT_EQ(read(models() / "m" / "a.onnx"), "A");
  EXPECT_EQ(read(models() / "m" / "sub" / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(models() / "m" / "old"));
  EXPECT_FALSE(fs::exists(models() / "m.extracting"));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(names(), (std::vector<std::string>{"model-extraction-started", "model-extraction-completed"}));
  EXPECT_TRUE(manager->extracting_models->ids.empty());
}

TEST_F(ArchiveExtractionTest, SeveralEntriesOrOneFileKeepTheWorkFolderAsTheModelFolder) {
  ASSERT_TRUE(extract({{"a.onnx", "A"}, {"vocab.txt", "V"}}).ok());
  EXPECT_EQ(read(models() / "m" / "vocab.txt"), "V");
  // One top-level entry again, but a file. Moving it up like a folder would make m itself a file,
  // so it has to stay inside. This run also replaces the m left by the previous one.
  ASSERT_TRUE(extract({{"model.onnx", "M"}}).ok());
  ASSERT_TRUE(fs::is_directory(models() / "m"));
  EXPECT_EQ(read(models() / "m" / "model.onnx"), "M");
}

TEST_F(ArchiveExtractionTest, EntriesLeavingTheFolderFailTheWholeArchive) {
  // Paths count from models/m.extracting: ../escape.txt and a/../../escape.txt both land in
  // models, while the link target ../../escape.txt points one level higher, into data. The first
  // case puts a harmless file ahead of the bad one, to show that one bad entry fails the whole
  // archive.
  const std::vector<std::vector<Entry>> hostile = {
      {{"ok.txt", "x"}, {"../escape.txt", "evil"}},
      {{"a/../../escape.txt", "evil"}},
      {{(dir.path / "abs.txt").string(), "evil"}},
      {{"link", "", Entry::Symlink, "../../escape.txt"}},
      {{"link", "", Entry::Symlink, "/etc/passwd"}},
      {{"hard", "", Entry::Hardlink, "../outside"}},
  };
  for (const auto& entries : hostile) {
    events.clear();
    auto r = extract(entries);
    ASSERT_FALSE(r.ok()) << entries.back().path;
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with this text.
    EXPECT_EQ(r.error().rfind("Failed to extract archive: ", 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(models() / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path / "data" / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path / "abs.txt"));
    EXPECT_FALSE(fs::exists(models() / "m.extracting"));
    EXPECT_FALSE(fs::exists(partial()));
    // Exactly two: the start and the failure, with no completion between or after them.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "model-extraction-failed");
    EXPECT_EQ(events[1].second["error"], r.error());
  }
  // A link that stays inside is fine.
  ASSERT_TRUE(extract({{"d", "", Entry::Dir}, {"d/t.txt", "T"}, {"d/l", "", Entry::Symlink, "t.txt"}}).ok());
  // The folder d became m, and the link still resolves because its target is relative to the
  // link's own folder.
  EXPECT_EQ(read(models() / "m" / "l"), "T");
}

TEST_F(ArchiveExtractionTest, BombsEmptyArchivesAndSeveralModelsFail) {
  // One folder and 20,000 empty files make 20,001 entries, so the entry count fails this archive
  // although it holds no file data.
  std::vector<Entry> many = {{"m", "", Entry::Dir}};
  for (int i = 0; i < 20000; ++i) many.push_back({fmt::format("m/f{:05}", i), ""});
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // Only the start is compared, which lets the size case leave out the byte limit that ends its
    // message.
    std::string error;  // its start
  };
  // The zeros of the first case, 40 MiB or 41,943,040 bytes, compress to very little. The last
  // case differs from the accepted archive with two loose files: here two top folders each hold a
  // model.
  const Case cases[] = {
      {"a small archive of a huge file",
       {{"m", "", Entry::Dir}, {"m/model.onnx", "M"}, {"m/weights.bin", std::string(size_t{40} << 20, '\0')}},
       "Failed to extract archive: the archive unpacks to more than "},
      {"tens of thousands of entries", many, "Failed to extract archive: the archive holds more than 10000 entries"},
      {"no entries", {}, "Failed to extract archive: the archive holds no files"},
      {"folders only", {{"m", "", Entry::Dir}, {"m/sub", "", Entry::Dir}}, "Failed to extract archive: the archive holds no files"},
      {"two model folders",
       {{"a", "", Entry::Dir}, {"a/x.onnx", "X"}, {"b", "", Entry::Dir}, {"b/y.onnx", "Y"}},
       "Failed to extract archive: the archive is not one model folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    auto r = extract(c.entries);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // No case here succeeds, so m must not have appeared in any round, not even partly filled.
    EXPECT_FALSE(fs::exists(models() / "m"));
    EXPECT_FALSE(fs::exists(models() / "m.extracting"));
    EXPECT_FALSE(fs::exists(partial()));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "model-extraction-failed");
    EXPECT_EQ(events[1].second["error"], r.error());
  }
}

TEST(ArchiveUnpack, TheBoundsHoldAtTheirEdge) {
  test::TempDir dir;
  const fs::path archive = dir.path / "a.tar.gz";
  // Three entries, as the folder counts too, and 3000 + 3000 = 6000 bytes of content.
  write_tar_gz(archive, {{"m", "", Entry::Dir}, {"m/a.bin", std::string(3000, 'a')}, {"m/b.bin", std::string(3000, 'b')}});
  struct Case {
    UnpackLimits limits;
    std::string error;  // empty: unpacks
  };
  // Each limit is {bytes, entries} and inclusive: 6000 and 3 just fit, while lowering either by
  // one fails with that limit in the message.
  const Case cases[] = {
      {{6000, 3}, ""},
      {{5999, 3}, "the archive unpacks to more than 5999 bytes"},
      {{6000, 2}, "the archive holds more than 2 entries"},
  };
  for (const Case& c : cases) {
    // The limits differ in each case, so each gets a folder of its own, such as out-5999-3, and no
    // case sees another's files.
    const fs::path out = dir.path / fmt::format("out-{}-{}", c.limits.max_bytes, c.limits.max_entries);
    fs::create_directories(out);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = unpack_tar_gz(fd, out, c.limits);
    ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Counts the two files without the folder, unlike the entry limit, which needs room for
      // three.
      EXPECT_EQ(r.value().files, 2u);
      EXPECT_EQ(r.value().bytes, 6000u);
      EXPECT_EQ(read(out / "m" / "b.bin"), std::string(3000, 'b'));
    } else {
      ASSERT_FALSE(r.ok());
      // The whole text is compared: the prefix "Failed to extract archive: " is absent when
      // unpack_tar_gz is called directly.
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ArchiveExtractionTest, CorruptArchiveIsReportedAndCleanedUp) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // extraction opens it.
  std::ofstream(partial()) << "this is not gzip";
  auto r = manager->extract_model_archive("m-id", "m", partial(), models() / "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to extract archive: ", 0), 0u);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(models() / "m.extracting"));
  EXPECT_EQ(names().back(), "model-extraction-failed");
  EXPECT_EQ(events.back().second["model_id"], "m-id");
}

}  // namespace
}  // namespace tivok
