// The ONNX engines through the transcription manager, on tiny model folders.
#include <gtest/gtest.h>

#include "asr_onnx/tiny_canary_model.h"
#include "asr_onnx/tiny_cohere_model.h"
#include "asr_onnx/tiny_moonshine_model.h"
#include "asr_onnx/tiny_moonshine_streaming_model.h"
#include "asr_onnx/tiny_parakeet_models.h"
#include "asr_onnx/tiny_speech_models.h"
#include "fw/app_threads.h"
#include "llm/log_capture.h"
#include "managers/transcription/engines/engine_kinds.h"
#include "managers/transcription/engines/onnx_engines.h"
#include "pipeline_fixture.h"
#include "session/session.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

using namespace tivok::test::speech;

// Runs each ONNX engine kind on tiny model folders whose graphs and vocabularies are written on
// the spot. Most tests register a folder, fill it, choose the settings, then load and transcribe
// through the manager; the audio is built so that the tiny model yields a known text, which allows
// exact comparison. Failure cases reuse the folder: one file is removed or rewritten and the model
// is loaded again. Two tests go below the manager, to build_engine and to CohereEngine itself, to
// reach abort and the result's language fields.
class OnnxEnginesTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    // The base class creates the settings store and the pipeline, so it has to run before `set`
    // can change anything.
    PipelineTest::SetUp();
    set([](AppSettings& s) {
      s.custom_words.clear();
      s.chinese_script = ChineseScript::AsTranscribed;
    });
  }

  // Makes `id` the selected model, dictated in `language`.
  void select(const std::string& id, const std::string& language) {
    set([&](AppSettings& s) {
      s.selected_model = id;
      s.selected_language = language;
    });
  }

  // A registry entry for a model folder of `type`; returns the folder.
  std::filesystem::path add_folder(const std::string& id, EngineType type, std::vector<std::string> languages) {
    ModelInfo m;
    m.id = id;
    m.name = id;
    // The files go to models_dir() / id, so the entry's filename must be that same id for the
    // registry and the disk to agree.
    m.filename = id;
    m.is_directory = true;
    m.is_downloaded = true;
    m.engine_type = type;
    m.supported_languages = std::move(languages);
    m.supports_language_detection = true;
    pipeline->add(m);
    const auto folder = pipeline->models_dir() / id;
    std::filesystem::create_directories(folder);
    return folder;
  }
  // `metadata` goes into the model file, so a caller decides which keys the model has, and leaving
  // one out provokes a failure. Each token's id is the feature bin where its tone is loudest: 1000
  // Hz gives "hello" and 3000 Hz gives "world".
  std::filesystem::path sense_voice_folder(std::vector<std::pair<std::string, std::string>> metadata) {
    const auto folder = add_folder("sense-voice-int8", EngineType::SenseVoice, {"zh", "en", "ja", "ko", "yue"});
    write_sense_voice_model(folder / "model.int8.onnx", std::move(metadata));
    // UTF-8 for U+2581, the SentencePiece mark for the start of a word. It becomes a space in the
    // text, and the leading one is dropped, so the two tokens read "hello world".
    const std::string mark = "\xE2\x96\x81";
    write_tokens(folder / "tokens.txt", {{loudest_bin(1000.0f, sense_voice_features()), mark + "hello"},
                                         {loudest_bin(3000.0f, sense_voice_features()), mark + "world"}});
    return folder;
  }
};

// Each pair is a frequency and a duration. The two tones are the ones sense_voice_folder has
// tokens for, with a stretch of frequency 0 before, between and after them.
std::vector<float> hello_world() { return tones({{0, 0.3f}, {1000.0f, 0.5f}, {0, 0.3f}, {3000.0f, 0.5f}, {0, 0.3f}}); }

TEST(SenseVoiceLanguage, OnlyItsFiveCodesPass) {
  for (const char* code : {"zh", "en", "ja", "ko", "yue"}) EXPECT_EQ(sense_voice_language(code), code);
  // The match is exact: a region or script suffix, upper case or an empty string all fall back to
  // "auto", even where the base language is one of the five.
  for (const char* other : {"auto", "", "de", "zh-Hans", "en-GB", "EN"}) EXPECT_EQ(sense_voice_language(other), "auto");
}

