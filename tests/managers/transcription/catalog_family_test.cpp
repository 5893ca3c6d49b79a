// Every built-in catalog entry of the speech library's CTC families loads through the
// transcription manager when a (tiny) model sits under the catalog's file name, and transcribes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_entries.h"
#include "family_rows.h"
#include "pipeline_fixture.h"
#include "sensevoice/tiny_sensevoice.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

// Takes each catalog entry whose architecture appears in the family table through install, load,
// transcribe and unload. One tiny model is written per architecture and copied under the default
// file name of every matching entry, so the registry counts it as downloaded. The pass then cleans
// up after itself: the model is unloaded first and its file removed after, so the next entry
// starts without it.
class CatalogFamilyTest : public testing::PipelineTest {};

TEST_F(CatalogFamilyTest, EveryEntryOfTheFamilyLoadsAndTranscribes) {
  const std::vector<float> pcm = sensevoice_test::chirp(24000);
  for (const auto& [arch, f] : vocrin_test::cases(&vocrin_test::FamilyRow::catalog)) {
    SCOPED_TRACE(arch);
    const std::string tiny = f.write();
    ASSERT_FALSE(tiny.empty());
    int entries = 0;
    for (const CatalogEntry& e : catalog_entries()) {
      if (e.architecture != arch) continue;
      ++entries;
      const QuantFile* file = default_file(e);
      ASSERT_NE(file, nullptr) << e.id;
      SCOPED_TRACE(e.id);
      fs::create_directories(pipeline->models_dir());
      const fs::path installed = pipeline->models_dir() / file->filename;
      fs::copy_file(tiny, installed, fs::copy_options::overwrite_existing);
      // The file was copied without the registry's knowledge, so its download state is refreshed
      // before is_downloaded is read.
      pipeline->models->refresh_download_state();
      const auto info = pipeline->models->get_model_info(e.id);
      ASSERT_TRUE(info) << "the entry is in the registry";
      EXPECT_TRUE(info->is_downloaded);
      EXPECT_EQ(info->engine_type, EngineType::VocrinCpp);
      set([&](AppSettings& s) {
        s.selected_model = e.id;
        s.vocrin_accelerator = VocrinAcceleratorSetting::Cpu;
      });
      auto loaded = tm().load_model(e.id);
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(tm().get_current_model(), e.id);
      auto text = tm().transcribe(pcm);
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_FALSE(text.value().empty());
      // Only rows that carry a fixed text are compared exactly; for the others a non-empty
      // transcript is enough.
      if (f.text) {
        EXPECT_EQ(text.value(), f.text);
      }
      tm().unload_model();
      fs::remove(installed);
    }
    // Without this lower bound a family whose entries all failed the architecture match would pass
    // with nothing tested.
    EXPECT_GE(entries, f.entries) << "the catalog's entries of the family";
  }
}

}  // namespace
}  // namespace tivok
