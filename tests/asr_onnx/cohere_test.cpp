// The Cohere pipeline on a tiny encoder and decoder that check how they are fed and play back a
// token script carried by the audio, and its file search, input naming and prompt on their own.
#include <gtest/gtest.h>

#include <fstream>

#include "cohere/cohere.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_cohere_model.h"

namespace {

namespace fs = std::filesystem;
namespace co = asr_onnx::cohere;
using asr_onnx::OnnxEngineError;
using namespace tivok::test::cohere;
using Ids = std::vector<int64_t>;

// A temporary model folder that tests may alter before load() reads it. Passing a changed piece
// map writes a vocabulary that lacks certain tokens while the graphs stay the same.
struct Folder {
  explicit Folder(const Graphs& graphs = {}, const std::map<int64_t, std::string>& pieces = tiny_pieces()) {
    write_folder(dir.path, graphs, pieces);
  }
  // Reports the error text as a test failure before unwrapping; tests that expect a load error
  // call co::load themselves.
  co::CohereModel load() const {
    auto m = co::load(dir.path);
    if (!m.ok()) ADD_FAILURE() << m.error().text();
    return std::move(m).value();
  }
  tivok::test::TempDir dir;
};

// Transcribes and checks on the way that no segments are returned. A failed run is recorded and
// gives "<failed>", a text that none of the tests expect, so the caller's comparison fails as well
// instead of passing on an empty string.
std::string text_of(const co::CohereModel& m, const std::vector<float>& audio, std::optional<std::string> language) {
  auto r = co::transcribe(m, audio, language);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return "<failed>";
  }
  EXPECT_FALSE(r->segments.has_value());
  return r->text;
}

// A declared preferred name wins. Otherwise the alternatives are tried in the order given, and if
// none is declared the preferred name comes back unchanged, which leaves it to the runtime to
// refuse the input later.
TEST(CohereInputNames, PreferredThenFirstDeclaredAlternativeThenPreferred) {
  const std::vector<std::string> other = {"input_ids", "past_key_values.key", "past_key_values.value",
                                          "encoder_kv_cache.key", "encoder_kv_cache.value", "cache_position"};
  const std::vector<std::string> both = {"past_key_values.key", "past_key_values", "tokens", "input_ids"};
  struct Case {
    // A reference, so the vectors it names have to be declared before the case table and outlive
    // it.
    const std::vector<std::string>& declared;
    std::string preferred;
    std::initializer_list<const char*> alternatives;
    std::string want;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {other, "tokens", {"input_ids"}, "input_ids"},
      {other, "in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}, "past_key_values.key"},
      {other, "in_n_layer_self_v_cache", {"past_key_values.value"}, "past_key_values.value"},
      {other, "n_layer_cross_k", {"encoder_kv_cache.key"}, "encoder_kv_cache.key"},
      {other, "n_layer_cross_v", {"encoder_kv_cache.value"}, "encoder_kv_cache.value"},
      {other, "offset", {"cache_position"}, "cache_position"},
      // The alternatives' order counts, not the declaration order.
      {both, "in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}, "past_key_values"},
      {both, "tokens", {"input_ids"}, "tokens"},
      {none, "offset", {"cache_position"}, "offset"},
      {other, "n_layer_cross_k", {"n_layer_cross_v"}, "n_layer_cross_k"},
  };
  for (const Case& c : cases) EXPECT_EQ(co::pick_input_name(c.declared, c.preferred, c.alternatives), c.want) << c.preferred;
}

// Both names are tried in the folder before either is tried in "onnx", so the place outranks the
// name: "b.onnx" beats "onnx/a.onnx". The last argument is used for the error alone. In the final
// case files with that name exist in both places and still are not found.
TEST(CohereFiles, FolderFirstThenItsOnnxSubfolder) {
  struct Case {
    std::vector<std::string> present;  // relative to the folder
    std::string want;                  // empty: not found
  };
  const Case cases[] = {
      {{"a.onnx", "b.onnx", "onnx/a.onnx"}, "a.onnx"},
      {{"b.onnx", "onnx/a.onnx"}, "b.onnx"},
      {{"onnx/b.onnx", "onnx/a.onnx"}, "onnx/a.onnx"},
      {{"onnx/b.onnx"}, "onnx/b.onnx"},
      {{"reported.onnx", "onnx/reported.onnx", "c.onnx"}, ""},
  };
  for (const Case& c : cases) {
    tivok::test::TempDir dir;
    fs::create_directories(dir.path / "onnx");
    for (const auto& p : c.present) std::ofstream(dir.path / p) << "x";
    auto found = co::find_model_file(dir.path, "a.onnx", "b.onnx", "reported.onnx");
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().kind, OnnxEngineError::Kind::ModelNotFound);
      EXPECT_EQ(found.error().message, (dir.path / "reported.onnx").string());
    } else {
      ASSERT_TRUE(found.ok()) << c.want;
      EXPECT_EQ(*found, dir.path / c.want);
    }
  }
}

