/*
 * Checks the model catalogue at three levels: the document that ships with the program, the strict
 * parser behind it, and the test for whether a model file is completely on disk. The shipped
 * catalogue is loaded once and shared by reference, so tests compare addresses as well as content.
 * The parser is fed literal JSON, and the file test works in a temporary folder.
 */
#include "llm/model_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace tivok::download {
namespace {

TEST(ModelCatalog, ShippedDocument) {
  const auto& catalog = load_model_catalog();
  // The same address twice: later calls return the object that was loaded first and do not parse
  // again.
  EXPECT_EQ(&catalog, &load_model_catalog());
  EXPECT_EQ(catalog.default_model, "Tivok-Format-0.8B-v1-Q4_K_M.gguf");
  ASSERT_EQ(catalog.models.size(), 3u);
  struct Want {
    const char* filename;
    const char* name;
    bool fewshot;
    uint64_t size;
    size_t urls;
  };
  const Want want[] = {{"Tivok-Format-0.8B-v1-Q4_K_M.gguf", "Standard", false, 541903776, 1},
                       {"Tivok-Format-2B-v1-Q4_K_M.gguf", "Higher accuracy", false, 1312164768, 1},
                       {"Qwen3.5-2B-Q4_K_M.gguf", "Edit by voice", true, 1280835840, 2}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& m = catalog.models[i];
    EXPECT_EQ(m.filename, want[i].filename);
    EXPECT_EQ(m.name, want[i].name);
    EXPECT_EQ(m.fewshot, want[i].fewshot);
    EXPECT_EQ(m.size_bytes, want[i].size);
    EXPECT_EQ(m.urls.size(), want[i].urls);
    EXPECT_EQ(m.sha256, "");  // no digest is published for the shipped files
    EXPECT_EQ(m.clone(), m);
  }
  EXPECT_NE(catalog.find(kEditModelFile), nullptr);
  // The lookup is exact: the same name in lower case is not found and gives a null pointer.
  EXPECT_EQ(catalog.find("tivok-format-0.8b-v1-q4_k_m.gguf"), nullptr);
}

TEST(ModelCatalog, StrictReading) {
  // Completes a model entry and closes its object, so the cases that use it only add "]}".
  const std::string entry_tail = R"("size_bytes":10,"sha256":"ab","urls":["http://h/x"]})";
  struct Case {
    std::string text;
    std::string error_part;  // empty: parses
  };
  // Unknown fields are let through, but a field given twice is an error. For sha256, null is
  // accepted while leaving the field out is not. File names must be plain, because a name such as
  // "../../escape-a.gguf" would lead out of the model folder.
  const Case cases[] = {
      {R"({"default":"a","models":[{"filename":"a",)" + entry_tail + "]}", ""},
      {R"({"default":"a","models":[{"filename":"a","license":"apache-2.0","extra":[1],)" + entry_tail + "]}", ""},
      {R"({"default":"a","models":[{"filename":"a","filename":"b",)" + entry_tail + "]}", "duplicate field `filename`"},
      {R"({"default":"a","default":"b","models":[]})", "duplicate field `default`"},
      {R"({"default":"a","models":[{"filename":"a","size_bytes":"10","sha256":"ab","urls":[]}]})", "invalid type"},
      {R"({"default":"a","models":[{"filename":"a","fewshot":1,)" + entry_tail + "]}", "invalid type"},
      {R"({"default":"a","models":[{"filename":"a","size_bytes":-1,"sha256":"ab","urls":[]}]})", "invalid value"},
      {R"({"default":"a","models":[{"filename":"a","sha256":"ab","urls":[]}]})", "missing field `size_bytes`"},
      {R"({"models":[]})", "missing field `default`"},
      {R"({"default":"a","models":[{"filename":"a","size_bytes":10,"sha256":null,"urls":[]}]})", ""},
      {R"({"default":"a","models":[{"filename":"a","size_bytes":10,"urls":[]}]})", "missing field `sha256`"},
      {R"({"default":"a","models":[{"filename":"a","size_bytes":10,"sha256":5,"urls":[]}]})", "invalid type"},
      {R"({"default":"a","models":[]} x)", "parse error"},
      {R"({"default":"a","models":[{"filename":"../../escape-a.gguf",)" + entry_tail + "]}",
       "invalid file name `../../escape-a.gguf`: not a plain file name"},
      {R"({"default":"a","models":[{"filename":"sub/a.gguf",)" + entry_tail + "]}", "invalid file name `sub/a.gguf`"},
      {R"({"default":"a","models":[{"filename":"/tmp/a.gguf",)" + entry_tail + "]}", "invalid file name `/tmp/a.gguf`"},
      {R"({"default":"a","models":[{"filename":"..",)" + entry_tail + "]}", "invalid file name `..`"},
      {R"({"default":"a","models":[{"filename":"",)" + entry_tail + "]}", "invalid file name ``"},
  };
  for (const auto& c : cases) {
    auto r = parse_model_catalog(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << r.error();
      // The cases that parse leave out name and fewshot, so this checks the defaults: an empty
      // name, and fewshot switched on.
      EXPECT_EQ(r->models[0].name, "");
      EXPECT_TRUE(r->models[0].fewshot);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // Blanks after the document are fine, while the " x" above was not. This stands outside the loop
  // because its model list is empty and the loop looks at models[0].
  EXPECT_TRUE(parse_model_catalog("{\"default\":\"a\",\"models\":[]}\n  \t").ok());
}

TEST(ModelCatalog, CompleteByExactSizeOfTheFinalName) {
  test::TempDir dir;
  ModelSpec spec;
  spec.filename = "m.gguf";
  spec.size_bytes = 5;
  // Opening the stream empties the file first, so afterwards it holds exactly n bytes.
  auto write = [&](const std::string& name, size_t n) { std::ofstream(dir.path / name) << std::string(n, 'x'); };
  EXPECT_FALSE(is_model_file_complete(dir.path / "absent-folder", spec));
  // The size is right, but the name is that of an unfinished download, so the model does not count
  // as complete.
  write("m.gguf.part", 5);
  EXPECT_FALSE(is_model_file_complete(dir.path, spec));
  // With 5 bytes expected, an empty file, one byte too few and one byte too many are all refused.
  for (size_t n : {0u, 4u, 6u}) {
    write("m.gguf", n);
    EXPECT_FALSE(is_model_file_complete(dir.path, spec)) << n;
  }
  write("m.gguf", 5);
  EXPECT_TRUE(is_model_file_complete(dir.path, spec));
}

TEST(ModelCatalog, ConcurrentFirstUseSeesOneCatalog) {
  std::vector<const FormatterCatalog*> seen(8);
  std::vector<std::thread> threads;
  // The thread takes i by value because the loop goes on changing it. Each thread writes its own
  // element of a vector that already has its full size, so no lock is needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &load_model_catalog(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace tivok::download
