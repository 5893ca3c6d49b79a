// Every built-in Voxtral catalog entry, installed under its catalog file name as a scripted
// tiny model, loads through the transcription manager and transcribes.
#include <gtest/gtest.h>

#include "catalog/catalog_entries.h"
#include "managers/transcription/pipeline_fixture.h"
#include "voxtral/tiny_voxtral.h"

namespace tivok {
namespace {

class VoxtralCatalog : public testing::PipelineTest {};

TEST_F(VoxtralCatalog, EveryEntryLoadsAndDictatesFromItsCatalogFile) {
  voxtral_test::Geometry g;
  g.script = voxtral_test::hello_script();
  // Written once and copied for each entry, so what varies between rounds is the file name and the
  // catalog entry, not the model.
  const std::string written = voxtral_test::write_model("voxtral_catalog.gguf", g);
  ASSERT_FALSE(written.empty());
  std::filesystem::create_directories(pipeline->models_dir());
  int entries = 0;
  for (const CatalogEntry& e : catalog_entries()) {
    if (e.architecture != "voxtral") continue;
    ++entries;
    SCOPED_TRACE(e.id);
    const QuantFile* file = default_file(e);
    ASSERT_NE(file, nullptr);
    std::filesystem::copy_file(written, pipeline->models_dir() / file->filename,
                               std::filesystem::copy_options::overwrite_existing);
    // Comes after the copy, so the refreshed state can take in the new file before the entry is
    // selected and loaded.
    pipeline->models->refresh_download_state();
    set([&](AppSettings& s) {
      s.selected_model = e.id;
      s.vocrin_accelerator = VocrinAcceleratorSetting::Cpu;
    });
    const auto loaded = tm().load_model(e.id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const auto text = tm().transcribe(qwen3_asr_test::chirp(16000));
    ASSERT_TRUE(text.ok()) << text.error();
    // The script maps the transcription prompt's last token to Hello and Hello to the end token,
    // so the text does not depend on the sound.
    EXPECT_EQ(text.value(), "Hello");
    tm().unload_model();
  }
  // Without this the test would pass if no entry had the architecture name "voxtral".
  EXPECT_GE(entries, 2) << "the catalog's Voxtral Mini and Small";
}

}  // namespace
}  // namespace tivok
