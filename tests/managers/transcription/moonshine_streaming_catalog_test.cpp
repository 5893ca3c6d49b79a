// Every built-in catalog model of the Moonshine streaming family loads through the transcription
// manager from a tiny model written under the catalog's file name, transcribes as the library
// does, and streams.
#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "managers/transcription/transcript_cleanup.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "pipeline_fixture.h"

namespace tivok {
namespace {

// Writes one tiny model, takes the library's own text of a chirp from it, then installs that same
// file under each matching catalog file name and takes it through add, load, transcribe,
// capability check and unload. The manager's text must equal the library's text after
// collapse_word_repeats, so the expected value is computed and not written down. The closing
// counts keep the test from passing when the architecture filter matches nothing.
class MoonshineStreamingCatalogTest : public testing::PipelineTest {};

TEST_F(MoonshineStreamingCatalogTest, EveryCatalogFileLoadsTranscribesAndStreams) {
  set([](AppSettings& s) { s.vocrin_accelerator = VocrinAcceleratorSetting::Cpu; });
  const std::string written = moonshine_streaming_test::write_model("catalog-mss.gguf", moonshine_streaming_test::app_geometry(),
                                                                    moonshine_streaming_test::kAppSeed);
  ASSERT_FALSE(written.empty());
  const std::vector<float> pcm = moonshine_streaming_test::chirp(16000);

  // The library's own text of the samples.
  std::string want;
  {
    // This block ends the lifetime of `l` before the manager loads its copies; `want` is declared
    // outside so that the text outlives it.
    moonshine_streaming_test::Loaded l;
    ASSERT_NO_FATAL_FAILURE(moonshine_streaming_test::open(&l, written));
    const vocrin_status st = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr);
    ASSERT_EQ(st, VOCRIN_STATUS_OK);
    want = vocrin_full_text(l.session);
  }
  ASSERT_FALSE(want.empty());
  // If the text held no repeated words, the comparison in the loop would pass whether or not the
  // manager ran its clean-up.
  ASSERT_NE(collapse_word_repeats(want), want) << "repeated words, so the clean-up shows";

  std::filesystem::create_directories(pipeline->models_dir());
  int entries = 0, files = 0;
  for (const CatalogEntry& entry : catalog_entries()) {
    if (entry.architecture != "moonshine_streaming") continue;
    ++entries;
    EXPECT_TRUE(entry.streaming) << entry.id;
    for (const QuantFile& file : entry.files) {
      SCOPED_TRACE(file.filename);
      ++files;
      std::filesystem::copy_file(written, pipeline->models_dir() / file.filename,
                                 std::filesystem::copy_options::overwrite_existing);
      ModelInfo info = catalog_model_info(entry, &file, DownloadState{});
      info.is_downloaded = true;
      pipeline->add(info);
      // Events pile up over the loop, and the check after the load compares the whole list, so it
      // has to start empty for each file.
      pipeline->clear_events();
      auto loaded = tm().load_model(info.id);
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(pipeline->state_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
      EXPECT_EQ(tm().get_current_model(), info.id);
      auto text = tm().transcribe(pcm);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(text.value(), collapse_word_repeats(want)) << "the library's text after the clean-up's repeat rule";
      {
        // The slot is read under the engine lock, and the block releases it before unload_model.
        auto lock = tm().lock_engine();
        ASSERT_TRUE(tm().engine_slot().has_value());
        const EngineCapabilities caps = tm().engine_slot()->engine->capabilities();
        EXPECT_TRUE(caps.streaming) << "a streaming catalog model streams";
        EXPECT_EQ(caps.arch, "moonshine_streaming");
      }
      tm().unload_model();
    }
  }
  EXPECT_EQ(entries, 3) << "Tiny, Small and Medium";
  EXPECT_EQ(files, 9);
}

}  // namespace
}  // namespace tivok
