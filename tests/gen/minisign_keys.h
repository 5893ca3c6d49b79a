#pragma once
// Key pairs and signatures made by the minisign tool in a folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace minisign_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string base64(const std::string& text) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    unsigned v = (unsigned char)text[i] << 16;
    out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += "==";
  } else if (i + 2 == text.size()) {
    unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += '=';
  }
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tivok-minisign-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

  // A fresh key pair; returns the public key file's text.
  std::string make_key(const std::string& name) {
    run("minisign -G -W -f -p '" + (dir / (name + ".pub")).string() + "' -s '" + (dir / (name + ".key")).string() + "'");
    return read_file(dir / (name + ".pub"));
  }

  // Signs `file` with the trusted comment `comment` (the tool's own comment when empty).
  std::string sign(const std::string& key, const std::string& file, bool legacy = false,
                   const std::string& comment = "tivok-derizur 1.0.31") {
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir / (key + ".key")).string() + "' -m '" +
        (dir / file).string() + "'" + (comment.empty() ? std::string() : " -t '" + comment + "'"));
    return read_file(dir / (file + ".minisig"));
  }

  std::string write(const std::string& name, const std::string& body) {
    std::ofstream(dir / name, std::ios::binary) << body;
    return body;
  }
};

}  // namespace minisign_test
