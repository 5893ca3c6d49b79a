// The Canary pipeline on tiny graphs that play back a token script carried by the audio (and echo
// the prompt and the fed tokens), and its vocabulary and prompt on their own.
#include <gtest/gtest.h>

#include <fstream>

#include "canary/canary.h"
#include "canary/decoder.h"
#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_canary_model.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::canary;
namespace cn = asr_onnx::canary;
using Ids = std::vector<int64_t>;

// Owns a temporary model folder, so paths built from dir stay usable while the object lives. Tests
// may rename, remove or overwrite files between construction and load(), which reads whatever is
// there at that moment.
struct Folder {
  // The entries count goes straight to write_folder; the tests below use 9999 and 10000 to put the
  // loaded vocabulary on either side of the variant border.
  explicit Folder(const Graphs& graphs = {}, size_t entries = 0) { write_folder(dir.path, graphs, entries); }
  // Records the error text before unwrapping, so an unexpected failure shows its cause. Tests that
  // expect loading to fail call cn::load directly, because this helper would count the failure
  // against them.
  cn::CanaryModel load() const {
    auto m = cn::load(dir.path);
    if (!m.ok()) ADD_FAILURE() << m.error().text();
    return std::move(m).value();
  }
  tivok::test::TempDir dir;
};

// A vocabulary file with the given text.
asr_onnx::OnnxResult<cn::CanaryVocab> vocab_of(const std::string& text) {
  tivok::test::TempDir dir;
  // Binary mode keeps "\r\n" and invalid bytes such as "\xFF" exactly as given. The unnamed stream
  // is closed at the end of this statement, so the text is written out before load_vocab opens the
  // file.
  std::ofstream(dir.path / "vocab.txt", std::ios::binary) << text;
  return cn::load_vocab(dir.path / "vocab.txt");
}

// Fills both maps by hand, so the prompt and text tests do not depend on the file parser. end_id
// is not set from the tokens here, which is why tests that decode take the vocabulary of a loaded
// model instead.
cn::CanaryVocab tiny_vocab() {
  cn::CanaryVocab v;
  for (const auto& [id, token] : tiny_tokens()) {
    v.token_to_id[token] = id;
    v.id_to_token[id] = token;
  }
  return v;
}

TEST(CanaryVocab, ReadsTokensIdsAndTheEndId) {
  tivok::test::LogLines logs;
  // Lines are trimmed and split at their last space: "with inner spaces 7" gives the token "with
  // inner spaces" and the id 7. Blank lines are skipped, and a sign is part of the number, so "+9"
  // is 9 and "-2" stays negative.
  auto v = vocab_of("<|endoftext|> 3\r\n\n  padded 8 \t\r\nwith inner spaces 7\nplus +9\nminus -2\n"
                    "dup 11\ndup 12\na 13\nb 13\n" + kMark + "x 14");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->end_id, 3);
  EXPECT_EQ(v->token_to_id, (std::unordered_map<std::string, int64_t>{
                                {"<|endoftext|>", 3}, {"padded", 8}, {"with inner spaces", 7}, {"plus", 9},
                                {"minus", -2}, {"dup", 12}, {"a", 13}, {"b", 13}, {kMark + "x", 14}}));
  // A later line replaces an earlier entry of the same token or id in each map.
  EXPECT_EQ(v->id_to_token, (std::unordered_map<int64_t, std::string>{
                                {3, "<|endoftext|>"}, {8, "padded"}, {7, "with inner spaces"}, {9, "plus"},
                                {-2, "minus"}, {11, "dup"}, {12, "dup"}, {13, "b"}, {14, kMark + "x"}}));
  // Ten entries were read. The second "dup" costs token_to_id one of them and the shared id 13
  // costs id_to_token one, so both maps end up with nine.
  EXPECT_EQ(v->size(), 9u);
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loaded vocabulary with 9 tokens from "));
}