TEST(CoherePrompt, LanguageTagAndVocabulary) {
  // A piece's id is its position in the list, so "<|de|>" is 4 and "x" stands at 5 and 6. Seven
  // pieces minus the empty one and the repeated "x" leave five entries.
  auto map = co::build_vocab_map({"<unk>", "", "<|en|>", "<|zh|>", "<|de|>", "x", "x"});
  EXPECT_EQ(map.size(), 5u) << "empty pieces have no entry";
  EXPECT_EQ(map.at("x"), 6u) << "a later id wins";
  // The map has no "<|endoftext|>" yet, so 3 is the default; that "<|zh|>" also has id 3 here
  // plays no part. Once the entry exists, its id is used.
  EXPECT_EQ(co::find_end_of_text(map), 3u);
  map["<|endoftext|>"] = 9;
  EXPECT_EQ(co::find_end_of_text(map), 9u);

  // Chinese variants are reduced to "zh". A language counts only if its tag is in the vocabulary,
  // so "fr" becomes "en", and so does "DE", because the match is case-sensitive.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "en"}, {"auto", "en"}, {"zh-Hans", "zh"}, {"zh-Hant", "zh"}, {"zh", "zh"},
      {"de", "de"},         {"fr", "en"},   {"", "en"},        {"DE", "en"},
  };
  for (const auto& [language, want] : cases) EXPECT_EQ(co::prompt_language(language, map), want) << language.value_or("none");

  // Nine texts, with the language tag in two neighbouring places; both must change together when
  // the language does.
  EXPECT_EQ(co::prompt_texts("de"),
            (std::vector<std::string>{"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|de|>",
                                      "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"}));
  tivok::test::LogLines logs;
  // Order and repeats are kept, and a text without an id is left out with a warning instead of
  // failing the run: the four texts give 4, 6 and 4.
  EXPECT_EQ(co::prompt_token_ids_next({"<|de|>", "<|pnc|>", "x", "<|de|>"}, map), (std::vector<uint32_t>{4, 6, 4}));
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "Prompt token not found in vocab: <|pnc|>"));
}

TEST(Cohere, ScriptBecomesText) {
  Folder f;
  tivok::test::LogLines logs;
  auto m = f.load();
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Cohere encoder from " + (f.dir.path / "cohere-encoder.int8.onnx").string() + "..."));
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Cohere decoder from " + (f.dir.path / "cohere-decoder.int8.onnx").string() + "..."));
  // The names are settled at load time and kept in the model, so each run feeds the graphs without
  // searching again. Their order is that of the decoder's six inputs.
  EXPECT_EQ(m.audio_input_name, "waveform");
  EXPECT_EQ(m.decoder_input_names, (std::vector<std::string>{"tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache",
                                                             "n_layer_cross_k", "n_layer_cross_v", "offset"}));
  EXPECT_EQ(m.end_id, static_cast<uint32_t>(kEnd));
  // Pieces keep their leading space in both directions of the lookup; it separates the words and
  // is removed at the start of the finished text.
  EXPECT_EQ(m.pieces.at(kHello), " Hello");
  EXPECT_EQ(m.piece_to_id.at(" world"), static_cast<uint32_t>(kWorld));

  // The decoder's checks (the prompt, then offset 9 with one id, offset 10, ...; the caches it
  // returned; the cross-attention values) all held: no "<bad>", no decoy.
  const auto audio = script(sequence(prompt(kEn), {kHello, kComma, kWorld, 20, kEnd, kWorld}));
  // Id 20 adds its six bytes without a space, and the "world" placed after the end id must not
  // show up.
  EXPECT_EQ(text_of(m, audio, "en"), "Hello, world\xE4\xBD\xA0\xE5\xA5\xBD");
}

// The audio carries the prompt the decoder is to expect, so a right text proves that the right tag
// was fed. "fr" expects the English tag because the vocabulary has none for French.
TEST(Cohere, PromptCarriesTheLanguageTag) {
  Folder f;
  auto m = f.load();
  struct Case {
    std::optional<std::string> language;
    int64_t tag;
  };
  const Case cases[] = {{"de", kDe}, {"zh-Hant", kZh}, {"zh-Hans", kZh}, {"fr", kEn}, {"auto", kEn}, {std::nullopt, kEn}};
  for (const Case& c : cases) {
    const auto audio = script(sequence(prompt(c.tag), {kHallo, kWelt, kEnd}));
    EXPECT_EQ(text_of(m, audio, c.language), "Hallo Welt") << c.language.value_or("none");
  }
  // The prompt of another language is refused by the decoder.
  EXPECT_NE(text_of(m, script(sequence(prompt(kDe), {kHallo, kEnd})), "en").find("<bad>"), std::string::npos);
}

