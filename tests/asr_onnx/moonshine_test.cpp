// The Moonshine pipeline on a tiny encoder and merged decoder that play back a token script
// carried by the audio, and the vocabulary and text assembly on their own.
#include <gtest/gtest.h>

#include <fstream>

#include "log_lines.h"
#include "moonshine/model.h"
#include "support/temp_dir.h"
#include "tiny_moonshine_model.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::moonshine;
namespace ms = asr_onnx::moonshine;
using Ids = std::vector<int64_t>;

// Each test gets its own directory holding a full set of tiny model files. The directory member is
// built before the constructor body runs, so its path is ready for write_folder, and it must
// outlive the load calls that read from it.
struct Folder {
  explicit Folder(const Graphs& graphs = {}) { write_folder(dir.path, graphs); }
  // A load that fails is recorded here with its text, so a test that expects success need not
  // check for it again.
  ms::MoonshineOnnx load() const {
    auto m = ms::load(dir.path);
    if (!m.ok()) ADD_FAILURE() << m.error().text();
    return std::move(m).value();
  }
  tivok::test::TempDir dir;
};

TEST(MoonshineVariant, GeometryAndRates) {
  // One rate per variant index from 0 to 8, in tokens per second. Index 7 has 6 and index 1 has
  // 13, which the limits in the next test build on.
  const float rates[] = {6, 13, 13, 13, 13, 8, 13, 6, 6};
  for (uint8_t i = 0; i <= 8; ++i) {
    const ms::MoonshineVariant v{i};
    EXPECT_EQ(v.token_rate(), rates[i]) << int(i);
    // The layer count and the head size change together between index 6 and index 7, while the
    // number of heads stays the same for all nine.
    EXPECT_EQ(v.layers(), i < 7 ? 6u : 8u) << int(i);
    EXPECT_EQ(v.head_size(), i < 7 ? 36u : 52u) << int(i);
    EXPECT_EQ(v.heads(), 8u);
  }
}

TEST(MoonshineVariant, TokenLimitIsSecondsTimesRateRoundedUp) {
  // At 6 tokens a second, 1600 samples are 0.1 s and give 0.6, rounded up to 1. One sample beyond
  // a full second already adds a token: 16001 samples give just over 6, so 7.
  const std::pair<size_t, uint32_t> cases[] = {{0, 0}, {1600, 1}, {16000, 6}, {16001, 7}, {160000, 60}, {1024000, 384}};
  for (const auto& [samples, limit] : cases) EXPECT_EQ(ms::max_length(samples, ms::MoonshineVariant{7}), limit) << samples;
  EXPECT_EQ(ms::max_length(16000, ms::MoonshineVariant{1}), 13u);
  // 1.5 s at 8 tokens a second is exactly 12, so rounding up must not add one to a whole product.
  EXPECT_EQ(ms::max_length(24000, ms::MoonshineVariant{5}), 12u);
}

TEST(Moonshine, ScriptBecomesText) {
  Folder f;
  tivok::test::LogLines logs;
  auto m = f.load();
  EXPECT_EQ(m.model.variant.index, 7);
  EXPECT_EQ(m.model.encoder_input_names, (std::vector<std::string>{"input_values", "attention_mask"}));
  // Four cache inputs for each layer come on top of four inputs that do not depend on the layer
  // count.
  EXPECT_EQ(m.model.decoder_input_names.size(), 4u + 4u * kLayers);
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Moonshine encoder from " + (f.dir.path / "encoder_model.onnx").string() + "..."));
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Moonshine decoder from " + (f.dir.path / "decoder_model_merged.onnx").string() + "..."));
  EXPECT_EQ(m.vocab.pieces.size(), tiny_pieces().size());
  EXPECT_EQ(m.vocab.special_ids, (std::vector<uint32_t>{0, 1, 2}));

  // The trailing 2 is the end id. It stops the decoding and is not part of the result, whereas the
  // start id 1 stays at the front.
  const auto audio = script({kHello, kComma, kWorld, 2});
  auto ids = ms::transcribe(m.model, audio, 6);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  // The decoder's checks (fed tokens, branch flag, cache lengths) all held: no kBad, no decoy.
  EXPECT_EQ(*ids, (Ids{1, kHello, kComma, kWorld}));
  // Id 1 is among the special ids, so the start token leaves no trace in the text.
  EXPECT_EQ(ms::decode_tokens(m.vocab, *ids), "Hello, world");

  // Here the limit is not passed in but follows from the audio: 16000 samples at the 6 tokens a
  // second of variant 7 give 6, the same as in the direct call above.
  auto text = ms::transcribe_text(m, audio);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "Hello, world");
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Transcribing 16000 samples (1.00s), max_length=6"));
}