TEST_F(OnnxEnginesTest, SenseVoiceDictatesWithTheResolvedLanguage) {
  // The model knows English only, so the language that reaches it shows in the failures.
  sense_voice_folder({{"vocab_size", "80"}, {"lang_en", "4"}});
  // The model is loaded once and only the setting changes afterwards, so the differing results
  // below show that the language is read at each transcription and not fixed at load.
  select("sense-voice-int8", "en");
  ASSERT_TRUE(tm().load_model("sense-voice-int8").ok());
  auto text = tm().transcribe(hello_world());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "hello world");
  EXPECT_TRUE(tm().model_load_status().is_loaded);

  set([](AppSettings& s) { s.selected_language = "zh"; });
  // "zh" is in the folder's language list, so it gets through the resolving step and the model
  // itself rejects it, having metadata for "en" only.
  EXPECT_EQ(tm().transcribe(hello_world()).error(), "SenseVoice transcription failed: config error: Unknown language: zh");
  // A language outside the model's list resolves to "auto".
  set([](AppSettings& s) { s.selected_language = "de"; });
  EXPECT_EQ(tm().transcribe(hello_world()).error(), "SenseVoice transcription failed: config error: Unknown language: auto");
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "a failed run gives the engine back";
}

TEST_F(OnnxEnginesTest, SenseVoiceLoadFailuresNameTheModel) {
  const auto folder = sense_voice_folder({{"lang_en", "4"}});
  auto r = tm().load_model("sense-voice-int8");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to load SenseVoice model sense-voice-int8: config error: Missing required metadata key: vocab_size");
  // The metadata still lacks vocab_size, yet the error now names the missing file: the tokens file
  // is looked for before the metadata is checked.
  std::filesystem::remove(folder / "tokens.txt");
  EXPECT_EQ(tm().load_model("sense-voice-int8").error(),
            "Failed to load SenseVoice model sense-voice-int8: model not found: " + (folder / "tokens.txt").string());
  EXPECT_EQ(pipeline->state_types().back(), "loading_failed");
}

TEST_F(OnnxEnginesTest, GigaAmDictates) {
  const auto folder = add_folder("giga-am-v3-int8", EngineType::GigaAM, {"ru"});
  write_gigaam_model(folder / "model.int8.onnx");
  // As with SenseVoice, a token's id is the bin its tone is loudest in, here computed with
  // GigaAM's own feature settings, so 800 Hz gives the first word and 3000 Hz the second.
  write_vocab(folder / "vocab.txt", {{loudest_bin(800.0f, gigaam_features()), "\xE2\x96\x81привет"},
                                     {loudest_bin(3000.0f, gigaam_features()), "\xE2\x96\x81мир"}});
  select("giga-am-v3-int8", "auto");
  ASSERT_TRUE(tm().load_model("giga-am-v3-int8").ok());
  auto text = tm().transcribe(tones({{0, 0.2f}, {800.0f, 0.4f}, {0, 0.2f}, {3000.0f, 0.4f}, {0, 0.2f}}));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "привет мир");
  // Too little audio is a success with empty text here, not an error as it is for Moonshine.
  EXPECT_EQ(tm().transcribe(std::vector<float>(100, 0.3f)).value(), "");  // shorter than one frame

  // The model is still loaded at this point. Loading the same id again goes back to the folder,
  // which is why the removed file is noticed.
  std::filesystem::remove(folder / "vocab.txt");
  EXPECT_EQ(tm().load_model("giga-am-v3-int8").error(),
            "Failed to load gigaam model giga-am-v3-int8: model not found: " + (folder / "vocab.txt").string());
}

TEST_F(OnnxEnginesTest, MoonshineDictates) {
  namespace moon = tivok::test::moonshine;
  const auto folder = add_folder("moonshine-base", EngineType::Moonshine, {"en"});
  moon::write_folder(folder);
  select("moonshine-base", "en");
  ASSERT_TRUE(tm().load_model("moonshine-base").ok());
  auto text = tm().transcribe(moon::script({moon::kHello, moon::kComma, moon::kWorld, 2}));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hello, world");

  // At 16000 samples a second, 800 samples last 0.05 s, which is under the 0.1 s minimum. The
  // limit is applied at run time, so the engine stays loaded.
  EXPECT_EQ(tm().transcribe(std::vector<float>(800, 0.0f)).error(),
            "Moonshine transcription failed: inference error: Audio duration must be between 0.1s and 64s, got 0.05s");
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "a failed run gives the engine back";

  std::filesystem::remove(folder / "tokenizer.json");
  EXPECT_EQ(tm().load_model("moonshine-base").error(),
            "Failed to load moonshine model moonshine-base: model not found: " + (folder / "tokenizer.json").string());
}

