// Model loading: bad input gives its status and never crashes; a GGUF naming a registered
// architecture reaches that family's load. The families' load kit: the load preamble, the key
// reader, the weight table and the encoder-decoder cache.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/encdec_cache.h"
#include "core/family_load.h"
#include "core/model_loader.h"
#include "core/name_table.h"
#include "test_family.h"

namespace {

using vocrin_test::LogCapture;
using vocrin_test::script;
using vocrin_test::temp_path;
using vocrin_test::TestFamily;
using vocrin_test::write_bytes;
using vocrin_test::write_gguf;

// Puts the out pointer ahead of the optional parameters, so most calls can leave the record out
// and pass null for it.
vocrin_status load(const std::string& path, vocrin_model** out, const vocrin_model_load_params* params = nullptr) {
  return vocrin_model_load_file(path.c_str(), params, out);
}

TEST(VocrinLoader, MissingFileIsNotFoundWithoutAMessage) {
  LogCapture log;
  // A non-null start value: the null check below then holds only if the loader itself clears the
  // pointer on failure. The value is compared and not dereferenced.
  vocrin_model* m = reinterpret_cast<vocrin_model*>(0x1);
  EXPECT_EQ(load(temp_path("does-not-exist.gguf"), &m), VOCRIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(VocrinLoader, DirectoryIsALoadError) {
  const std::string dir = temp_path("a-directory");
  // The path must exist, otherwise the load would end as FILE_NOT_FOUND and the case of an
  // unreadable path would go untested.
  std::filesystem::create_directories(dir);
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(dir, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  std::filesystem::remove(dir);
}

TEST(VocrinLoader, ShortFileLogsTheShortRead) {
  LogCapture log;
  const std::string path = temp_path("short.bin");
  // Three bytes, one fewer than the four of the GGUF magic, so the read itself comes up short
  // before there is anything to compare.
  write_bytes(path, "GGU");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: short read on file magic for " + path));
  std::filesystem::remove(path);
}

TEST(VocrinLoader, WrongMagicAndBrokenGgufAreLoadErrors) {
  vocrin_model* m = nullptr;
  const std::string junk = temp_path("junk.bin");
  // Longer than the magic, so it is the content that is refused here and not the length, unlike
  // the short file above.
  write_bytes(junk, "this is not a model file at all");
  EXPECT_EQ(load(junk, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);

  // A real GGUF head cut off in the middle of its key/value section.
  const std::string whole = write_gguf(temp_path("whole.gguf"), "parakeet",
                                       [](gguf_context* g) { gguf_set_val_str(g, "stt.variant", "tiny-variant"); });
  std::string bytes;
  {
    // The inner block closes the stream before the file is removed at the end of the test; Windows
    // does not delete a file that is still open this way.
    std::ifstream f(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const std::string cut = temp_path("cut.gguf");
  // The first half keeps the magic at the front intact, so the load gets past the magic check and
  // fails in the parse of the keys.
  write_bytes(cut, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(load(cut, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  for (const auto& p : {junk, whole, cut}) std::filesystem::remove(p);
}

TEST(VocrinLoader, ArchitectureKeyMustBeAString) {
  vocrin_model* m = nullptr;
  const std::string none = write_gguf(temp_path("noarch.gguf"), "");
  EXPECT_EQ(load(none, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  // The key is present but holds a number. That counts as a malformed file (load error), not as an
  // architecture the library does not know.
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
  // A registry name whose family is not built in (the first such, while there is one) is
  // unsupported too.
  const char* not_built = nullptr;
  // Stops at the first name without a table. If every registered name has one, not_built stays
  // null and the second half of the test is skipped instead of failing.
  for (size_t i = 0; i < vocrin::arch_count() && not_built == nullptr; ++i)
    if (vocrin::find_arch_ops(vocrin::arch_name(i)) == nullptr) not_built = vocrin::arch_name(i);
  if (not_built != nullptr) {
    const std::string known = write_gguf(temp_path("known.gguf"), not_built);
    EXPECT_EQ(load(known, &m), VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE) << not_built;
    std::filesystem::remove(known);
  }
  EXPECT_EQ(m, nullptr);
  // Covers both loads: an unsupported architecture is told by the status alone, with no log line.
  EXPECT_TRUE(log.lines().empty());
  std::filesystem::remove(path);
}

TEST(VocrinLoader, NumericVariantIsALoadError) {
  TestFamily fam("parakeet");
  vocrin_model* m = nullptr;
  const std::string path = write_gguf(temp_path("numvariant.gguf"), "parakeet",
                                      [](gguf_context* g) { gguf_set_val_i32(g, "stt.variant", 3); });
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  // The family's load was not called, so the variant's type is checked before control passes to
  // the family.
  EXPECT_EQ(script().loads, 0);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, BadBackendRequestsAndShortRecords) {
  const std::string path = write_gguf(temp_path("backend.gguf"), "parakeet");
  vocrin_model_load_params p;
  vocrin_model* m = nullptr;
  for (int32_t backend : {7, -1}) {
    LogCapture log;
    // The record is set up afresh on each pass, so the backend is the one field that differs from
    // the defaults and must be the cause of the refusal.
    vocrin_model_load_params_init(&p);
    p.backend = backend;
    EXPECT_EQ(load(path, &m, &p), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("vocrin_model_load_file: invalid backend request " + std::to_string(backend)));
  }
  // Two things are wrong with this record. The backend alone would give INVALID_ARGUMENT, as in
  // the loop above, so BAD_STRUCT_SIZE shows that the size is checked before other fields are
  // read.
  vocrin_model_load_params_init(&p);
  p.struct_size = 16;
  p.backend = 7;  // not looked at
  EXPECT_EQ(load(path, &m, &p), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // The out pointer and the path are both required, while null parameters are accepted elsewhere
  // in these tests as a request for the defaults.
  EXPECT_EQ(vocrin_model_load_file(path.c_str(), nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_model_load_file(nullptr, nullptr, &m), VOCRIN_STATUS_INVALID_ARGUMENT);
  // A missing file with a short record: the record is checked first.
  EXPECT_EQ(vocrin_model_load_file(temp_path("missing").c_str(), &p, &m), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  std::filesystem::remove(path);
}

// The fake loader is a free function without state of its own, so the test steers it through these
// globals: the status is set before a load and the path is read back after it.
vocrin_status g_legacy_status = VOCRIN_STATUS_OK;
std::string g_legacy_path;
// Creates the model before it returns, whatever the status, so one function serves both the
// failing and the succeeding load.
vocrin_status fake_legacy_loader(const char* path, const vocrin_model_load_params*, vocrin_model** out) {
  g_legacy_path = path;
  *out = new vocrin_model();  // a partial model, left behind on failure
  return g_legacy_status;
}

TEST(VocrinLoader, LegacyMagicGoesToTheLegacyLoaderWhateverFollows) {
  const std::string path = temp_path("legacy.bin");
  // Only the first four bytes choose the route to the legacy loader. What follows is that loader's
  // business, so garbage there must still arrive at it.
  write_bytes(path, std::string("lmgg") + "garbage that is no whisper file");
  vocrin_model* m = nullptr;
  // The built-in whisper reader refuses it.
  const vocrin::LegacyLoadFn built_in = vocrin::legacy_whisper_loader();
  // An assert, because this pointer is what gets registered again at the end. The test must not go
  // on to replace the loader if there is nothing to put back.
  ASSERT_NE(built_in, nullptr);
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);  // too short for its header
  EXPECT_EQ(m, nullptr);

  vocrin::register_legacy_whisper_loader(fake_legacy_loader);
  // The same file is loaded twice with the fake in place; only the scripted status changes, so the
  // different outcomes come from how the caller treats that status.
  g_legacy_status = VOCRIN_STATUS_GGUF_LOAD_ERROR;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(g_legacy_path, path);
  EXPECT_EQ(m, nullptr);  // the partial model was destroyed
  g_legacy_status = VOCRIN_STATUS_OK;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_OK);
  ASSERT_NE(m, nullptr);
  // On success the model made by the loader belongs to the caller, who must free it.
  vocrin_model_free(m);
  // The registration outlives this test. Without this line, later loads of a legacy file in the
  // same process would reach the fake.
  vocrin::register_legacy_whisper_loader(built_in);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, RegisteredArchitectureReachesItsFamily) {
  TestFamily fam("canary");
  // Mixes strings, a number, flags and string arrays on purpose: the checks below tell which of
  // them are kept as text, which become capabilities and which are ignored by the generic loader.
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
  // The three are general.architecture, stt.variant and tokenizer.ggml.model. Numbers, flags and
  // string arrays are not copied into this map.
  ASSERT_EQ(m->kv_strings.size(), 3u);
  EXPECT_EQ(m->kv_strings.at("tokenizer.ggml.model"), "llama");
  EXPECT_EQ(m->kv_strings.count("canary.n_layers"), 0u);

  // The model's device is the registry's CPU device.
  vocrin_device* dev = vocrin_model_device(m);
  ASSERT_NE(dev, nullptr);
  // The public device handle is the ggml device pointer under another type, so it can be compared
  // by identity after a cast.
  EXPECT_EQ(reinterpret_cast<ggml_backend_dev_t>(dev), ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));

  vocrin_capabilities caps;
  // The record has to be initialised before the call, since it carries its own size in the way the
  // load parameters do.
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(m, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.lang_detect, 1);
  EXPECT_EQ(caps.streaming, 0);
  // The counts are asserted, not just expected, because the next line indexes the table: with
  // fewer than three entries, languages[2] would read past its end.
  ASSERT_EQ(caps.n_languages, 3);
  EXPECT_STREQ(caps.languages[2], "fr");
  ASSERT_EQ(caps.n_target_languages, 1);
  EXPECT_STREQ(caps.target_languages[0], "de");
  vocrin_model_free(m);
  // The free reaches the family's own model type, and does so exactly once.
  EXPECT_EQ(script().models_destroyed, 1);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, FailedFamilyLoadLeavesNoModel) {
  TestFamily fam("whisper");
  const std::string path = write_gguf(temp_path("fail.gguf"), "whisper");
  // Must be set before the load, as the scripted family reads it during the call. The loader then
  // has to hand this exact status on and not turn it into a general load error.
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
  // A flag has to be a GGUF bool. The number 1 is not taken as true; it fails the whole load.
  const std::string flag = write_gguf(temp_path("flag.gguf"), "gigaam",
                                      [](gguf_context* g) { gguf_set_val_u32(g, "stt.capability.streaming", 1); });
  EXPECT_EQ(load(flag, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  // The key must hold an array, even for a single language. A bare string is not read as a list of
  // one.
  const std::string langs = write_gguf(temp_path("langs.gguf"), "gigaam",
                                       [](gguf_context* g) { gguf_set_val_str(g, "general.languages", "en"); });
  EXPECT_EQ(load(langs, &m), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  std::filesystem::remove(flag);
  std::filesystem::remove(langs);
}

TEST(VocrinLoader, TableWithoutLoadIsNotImplemented) {
  vocrin_test::Slots slots;
  // The name is still registered and its table is found, which is why the result is
  // NOT_IMPLEMENTED and not UNSUPPORTED_ARCHITECTURE.
  slots.load = false;
  TestFamily fam("moss", slots);
  const std::string path = write_gguf(temp_path("moss.gguf"), "moss");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_NOT_IMPLEMENTED);
  std::filesystem::remove(path);
}

TEST(VocrinLoader, AnExceptionInTheFamilyLoadIsContained) {
  // Static, because the registry keeps the pointer and does not copy the table; the table must
  // stay alive for as long as it is registered.
  static vocrin_arch_ops throwing{};
  throwing.name = "sensevoice";
  // Sets the out pointer before it throws. The null check after the load therefore proves that a
  // half-made model is cleaned up on the exception path too, and not only after a bad status.
  throwing.load = [](vocrin::LoadContext*, const vocrin_model_load_params*, vocrin_model** out) -> vocrin_status {
    *out = new vocrin_model();
    throw std::runtime_error("tensor shapes disagree");
  };
  // Kept so that the family's former table can be registered again at the end; other tests in the
  // process share the registry.
  const vocrin_arch_ops* built_in = vocrin::find_arch_ops("sensevoice");
  ASSERT_TRUE(vocrin::register_arch_ops("sensevoice", &throwing));
  LogCapture log;
  const std::string path = write_gguf(temp_path("throw.gguf"), "sensevoice");
  vocrin_model* m = nullptr;
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: caught backend exception: tensor shapes disagree"));
  // Changing the table in place is enough, with no second registration, since lookups return this
  // same object. std::bad_alloc is also a std::exception, so it gets its own status only if it is
  // told apart before the general case.
  throwing.load = [](vocrin::LoadContext*, const vocrin_model_load_params*, vocrin_model**) -> vocrin_status {
    throw std::bad_alloc();
  };
  EXPECT_EQ(load(path, &m), VOCRIN_STATUS_OUT_OF_MEMORY);
  EXPECT_TRUE(log.contains("vocrin_model_load_file: out of memory"));
  vocrin::register_arch_ops("sensevoice", built_in);
  std::filesystem::remove(path);
}

TEST(VocrinRegistry, FixedNamesOnly) {
  EXPECT_EQ(vocrin::find_arch_ops(nullptr), nullptr);
  EXPECT_NE(vocrin::find_arch_ops("granite_speech_nar"), nullptr);  // built in
  // The set of names is closed: a name outside it is refused, so a new family needs its name added
  // to the fixed list first.
  EXPECT_FALSE(vocrin::register_arch_ops("my_own_arch", nullptr));
  TestFamily fam("granite_speech5_ctc");
  // A lookup returns the very pointer that was registered, and a later registration takes the
  // place of an earlier one. The two checks below show that names match whole and by case.
  EXPECT_EQ(vocrin::find_arch_ops("granite_speech5_ctc"), fam.ops());
  EXPECT_EQ(vocrin::find_arch_ops("granite_speech5"), nullptr);
  EXPECT_EQ(vocrin::find_arch_ops("GRANITE_SPEECH5_CTC"), nullptr);
}

// ---- key readers ----------------------------------------------------------------------------

class VocrinKeys : public ::testing::Test {
 protected:
  // One key for each type the readers deal with, so every getter can be tried on its own type and
  // on a foreign one. The context is new for each test, which lets a test add or replace keys
  // freely.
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

// The getters share one code: 0 for absent, 1 for found, 2 for present with the wrong type. The
// value is written only on 1, so a caller can preset a default and read over it.
TEST_F(VocrinKeys, GettersTellAbsentFoundAndWrongType) {
  std::string s = "untouched";
  EXPECT_EQ(vocrin::gguf_get_string(g_, "nope", &s), 0);
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(vocrin::gguf_get_string(g_, "u", &s), 2);
  EXPECT_EQ(vocrin::gguf_get_string(g_, "s", &s), 1);
  EXPECT_EQ(s, "text");
  uint32_t u = 0;
  // No conversion between types: a signed key is refused as unsigned even where its value might
  // fit, and below an unsigned one is refused as a float.
  EXPECT_EQ(vocrin::gguf_get_u32(g_, "i", &u), 2);
  EXPECT_EQ(vocrin::gguf_get_u32(g_, "u", &u), 1);
  EXPECT_EQ(u, 42u);
  float f = 0;
  EXPECT_EQ(vocrin::gguf_get_f32(g_, "u", &f), 2);
  EXPECT_EQ(vocrin::gguf_get_f32(g_, "f", &f), 1);
  EXPECT_FLOAT_EQ(f, 1.5f);
  int32_t i = 0;
  // The one integer getter that takes both signed and unsigned keys: -5 from the i32 and 42 from
  // the u32.
  EXPECT_EQ(vocrin::gguf_get_int(g_, "i", &i), 1);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(vocrin::gguf_get_int(g_, "u", &i), 1);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(vocrin::gguf_get_int(g_, "f", &i), 2);
  std::vector<std::string> sa = {"old"};
  // Two ways to be wrong: an array with other elements, and a plain string that is no array at
  // all. Neither clears what the vector held before.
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
  // These readers return a status instead of the 0/1/2 code, so here 0 means success. For a
  // required key, absent and wrong type are the same failure and share one message; the third
  // argument is its prefix.
  EXPECT_EQ(vocrin::gguf_require_u32(g_, "u", "fam", &u), 0);
  EXPECT_EQ(vocrin::gguf_require_u32(g_, "missing", "fam", &u), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("fam: required KV \"missing\" missing or wrong type"));
  float f = 0;
  EXPECT_EQ(vocrin::gguf_require_f32(g_, "s", "fam", &f), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  std::string s;
  EXPECT_EQ(vocrin::gguf_require_string(g_, "s", "fam", &s), 0);

  bool b = false;
  // The default is written into the output when the key is absent: b starts false and becomes
  // true.
  EXPECT_EQ(vocrin::gguf_optional_bool(g_, "none", "fam", true, &b), 0);
  EXPECT_TRUE(b);
  // The default stands in for an absent key only. A key of the wrong type is an error, so a faulty
  // file is not quietly read as if the key were not there.
  EXPECT_EQ(vocrin::gguf_optional_bool(g_, "u", "fam", true, &b), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("fam: optional KV \"u\" has wrong type"));
  EXPECT_EQ(vocrin::gguf_optional_string(g_, "none", "fam", "dflt", &s), 0);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(vocrin::gguf_optional_string(g_, "s", "fam", "dflt", &s), 0);
  EXPECT_EQ(s, "text");
  int32_t i = 0;
  // A present value wins over the default: -5 is read, not 9.
  EXPECT_EQ(vocrin::gguf_optional_i32(g_, "i", "fam", 9, &i), 0);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(vocrin::gguf_optional_i32(g_, "u", "fam", 9, &i), VOCRIN_STATUS_GGUF_LOAD_ERROR);  // signed only
}

TEST_F(VocrinKeys, CapabilityFlagsAndLanguageTables) {
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  EXPECT_EQ(vocrin::read_capability_flags(nullptr, &caps), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Set by hand so that an absent key can be told from one read as false: were missing flags
  // written as 0, this 1 would be lost.
  caps.streaming = 1;
  gguf_set_val_bool(g_, "stt.capability.translate", true);
  EXPECT_EQ(vocrin::read_capability_flags(g_, &caps), 0);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 1);  // absent: unchanged
  // Added only after the good read above, because the one wrong flag makes the whole call fail.
  gguf_set_val_str(g_, "stt.capability.lang_detect", "yes");
  EXPECT_EQ(vocrin::read_capability_flags(g_, &caps), VOCRIN_STATUS_GGUF_LOAD_ERROR);

  vocrin_model model;
  EXPECT_EQ(vocrin::read_language_tables(nullptr, &model), VOCRIN_STATUS_INVALID_ARGUMENT);
  const char* langs[] = {"en", "de"};
  // The first table is valid and the second is a number, so the call fails half way and shows what
  // remains of the part already read.
  gguf_set_arr_str(g_, "general.languages", langs, 2);
  gguf_set_val_u32(g_, "stt.translation.target_languages", 1);
  EXPECT_EQ(vocrin::read_language_tables(g_, &model), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(model.caps.n_languages, 2);  // read before the wrong one: kept
  EXPECT_EQ(model.caps.n_target_languages, 0);
}

// ---- the families' load kit ----

TEST(FamilyLoadKit, KeyReaderStopsAtTheFirstFailingKeyAndKeepsItsStatus) {
  gguf_context* g = gguf_init_empty();
  for (const char* k : {"f.enc.n_layers", "f.enc.d_model", "f.enc.n_heads", "f.enc.ffn_dim", "f.enc.positions"})
    gguf_set_val_u32(g, k, 4);
  // Replaces the 4 written by the loop. With a value of its own, ffn_dim cannot be mistaken for
  // one of the other widths in the checks below.
  gguf_set_val_u32(g, "f.enc.ffn_dim", 16);
  gguf_set_val_str(g, "f.enc.activation", "gelu");
  gguf_set_val_f32(g, "f.ratio", 0.5f);
  gguf_set_val_str(g, "f.text", "x");
  LogCapture log;
  vocrin::StackHParams s;
  // A value that is not in the file, so any read into it would show.
  int positions = 0, untouched = -7;
  float ratio = 0.0f;
  bool flag = false;
  std::string mode;
  vocrin::KeyReader r(g, "fam");
  // The chain runs in order: the stack's sizes, then positions, the activation and the three
  // optional keys. f.text is a string asked for as an int and fails. The n_layers read after it
  // would succeed on its own but is skipped, and the final step returning OK does not replace the
  // stored error.
  r.stack("f.enc.", &s, {{"f.enc.positions", &positions}})
      .optional("f.ratio", 1.0f, &ratio)
      .optional("f.flag", true, &flag)
      .optional("f.mode", "plain", &mode)
      .required("f.text", &untouched)
      .required("f.enc.n_layers", &untouched)
      .then([] { return VOCRIN_STATUS_OK; });
  EXPECT_EQ(r.status(), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(untouched, -7) << "nothing is read after the failing key";
  EXPECT_EQ(s.n_layers, 4);
  EXPECT_EQ(s.n_kv_heads, 4) << "absent: the head count";
  EXPECT_EQ(s.ffn_dim, 16);
  EXPECT_EQ(s.activation, "gelu");
  EXPECT_EQ(positions, 4);
  // Comes from the file; the default would have been 1.0. The flag and the mode below are absent,
  // so they show their defaults.
  EXPECT_EQ(ratio, 0.5f);
  EXPECT_TRUE(flag);
  EXPECT_EQ(mode, "plain");
  // The calls after the failure add no messages, so the log names the first bad key and nothing
  // else.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "fam: required KV \"f.text\" missing or wrong type");

  // A null context is the caller's mistake and not a bad file, hence INVALID_ARGUMENT and not the
  // load error.
  EXPECT_EQ(vocrin::KeyReader(nullptr, "fam").required("k", &untouched).status(), VOCRIN_STATUS_INVALID_ARGUMENT);
  gguf_free(g);
}

TEST(FamilyLoadKit, EachKeyReaderNamesTheKeyItsOwnWay) {
  // Pairs one read that must fail with the exact text it logs.
  struct Case {
    std::function<void(vocrin::KeyReader&)> read;
    const char* message;
  };
  int i = 0;
  float f = 0;
  bool b = false;
  std::string str;
  vocrin::StackHParams s;
  int extra = 0;
  // The wording depends on the overload: optional numbers say "KV k.text" without quotes, optional
  // flags and strings say "optional KV" with quotes. The texts are compared whole, so changing one
  // in the reader breaks its case here.
  const Case cases[] = {
      {[&](auto& r) { r.required("k.text", &i); }, "fam: required KV \"k.text\" missing or wrong type"},
      {[&](auto& r) { r.required("k.number", &str); }, "fam: required KV \"k.number\" missing or wrong type"},
      {[&](auto& r) { r.optional("k.text", 1, &i); }, "fam: KV k.text has wrong type"},
      {[&](auto& r) { r.optional("k.number", 1.0f, &f); }, "fam: KV k.number has wrong type"},
      {[&](auto& r) { r.optional("k.number", true, &b); }, "fam: optional KV \"k.number\" has wrong type"},
      {[&](auto& r) { r.optional("k.number", "x", &str); }, "fam: optional KV \"k.number\" has wrong type"},
      {[&](auto& r) { r.stack("k.", &s); }, "fam: required KV \"k.d_model\" missing or wrong type"},
      // The family's own keys come before the activation.
      {[&](auto& r) { r.stack("k.full.", &s, {{"k.full.positions", &extra}}); },
       "fam: required KV \"k.full.positions\" missing or wrong type"},
  };
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "k.text", "x");
  gguf_set_val_u32(g, "k.number", 3);
  // The "k." stack has its layer count and no more, so the next size in reading order, d_model, is
  // the one reported missing.
  gguf_set_val_u32(g, "k.n_layers", 1);
  // The "k.full." stack has all four sizes but neither positions nor an activation. The message
  // naming positions therefore shows which of the two is read first.
  for (const char* k : {"k.full.n_layers", "k.full.d_model", "k.full.n_heads", "k.full.ffn_dim"})
    gguf_set_val_u32(g, k, 2);
  for (const Case& c : cases) {
    LogCapture log;
    // A reader holds on to its first failure, so each case needs a new one, just as it needs a new
    // log to count exactly one line.
    vocrin::KeyReader r(g, "fam");
    c.read(r);
    EXPECT_EQ(r.status(), VOCRIN_STATUS_GGUF_LOAD_ERROR) << c.message;
    ASSERT_EQ(log.lines().size(), 1u) << c.message;
    EXPECT_EQ(log.lines()[0].text, c.message);
  }
  gguf_free(g);
}

// Counts destructions in a static, because the object is gone by the time the test looks. The
// tests delete through a vocrin_model pointer, so the count also depends on the base destructor
// being virtual.
struct CountingModel : vocrin_model {
  static int destroyed;
  ~CountingModel() override { ++destroyed; }
};
int CountingModel::destroyed = 0;

TEST(FamilyLoadKit, LoadPreambleMakesTheModelAndTimesASuccessfulLoad) {
  static vocrin_arch_ops ops{};
  ops.name = "medasr";
  vocrin::LoadContext lc;
  lc.gguf = gguf_init_empty();
  lc.path = "/models/tiny.gguf";
  vocrin_model* out = nullptr;
  bool ran = false;
  vocrin_model_load_params defaults;
  vocrin_model_load_params_init(&defaults);
  // The family's steps, run by the preamble once the model exists. The checks sit inside because
  // the FamilyLoad record is handed to this callback.
  auto ok = [&](CountingModel& m, const vocrin::FamilyLoad& f) {
    ran = true;
    EXPECT_EQ(&m, out) << "the model is the caller's before the steps run";
    EXPECT_EQ(f.g, lc.gguf);
    EXPECT_STREQ(f.path, "/models/tiny.gguf");
    EXPECT_STREQ(f.who, "medasr");
    EXPECT_EQ(f.params.backend, defaults.backend) << "no parameters: the defaults";
    EXPECT_EQ(f.params.struct_size, defaults.struct_size);
    // Waits for the microsecond clock to move on. Without it these steps could finish within a
    // single tick, and the load time, expected above 0 below, could come out as 0.
    const int64_t t0 = ggml_time_us();
    while (ggml_time_us() == t0) {
    }
    return VOCRIN_STATUS_OK;
  };
  ASSERT_EQ(vocrin::load_family<CountingModel>(&lc, nullptr, &out, ops, ok), VOCRIN_STATUS_OK);
  ASSERT_TRUE(ran);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ops, &ops);
  // The context names no variant yet, so the name from the ops table is used. The second load
  // below sets one and gets "medasr-tiny".
  EXPECT_EQ(out->variant, "medasr");
  EXPECT_GT(out->load_time_us, 0);
  delete out;

  lc.variant = "medasr-tiny";
  vocrin_model_load_params cpu = defaults;
  cpu.backend = VOCRIN_BACKEND_CPU;
  // Back to zero, since deleting the model of the first load has already been counted.
  CountingModel::destroyed = 0;
  out = nullptr;
  auto fail = [&](CountingModel&, const vocrin::FamilyLoad& f) {
    EXPECT_EQ(f.params.backend, VOCRIN_BACKEND_CPU);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  };
  EXPECT_EQ(vocrin::load_family<CountingModel>(&lc, &cpu, &out, ops, fail), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  ASSERT_NE(out, nullptr) << "the half-made model is left for the loader to destroy";
  EXPECT_EQ(out->variant, "medasr-tiny");
  // The time is recorded only for a load that succeeds.
  EXPECT_EQ(out->load_time_us, 0);
  // The preamble does not destroy the model on failure. Its owner does so through the out pointer,
  // so destroying it in the preamble as well would free it twice.
  EXPECT_EQ(CountingModel::destroyed, 0);
  delete out;
  EXPECT_EQ(CountingModel::destroyed, 1);

  // A context without a GGUF is refused before a model is made, so out stays null and there is
  // nothing to delete.
  vocrin::LoadContext empty;
  out = nullptr;
  EXPECT_EQ(vocrin::load_family<CountingModel>(&empty, nullptr, &out, ops, ok), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

// A family of its own for the weight table: a model tensor, an optional one and a stack.
struct KitLayer {
  // The null defaults matter: after a failed bind, a tensor that was not reached is still null,
  // and so is an absent optional one after a good bind.
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr,
              *out_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr,
              *conv_w = nullptr;
};
struct KitWeights {
  ggml_tensor *embd = nullptr, *extra = nullptr;
  std::vector<KitLayer> layers;
};
// Indexes into the Widths array. kKitCount comes last so that it gives the array's size; a new
// width has to go before it.
enum : int8_t { kKitLayers, kKitModel, kKitFfn, kKitVocab, kKitCount };

// Describes one layer as rows of member pointers, names and symbolic sizes; the table repeats
// those rows for each layer. The order of the rows is the order of both the listing and the
// binding, and the tests below count on it.
vocrin::NameTable<KitWeights> kit_table() {
  using L = KitLayer;
  using vocrin::Dim;
  constexpr auto V = vocrin::TensorKind::vector, C = vocrin::TensorKind::conv, M = vocrin::TensorKind::matrix;
  std::vector<vocrin::TensorRow<L>> rows;
  vocrin::add_norm(rows, "ln", &L::norm_w, &L::norm_b);
  // Only the query has a bias here, so attention adds five rows: two for q and one each for k, v
  // and the output.
  vocrin::add_attention<L>(rows, "att", {&L::q_w, &L::q_b}, {&L::k_w}, {&L::v_w}, {&L::out_w});
  // The last argument widens the output of fc1 alone: with an FFN width of 16, fc1 is {8, 32} and
  // its bias {32}, while fc2 still takes 16 and is {16, 8}.
  vocrin::add_ffn<L>(rows, "ff", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b}, 2);
  // The last field is the tensor's older name. Joined to the "old.%d." prefix given with the
  // layers, it becomes "old.1.depthwise" for layer 1.
  rows.push_back({&L::conv_w, "dw.weight", C, {vocrin::fixed_dim(3), vocrin::kModelDim}, false, "depthwise"});
  vocrin::NameTable<KitWeights> t;
  // Sizes are in ggml order, ne[0] first, so the embedding is model width by vocabulary: {8, 10}.
  t.tensors({{&KitWeights::embd, "tok.weight", M, {Dim{kKitModel}, Dim{kKitVocab}}},
             {&KitWeights::extra, "extra.bias", V, {Dim{kKitModel}}, true}});
  // The width indexes name the layer count, the model width and the FFN width, in that order. The
  // rows refer to them symbolically, so the same rows could serve stacks of other sizes.
  t.layers("blk.%d.", &KitWeights::layers, {kKitLayers, kKitModel, kKitFfn}, rows, "old.%d.");
  return t;
}

// A weights context holding `tensors` (F32) except `skip`, with `f16` stored as F16.
ggml_context* tensors_of(const std::vector<vocrin::TableTensor>& tensors, const std::string& skip = "",
                         const std::string& f16 = "") {
  // The last field is no_alloc: tensors get a name, a type and a shape but no data, which is all
  // the binding tests compare. There is room for 64 tensors and the table lists 26.
  ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  for (const auto& t : tensors) {
    if (t.name == skip) continue;
    ggml_tensor* x = ggml_new_tensor(ctx, t.name == f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, int(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
  }
  return ctx;
}

TEST(FamilyLoadKit, OneTableListsTheShapesAndBindsTheWeights) {
  const vocrin::NameTable<KitWeights> table = kit_table();
  vocrin::Widths w(kKitCount);
  // The widths all differ, so a size taken from the wrong index gives a wrong shape and not a
  // chance match.
  w[kKitLayers] = 2, w[kKitModel] = 8, w[kKitFfn] = 16, w[kKitVocab] = 10;
  const std::vector<vocrin::TableTensor> tensors = table.list(w);
  // Two model tensors, then twelve for each of two layers: 2 for the norm, 5 for attention, 4 for
  // the FFN and 1 for the convolution.
  ASSERT_EQ(tensors.size(), 2u + 2u * 12u);
  struct Want {
    size_t at;
    const char* name;
    std::vector<int64_t> ne;
    int layer;
    const char* legacy;
  };
  // The model tensors take places 0 and 1 and have layer -1. Layer 0 starts at 2 and layer 1 at
  // 14, so the convolution, the twelfth row, is at 14 + 11 = 25 in layer 1.
  for (const Want& c : {Want{0, "tok.weight", {8, 10}, -1, ""}, Want{2, "blk.0.ln.weight", {8}, 0, ""},
                        Want{5, "blk.0.att.q.bias", {8}, 0, ""}, Want{6, "blk.0.att.k.weight", {8, 8}, 0, ""},
                        Want{9, "blk.0.ff.fc1.weight", {8, 32}, 0, ""}, Want{10, "blk.0.ff.fc1.bias", {32}, 0, ""},
                        Want{11, "blk.0.ff.fc2.weight", {16, 8}, 0, ""},
                        Want{25, "blk.1.dw.weight", {3, 8}, 1, "old.1.depthwise"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tensors[c.at].name, c.name);
    EXPECT_EQ(tensors[c.at].ne, c.ne);
    EXPECT_EQ(tensors[c.at].layer, c.layer);
    EXPECT_EQ(tensors[c.at].legacy, c.legacy);
  }
  EXPECT_TRUE(tensors[1].optional);
  EXPECT_EQ(tensors[25].kind, vocrin::TensorKind::conv);

  // Everything but the optional tensor: bound, the optional one null.
  ggml_context* ctx = tensors_of(tensors, "extra.bias");
  KitWeights kw;
  ASSERT_EQ(table.bind(ctx, w, "kit", &kw), VOCRIN_STATUS_OK);
  EXPECT_EQ(kw.extra, nullptr);
  EXPECT_EQ(kw.embd, ggml_get_tensor(ctx, "tok.weight"));
  ASSERT_EQ(kw.layers.size(), 2u);
  // Checked in the second layer, where an error in the layer number or in the prefix would show.
  EXPECT_EQ(kw.layers[1].fc2_b, ggml_get_tensor(ctx, "blk.1.ff.fc2.bias"));
  EXPECT_EQ(kw.layers[1].conv_w, ggml_get_tensor(ctx, "blk.1.dw.weight"));
  // The bound pointers belong to this context, so kw must not be used from here on.
  ggml_free(ctx);

  // The first tensor that fails stops the binding; what came before stays bound.
  struct Bad {
    const char* skip;
    const char* f16;
    const char* message;
  };
  // One failure comes near the end of layer 1 and one at its very first row. Both lie before the
  // convolution, the layer's last row, so that one must be unbound in each case.
  for (const Bad& c :
       {Bad{"blk.1.ff.fc2.bias", "", "kit: missing tensor \"blk.1.ff.fc2.bias\""},
        Bad{"", "blk.1.ln.weight", "kit: tensor \"blk.1.ln.weight\" type mismatch: expected one of {f32}, got f16"}}) {
    LogCapture log;
    ctx = tensors_of(tensors, c.skip, c.f16);
    KitWeights bad;
    EXPECT_EQ(table.bind(ctx, w, "kit", &bad), VOCRIN_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_EQ(log.lines().size(), 1u);
    // Both layers exist although binding stopped in the second: the vector is sized before its
    // tensors are looked up.
    ASSERT_EQ(bad.layers.size(), 2u);
    EXPECT_NE(bad.layers[0].fc2_b, nullptr);
    EXPECT_EQ(bad.layers[1].conv_w, nullptr) << c.message;
    ggml_free(ctx);
  }
  // An optional tensor that is present is checked like any other.
  std::vector<vocrin::TableTensor> wrong = tensors;
  // Place 1 is the optional extra.bias, whose right size is the model width, 8. Being optional
  // excuses its absence, not a wrong shape.
  wrong[1].ne = {9};
  ctx = tensors_of(wrong);
  LogCapture log;
  KitWeights shaped;
  EXPECT_EQ(table.bind(ctx, w, "kit", &shaped), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("kit: tensor \"extra.bias\" shape mismatch: expected ne[0]=8, got 9"));
  ggml_free(ctx);
}

TEST(FamilyLoadKit, CacheTensorsFollowTheFamilysStyle) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  // The second field is the multiple to which cross rows are rounded up; 1 leaves them as they
  // are.
  const vocrin::KvCacheStyle padded{"pad", 256, true, false, true}, plain{"plain", 1, false, true, false};
  struct Case {
    const vocrin::KvCacheStyle* style;
    int batch, cross;
    int want_rows;
    const char* self_name;
  };
  // With padding to 256, 100 cross rows become 256 for a single sequence but stay 100 for a batch
  // of 3, whose tensors also get their own name suffix. The plain style keeps both rows and names
  // in either case.
  for (const Case& c : {Case{&padded, 1, 100, 256, "kv_self_k"}, Case{&padded, 3, 100, 100, "kv_self_k_b"},
                        Case{&plain, 1, 100, 100, "kv_self_k"}, Case{&plain, 4, 7, 7, "kv_self_k"}}) {
    SCOPED_TRACE(std::string(c.style->who) + " x" + std::to_string(c.batch));
    vocrin::KvTensors kv;
    // Returns the cross rows really allocated, so a caller must use this number and not the one it
    // asked for; 0 means failure.
    ASSERT_EQ(vocrin::init_kv_tensors(&kv, *c.style, cpu, GGML_TYPE_F16, {16, 2, 24, c.cross, c.batch}), c.want_rows);
    EXPECT_STREQ(ggml_get_name(kv.k_self), c.self_name);
    EXPECT_EQ(ggml_nelements(kv.v_self), int64_t(16) * 2 * 24 * c.batch);
    // Sized by the returned rows: in the first case 16 * 2 * 256 * 1 = 8192 elements, against 3200
    // without the padding.
    EXPECT_EQ(ggml_nelements(kv.k_cross), int64_t(16) * 2 * c.want_rows * c.batch);
    EXPECT_EQ(kv.v_cross->type, GGML_TYPE_F16);
    // A second init replaces the tensors.
    ASSERT_GT(vocrin::init_kv_tensors(&kv, *c.style, cpu, GGML_TYPE_F32, {16, 1, 8, c.cross, 1}), 0);
    EXPECT_EQ(kv.k_self->type, GGML_TYPE_F32);
    EXPECT_EQ(ggml_nelements(kv.k_self), 16 * 8);
    // Clears the pointers as well as releasing the memory, so a freed cache looks the same as one
    // that was not set up.
    kv.free_tensors();
    EXPECT_EQ(kv.ctx, nullptr);
    EXPECT_EQ(kv.buffer, nullptr);
    EXPECT_EQ(kv.k_cross, nullptr);
  }
  struct Refused {
    const vocrin::KvCacheStyle* style;
    int type, batch, self_rows;
    const char* message;  // empty: no message
  };
  // The first three ask for a type other than F16 or F32, and the wording varies with the style
  // and with batching. The last has a valid type but no self rows, and is refused without a
  // message.
  for (const Refused& c : {Refused{&padded, 2, 1, 24, "pad kv_cache: unsupported kv_type=2 (only F16/F32)"},
                           Refused{&padded, 2, 3, 24, "pad kv_cache(batched): unsupported kv_type=2"},
                           Refused{&plain, 8, 3, 24, "plain kv_cache(batched): unsupported kv_type"},
                           Refused{&plain, GGML_TYPE_F32, 1, 0, ""}}) {
    LogCapture log;
    vocrin::KvTensors kv;
    EXPECT_EQ(vocrin::init_kv_tensors(&kv, *c.style, cpu, c.type, {16, 2, c.self_rows, 10, c.batch}), 0);
    // A refused request leaves no context behind, so the caller has nothing to release.
    EXPECT_EQ(kv.ctx, nullptr);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.message;
      EXPECT_EQ(log.lines()[0].text, c.message);
    }
  }
  // Comes after the loops because the cache buffers were allocated from this backend and have to
  // be gone before it is freed.
  ggml_backend_free(cpu);

  LogCapture log;
  // The limit is inclusive: 24 rows fit a context of 24 and 25 do not.
  EXPECT_TRUE(vocrin::kv_rows_fit("fam", 24, 24));
  EXPECT_FALSE(vocrin::kv_rows_fit("fam", 25, 24));
  EXPECT_TRUE(vocrin::kv_window_fits("fam", 16, 24));
  EXPECT_FALSE(vocrin::kv_window_fits("fam", 32, 24));
  // Three rows would fit by number, so the refusal comes from the position of -1 alone. The
  // message is still the usual one and reports n_kv=3.
  EXPECT_FALSE(vocrin::kv_rows_fit("fam", 3, 24, -1));  // rows from a negative position
  // Three refusals give three lines, so the checks that pass log nothing.
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0].text, "fam decoder_kv: n_kv=25 exceeds n_ctx=24");
  EXPECT_EQ(log.lines()[1].text, "fam step: max_n_kv=32 exceeds kv_cache.n_ctx=24");
  EXPECT_EQ(log.lines()[2].text, "fam decoder_kv: n_kv=3 exceeds n_ctx=24");
}

}  // namespace