TEST(Moonshine, StopsAtTheLimitTheEndIdOrALongRepeat) {
  Folder f;
  auto m = f.load();
  struct Case {
    Ids script;
    uint32_t limit;
    Ids want;
  };
  // The repeat rule turns on the difference between these two: eight equal tokens in a row are
  // allowed, and a ninth ends the decoding without being added itself.
  const Ids nine(9, kHello), eight(8, kHello);
  // The world token after the eight copies proves that decoding went on, and the end id then
  // finishes it well below the limit of 20.
  Ids eight_then_world = eight;
  eight_then_world.insert(eight_then_world.end(), {kWorld, 2});
  Ids want_eight = {1};
  want_eight.insert(want_eight.end(), eight.begin(), eight.end());
  Ids want_eight_world = want_eight;
  want_eight_world.push_back(kWorld);
  // The wanted lists all begin with the start id 1, which does not count towards the limit: with
  // limit 3 the result holds four ids.
  const Case cases[] = {
      {{kHello, kWorld, kHello, kWorld}, 3, {1, kHello, kWorld, kHello}},  // the limit
      {{kHello, kWorld}, 0, {1}},                                          // no step at all
      {{2, kHello}, 6, {1}},                                               // the end id at once
      {nine, 20, want_eight},                                              // the ninth copy stops
      {eight_then_world, 20, want_eight_world},                            // eight in a row go on
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the warning of one case from being found in the next.
    tivok::test::LogLines logs;
    auto ids = ms::transcribe(m.model, script(c.script), c.limit);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    EXPECT_EQ(*ids, c.want) << c.script.size() << " " << c.limit;
    // The warning belongs to the repeat stop alone, so cases ended by the limit or the end id must
    // not log it. Token 5 is kHello.
    EXPECT_EQ(logs.has(fw::log::Level::Warn, "Greedy decode: token 5 repeated 9 consecutive times, stopping"),
              c.script == nine);
  }
  EXPECT_EQ(ms::decode_tokens(m.vocab, Ids{1}), "");
}

TEST(Moonshine, AcceptsRecordingsFromATenthOfASecondToSixtyFourSeconds) {
  Folder f;
  auto m = f.load();
  // The check works on the samples, but the message rounds to two decimals. 1599 samples are
  // 0.0999 s and show as 0.10, and 1024001 samples show as 64.00, although both lie just outside
  // the range.
  const std::pair<size_t, const char*> refused[] = {{0, "0.00"}, {1599, "0.10"}, {1024001, "64.00"}};
  for (const auto& [n, shown] : refused) {
    auto r = ms::transcribe(m.model, std::vector<float>(n, 0.0f), 5);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference);
    EXPECT_EQ(r.error().message, std::string("Audio duration must be between 0.1s and 64s, got ") + shown + "s");
  }
  // Both bounds are inclusive: 1600 samples are exactly 0.1 s and 1024000 exactly 64 s.
  for (size_t n : {size_t{1600}, size_t{1024000}}) {
    std::vector<float> audio(n, 0.0f);
    // A sample carries its token id in thousandths, so the first one plays back kWorld. The zeros
    // after it give id 0, which is special and adds nothing to the text however often it repeats.
    audio[0] = kWorld / 1000.0f;
    auto text = ms::transcribe_text(m, audio);
    ASSERT_TRUE(text.ok()) << n << ": " << text.error().text();
    // A tenth of a second has room for one token; 64 s go on until the silence repeats.
    EXPECT_EQ(*text, "world") << n;
  }
}

TEST(Moonshine, FeedsOnlyTheInputsTheGraphsDeclare) {
  // ONNX Runtime refuses both an undeclared input and a missing declared one.
  for (const auto& [encoder_mask, decoder_mask] : {std::pair{false, false}, {true, false}, {false, true}}) {
    // The two masks are switched separately, so a pipeline that looked at one graph to decide what
    // to feed the other would fail in one of the rounds.
    Graphs g;
    g.encoder_mask = encoder_mask;
    g.decoder_mask = decoder_mask;
    Folder f(g);
    auto m = f.load();
    auto text = ms::transcribe_text(m, script({kWorld, kHello, 2}));
    ASSERT_TRUE(text.ok()) << encoder_mask << decoder_mask << ": " << text.error().text();
    EXPECT_EQ(*text, "world Hello");
  }
}

