// Every built-in Parakeet catalog entry loads through the transcription manager from a tiny model
// installed under the catalog's file name, and transcribes.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/catalog_entries.h"
#include "parakeet/tiny_parakeet.h"
#include "pipeline_fixture.h"

namespace tivok {
namespace {

// Installs a tiny model for the default file of each Parakeet entry, with a geometry chosen by the
// entry's streaming flag, then registers, selects, loads, transcribes and unloads it. The text
// only has to be non-empty, and the closing counts show that both groups were really visited.
class ParakeetCatalog : public testing::PipelineTest {};

TEST_F(ParakeetCatalog, EveryEntryLoadsAndTranscribes) {
  parakeet_test::Geometry offline, chunked;
  // Used for the streaming entries, with a limited context of 4 to the left and 1 to the right;
  // the others keep the default geometry.
  chunked.style = parakeet_test::AttContextStyle::chunked_limited, chunked.att_left = 4, chunked.att_right = 1;
  const std::vector<float> audio = parakeet_test::chirp(24000);
  int offline_entries = 0, streaming_entries = 0;
  std::filesystem::create_directories(pipeline->models_dir());
  for (const CatalogEntry& e : catalog_entries()) {
    if (e.architecture != "parakeet") continue;
    SCOPED_TRACE(e.id);
    const QuantFile* file = default_file(e);
    ASSERT_NE(file, nullptr);
    (e.streaming ? streaming_entries : offline_entries) += 1;
    const std::string written =
        parakeet_test::write_model("catalog-" + file->filename, e.streaming ? chunked : offline, 29);
    ASSERT_FALSE(written.empty());
    const auto installed = pipeline->models_dir() / file->filename;
    // A copy followed by a remove also works when the two paths are on different file systems,
    // where a rename would fail.
    std::filesystem::copy_file(written, installed, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(written);
    const ModelInfo info = catalog_model_info(e, file, DownloadState{0, true, false});
    pipeline->add(info);
    set([&](AppSettings& s) { s.selected_model = info.id; });
    auto loaded = tm().load_model(info.id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(tm().get_current_model(), info.id);
    auto text = tm().transcribe(audio);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_FALSE(text.value().empty());
    tm().unload_model();
  }
  EXPECT_EQ(offline_entries, 10);
  EXPECT_EQ(streaming_entries, 4);
}

}  // namespace
}  // namespace tivok
