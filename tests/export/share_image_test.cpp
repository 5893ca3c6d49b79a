// The share card saved to the Downloads folder: only a whole PNG is written, and a link at the
// card's name is replaced rather than written through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fw/app.h"
#include "platform/image.h"
#include "support/temp_dir.h"
#include "tivok/files/export.h"
#include "tivok/share_image.h"
#include "tivok/stats.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

// Feeds damaged and valid PNG bytes to the share function and looks at what reaches a temporary
// Downloads folder. The helpers build chunks with correct lengths and checksums, so that each bad
// card can break one chosen rule. The fixture points HOME at the temporary directory for the
// duration of a test and encodes one small valid card, from which several of the broken ones are
// cut.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length counts the data alone, while the CRC covers type and data. An empty chunk thus takes
// 12 bytes: length, type and CRC.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(files::crc32(type + data));
}
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShareCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string before setenv, which may invalidate the pointer from getenv.
    saved_home = home ? home : "";
    ::setenv("HOME", dir.path.c_str(), 1);
    fs::create_directories(downloads);
    platform::RgbaImage image{8, 4, std::string(8 * 4 * 4, '\x7f')};
    card = platform::encode_png(image).value();
  }
  void TearDown() override { ::setenv("HOME", saved_home.c_str(), 1); }

  fs::path target() const { return downloads / ("Tivok-Derizur-" + format_day(local_today()) + ".png"); }

  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path downloads = dir.path / "Downloads";
  std::string saved_home, card;
  fw::App app;
};

TEST_F(ShareCardTest, OnlyAWholePngIsSaved) {
  const std::string ihdr = card.substr(8, 25);  // length, type, 13 bytes, CRC
  ASSERT_EQ(ihdr.substr(4, 4), "IHDR");
  std::string bad_crc = card;
  // The closing IEND chunk takes the last 12 bytes and the CRC before it 4 more, so 20 from the
  // end is still data.
  bad_crc[bad_crc.size() - 20] ^= 0x01;  // inside the image data
  std::string other_first = card;
  // Inserted straight after the 8-byte signature with a valid CRC, so only the order is wrong. The
  // explicit length keeps the NUL inside the text.
  other_first.insert(8, chunk("tEXt", std::string("Comment\0x", 9)));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"PNG at offsets 1-3 only", std::string("#PNG\n\nexport PATH=/tmp/evil:$PATH\n")},
      {"the signature alone", kSignature},
      {"a damaged signature", "\x89PNG\r\n\x1a\r" + card.substr(8)},
      {"cut before IEND", card.substr(0, card.size() - 12)},
      {"bytes after IEND", card + "trailing"},
      {"a chunk CRC wrong", bad_crc},
      {"IHDR not first", other_first},
      {"no image data", kSignature + ihdr + chunk("IEND", "")},
      {"a chunk longer than the file", kSignature + ihdr + be32(0x7ffffff0) + "IDAT" + "x"},
  };
  for (const auto& c : cases) {
    auto r = share_image(app, c.bytes, true);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "not a PNG") << c.what;
    EXPECT_EQ(share_image(app, c.bytes, false).error(), "not a PNG") << c.what;
  }
  // A refused card must not leave even an empty or partial file behind.
  EXPECT_TRUE(fs::is_empty(downloads));

  auto saved = share_image(app, card, true);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(**saved, target().string());
  EXPECT_EQ(slurp(target()), card);
}

TEST_F(ShareCardTest, ALinkAtTheCardsNameIsReplacedNotFollowed) {
  const fs::path profile = dir.path / ".profile";
  std::ofstream(profile) << "export PATH=$HOME/bin:$PATH\n";
  fs::create_symlink(profile, target());
  auto saved = share_image(app, card, true);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Writing through the link would have replaced this text with the image.
  EXPECT_EQ(slurp(profile), "export PATH=$HOME/bin:$PATH\n");
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(slurp(target()), card);
  // Only the card is left in the folder: the new file was renamed into place.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(downloads)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tivok