TEST_F(OnnxEnginesTest, ParakeetDictates) {
  namespace pt = tivok::test::parakeet;
  const auto folder = add_folder("parakeet-tdt-0.6b-v3", EngineType::Parakeet, {"en", "de", "fr"});
  const auto pieces = pt::sentence_vocabulary();
  // The joint graph is sized from the same list that is written as the vocabulary, so the two
  // agree on the number of tokens.
  pt::write_folder(folder, pt::joint_graph(pt::Joint::Follow, pieces.size()), pieces);
  select("parakeet-tdt-0.6b-v3", "de");  // no language reaches the model
  ASSERT_TRUE(tm().load_model("parakeet-tdt-0.6b-v3").ok());
  auto text = tm().transcribe(pt::coded_frames({1, 2, 3, 4, 0, 6, 8}));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hello, world. so?");
  EXPECT_TRUE(tm().model_load_status().is_loaded);

  // A joint without its second state loads, and every run fails with the pipeline's error.
  auto joint = pt::joint_graph(pt::Joint::Follow, pieces.size());
  // Renaming the output leaves a valid graph, so the load succeeds; the pipeline asks for the
  // output by its name only when it runs.
  pt::rename(joint, "output_states_2", "next_state");
  tivok::test::onnx::write_model(folder / "decoder_joint-model.int8.onnx", joint);
  ASSERT_TRUE(tm().load_model("parakeet-tdt-0.6b-v3").ok());
  EXPECT_EQ(tm().transcribe(pt::coded_frames({1})).error(),
            "Parakeet transcription failed: inference error: Missing output: output_states_2");
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "a failed run gives the engine back";

  // Neither line is the blank token, which the loader insists on, so this fails at load and not at
  // the first run.
  pt::write_vocab_lines(folder / "vocab.txt", {"a", "b"});
  EXPECT_EQ(tm().load_model("parakeet-tdt-0.6b-v3").error(),
            "Failed to load parakeet model parakeet-tdt-0.6b-v3: Missing <blk> token in vocabulary");
  // Events from the earlier successful loads are still in the list, so only the last one is
  // compared.
  EXPECT_EQ(pipeline->state_types().back(), "loading_failed");
}

TEST_F(OnnxEnginesTest, MoonshineStreamingDictates) {
  namespace moon = tivok::test::moonshine_streaming;
  const auto folder = add_folder("moonshine-tiny-streaming-en", EngineType::MoonshineStreaming, {"en"});
  moon::write_folder(folder);
  select("moonshine-tiny-streaming-en", "en");
  ASSERT_TRUE(tm().load_model("moonshine-tiny-streaming-en").ok());
  for (int run = 0; run < 2; ++run) {  // nothing carries over between recordings
    auto text = tm().transcribe(moon::script({moon::kHello, moon::kComma, moon::kWorld, moon::kEos}));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Hello, world");
  }
  // The whole recording is one sample, the token's id divided by 1000, and it still gives a word,
  // whereas the Moonshine engine refuses anything under 0.1 s.
  EXPECT_EQ(tm().transcribe(std::vector<float>{moon::kWorld / 1000.0f}).value(), "world");  // no length limit

  std::filesystem::remove(folder / "tokenizer.bin");
  EXPECT_EQ(tm().load_model("moonshine-tiny-streaming-en").error(),
            "Failed to load moonshine streaming model moonshine-tiny-streaming-en: model not found: " +
                (folder / "tokenizer.bin").string());

  // The encoder now returns one frame fewer than the window needs: from start 0, 13 new frames are
  // expected and 12 are there. The graphs still load, so the mismatch shows only in a run. Writing
  // the folder again also puts back the tokenizer removed above.
  moon::Graphs misaligned;
  misaligned.drop_encoded_frame = true;
  moon::write_folder(folder, misaligned);
  ASSERT_TRUE(tm().load_model("moonshine-tiny-streaming-en").ok());
  EXPECT_EQ(tm().transcribe(moon::script({moon::kHello})).error(),
            "Moonshine streaming transcription failed: inference error: Encoder window misaligned: start=0, "
            "new_frames=13, total=12");
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "a failed run gives the engine back";
}