TEST(CanaryVocab, ErrorsNameTheLineCountingBlankOnes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<|endoftext|> 0\n\n   \nnospace\n", "Invalid vocab line 4: missing space separator"},
      {"a 1\r\n\r\nb x\n", "Invalid token ID on line 3: invalid digit found in string"},
      {"a 1.5", "Invalid token ID on line 1: invalid digit found in string"},
      {"a -", "Invalid token ID on line 1: invalid digit found in string"},
      {"a 9223372036854775808", "Invalid token ID on line 1: number too large to fit in target type"},
      {"a -9223372036854775809", "Invalid token ID on line 1: number too small to fit in target type"},
      {"a 1\n<|endoftext|>x 2\n", "Vocabulary missing required <|endoftext|> token"},
      {"", "Vocabulary missing required <|endoftext|> token"},
      {"<|endoftext|> 1\n\xFF 2\n", "Failed to read vocab file: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    auto v = vocab_of(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().kind, OnnxEngineError::Kind::Config) << text;
    EXPECT_EQ(v.error().message, message) << text;
  }
  // Both ends of the 64-bit range are valid ids; the two overflow cases above lie exactly one
  // beyond them.
  EXPECT_EQ(vocab_of("x -9223372036854775808\n<|endoftext|> 9223372036854775807")->end_id, INT64_MAX);

  tivok::test::TempDir dir;
  auto missing = cn::load_vocab(dir.path / "vocab.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "config error: Failed to read vocab file: No such file or directory (os error 2)");
}

// No language means "en" as the source. Translating sets the target to "en", otherwise the target
// equals the source, so "de" gives de/en or de/de. An empty string is a given language, not a
// missing one, and passes through unchanged.
TEST(CanaryPrompt, LanguagesOfARun) {
  struct Case {
    std::optional<std::string> language;
    bool translate;
    std::string source, target;
  };
  const Case cases[] = {{std::nullopt, false, "en", "en"}, {std::nullopt, true, "en", "en"},
                        {"de", true, "de", "en"},          {"de", false, "de", "de"},
                        {"", false, "", ""},               {"en", true, "en", "en"}};
  for (const Case& c : cases) {
    const auto [source, target] = cn::run_languages(c.language, c.translate);
    EXPECT_EQ(source, c.source) << c.language.value_or("none") << c.translate;
    EXPECT_EQ(target, c.target) << c.language.value_or("none") << c.translate;
  }
}

// The source and target tags sit at positions 3 and 4, and the two flags choose the ids at
// positions 5 and 6: true and false give 4 and 7, false and true give 5 and 6. The other five ids
// are the same in both prompts. The order matters because the decoder receives the ids as one
// sequence.
TEST(CanaryPrompt, NineTokensInOrder) {
  const auto v = tiny_vocab();
  tivok::test::LogLines logs;
  EXPECT_EQ(cn::build_prompt(v, "de", "en", true, false).value(), (Ids{1, 2, 3, 11, 10, 4, 7, 8, 9}));
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Built prompt (9 tokens): [1, 2, 3, 11, 10, 4, 7, 8, 9]"));
  EXPECT_EQ(cn::build_prompt(v, "fr", "fr", false, true).value(), (Ids{1, 2, 3, 12, 12, 5, 6, 8, 9}));

  // An unknown language fails the same way in either slot, and the message names the whole tag,
  // not the bare code.
  for (const auto& [source, target] : {std::pair{"xx", "en"}, std::pair{"en", "xx"}}) {
    auto r = cn::build_prompt(v, source, target, true, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Config);
    EXPECT_EQ(r.error().message, "Prompt token not found in vocabulary: <|xx|>");
  }
  // Just the token that the flag selects is looked up, so a vocabulary without "<|pnc|>" still
  // serves a prompt with punctuation switched off.
  auto no_pnc = v;
  no_pnc.token_to_id.erase("<|pnc|>");
  EXPECT_EQ(cn::build_prompt(no_pnc, "en", "en", true, true).error().message,
            "Prompt token not found in vocabulary: <|pnc|>");
  EXPECT_TRUE(cn::build_prompt(no_pnc, "en", "en", false, true).ok());
}

// The border is inclusive: 9999 tokens are still Flash, 10000 are V2. Only token_to_id is filled
// here, so the count must not come from id_to_token.
TEST(CanaryVariant, TenThousandTokensMakeAV2) {
  for (const auto& [entries, variant] : {std::pair{9999, cn::CanaryVariant::Flash}, {10000, cn::CanaryVariant::V2},
                                         {10, cn::CanaryVariant::Flash}}) {
    cn::CanaryVocab v;
    for (int i = 0; i < entries; ++i) v.token_to_id["t" + std::to_string(i)] = i;
    EXPECT_EQ(cn::variant_of(v), variant) << entries;
  }
  EXPECT_STREQ(cn::variant_name(cn::CanaryVariant::Flash), "Flash");
  EXPECT_STREQ(cn::variant_name(cn::CanaryVariant::V2), "V2");
}

// The space between words belongs to the pieces, which is why the comma joins "Hello" without one,
// and the space in front of the first word is dropped. Ids without an entry, such as 999 and -5,
// are passed over without an error.
TEST(CanaryText, DropsSpecialAndUnknownTokens) {
  const auto v = tiny_vocab();
  const std::pair<Ids, std::string> cases[] = {
      {{1, 2, kHello, kComma, kWorld}, "Hello, world"},
      {{kHello, kDecoy, 999, -5, kWorld, 0}, "Hello world"},
      {{1, 2, 3}, ""},
      {{kTwin + 11, kTwin + kHello}, "de Hello"},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(cn::tokens_text(v, ids), text) << text;
  // The two bytes "<|" at the start are enough to make a token special; no closing "|>" is needed.
  // So id 50 stays, id 51 goes, and "Hello" follows with its own space.
  auto odd = v;
  odd.id_to_token[50] = "<";  // one byte: not a special token
  odd.id_to_token[51] = "<|";
  EXPECT_EQ(cn::tokens_text(odd, {50, 51, kHello}), "< Hello");
}

TEST(Canary, ScriptBecomesText) {
  Folder f;
  tivok::test::LogLines logs;
  auto m = f.load();
  EXPECT_EQ(m.variant, cn::CanaryVariant::Flash);
  EXPECT_EQ(m.vocabulary.end_id, kEnd);
  // The preprocessor has a fixed file name, while the encoder and decoder names are built from the
  // part, for example "encoder-model.onnx".
  for (const char* part : {"preprocessor", "encoder", "decoder"}) {
    const std::string file = std::string(part) == "preprocessor" ? "nemo128.onnx" : std::string(part) + "-model.onnx";
    EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading Canary " + std::string(part) + " from " + (f.dir.path / file).string() + "..."))
        << part;
  }
  // The logged size counts distinct token texts rather than ids, so texts listed under two ids
  // count once.
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "(variant: Flash, vocab: " + std::to_string(distinct_texts(tiny_tokens())) + " tokens)"));

  auto r = cn::transcribe(m, script({kHello, kComma, kWorld, kEnd}), std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The decoder's checks (prompt first, then one token with the state; the mask) all held.
  EXPECT_EQ(r->text, "Hello, world");
  EXPECT_FALSE(r->segments.has_value());
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Preprocessor input: waveforms shape [1, 16000]"));
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Encoder output: embeddings shape [1, 16000, 1], mask shape [1]"));
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Decoder cache dimensions: num_layers=2, hidden_dim=3"));
  // The limit of 1024 covers prompt and output together: 1024 - 9 prompt tokens leaves 1015 steps.
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Starting autoregressive decode with 9 prompt tokens, max_steps=1015"));
  // Steps count from 0: steps 0 to 2 give the three pieces and step 3 gives the end id, which adds
  // no text.
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Decode stopped at step 3"));
}

// The script makes the decoder answer with tokens from its own prompt, so the text shows what was
// really fed. Bracketed tokens would be dropped from the text; the echoes stay readable because
// ids offset by kTwin carry plain words, as kTwin + 11 reads "de".
TEST(Canary, ThePromptCarriesLanguagesPunctuationAndNormalisation) {
  const Ids echoes = {echo(kSource), echo(kTarget), echo(kPnc), echo(kItn), kEnd};
  struct Case {
    std::optional<std::string> language;
    bool translate;
    size_t entries;
    std::string text;
  };
  // The entry count decides the last word: at 9999 the model is Flash and the prompt says "noitn",
  // at 10000 it is V2 and says "itn". Punctuation is on in both variants.
  const Case cases[] = {
      {std::nullopt, false, 0, "en en pnc noitn"}, {"de", true, 0, "de en pnc noitn"},
      {"de", false, 0, "de de pnc noitn"},         {std::nullopt, true, 0, "en en pnc noitn"},
      {"fr", false, 9999, "fr fr pnc noitn"},      {"de", true, 10000, "de en pnc itn"},
  };
  for (const Case& c : cases) {
    Folder f({}, c.entries);
    auto m = f.load();
    auto r = cn::transcribe(m, script(echoes), c.language, c.translate);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->text, c.text) << c.language.value_or("none") << c.translate << c.entries;
  }
  // A language without a tag is an error here and does not fall back to English.
  Folder f;
  auto r = cn::transcribe(f.load(), script(echoes), "es", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "config error: Prompt token not found in vocabulary: <|es|>");
}

