// Model loading: bad input gives its status and never crashes; a GGUF naming a registered
// architecture reaches that family's load.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/model_loader.h"
#include "test_family.h"

namespace {

using vocrin_test::LogCapture;
using vocrin_test::script;
using vocrin_test::temp_path;
using vocrin_test::TestFamily;
using vocrin_test::write_bytes;
using vocrin_test::write_gguf;

vocrin_status load(const std::string& path, vocrin_model** out, const vocrin_model_load_params* params = nullptr) {
  return vocrin_model_load_file(path.c_str(), params, out);
}

TEST(VocrinLoader, MissingFileIsNotFoundWithoutAMessage) {
  LogCapture log;
  vocrin_model* m = reinterpret_cast<vocrin_model*>(0x1);
  EXPECT_EQ(load(temp_path("does-not-exist.gguf"), &m), VOCRIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(VocrinLoader, DirectoryIsALoadError) {
  const std::string dir = temp_path("a-directory");
  std::filesystem::create_directories(dir);
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(dir, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  std::filesystem::remove(dir);
}

TEST(VocrinLoader, ShortFileLogsTheShortRead) {
  LogCapture log;
  const std::string path = temp_path("short.bin");
  write_bytes(path, "GGU");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: short read on file magic for " + path));
  std::filesystem::remove(path);
}

TEST(VocrinLoader, WrongMagicAndBrokenGgufAreLoadErrors) {
  vocrin_model* m = nullptr;
  const std::string junk = temp_path("junk.bin");
  write_bytes(junk, "this is not a model file at all");
  EXPECT_EQ(load(junk, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);

  // A real GGUF head cut off in the middle of its key/value section.
  const std::string whole = write_gguf(temp_path("whole.gguf"), "parakeet",
                                       [](gguf_context* g) { gguf_set_val_str(g, "stt.variant", "tiny-variant"); });
  std::string bytes;
  {
    std::ifstream f(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::string cut = temp_path("cut.gguf");
  write_bytes(cut, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(load(cut, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  for (const auto& p : {junk, whole, cut}) std::filesystem::remove(p);
}

TEST(VocrinLoader, ArchitectureKeyMustBeAString) {
  vocrin_model* m = nullptr;
  const std::string none = write_gguf(temp_path("noarch.gguf"), "");
  EXPECT_EQ(load(none, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  const std::string numeric = write_gguf(temp_path("numarch.gguf"), "",
                                         [](gguf_context* g) { gguf_set_val_u32(g, "general.architecture", 7); });
  EXPECT_EQ(load(numeric, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  std::filesystem::remove(none);
  std::filesystem::remove(numeric);
}

TEST(VocrinLoader, UnknownArchitectureIsUnsupported) {
  LogCapture log;
  vocrin_model* m = nullptr;
  const std::string path = write_gguf(temp_path("unknown.gguf"), "no_such_architecture");
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE);
  // A registry name whose family is not built in is unsupported too.
  const std::string known = write_gguf(temp_path("known.gguf"), "medasr");
  EXPECT_EQ(load(known, &m), VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log.lines().empty());
  std::filesystem::remove(path);
  std::filesystem::remove(known);
}

TEST(VocrinLoader, NumericVariantIsALoadError) {
  TestFamily fam("parakeet");
  vocrin_model* m = nullptr;
  const std::string path = write_gguf(temp_path("numvariant.gguf"), "parakeet",
                                      [](gguf_context* g) { gguf_set_val_i32(g, "stt.variant", 3); });
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(script().loads, 0);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, BadBackendRequestsAndShortRecords) {
  const std::string path = write_gguf(temp_path("backend.gguf"), "parakeet");
  vocrin_model_load_params p;
  vocrin_model* m = nullptr;
  for (int32_t backend : {7, -1}) {
    LogCapture log;
    vocrin_model_load_params_init(&p);
    p.backend = backend;
    EXPECT_EQ(load(path, &m, &p), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("vocrin_model_load_file: invalid backend request " + std::to_string(backend)));
  }
  vocrin_model_load_params_init(&p);
  p.struct_size = 16;
  p.backend = 7;  // not looked at
  EXPECT_EQ(load(path, &m, &p), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(vocrin_model_load_file(path.c_str(), nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_model_load_file(nullptr, nullptr, &m), VOCRIN_STATUS_INVALID_ARGUMENT);
  // A missing file with a short record: the record is checked first.
  EXPECT_EQ(vocrin_model_load_file(temp_path("missing").c_str(), &p, &m), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  std::filesystem::remove(path);
}

vocrin_status g_legacy_status = VOCRIN_STATUS_OK;
std::string g_legacy_path;
vocrin_status fake_legacy_loader(const char* path, const vocrin_model_load_params*, vocrin_model** out) {
  g_legacy_path = path;
  *out = new vocrin_model();  // a partial model, left behind on failure
  return g_legacy_status;
}

TEST(VocrinLoader, LegacyMagicGoesToTheLegacyLoaderWhateverFollows) {
  const std::string path = temp_path("legacy.bin");
  write_bytes(path, std::string("lmgg") + "garbage that is no whisper file");
  vocrin_model* m = nullptr;
  // The built-in whisper reader refuses it.
  const vocrin::LegacyLoadFn built_in = vocrin::legacy_whisper_loader();
  ASSERT_NE(built_in, nullptr);
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);  // too short for its header
  EXPECT_EQ(m, nullptr);

  vocrin::register_legacy_whisper_loader(fake_legacy_loader);
  g_legacy_status = VOCRIN_STATUS_GGUF_LOAD_ERROR;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(g_legacy_path, path);
  EXPECT_EQ(m, nullptr);  // the partial model was destroyed
  g_legacy_status = VOCRIN_STATUS_OK;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_OK);
  ASSERT_NE(m, nullptr);
  vocrin_model_free(m);
  vocrin::register_legacy_whisper_loader(built_in);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, RegisteredArchitectureReachesItsFamily) {
  TestFamily fam("canary");
  const std::string path = write_gguf(temp_path("canary.gguf"), "canary", [](gguf_context* g) {
    gguf_set_val_str(g, "stt.variant", "canary-test");
    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    gguf_set_val_u32(g, "canary.n_layers", 4);
    gguf_set_val_bool(g, "stt.capability.translate", true);
    gguf_set_val_bool(g, "stt.capability.lang_detect", true);
    const char* langs[] = {"en", "de", "fr"};
    gguf_set_arr_str(g, "general.languages", langs, 3);
    const char* targets[] = {"de"};
    gguf_set_arr_str(g, "stt.translation.target_languages", targets, 1);
  });
  script().streaming = 0;
  vocrin_model* m = vocrin_test::load_cpu(path);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(script().loads, 1);
  EXPECT_EQ(script().backend_request_seen, VOCRIN_BACKEND_CPU);
  EXPECT_STREQ(vocrin_model_arch_string(m), "canary");
  EXPECT_STREQ(vocrin_model_variant_string(m), "canary-test");
  EXPECT_STREQ(vocrin_model_backend(m), "CPU");
  ASSERT_EQ(m->kv_strings.size(), 3u);
  EXPECT_EQ(m->kv_strings.at("tokenizer.ggml.model"), "llama");
  EXPECT_EQ(m->kv_strings.count("canary.n_layers"), 0u);

  // The model's device is the registry's CPU device.
  vocrin_device* dev = vocrin_model_device(m);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(reinterpret_cast<ggml_backend_dev_t>(dev), ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));

  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(m, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.lang_detect, 1);
  EXPECT_EQ(caps.streaming, 0);
  ASSERT_EQ(caps.n_languages, 3);
  EXPECT_STREQ(caps.languages[2], "fr");
  ASSERT_EQ(caps.n_target_languages, 1);
  EXPECT_STREQ(caps.target_languages[0], "de");
  vocrin_model_free(m);
  EXPECT_EQ(script().models_destroyed, 1);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, FailedFamilyLoadLeavesNoModel) {
  TestFamily fam("whisper");
  const std::string path = write_gguf(temp_path("fail.gguf"), "whisper");
  script().load_status = VOCRIN_STATUS_UNSUPPORTED_VARIANT;
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_UNSUPPORTED_VARIANT);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(script().models_destroyed, 1);  // the family's partial model
  std::filesystem::remove(path);
}

TEST(VocrinLoader, WrongCapabilityOrLanguageTypesFailTheLoad) {
  TestFamily fam("gigaam");
  vocrin_model* m = nullptr;
  const std::string flag = write_gguf(temp_path("flag.gguf"), "gigaam",
                                      [](gguf_context* g) { gguf_set_val_u32(g, "stt.capability.streaming", 1); });
  EXPECT_EQ(load(flag, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  const std::string langs = write_gguf(temp_path("langs.gguf"), "gigaam",
                                       [](gguf_context* g) { gguf_set_val_str(g, "general.languages", "en"); });
  EXPECT_EQ(load(langs, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  std::filesystem::remove(flag);
  std::filesystem::remove(langs);
}

TEST(VocrinLoader, TableWithoutLoadIsNotImplemented) {
  vocrin_test::Slots slots;
  slots.load = false;
  TestFamily fam("moss", slots);
  const std::string path = write_gguf(temp_path("moss.gguf"), "moss");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_NOT_IMPLEMENTED);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, AnExceptionInTheFamilyLoadIsContained) {
  static vocrin_arch_ops throwing{};
  throwing.name = "sensevoice";
  throwing.load = [](vocrin::LoadContext*, const vocrin_model_load_params*, vocrin_model** out) -> vocrin_status {
    *out = new vocrin_model();
    throw std::runtime_error("tensor shapes disagree");
  };
  ASSERT_TRUE(vocrin::register_arch_ops("sensevoice", &throwing));
  LogCapture log;
  const std::string path = write_gguf(temp_path("throw.gguf"), "sensevoice");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: caught backend exception: tensor shapes disagree"));
  throwing.load = [](vocrin::LoadContext*, const vocrin_model_load_params*, vocrin_model**) -> vocrin_status {
    throw std::bad_alloc();
  };
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_OUT_OF_MEMORY);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: out of memory"));
  vocrin::register_arch_ops("sensevoice", nullptr);
  std::filesystem::remove(path);
}

TEST(VocrinRegistry, FixedNamesOnly) {
  EXPECT_EQ(vocrin::find_arch_ops(nullptr), nullptr);
  EXPECT_EQ(vocrin::find_arch_ops("parakeet"), nullptr);  // no family built in yet
  EXPECT_FALSE(vocrin::register_arch_ops("my_own_arch", nullptr));
  TestFamily fam("granite_speech5_ctc");
  EXPECT_EQ(vocrin::find_arch_ops("granite_speech5_ctc"), fam.ops());
  EXPECT_EQ(vocrin::find_arch_ops("granite_speech5"), nullptr);
  EXPECT_EQ(vocrin::find_arch_ops("GRANITE_SPEECH5_CTC"), nullptr);
}

// ---- key readers ----------------------------------------------------------------------------

class VocrinKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = gguf_init_empty();
    gguf_set_val_str(g_, "s", "text");
    gguf_set_val_u32(g_, "u", 42);
    gguf_set_val_i32(g_, "i", -5);
    gguf_set_val_f32(g_, "f", 1.5f);
    gguf_set_val_bool(g_, "b", true);
    const char* strs[] = {"a", "b"};
    gguf_set_arr_str(g_, "sa", strs, 2);
    const int32_t ints[] = {1, -2, 3};
    gguf_set_arr_data(g_, "ia", GGUF_TYPE_INT32, ints, 3);
    const float floats[] = {1.0f};
    gguf_set_arr_data(g_, "fa", GGUF_TYPE_FLOAT32, floats, 1);
  }
  void TearDown() override { gguf_free(g_); }
  gguf_context* g_ = nullptr;
};

TEST_F(VocrinKeys, GettersTellAbsentFoundAndWrongType) {
  std::string s = "untouched";
  EXPECT_EQ(vocrin::gguf_get_string(g_, "nope", &s), 0);
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(vocrin::gguf_get_string(g_, "u", &s), 2);
  EXPECT_EQ(vocrin::gguf_get_string(g_, "s", &s), 1);
  EXPECT_EQ(s, "text");
  uint32_t u = 0;
  EXPECT_EQ(vocrin::gguf_get_u32(g_, "i", &u), 2);
  EXPECT_EQ(vocrin::gguf_get_u32(g_, "u", &u), 1);
  EXPECT_EQ(u, 42u);
  float f = 0;
  EXPECT_EQ(vocrin::gguf_get_f32(g_, "u", &f), 2);
  EXPECT_EQ(vocrin::gguf_get_f32(g_, "f", &f), 1);
  EXPECT_FLOAT_EQ(f, 1.5f);
  int32_t i = 0;
  EXPECT_EQ(vocrin::gguf_get_int(g_, "i", &i), 1);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(vocrin::gguf_get_int(g_, "u", &i), 1);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(vocrin::gguf_get_int(g_, "f", &i), 2);
  std::vector<std::string> sa = {"old"};
  EXPECT_EQ(vocrin::gguf_get_string_array(g_, "ia", &sa), 2);
  EXPECT_EQ(vocrin::gguf_get_string_array(g_, "s", &sa), 2);
  EXPECT_EQ(sa, std::vector<std::string>{"old"});
  EXPECT_EQ(vocrin::gguf_get_string_array(g_, "sa", &sa), 1);
  EXPECT_EQ(sa, (std::vector<std::string>{"a", "b"}));
  std::vector<int32_t> ia;
  EXPECT_EQ(vocrin::gguf_get_i32_array(g_, "fa", &ia), 2);
  EXPECT_EQ(vocrin::gguf_get_i32_array(g_, "sa", &ia), 2);
  EXPECT_EQ(vocrin::gguf_get_i32_array(g_, "ia", &ia), 1);
  EXPECT_EQ(ia, (std::vector<int32_t>{1, -2, 3}));
}

TEST_F(VocrinKeys, RequiredAndOptionalReaders) {
  LogCapture log;
  uint32_t u = 0;
  EXPECT_EQ(vocrin::gguf_require_u32(g_, "u", "fam", &u), 0);
  EXPECT_EQ(vocrin::gguf_require_u32(g_, "missing", "fam", &u), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("fam: required KV \"missing\" missing or wrong type"));
  float f = 0;
  EXPECT_EQ(vocrin::gguf_require_f32(g_, "s", "fam", &f), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  std::string s;
  EXPECT_EQ(vocrin::gguf_require_string(g_, "s", "fam", &s), 0);

  bool b = false;
  EXPECT_EQ(vocrin::gguf_optional_bool(g_, "none", "fam", true, &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(vocrin::gguf_optional_bool(g_, "u", "fam", true, &b), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("fam: optional KV \"u\" has wrong type"));
  EXPECT_EQ(vocrin::gguf_optional_string(g_, "none", "fam", "dflt", &s), 0);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(vocrin::gguf_optional_string(g_, "s", "fam", "dflt", &s), 0);
  EXPECT_EQ(s, "text");
  int32_t i = 0;
  EXPECT_EQ(vocrin::gguf_optional_i32(g_, "i", "fam", 9, &i), 0);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(vocrin::gguf_optional_i32(g_, "u", "fam", 9, &i), VOCRIN_STATUS_GGUF_LOAD_ERROR);  // signed only
}

TEST_F(VocrinKeys, CapabilityFlagsAndLanguageTables) {
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  EXPECT_EQ(vocrin::read_capability_flags(nullptr, &caps), VOCRIN_STATUS_INVALID_ARGUMENT);
  caps.streaming = 1;
  gguf_set_val_bool(g_, "stt.capability.translate", true);
  EXPECT_EQ(vocrin::read_capability_flags(g_, &caps), 0);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 1);  // absent: unchanged
  gguf_set_val_str(g_, "stt.capability.lang_detect", "yes");
  EXPECT_EQ(vocrin::read_capability_flags(g_, &caps), VOCRIN_STATUS_GGUF_LOAD_ERROR);

  vocrin_model model;
  EXPECT_EQ(vocrin::read_language_tables(nullptr, &model), VOCRIN_STATUS_INVALID_ARGUMENT);
  const char* langs[] = {"en", "de"};
  gguf_set_arr_str(g_, "general.languages", langs, 2);
  gguf_set_val_u32(g_, "stt.translation.target_languages", 1);
  EXPECT_EQ(vocrin::read_language_tables(g_, &model), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(model.caps.n_languages, 2);  // read before the wrong one: kept
  EXPECT_EQ(model.caps.n_target_languages, 0);
}

}  // namespace