TEST(Cohere, PromptSkipsTextsTheVocabularyLacksAndTheEndIdDefaultsToThree) {
  auto pieces = tiny_pieces();
  // The full prompt has nine ids; without 7 and 14 there are seven, so the first generated token
  // is fed at offset 7 instead of 9. The offset has to follow the ids really fed, not the number
  // of prompt texts.
  pieces.erase(7);     // "<|emo:undefined|>"
  pieces.erase(14);    // "<|nodiarize|>"
  pieces.erase(kEnd);  // "<|endoftext|>"
  Folder f({}, pieces);
  auto m = f.load();
  // The default applies by number even though id 3 belongs to an ordinary piece in this
  // vocabulary, so that piece ends the run below.
  EXPECT_EQ(m.end_id, 3u);
  tivok::test::LogLines logs;
  // Seven prompt ids, then id 3 (the decoy piece here) ends the run.
  const auto audio = script(sequence({5, 6, kEn, kEn, 11, 12, 13}, {kWorld, kHello, 3, kWorld}));
  EXPECT_EQ(text_of(m, audio, "en"), "world Hello");
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "Prompt token not found in vocab: <|emo:undefined|>"));
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "Prompt token not found in vocab: <|nodiarize|>"));
}

// Words of a text separated by single spaces.
size_t word_count(const std::string& text) {
  // The count is one more than the number of spaces, so "Hello, world" gives 2. The empty text
  // needs its own answer, as it would otherwise count as one word.
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

// Every generated piece in these scripts is one word, so the word count equals the number of
// tokens kept.
TEST(Cohere, StopsAtTheEndIdALongRepeatOrFiveHundredTwelveTokens) {
  Folder f;
  auto m = f.load();
  Ids alternating;
  // Six hundred tokens exceed the budget of 512, and alternating them keeps the repeat stop from
  // ending the run first.
  for (int i = 0; i < 600; ++i) alternating.push_back(i % 2 ? kWorld : kHello);
  const Ids nine(9, kHello), eight(8, kHello);
  Ids eight_then_world = eight;
  eight_then_world.insert(eight_then_world.end(), {kWorld, kEnd});
  struct Case {
    Ids generated;
    size_t words;
    bool repeat_warning;
  };
  const Case cases[] = {
      {{kEnd, kHello}, 0, false},     // the end id at once
      {nine, 8, true},                // the ninth copy stops
      {eight_then_world, 9, false},   // eight in a row go on
      {alternating, 512, false},      // the token budget
  };
  for (const Case& c : cases) {
    tivok::test::LogLines logs;
    const std::string text = text_of(m, script(sequence(prompt(kEn), c.generated)), "en");
    EXPECT_EQ(word_count(text), c.words) << text.substr(0, 40);
    EXPECT_EQ(text.find("<bad>"), std::string::npos);
    // Token 15 is kHello. The warning must come with the nine copies and stay away in the other
    // cases, above all when the budget ends the run.
    EXPECT_EQ(logs.has(fw::log::Level::Warn, "Greedy decode: token 15 repeated 9 consecutive times, stopping"),
              c.repeat_warning);
  }
}

// The renamed logits output is a tripwire: if empty audio reached the decoder, the run would fail.
// The last check feeds real samples to the same model to show that the tripwire works.
TEST(Cohere, EmptyRecordingRunsNoGraph) {
  Graphs g;
  g.logits_output = "scores";  // any decoder run fails
  Folder f(g);
  auto m = f.load();
  auto r = co::transcribe(m, {}, "en");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "");
  EXPECT_FALSE(r->segments.has_value());
  EXPECT_FALSE(co::transcribe(m, script({kEnd}), "en").ok());
}

TEST(Cohere, FeedsTheInputNamesTheGraphsDeclare) {
  Graphs other;
  other.names = {"input_ids", "past_key_values.key", "past_key_values.value", "encoder_kv_cache.key",
                 "encoder_kv_cache.value", "cache_position"};
  Graphs both;
  both.names.self_k = "past_key_values";
  both.unused_inputs = {"past_key_values.key"};  // fed instead, the keys would miss their input
  Graphs no_input;
  no_input.encoder_input = "";
  // The three sets cover all names replaced, two candidates declared at once, and an encoder set
  // up without an input name, for which the model falls back to "audio". The text comes out right
  // only if each value reaches the input meant for it.
  for (const Graphs& g : {other, both, no_input}) {
    Folder f(g);
    auto m = f.load();
    EXPECT_EQ(m.audio_input_name, g.encoder_input.empty() ? "audio" : g.encoder_input);
    EXPECT_EQ(text_of(m, script(sequence(prompt(kEn), {kWorld, kHello, kEnd})), "en"), "world Hello") << g.names.tokens;
  }
}