// The prompt takes positions 0 to 8, so "Hello" lands at 9 and "world" at 10. When echo(9) is
// answered, the decoder is fed just "world"; it can know "Hello" only through the state carried
// over from the step before. Losing that state or feeding a wrong token changes the last two
// words.
TEST(Canary, EachStepFeedsTheLastTokenWithTheCarriedState) {
  Folder f;
  auto m = f.load();
  // Positions 9 and 10 of the history are the first two generated tokens, fed back in turn.
  auto r = cn::transcribe(m, script({kHello, kWorld, echo(9), echo(10), kEnd}), std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "Hello world Hello world");
}

// Calls decode directly, because transcribe takes no token limit. The limit includes the nine
// prompt tokens: 11 allows two steps and 9 allows none. A limit of 3 must also give none; an
// unsigned 3 - 9 would wrap to a huge count and let "Hello" through.
TEST(Canary, StopsAtTheEndIdALongRepeatOrTheTokenLimit) {
  Folder f;
  auto m = f.load();
  const auto v = m.vocabulary;
  struct Case {
    Ids script;
    size_t limit;
    std::string text;
  };
  const Ids nine(9, kHello);
  // Eight equal tokens are the longest run allowed. The different token after them shows that such
  // a run neither ends the decode nor loses text.
  Ids eight_then_world(8, kHello);
  eight_then_world.insert(eight_then_world.end(), {kWorld, kEnd});
  const std::string eight = "Hello Hello Hello Hello Hello Hello Hello Hello";
  const Case cases[] = {
      {{kEnd, kHello}, 1024, ""},                       // the end id at once
      {nine, 1024, eight},                              // the ninth copy stops
      {eight_then_world, 1024, eight + " world"},       // eight in a row go on
      {{kHello, kWorld, kComma, kEnd}, 11, "Hello world"},  // two steps after the prompt
      {{kHello, kEnd}, 9, ""},                          // the prompt fills the limit
      {{kHello, kEnd}, 3, ""},                          // a limit below the prompt
      {{kHello, kDecoy, 999, kWorld, kEnd}, 1024, "Hello world"},  // special and unknown ids
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that the repeat warning of one case cannot satisfy or
    // spoil the check in the next.
    tivok::test::LogLines logs;
    const auto audio = script(c.script);
    // The same prompt that transcribe builds for a Flash model without a language, so the
    // decoder's check of the prompt holds here too.
    const Ids prompt = cn::build_prompt(v, "en", "en", true, false).value();
    // The encoder outputs as the decoder gets them: the samples and their count.
    const std::vector<int64_t> shape = {1, static_cast<int64_t>(audio.size()), 1};
    auto embeddings = ort::Value::tensor_f32(shape, audio).value();
    const int64_t count[] = {static_cast<int64_t>(audio.size())};
    auto mask = ort::Value::tensor_i64(std::vector<int64_t>{1}, count).value();
    auto text = cn::decode(m.decoder, embeddings, mask, prompt, v, c.limit);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, c.text) << c.script.size() << " " << c.limit;
    // Compares two booleans: the warning must appear for the nine copies and must be absent in the
    // other cases, including the run of eight.
    EXPECT_EQ(logs.has(fw::log::Level::Warn, "Greedy decode: token 20 repeated 9 consecutive times, stopping"),
              c.script == nine);
  }
}