TEST(Moonshine, CacheEntriesWithoutAPresentOutputKeepTheirValue) {
  Graphs g;
  g.cross_presents = false;  // the decoder checks that the cross-attention cache stays empty
  Folder f(g);
  auto m = f.load();
  // Three steps run here, two tokens and the end id, so the untouched cross-attention entries have
  // to be fed again after the first step.
  auto ids = ms::transcribe(m.model, script({kHello, kWorld, 2}), 6);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  EXPECT_EQ(*ids, (Ids{1, kHello, kWorld}));
}

TEST(Moonshine, MissingOrMisshapenOutputsAreInferenceErrors) {
  struct Case {
    Graphs graphs;
    std::string message;
  };
  // Each of the three graph sets spoils one output: two give it another name, and the third drops
  // an axis from the logits.
  Graphs hidden, logits, flat;
  hidden.hidden_name = "encoder_out";
  logits.logits_name = "scores";
  flat.flat_logits = true;
  const Case cases[] = {{hidden, "Missing output: last_hidden_state"},
                        {logits, "Missing output: logits"},
                        {flat, "logits have shape [1, 64], expected [1, S, vocabulary]"}};
  for (const Case& c : cases) {
    Folder f(c.graphs);
    // Loading still succeeds with these graphs, as the outputs are looked up only when the
    // pipeline runs.
    auto m = f.load();
    auto r = ms::transcribe(m.model, script({kHello, 2}), 6);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference);
    EXPECT_EQ(r.error().message, c.message);
  }
  // No step needs no logits.
  Folder f(logits);
  // With limit 0 the decoder result is never read, so the graph with the renamed logits gives just
  // the start id instead of an error.
  EXPECT_EQ(ms::transcribe(f.load().model, script({kHello}), 0).value(), Ids{1});
}

TEST(Moonshine, LoadFailures) {
  tivok::test::TempDir empty;
  // All files are missing here, and the encoder is the one reported because it is looked for
  // first.
  EXPECT_EQ(ms::load(empty.path).error().text(), "model not found: " + (empty.path / "encoder_model.onnx").string());
  // Every failure starts from a complete folder and spoils one file, so the error can only come
  // from that file.
  Folder no_decoder;
  std::filesystem::remove(no_decoder.dir.path / "decoder_model_merged.onnx");
  EXPECT_EQ(ms::load(no_decoder.dir.path).error().text(),
            "model not found: " + (no_decoder.dir.path / "decoder_model_merged.onnx").string());
  Folder quantised_only;  // only the plain files count
  std::filesystem::rename(quantised_only.dir.path / "encoder_model.onnx", quantised_only.dir.path / "encoder_model.int8.onnx");
  EXPECT_EQ(ms::load(quantised_only.dir.path).error().kind, OnnxEngineError::Kind::ModelNotFound);
  Folder no_tokenizer;
  std::filesystem::remove(no_tokenizer.dir.path / "tokenizer.json");
  EXPECT_EQ(ms::load(no_tokenizer.dir.path).error().text(),
            "model not found: " + (no_tokenizer.dir.path / "tokenizer.json").string());
  Folder broken;
  // The temporary stream is closed at the end of the statement, so the file is completely written
  // before load reads it. A file that exists but cannot be parsed is an inference error, not a
  // missing model.
  std::ofstream(broken.dir.path / "decoder_model_merged.onnx") << "garbage";
  EXPECT_EQ(ms::load(broken.dir.path).error().kind, OnnxEngineError::Kind::Inference);
}

// A "tokenizer.json" with the given text.
OnnxEngineError vocab_error(const std::string& text) {
  tivok::test::TempDir dir;
  std::ofstream(dir.path / "tokenizer.json") << text;
  auto v = ms::load_vocab(dir.path / "tokenizer.json");
  EXPECT_FALSE(v.ok()) << text;
  return v.ok() ? OnnxEngineError{} : v.error();
}