TEST(CanaryLanguage, AutoIsNone) {
  EXPECT_EQ(canary_language("auto"), std::nullopt);
  // Only the exact word "auto" becomes nullopt. An empty string or a code with a script suffix is
  // passed on unchanged, unlike in sense_voice_language, which turns both into "auto".
  for (const char* code : {"en", "de", "", "zh-Hans"}) EXPECT_EQ(canary_language(code), std::optional<std::string>(code));
}

TEST_F(OnnxEnginesTest, CanaryDictatesWithTheLanguageAndTranslateSettings) {
  namespace can = tivok::test::canary;
  const auto folder = add_folder("canary-180m-flash", EngineType::Canary, {"en", "de", "es", "fr"});
  can::write_folder(folder);
  // The decoder echoes the prompt's source and target tags.
  const auto tags = can::script({can::echo(can::kSource), can::echo(can::kTarget), can::kEnd});
  struct Case {
    const char* language;
    bool translate;
    const char* text;
  };
  // The texts are source then target. "auto" falls back to English as the source, and the target
  // equals the source unless translation is on, which makes it English: "de" gives "de de" without
  // it and "de en" with it.
  const Case cases[] = {{"auto", false, "en en"}, {"de", false, "de de"}, {"de", true, "de en"}, {"auto", true, "en en"}};
  set([](AppSettings& s) { s.selected_model = "canary-180m-flash"; });
  ASSERT_TRUE(tm().load_model("canary-180m-flash").ok());
  for (const Case& c : cases) {
    set([&](AppSettings& s) {
      s.selected_language = c.language;
      s.translate_to_english = c.translate;
    });
    auto text = tm().transcribe(tags);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.text) << c.language << c.translate;
  }
  set([](AppSettings& s) {
    s.selected_language = "en";
    s.translate_to_english = false;
  });
  EXPECT_EQ(tm().transcribe(can::script({can::kHello, can::kComma, can::kWorld, can::kEnd})).value(), "Hello, world");

  // The tiny vocabulary has no Spanish tag.
  set([](AppSettings& s) { s.selected_language = "es"; });
  // Spanish is in the folder's language list, so it reaches the prompt as it is; the failure comes
  // when the prompt's tag is looked up in the vocabulary, after a good load.
  EXPECT_EQ(tm().transcribe(tags).error(),
            "Canary transcription failed: config error: Prompt token not found in vocabulary: <|es|>");
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "a failed run gives the engine back";

  // This failure comes from reading the file, so the message carries the system's error and not
  // the path, as the other engines' messages do.
  std::filesystem::remove(folder / "vocab.txt");
  EXPECT_EQ(tm().load_model("canary-180m-flash").error(),
            "Failed to load canary model canary-180m-flash: config error: Failed to read vocab file: No such file or "
            "directory (os error 2)");
}

TEST_F(OnnxEnginesTest, CohereDictatesWithTheResolvedLanguage) {
  namespace co = tivok::test::cohere;
  const auto folder = add_folder("cohere-int8", EngineType::Cohere, {"en", "de", "zh"});
  co::write_folder(folder);
  select("cohere-int8", "de");
  ASSERT_TRUE(tm().load_model("cohere-int8").ok());
  // The tiny decoder emits "<bad>" when the prompt names another language.
  auto text = tm().transcribe(co::script(co::sequence(co::prompt(co::kDe), {co::kHallo, co::kWelt, co::kEnd})));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hallo Welt");
  set([](AppSettings& s) { s.selected_language = "auto"; });
  // The script starts with the English prompt, so getting the words and not "<bad>" shows that
  // "auto" was resolved to English for this model.
  text = tm().transcribe(co::script(co::sequence(co::prompt(co::kEn), {co::kHello, co::kComma, co::kWorld, co::kEnd})));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "Hello, world");
  EXPECT_TRUE(tm().model_load_status().is_loaded);

  std::filesystem::remove(folder / "tokens.txt");
  EXPECT_EQ(tm().load_model("cohere-int8").error(),
            "Failed to load cohere model cohere-int8: model not found: " + (folder / "tokens.txt").string());
}