TEST(Cohere, MissingOrMisshapenOutputsAndRunFailuresAreInferenceErrors) {
  struct Case {
    Graphs graphs;
    std::string message;  // empty: the runtime's own message
  };
  // One defect per graph set. The cross-attention values come from the encoder, so that run fails
  // before any decoding; the others fail at the decoder. Flat logits lack the sequence axis, and
  // their shape [1, 32] is named in the message.
  Graphs cross, logits, cache, flat, undeclared;
  cross.cross_v_output = "cross_values";
  logits.logits_output = "scores";
  cache.self_k_output = "next_keys";
  flat.flat_logits = true;
  undeclared.names.offset = "position";  // still fed as "offset", which the runtime refuses
  const Case cases[] = {{cross, "Missing expected output: n_layer_cross_v"},
                        {logits, "Missing logits output"},
                        {cache, "Missing expected output: out_n_layer_self_k_cache"},
                        {flat, "logits have shape [1, 32], expected [1, S, vocabulary]"},
                        {undeclared, ""}};
  for (const Case& c : cases) {
    Folder f(c.graphs);
    auto m = f.load();
    auto r = co::transcribe(m, script(sequence(prompt(kEn), {kHello, kEnd})), "en");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference) << c.message;
    // For the undeclared input the wording belongs to the runtime, so the test asks only that the
    // refused name appears in it.
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message);
    else EXPECT_NE(r.error().message.find("offset"), std::string::npos) << r.error().message;
  }
  // Ending at once needs no updated cache.
  Folder f(cache);
  // The updated caches are needed just to feed a further step. With the end id as the first token
  // there is none, so the renamed cache output goes unnoticed and the text is empty.
  EXPECT_EQ(text_of(f.load(), script(sequence(prompt(kEn), {kEnd})), "en"), "");
}

TEST(CohereLoad, FindsTheFilesOrNamesTheOneMissing) {
  {  // the second names, in the "onnx" subfolder
    Folder f;
    fs::create_directories(f.dir.path / "onnx");
    // All three files move to their second names and into the subfolder, so this load succeeds
    // only if both fallbacks work together.
    fs::rename(f.dir.path / "cohere-encoder.int8.onnx", f.dir.path / "onnx" / "encoder_model.int8.onnx");
    fs::rename(f.dir.path / "cohere-decoder.int8.onnx", f.dir.path / "onnx" / "decoder_model_merged.int8.onnx");
    fs::rename(f.dir.path / "tokens.txt", f.dir.path / "onnx" / "vocabulary.txt");
    tivok::test::LogLines logs;
    auto m = f.load();
    EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Cohere encoder from " + (f.dir.path / "onnx" / "encoder_model.int8.onnx").string()));
    EXPECT_EQ(text_of(m, script(sequence(prompt(kEn), {kHello, kEnd})), "en"), "Hello");
  }
  struct Case {
    std::string file;
    std::string reported;
  };
  // The graphs are searched for under their int8 names, but the error gives the int4 name. The
  // rename puts a good graph at exactly the reported path, and the load must still fail. The token
  // file has one name for both roles, so it is removed instead.
  const Case missing[] = {{"cohere-encoder.int8.onnx", "cohere-encoder.int4.onnx"},
                          {"cohere-decoder.int8.onnx", "cohere-decoder.int4.onnx"},
                          {"tokens.txt", "tokens.txt"}};
  for (const Case& c : missing) {
    Folder f;
    // A file of another quantisation does not count.
    if (c.file == c.reported) fs::remove(f.dir.path / c.file);
    else fs::rename(f.dir.path / c.file, f.dir.path / c.reported);
    auto r = co::load(f.dir.path);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().text(), "model not found: " + (f.dir.path / c.reported).string());
  }
  {
    Folder f;
    // The file is found this time, so the failure comes from the runtime reading it and is not a
    // missing model.
    std::ofstream(f.dir.path / "cohere-decoder.int8.onnx") << "garbage";
    EXPECT_EQ(co::load(f.dir.path).error().kind, OnnxEngineError::Kind::Inference);
  }
  {
    Folder f;
    fs::remove(f.dir.path / "tokens.txt");
    // A directory under the token file's name passes the search and fails on reading, which gives
    // an Io error with the system's own text instead of a model not found.
    fs::create_directory(f.dir.path / "tokens.txt");
    auto r = co::load(f.dir.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Io);
    EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
  }
}

}  // namespace