TEST(MoonshineVocab, RefusesFilesWithoutAVocabulary) {
  // A missing, empty or wrongly typed vocabulary gives the same message, whether the fault lies in
  // the vocabulary, the model entry or the top level.
  for (const char* text : {R"({})", R"({"model": {}})", R"({"model": {"vocab": {}}})", R"({"model": {"vocab": [1]}})",
                           R"({"model": 3})", R"([1, 2])"}) {
    const auto e = vocab_error(text);
    EXPECT_EQ(e.kind, OnnxEngineError::Kind::Config) << text;
    EXPECT_EQ(e.message, "No vocabulary found in tokenizer.json") << text;
  }
  const auto bad = vocab_error("{\"model\":\n  {\"vocab\": x}}");
  EXPECT_EQ(bad.kind, OnnxEngineError::Kind::Config);
  EXPECT_NE(bad.message.find("line 2, column"), std::string::npos) << bad.message;
  EXPECT_EQ(bad.message.find("[json.exception"), std::string::npos) << bad.message;

  tivok::test::TempDir dir;
  // A directory under the expected name exists but cannot be read as a file, which gives an I/O
  // error with the system's own text and number.
  std::filesystem::create_directory(dir.path / "tokenizer.json");
  const auto unreadable = ms::load_vocab(dir.path / "tokenizer.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, OnnxEngineError::Kind::Io);
  EXPECT_EQ(unreadable.error().message, "Is a directory (os error 21)");
}

TEST(MoonshineVocab, ReadsIntegerIdsAndSpecialAddedTokens) {
  tivok::test::TempDir dir;
  // Pieces a, e and f all land on id 5, since 4294967301 is 2^32 + 5. Of the added tokens only ids
  // 0 and 11 count: the others have false, the text "true", a negative id or no id.
  std::ofstream(dir.path / "tokenizer.json") << R"({
    "model": {"vocab": {"a": 5, "b": -1, "c": 2.5, "d": "7", "e": 4294967301, "f": 5, "g": 0}},
    "added_tokens": [{"id": 0, "special": true}, {"id": 9, "special": false}, {"id": 8, "special": "true"},
                     {"id": -3, "special": true}, {"special": true}, {"id": 11, "special": true}]})";
  auto v = ms::load_vocab(dir.path / "tokenizer.json");
  ASSERT_TRUE(v.ok()) << v.error().text();
  // Negative, fractional and text ids are skipped; ids are cut to 32 bits; a later piece wins.
  EXPECT_EQ(v->pieces, (std::unordered_map<uint32_t, std::string>{{5, "f"}, {0, "g"}}));
  EXPECT_EQ(v->special_ids, (std::vector<uint32_t>{0, 11}));

  // An added_tokens entry that is not a list is ignored rather than refused, because the
  // vocabulary alone is enough to load.
  std::ofstream(dir.path / "tokenizer.json") << R"({"model": {"vocab": {"a": 1}}, "added_tokens": {"id": 1}})";
  auto no_list = ms::load_vocab(dir.path / "tokenizer.json");
  ASSERT_TRUE(no_list.ok()) << no_list.error().text();
  EXPECT_TRUE(no_list->special_ids.empty());
}

TEST(MoonshineVocab, AssemblesText) {
  ms::MoonshineVocab v;
  v.pieces = {{1, "<s>"}, {5, kMark + "Hello"}, {6, kMark + "world"}, {7, "<0xE2>"}, {8, "<0x82>"}, {9, "<0xAC>"},
              {10, "x" + kMark + "y"}, {11, kMark}, {12, "<0x20>"}};
  // Both special ids have a piece of their own, so they would show up in the text if the lookup
  // came before the special check.
  v.special_ids = {1, 3};
  v.pieces[3] = "<special>";
  struct Case {
    Ids ids;
    std::string text;
  };
  // The leading space goes after the pieces are joined. In the case of 12 and 5, the byte piece
  // and the word mark make two spaces and one is left; after the U+FFFD the space is not leading
  // and stays.
  const Case cases[] = {
      {{1, 5, 6}, "Hello world"},                  // word marks become spaces; one leading space goes
      {{5, 7, 8, 9}, "Hello\xE2\x82\xAC"},         // byte pieces join into one character
      {{7, 6}, "\xEF\xBF\xBD world"},              // a lone lead byte is U+FFFD
      {{3, 42, -1, 5}, "Hello"},                   // special and unknown ids give nothing
      {{11, 11, 10}, " x y"},                      // only one leading space goes
      {{12, 5}, " Hello"},                         // a byte piece for a space counts as a space
      {{1, 0x100000005}, "Hello"},                 // ids compare as 32-bit values
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ms::decode_tokens(v, c.ids), c.text) << c.text;
}

}  // namespace