TEST(Canary, MissingOrMistypedOutputsAreInferenceErrors) {
  struct Case {
    Graphs graphs;
    Ids script;
    std::string message;
  };
  Graphs features, embeddings, logits, state, int_logits;
  features.features_name = "feats";
  embeddings.embeddings_name = "enc";
  logits.logits_name = "scores";
  state.state_name = "hidden";
  int_logits.int_logits = true;
  // Each graph set has one defect, so the run gets as far as the stage that needs that output. The
  // state case needs a "Hello" first: the state is fetched only when another step has to be fed
  // with it.
  const Case cases[] = {
      {features, {kEnd}, "Missing features output"},
      {embeddings, {kEnd}, "Missing encoder_embeddings output"},
      {logits, {kEnd}, "Missing logits output"},
      {state, {kHello, kEnd}, "Missing decoder_hidden_states output"},
      {int_logits, {kEnd}, "Failed to extract logits: tensor holds element type 7, not float"},
  };
  for (const Case& c : cases) {
    Folder f(c.graphs);
    auto r = cn::transcribe(f.load(), script(c.script), std::nullopt, false);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Without a generated token the state output is never needed.
  Folder f(state);
  auto r = cn::transcribe(f.load(), script({kEnd}), std::nullopt, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "");
}

// The first decoder run needs a state before any run has returned one, so the layer count and the
// width must be readable from the declared shape; the length axis "T" may vary. Named axes are
// reported as -1. Loading succeeds in all four cases, and the error comes from transcribe.
TEST(Canary, TheDecoderMustDeclareAFixedFourAxisState) {
  const std::pair<tivok::test::onnx::ValueInfo, std::string> cases[] = {
      {{"mems", {2, 1, "T", 3}}, "Decoder model missing 'decoder_mems' input"},
      {{"decoder_mems", {2, "T", 3}}, "Expected 4D decoder_mems, got 3D"},
      {{"decoder_mems", {"L", 1, "T", 3}}, "decoder_mems has dynamic num_layers (-1) or hidden_dim (3); expected fixed"},
      {{"decoder_mems", {2, 1, "T", "H"}}, "decoder_mems has dynamic num_layers (2) or hidden_dim (-1); expected fixed"},
  };
  for (const auto& [state, message] : cases) {
    Folder f;
    write_declaring_decoder(f.dir.path / "decoder-model.onnx", state);
    auto r = cn::transcribe(f.load(), script({kEnd}), std::nullopt, false);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Canary, LoadPrefersQuantisedGraphsAndFailsOnTheFirstMissingPart) {
  Folder quantised;  // good graphs only under the ".int8.onnx" names
  // The garbage under the plain names proves the preference: reading either of those files would
  // fail the load. The preprocessor keeps its single name.
  for (const char* name : {"encoder-model", "decoder-model"}) {
    std::filesystem::rename(quantised.dir.path / (std::string(name) + ".onnx"),
                            quantised.dir.path / (std::string(name) + ".int8.onnx"));
    std::ofstream(quantised.dir.path / (std::string(name) + ".onnx")) << "garbage";
  }
  auto m = quantised.load();
  EXPECT_EQ(cn::transcribe(m, script({kHello, kEnd}), std::nullopt, false)->text, "Hello");

  tivok::test::TempDir root;
  EXPECT_EQ(cn::load(root.path / "absent").error().text(), "model not found: " + (root.path / "absent").string());
  // With neither variant of a graph present, the message gives the plain ".onnx" path. A missing
  // graph inside an existing folder is an Inference error, unlike the absent folder above, which
  // is reported as a model not found.
  for (const char* file : {"nemo128.onnx", "encoder-model.onnx", "decoder-model.onnx"}) {
    Folder f;
    std::filesystem::remove(f.dir.path / file);
    auto r = cn::load(f.dir.path);
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference) << file;
    EXPECT_EQ(r.error().message, "File at `" + (f.dir.path / file).string() + "` does not exist");
  }
  Folder broken;
  std::ofstream(broken.dir.path / "nemo128.onnx") << "garbage";
  EXPECT_EQ(cn::load(broken.dir.path).error().kind, OnnxEngineError::Kind::Inference);
  // A missing vocabulary is a Config error even though all three graphs are good.
  Folder no_vocab;
  std::filesystem::remove(no_vocab.dir.path / "vocab.txt");
  EXPECT_EQ(cn::load(no_vocab.dir.path).error().text(),
            "config error: Failed to read vocab file: No such file or directory (os error 2)");
}

}  // namespace
