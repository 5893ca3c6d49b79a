// Every built-in Cohere catalog entry, installed as a tiny model under the catalog's file name,
// loads through the transcription manager and transcribes what the library gives, in the language
// the user selected.
#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "canary/tiny_canary.h"
#include "cohere_asr/tiny_cohere.h"
#include "pipeline_fixture.h"

namespace tivok {
namespace {

// The library's own text of `pcm` with the model at `path` in `language`.
std::string library_text(const std::string& path, const std::vector<float>& pcm, const char* language) {
  cohere_test::Loaded l;
  cohere_test::open(&l, path);
  vocrin_run_params p;
  // Sets the defaults, so it has to come before the language is filled in.
  vocrin_run_params_init(&p);
  p.language = language;
  // gtest's ASSERT macros need a void function, so a failed run is recorded with EXPECT and the
  // text is returned regardless.
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &p), VOCRIN_STATUS_OK);
  return vocrin_full_text(l.session);
}

// Adds nothing to PipelineTest but a suite name, which the Cohere and the Canary tests below
// share.
class CohereCatalogTest : public testing::PipelineTest {};

TEST_F(CohereCatalogTest, EveryBuiltInEntryLoadsAndTranscribesInTheSelectedLanguage) {
  const std::string written = cohere_test::write_model("catalog_cohere.gguf", {}, 15);
  ASSERT_FALSE(written.empty());
  const std::vector<float> pcm = cohere_test::chirp(16000);
  // The expected texts come from the library, run directly on the same file and samples. The test
  // therefore does not depend on which words the tiny model makes, only on the manager giving the
  // same ones.
  const std::string want_en = library_text(written, pcm, "en"), want_de = library_text(written, pcm, "de");
  ASSERT_FALSE(want_en.empty());
  ASSERT_NE(want_en, want_de) << "the tiny model answers the language, so the steering shows";

  std::filesystem::create_directories(pipeline->models_dir());
  int entries = 0;
  for (const CatalogEntry& e : catalog_entries()) {
    if (e.architecture != "cohere_asr") continue;
    ++entries;
    const QuantFile* file = default_file(e);
    ASSERT_NE(file, nullptr) << e.id;
    DownloadState state;
    // The info is built as already downloaded although the file is copied only afterwards: the
    // name to copy to is taken from that info.
    state.is_downloaded = true;
    const ModelInfo info = catalog_model_info(e, file, state);
    std::filesystem::copy_file(written, pipeline->models_dir() / info.filename,
                               std::filesystem::copy_options::overwrite_existing);
    pipeline->add(info);
    set([&](AppSettings& s) {
      // Each pass selects English again, because the pass before it ended with German.
      s.selected_model = info.id;
      s.selected_language = "en";
    });
    const auto loaded = tm().load_model(info.id);
    ASSERT_TRUE(loaded.ok()) << e.id << ": " << loaded.error();
    auto en = tm().transcribe(pcm);
    ASSERT_TRUE(en.ok()) << e.id << ": " << en.error();
    EXPECT_EQ(*en, want_en) << e.id;
    set([](AppSettings& s) { s.selected_language = "de"; });
    // The model stays loaded across the change of language, so this run shows that the setting is
    // read for each transcription and not fixed at load time.
    auto de = tm().transcribe(pcm);
    ASSERT_TRUE(de.ok()) << e.id << ": " << de.error();
    EXPECT_EQ(*de, want_de) << e.id;
    tm().unload_model();
  }
  // The loop filters by architecture name; with no match its body would not run and nothing would
  // be checked.
  EXPECT_GE(entries, 1);
}

// The library's Canary text of `pcm` for a task from `source` to `target`.
std::string canary_text(const std::string& path, const std::vector<float>& pcm, int32_t task, const char* source,
                        const char* target) {
  canary_test::Loaded l;
  canary_test::open(&l, path);
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  p.task = task;
  p.language = source;
  // Null for a plain transcription, which has no second language.
  p.target_language = target;
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &p), VOCRIN_STATUS_OK);
  return vocrin_full_text(l.session);
}

TEST_F(CohereCatalogTest, EveryBuiltInCanaryEntryTranscribesAndTranslatesToEnglish) {
  const std::string written = canary_test::write_model("catalog_canary.gguf", {}, 9);
  ASSERT_FALSE(written.empty());
  const std::vector<float> pcm = canary_test::chirp(16000);
  // Both references take German as the source, so they can differ only through the task and its
  // target language.
  const std::string want_de = canary_text(written, pcm, VOCRIN_TASK_TRANSCRIBE, "de", nullptr);
  const std::string want_en = canary_text(written, pcm, VOCRIN_TASK_TRANSLATE, "de", "en");
  ASSERT_FALSE(want_de.empty());
  ASSERT_NE(want_de, want_en) << "the tiny model answers the task, so the translation shows";

  std::filesystem::create_directories(pipeline->models_dir());
  int entries = 0;
  for (const CatalogEntry& e : catalog_entries()) {
    if (e.architecture != "canary") continue;
    ++entries;
    const QuantFile* file = default_file(e);
    ASSERT_NE(file, nullptr) << e.id;
    DownloadState state;
    state.is_downloaded = true;
    const ModelInfo info = catalog_model_info(e, file, state);
    std::filesystem::copy_file(written, pipeline->models_dir() / info.filename,
                               std::filesystem::copy_options::overwrite_existing);
    pipeline->add(info);
    set([&](AppSettings& s) {
      s.selected_model = info.id;
      s.selected_language = "de";
      // The pass before ended with translation on, so it is switched off again to get the German
      // text first.
      s.translate_to_english = false;
    });
    const auto loaded = tm().load_model(info.id);
    ASSERT_TRUE(loaded.ok()) << e.id << ": " << loaded.error();
    auto de = tm().transcribe(pcm);
    ASSERT_TRUE(de.ok()) << e.id << ": " << de.error();
    EXPECT_EQ(*de, want_de) << e.id;
    set([](AppSettings& s) { s.translate_to_english = true; });
    // Only the translate flag has changed since the last run, with no reload in between; the
    // source language is still German.
    auto en = tm().transcribe(pcm);
    ASSERT_TRUE(en.ok()) << e.id << ": " << en.error();
    EXPECT_EQ(*en, want_en) << e.id;
    tm().unload_model();
  }
  // Fails when fewer than three entries match, so a renamed architecture cannot empty the loop
  // unnoticed.
  EXPECT_GE(entries, 3);
}

}  // namespace
}  // namespace tivok