TEST(CohereEngine, PassesAutoAsNoneAndTheResolvedLanguageAsEvidence) {
  namespace co = tivok::test::cohere;
  const auto engine = [](const co::Graphs& graphs) {
    // The folder is deleted when the lambda returns, so the engine has to work from what it loaded
    // and not go back to the files.
    tivok::test::TempDir dir;
    co::write_folder(dir.path, graphs);
    auto model = asr_onnx::cohere::load(dir.path);
    // EXPECT and not ASSERT, because a fatal assertion does a bare return, which does not compile
    // in a lambda that returns a value.
    EXPECT_TRUE(model.ok()) << model.error().text();
    return CohereEngine(std::move(model).value());
  };
  CohereEngine e = engine({});
  const AppSettings settings;
  struct Case {
    std::string language;
    int64_t tag;
    std::optional<std::string> evidence;
  };
  // The prompt tag and the evidence are separate results. "zh-Hant" prompts as Chinese but is
  // reported in full; "auto" prompts as English and reports nothing; "fr" also prompts as English,
  // yet is still reported as "fr".
  const Case cases[] = {{"zh-Hant", co::kZh, "zh-Hant"}, {"auto", co::kEn, std::nullopt}, {"fr", co::kEn, "fr"}};
  for (const Case& c : cases) {
    auto out = e.run(co::script(co::sequence(co::prompt(c.tag), {20, co::kEnd})), settings, c.language, {"zh", "en"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->text, "\xE4\xBD\xA0\xE5\xA5\xBD") << c.language;
    EXPECT_EQ(out->evidence, c.evidence) << c.language;
    EXPECT_FALSE(out->detected.has_value());
    EXPECT_FALSE(out->translated);
    // The candidates are the language list given to `run`, handed back in the same order.
    EXPECT_EQ(out->candidates, (std::vector<std::string>{"zh", "en"}));
  }
  co::Graphs broken;
  // A graph with a differently named output still loads; the missing logits are reported by the
  // run.
  broken.logits_output = "scores";
  CohereEngine failing = engine(broken);
  EXPECT_EQ(failing.run(co::script({co::kEnd}), settings, "en", {}).error(),
            "Cohere transcription failed: inference error: Missing logits output");
  // The request is made before the run and still applies to it. The same broken model now reports
  // the abort and not the missing output, so the abort is noticed first.
  failing.request_abort();
  EXPECT_EQ(failing.run(co::script({co::kEnd}), settings, "en", {}).error(), "Cohere transcription failed: aborted");
}

TEST_F(OnnxEnginesTest, LoadingAppliesTheOnnxAcceleratorSetting) {
  sense_voice_folder({{"vocab_size", "80"}});
  set([](AppSettings& s) { s.ort_accelerator = OrtAcceleratorSetting::Rocm; });
  ASSERT_TRUE(tm().load_model("sense-voice-int8").ok());
  // The accelerator is read through a free function and not from an engine, so it is shared state
  // that a load overwrites from the settings. Loading the same id again applies the new value too.
  EXPECT_EQ(asr_onnx::session::accelerator(), asr_onnx::session::OnnxAccelerator::Rocm);
  set([](AppSettings& s) { s.ort_accelerator = OrtAcceleratorSetting::Auto; });
  ASSERT_TRUE(tm().load_model("sense-voice-int8").ok());
  EXPECT_EQ(asr_onnx::session::accelerator(), asr_onnx::session::OnnxAccelerator::Auto);
}

// Each kind's names are written once, in its row; every adapter's load and run failures use them.
TEST_F(OnnxEnginesTest, EachKindsFailureTextsComeFromItsRow) {
  namespace pt = tivok::test::parakeet;
  struct Case {
    EngineType type;
    const char* family;
    // `family` is the name in load failures and `prefix` the one in run failures. They can differ
    // in case, as "gigaam" and "GigaAM" do, so each is checked separately.
    const char* prefix;
    std::function<void(const std::filesystem::path&)> write;
  };
  const std::vector<Case> cases = {
      {EngineType::Parakeet, "parakeet", "Parakeet",
       [](const auto& f) {
         const auto pieces = pt::sentence_vocabulary();
         pt::write_folder(f, pt::joint_graph(pt::Joint::Follow, pieces.size()), pieces);
       }},
      {EngineType::Moonshine, "moonshine", "Moonshine", [](const auto& f) { tivok::test::moonshine::write_folder(f); }},
      {EngineType::MoonshineStreaming, "moonshine streaming", "Moonshine streaming",
       [](const auto& f) { tivok::test::moonshine_streaming::write_folder(f); }},
      {EngineType::SenseVoice, "SenseVoice", "SenseVoice",
       [](const auto& f) {
         write_sense_voice_model(f / "model.int8.onnx", {{"vocab_size", "80"}});
         // One token is enough, since the run below is aborted before any text is made.
         write_tokens(f / "tokens.txt", {{1, "a"}});
       }},
      {EngineType::GigaAM, "gigaam", "GigaAM",
       [](const auto& f) {
         write_gigaam_model(f / "model.int8.onnx");
         write_vocab(f / "vocab.txt", {{1, "a"}});
       }},
      {EngineType::Canary, "canary", "Canary", [](const auto& f) { tivok::test::canary::write_folder(f); }},
      {EngineType::Cohere, "cohere", "Cohere", [](const auto& f) { tivok::test::cohere::write_folder(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const EngineKind& row = engine_kind(c.type);
    EXPECT_EQ(row.type, c.type);
    EXPECT_STREQ(row.family, c.family);
    EXPECT_STREQ(row.failure_prefix, c.prefix);

    tivok::test::TempDir dir;
    const auto folder = dir.path / "model";
    std::filesystem::create_directories(folder);
    const EngineRequest request{app, *pipeline->models, "m-1", folder, std::nullopt};
    auto missing = build_engine(c.type, request);
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 can match only at the start, so this is a starts-with check. The rest
    // of the message depends on the file each loader misses first, and is left open.
    EXPECT_EQ(missing.error().rfind(fmt::format("Failed to load {} model m-1: ", c.family), 0), 0u) << missing.error();

    // The request is reused unchanged: it names the folder, which was empty for the first build
    // and holds a model for the second.
    c.write(folder);
    auto built = build_engine(c.type, request);
    ASSERT_TRUE(built.ok()) << built.error();
    Engine& engine = *built.value();
    EXPECT_EQ(engine.type(), c.type);
    // Aborting first makes each engine give the same kind of failure, so one constant signal
    // serves them all, whatever input their tiny models expect.
    engine.request_abort();
    EXPECT_EQ(engine.run(std::vector<float>(16000, 0.1f), AppSettings{}, "en", {}).error(),
              fmt::format("{} transcription failed: aborted", c.prefix));
    engine.clear_abort();
  }
}

TEST_F(OnnxEnginesTest, AnOnnxModelLeavesTheRecordingToTheBatchRun) {
  const auto folder = add_folder("giga-am-v3-int8", EngineType::GigaAM, {"ru"});
  write_gigaam_model(folder / "model.int8.onnx");
  write_vocab(folder / "vocab.txt", {{loudest_bin(800.0f, gigaam_features()), "\xE2\x96\x81привет"}});
  select("giga-am-v3-int8", "auto");
  ASSERT_TRUE(tm().load_model("giga-am-v3-int8").ok());
  {
    // The engine is examined under the lock, and the block gives it back before start_stream is
    // called.
    auto lock = tm().lock_engine();
    Engine& engine = *tm().engine_slot()->engine;
    EXPECT_FALSE(engine.capabilities().streaming);
    EXPECT_FALSE(engine.begin_stream(RunLanguage{}).ok());
  }
  // Created before the stream starts, so that a line logged from another thread straight away is
  // caught too.
  test::LogCapture logs;
  ASSERT_TRUE(tm().start_stream());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // start_stream succeeds even for this model, and the refusal comes later on another thread,
  // which sets the id back to 0. The deadline turns a stream that never ends into a failed
  // assertion instead of a hang.
  while (tm().current_stream_id.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(tm().current_stream_id.load(), 0u);
  EXPECT_NE(logs.all().find("Live preview: model 'giga-am-v3-int8' is not a vocrin model; streaming is unavailable, "
                            "using batch transcription"),
            std::string::npos)
      << logs.all();
  // With no stream running there is no sender to feed audio to, so the recording is left to the
  // batch call below, which also shows that the engine is still usable.
  EXPECT_EQ(tm().take_stream_sender(), nullptr);
  auto text = tm().transcribe(tones({{0, 0.2f}, {800.0f, 0.4f}, {0, 0.2f}}));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "привет");
  // Joins the app's threads while `logs` and the pipeline still exist.
  fw::app_threads(app).stop_and_join();
}

}  // namespace
}  // namespace tivok
