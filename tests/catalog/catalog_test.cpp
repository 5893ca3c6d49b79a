/*
 * Checks the model catalog from its JSON text to the records built from it. parse_catalog() gives
 * a Catalog or an error, derive_catalog_entries() turns that into entries, and
 * catalog_model_info() makes a ModelInfo from an entry and one of its files, which to_json()
 * writes out. The ShippedCatalog tests use the built-in data, so their counts, sizes and scores
 * have to change with it; the CatalogReader tests build small texts through model_json().
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog/catalog_entries.h"
#include "managers/model/model_info.h"

namespace tivok {
namespace {

TEST(ShippedCatalog, HoldsEveryModelAndFileAndDerivesTheOfferedEntries) {
  const Catalog& c = catalog();
  ASSERT_EQ(c.models.size(), 69u);
  size_t files = 0;
  for (const auto& m : c.models) {
    files += m.files.size();
    ASSERT_TRUE(m.default_quant.has_value()) << m.id;
    // default_quant is a name and not a link to a file, so a model whose default matches none of
    // its files has to be caught here.
    bool named = false;
    for (const auto& f : m.files) named |= f.quant == *m.default_quant;
    EXPECT_TRUE(named) << m.id;
  }
  EXPECT_EQ(files, 367u);
  EXPECT_EQ(c.mirrors.size(), 1u);

  const auto& entries = catalog_entries();
  // The entries are a selection from the 69 models; the loop below shows that certain repositories
  // are not among them.
  ASSERT_EQ(entries.size(), 55u);
  EXPECT_EQ(entries.front().id,
            "kelvo-models/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
  for (const auto& e : entries) {
    // std::get throws if the entry has another kind of source, so this also requires a Hugging
    // Face source.
    const auto& repo = std::get<HuggingFaceSource>(e.source).repo_id;
    EXPECT_NE(repo, "kelvo-models/canary-1b-gguf");
    EXPECT_NE(repo, "kelvo-models/medasr-gguf");
    EXPECT_EQ(repo.find("moonshine-tiny-ja"), std::string::npos);
  }
  // This repository is not offered as an entry, and its files then do not count as non-default
  // quantisations.
  EXPECT_FALSE(is_non_default_catalog_quant("kelvo-models/canary-1b-gguf", "canary-1b-Q4_K_M.gguf"));
  // A file whose exact size is not known carries an estimate, shown as one.
  ModelInfo estimated = catalog_model_info(entries.front(), default_file(entries.front()), {});
  EXPECT_TRUE(estimated.size_is_approximate);
  EXPECT_GT(estimated.size_mb, 0u);
}

TEST(ShippedCatalog, RecordsOfDefaultAndOtherQuantisations) {
  const CatalogEntry* v3 = nullptr;
  const CatalogEntry* multi = nullptr;
  for (const auto& e : catalog_entries()) {
    const auto& repo = std::get<HuggingFaceSource>(e.source).repo_id;
    if (repo == "kelvo-models/parakeet-tdt-0.6b-v3-gguf") v3 = &e;
    if (repo == "kelvo-models/multitalker-parakeet-streaming-0.6b-v1-gguf") multi = &e;
  }
  // Both pointers are dereferenced from here on, so the test stops if either repository has gone
  // from the entries.
  ASSERT_TRUE(v3 && multi);
  ModelInfo def = catalog_model_info(*v3, default_file(*v3), {});
  EXPECT_EQ(def.id, "kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf");
  EXPECT_EQ(def.size_mb, 705u);
  EXPECT_FALSE(def.size_is_approximate);
  EXPECT_EQ(def.name, "Parakeet TDT 0.6B v3");
  EXPECT_TRUE(def.is_recommended);
  EXPECT_FLOAT_EQ(def.accuracy_score, 0.88f);
  EXPECT_FLOAT_EQ(def.speed_score, 0.79f);
  EXPECT_TRUE(def.supports_language_detection);
  EXPECT_EQ(def.supported_languages.size(), 25u);
  EXPECT_TRUE(def.supports_language_selection);
  EXPECT_EQ(recommended_rank_of(def.id), 1u);

  const QuantFile* q5 = nullptr;
  for (const auto& f : v3->files)
    if (f.quant == "Q5_K_M") q5 = &f;
  // The same entry with another file: the quantisation is added to the name, and the
  // recommendation and rank that the default file has are not carried over.
  ModelInfo other = catalog_model_info(*v3, q5, {});
  EXPECT_EQ(other.id, "kelvo-models/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q5_K_M.gguf");
  EXPECT_EQ(other.name, "Parakeet TDT 0.6B v3 (Q5_K_M)");
  EXPECT_EQ(other.size_mb, 523u);
  EXPECT_FALSE(other.is_recommended);
  EXPECT_EQ(recommended_rank_of(other.id), kUnranked);

  // This model lists two Q8_0 files, one at the top and one under bundle/. The quantisation cannot
  // tell them apart, so the file name has to: the one under bundle/ counts as non-default and gets
  // " (Q8_0)" after its name.
  EXPECT_EQ(default_file(*multi)->filename, "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  const std::string repo = "kelvo-models/multitalker-parakeet-streaming-0.6b-v1-gguf";
  const std::string bundle = "bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf";
  EXPECT_TRUE(is_non_default_catalog_quant(repo, bundle));
  for (const auto& f : multi->files) {
    if (f.filename == bundle) {
      EXPECT_EQ(catalog_model_info(*multi, &f, {}).name, multi->name + " (Q8_0)");
    }
  }
  EXPECT_FALSE(is_non_default_catalog_quant(repo, default_file(*multi)->filename));
  // An unlisted file or an unknown repository gives false, so true means listed but not the
  // default.
  EXPECT_FALSE(is_non_default_catalog_quant(repo, "not-listed.gguf"));
  EXPECT_FALSE(is_non_default_catalog_quant("kelvo-models/unknown-gguf", bundle));
}

// Wraps the fields of one model in an otherwise complete catalog, so a case spells out just the
// part it is about.
std::string model_json(const std::string& body) {
  return R"({"models":[{)" + body + "}]}";
}
// A model that parses as it stands, with no files. A case appends one more key, so the error has
// to come from that key.
const std::string kBase =
    R"("id":"o/r","name":"N","description":"D","languages":["en"],)"
    R"("capabilities":{"streaming":true,"translate":false,"lang_detect":true},"files":[])";

// 4294967296 is 2^32, one past what an unsigned 32-bit rank holds. A file needs a size: size_bytes
// and approx_size_mb both null give the same error as neither being there. File names that are
// absolute or climb with .. are refused, also when they start in a folder such as bundle/.
TEST(CatalogReader, RejectsWhatTheSchemaForbids) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {model_json(R"("id":"o/r","name":"N","languages":[],"capabilities":{},"files":[])"),
       "missing field `description`"},
      {model_json(R"("description":"D","languages":[],"capabilities":{},"files":[])"), "missing field `id`"},
      {model_json(kBase + R"(,"name":"again")"), "duplicate field `name`"},
      {model_json(kBase + R"(,"recommended_rank":4294967296)"), "invalid value"},
      {model_json(kBase + R"(,"recommended_rank":-1)"), "invalid value"},
      {model_json(kBase + R"(,"recommended_rank":1.5)"), "invalid type"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],)"
                  R"("capabilities":{"streaming":true,"translate":false},"files":[])"),
       "missing field `lang_detect`"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],"capabilities":)"
                  R"({"streaming":true,"translate":false,"lang_detect":true},"files":[{"filename":"f","quant":"Q"}])"),
       "missing field `size_bytes`"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],"capabilities":)"
                  R"({"streaming":true,"translate":false,"lang_detect":true},)"
                  R"("files":[{"filename":"f","quant":"Q","size_bytes":null,"approx_size_mb":null}])"),
       "missing field `size_bytes`"},
      {R"({"mirrors":[]})", "missing field `models`"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],"capabilities":)"
                  R"({"streaming":true,"translate":false,"lang_detect":true},)"
                  R"("files":[{"filename":"../../escape.gguf","quant":"Q","size_bytes":1}])"),
       "invalid file name `../../escape.gguf`"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],"capabilities":)"
                  R"({"streaming":true,"translate":false,"lang_detect":true},)"
                  R"("files":[{"filename":"/tmp/escape.gguf","quant":"Q","size_bytes":1}])"),
       "invalid file name `/tmp/escape.gguf`"},
      {model_json(R"("id":"o/r","name":"N","description":"D","languages":[],"capabilities":)"
                  R"({"streaming":true,"translate":false,"lang_detect":true},)"
                  R"("files":[{"filename":"bundle/../../escape.gguf","quant":"Q","size_bytes":1}])"),
       "invalid file name `bundle/../../escape.gguf`"},
      {model_json(kBase) + " x", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_catalog(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The expected text is looked for inside the error, which may say more around it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(CatalogReader, OptionalKeysScoresAndUnknownKeys) {
  auto bare = parse_catalog(model_json(kBase));
  ASSERT_TRUE(bare.ok()) << bare.error();
  const CatalogModel& m = bare->models[0];
  // Optional keys that are absent stay empty, so callers can tell "not given" from a value;
  // license and recommended are plain fields and fall back to "" and false.
  EXPECT_FALSE(m.revision || m.architecture || m.speed_score || m.accuracy_score || m.default_quant ||
               m.recommended_rank);
  EXPECT_EQ(m.license, "");
  EXPECT_FALSE(m.recommended);
  EXPECT_TRUE(bare->mirrors.empty());

  // Unknown keys are passed over whatever their value is, a null rank counts as absent, and 79 and
  // 79.0 read as the same score.
  auto full = parse_catalog(model_json(
      kBase + R"(,"slug":"s","base_model":{"x":[1]},"future":null,"speed_score":79,"accuracy_score":79.0,)"
              R"("recommended_rank":null,"capabilities_extra":1)"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full->models[0].speed_score, *full->models[0].accuracy_score);
  EXPECT_FALSE(full->models[0].recommended_rank);

  auto entries = derive_catalog_entries(*full);
  ASSERT_EQ(entries.size(), 1u);
  // The id is the repository, a slash and the file name, so without a file it ends in the slash.
  EXPECT_EQ(entries[0].id, "o/r/");
  // kBase gives no revision, and the entry then takes "main".
  EXPECT_EQ(std::get<HuggingFaceSource>(entries[0].source).revision, "main");
  // The entry has no files to choose from, and a record must still come out, with an empty file
  // name and size 0.
  ModelInfo info = catalog_model_info(entries[0], default_file(entries[0]), {});
  EXPECT_EQ(info.filename, "");
  EXPECT_EQ(info.size_mb, 0u);
}

TEST(ModelInfoJson, SerialisesSourcesScoresAndFieldOrder) {
  ModelInfo m;
  m.id = "x";
  m.source = UrlSource{"https://h/f", std::nullopt};
  // JSON has no NaN, so this score must be written as null.
  m.accuracy_score = std::numeric_limits<float>::quiet_NaN();
  // 0.5 is exact in both float and double, so the comparison below needs no tolerance.
  m.speed_score = 0.5f;
  auto j = to_json(m);
  EXPECT_EQ(j["source"].dump(), R"({"Url":{"url":"https://h/f","sha256":null}})");
  EXPECT_TRUE(j["accuracy_score"].is_null());
  EXPECT_EQ(j["speed_score"], 0.5);
  // An unset quant is left out altogether, whereas the unset sha256 above is written as null.
  EXPECT_FALSE(j.contains("quant"));
  ASSERT_EQ(j.size(), 21u);
  // The order of the keys is checked too, by the first and the last of the 21.
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ((--j.end()).key(), "size_is_approximate");
  // A source without data becomes a bare string; the other kinds become an object whose one key
  // names the kind.
  EXPECT_EQ(to_json(ModelSource{LocalSource{}}).dump(), R"("Local")");
  EXPECT_EQ(to_json(ModelSource{HuggingFaceSource{"o/r", "main"}}).dump(),
            R"({"HuggingFace":{"repo_id":"o/r","revision":"main"}})");
}

}  // namespace
}  // namespace tivok
