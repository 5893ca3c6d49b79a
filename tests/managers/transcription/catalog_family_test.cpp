// Every built-in catalog entry of the speech library's CTC families loads through the
// transcription manager when a (tiny) model sits under the catalog's file name, and transcribes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_entries.h"
#include "gigaam/tiny_gigaam.h"
#include "pipeline_fixture.h"
#include "canary_qwen/tiny_canary_qwen.h"
#include "funasr_nano/tiny_funasr_nano.h"
#include "granite_speech/tiny_granite.h"
#include "qwen3_asr/tiny_qwen3_asr.h"
#include "sensevoice/tiny_sensevoice.h"
#include "voxtral/tiny_voxtral.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"
#include "moss/tiny_moss.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

struct FamilyModels {
  const char* arch;
  std::function<std::string()> write;  // a tiny model whose runs give text
  const char* text = nullptr;          // its text, where the model is scripted
  int entries = 1;                     // the catalog's entries of the family, at least
};

const FamilyModels kFamilies[] = {
    {"sensevoice", [] { return sensevoice_test::write_model("catalog_sensevoice.gguf", {}, 7); }},
    {"qwen3_asr",
     [] {
       qwen3_asr_test::Geometry g;
       g.script = qwen3_asr_test::hello_script();
       return qwen3_asr_test::write_model("catalog_qwen3_asr.gguf", g);
     },
     "Hello", 2},
    {"voxtral",
     [] {
       voxtral_test::Geometry g;
       g.script = voxtral_test::hello_script();
       return voxtral_test::write_model("catalog_voxtral.gguf", g);
     },
     "Hello", 2},
    {"moss", [] { return moss_test::write_dialogue_model("catalog_moss.gguf"); }, "hello world"},
    // The four entries (two heads, two trainings) all take the one file.
    {"gigaam",
     [] { return gigaam_test::write_word_model("catalog_gigaam.gguf", gigaam_test::HeadKind::rnnt); },
     "derizur", 4},
    {"canary_qwen",
     [] {
       canary_qwen_test::Geometry g;
       g.script = canary_qwen_test::hello_script();
       return canary_qwen_test::write_model("catalog_canary_qwen.gguf", g);
     },
     "Hello"},
    {"funasr_nano",
     [] {
       funasr_nano_test::Geometry g;
       g.script = funasr_nano_test::hello_script();
       return funasr_nano_test::write_model("catalog_funasr_nano.gguf", g);
     },
     "Hello world", 2},
    {"voxtral_realtime",
     [] {
       voxtral_realtime_test::Geometry g;
       g.script = voxtral_realtime_test::hello_script();
       return voxtral_realtime_test::write_model("catalog_voxtral_realtime.gguf", g);
     },
     "Hello"},
    {"granite_speech",
     [] { return granite_test::write_hello_model("catalog_granite_speech.gguf"); },
     "Hello", 3},
};

class CatalogFamilyTest : public testing::PipelineTest {};

TEST_F(CatalogFamilyTest, EveryEntryOfTheFamilyLoadsAndTranscribes) {
  const std::vector<float> pcm = sensevoice_test::chirp(24000);
  for (const FamilyModels& f : kFamilies) {
    SCOPED_TRACE(f.arch);
    const std::string tiny = f.write();
    ASSERT_FALSE(tiny.empty());
    int entries = 0;
    for (const CatalogEntry& e : catalog_entries()) {
      if (e.architecture != f.arch) continue;
      ++entries;
      const QuantFile* file = default_file(e);
      ASSERT_NE(file, nullptr) << e.id;
      SCOPED_TRACE(e.id);
      fs::create_directories(pipeline->models_dir());
      const fs::path installed = pipeline->models_dir() / file->filename;
      fs::copy_file(tiny, installed, fs::copy_options::overwrite_existing);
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
      if (f.text) {
        EXPECT_EQ(text.value(), f.text);
      }
      tm().unload_model();
      fs::remove(installed);
    }
    EXPECT_GE(entries, f.entries) << "the catalog's entries of the family";
  }
}

}  // namespace
}  // namespace tivok
