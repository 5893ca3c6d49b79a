// The Moonshine streaming pipeline on five tiny graphs that play back a token script carried by
// the audio and check how they are fed; the configuration, component and token table readers.
#include <gtest/gtest.h>

#include <fstream>

#include "log_lines.h"
#include "moonshine/streaming.h"
#include "support/temp_dir.h"
#include "tiny_moonshine_streaming_model.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::moonshine_streaming;
namespace ms = asr_onnx::moonshine::streaming;
namespace fs = std::filesystem;
using Ids = std::vector<int64_t>;

struct Folder {
  // Every Folder writes its own complete model directory, so a test can damage or remove one file
  // without touching the others. `graphs` selects the deviations built into the tiny models.
  explicit Folder(const Graphs& graphs = {}) { write_folder(dir.path, graphs); }
  ms::MoonshineStreamingOnnxModel load() const {
    auto m = ms::load(dir.path);
    // Records the error text as a failure; an ASSERT can't be used in a function that returns a
    // value.
    if (!m.ok()) ADD_FAILURE() << m.error().text();
    return std::move(m).value();
  }
  // Replaces the configuration that the constructor wrote.
  void config(const std::string& text) const { std::ofstream(dir.path / "streaming_config.json") << text; }
  tivok::test::TempDir dir;
};

TEST(MoonshineStreaming, ScriptBecomesText) {
  Folder f;
  // Must exist before the load, as the lines checked below are written during it.
  tivok::test::LogLines logs;
  auto m = f.load();
  for (const char* name : {"frontend", "encoder", "adapter", "cross_kv", "decoder_kv"})
    EXPECT_TRUE(logs.has(fw::log::Level::Info,
                         "Loading streaming model component: " + (f.dir.path / (std::string(name) + ".onnx")).string()))
        << name;
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loaded streaming model from " + f.dir.path.string()));
  EXPECT_EQ(m.config.depth, 2u);
  EXPECT_EQ(m.config.max_seq_len, 448u);
  EXPECT_EQ(m.tokens, tiny_tokens());

  // The graphs' checks (carried frontend state, fed tokens, cache contents) all held: no kBad,
  // and the score past vocab_size never won.
  const auto audio = script({kHello, kComma, kWorld, kEos});
  for (int run = 0; run < 2; ++run) {  // each run starts from fresh state
    auto ids = ms::transcribe(m, audio);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    EXPECT_EQ(*ids, (Ids{kHello, kComma, kWorld}));
  }
  auto text = ms::transcribe_text(m, audio);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "Hello, world");
}

TEST(MoonshineStreaming, FrontendRunsInChunksAndCarriesItsState) {
  Folder f;
  auto m = f.load();
  ms::StreamingState state(m.config);
  EXPECT_EQ(state.sample_buffer.size(), 79u);
  EXPECT_EQ(state.conv1_buffer.size(), size_t(kFrontendChannels * 4));
  EXPECT_EQ(state.conv2_buffer.size(), size_t(kC1 * 4));

  // One sample more than a 1280-sample chunk, which forces a second call with a single sample. The
  // marked samples are the first of each chunk, where the tiny frontend looks.
  std::vector<float> audio(1281, 0.0f);
  audio[0] = kHello / 1000.0f;
  audio[1280] = kWorld / 1000.0f;
  ASSERT_TRUE(ms::run_frontend(m, state, audio).ok());
  // Two calls, of 1280 and 1 samples; each frame is [first sample, chunk length].
  EXPECT_EQ(state.feature_frames, 2);
  EXPECT_EQ(state.features, (std::vector<float>{kHello / 1000.0f, 1280.0f, kWorld / 1000.0f, 1.0f}));
  // Both counters add up over the calls: 1280 + 1 samples and 1 + 1 frames.
  EXPECT_EQ(state.sample_len, 1281);
  EXPECT_EQ(state.frame_count, 2);
  EXPECT_EQ(state.sample_buffer, std::vector<float>(79, 2.0f));
  EXPECT_EQ(state.conv2_buffer, std::vector<float>(kC1 * 4, 2.0f));

  ASSERT_TRUE(ms::encode_new_frames(m, state).ok());
  EXPECT_EQ(state.memory_frames, 2);
  EXPECT_EQ(state.encoded_frames, 2);
  EXPECT_EQ(state.pos_offset, 2);
  // Two frames of three values: the two features of each frame followed by a zero.
  EXPECT_EQ(state.memory, (std::vector<float>{kHello / 1000.0f, 1280.0f, 0.0f, kWorld / 1000.0f, 1.0f, 0.0f}));
  // New memory makes the cross-attention cache stale. `compute_cross_kv` has to run again before
  // decoding, and sets the flag.
  EXPECT_FALSE(state.cross_valid);
  // `encoded_frames` has caught up with `feature_frames`, so the call succeeds without adding
  // memory a second time.
  ASSERT_TRUE(ms::encode_new_frames(m, state).ok());  // nothing new
  EXPECT_EQ(state.memory_frames, 2);

  ASSERT_TRUE(ms::compute_cross_kv(m, state).ok());
  EXPECT_TRUE(state.cross_valid);
  EXPECT_EQ(state.cross_len, 2);
  // Layers × heads × memory frames × head size, with the 2 being the frames encoded above.
  EXPECT_EQ(state.k_cross.size(), size_t(kDepth * kHeads * 2 * kHeadDim));
  // The tiny graph returns values that are the negated keys, so swapped outputs would show. 1280
  // is the second value of the first memory frame.
  EXPECT_EQ(state.v_cross[1], -state.k_cross[1]);
  EXPECT_EQ(state.k_cross[1], 1280.0f);

  ms::StreamingState empty(m.config);
  ASSERT_TRUE(ms::run_frontend(m, empty, {}).ok());  // no call at all
  EXPECT_EQ(empty.frame_count, 0);
  // Without frames there is nothing to attend to: the step reports an error, so callers must check
  // for empty memory first.
  const auto no_memory = ms::compute_cross_kv(m, empty);
  ASSERT_FALSE(no_memory.ok());
  EXPECT_EQ(no_memory.error().message, "Memory is empty, cannot compute cross K/V");
}

TEST(MoonshineStreaming, TokenLimitGrowsWithTheRecordingUpToMaxSeqLen) {
  ms::StreamingConfig c;
  // The limits fit 6.5 tokens per second at 16 kHz, rounded up: 16000 samples give 6.5, so 7, and
  // 160000 give 65. A single sample still allows one token, and 1280000 would allow 520 but stop
  // at the default `max_seq_len` of 448.
  const std::pair<size_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {16000, 7}, {160000, 65}, {1280000, 448}};
  for (const auto& [samples, limit] : cases) EXPECT_EQ(ms::token_limit(samples, c), limit) << samples;
  // The cap from the configuration wins over the 65 that the length would allow.
  c.max_seq_len = 20;
  EXPECT_EQ(ms::token_limit(160000, c), 20u);
}

TEST(MoonshineStreaming, StopsAtTheLimitTheEndIdOrALongRepeat) {
  Folder f;
  auto m = f.load();
  struct Case {
    Ids script;
    float seconds;
    Ids want;
  };
  // Eight equal tokens in a row are the most that is let through. The sequences differ by one copy
  // to test both sides of that border.
  const Ids nine(9, kHello), eight(8, kHello);
  Ids eight_then_world = eight;
  // Another token resets the repeat count, so decoding goes on to the end id.
  eight_then_world.insert(eight_then_world.end(), {kWorld, kEos});
  Ids want_eight_world = eight;
  want_eight_world.push_back(kWorld);
  // The first script has no end id, so the limit alone can stop it: 0.3 × 6.5 = 1.95, rounded up
  // to 2. Two seconds allow 13 tokens, so the limit is not what ends the run of nine.
  const Case cases[] = {
      {{kHello, kWorld, kHello, kWorld}, 0.3f, {kHello, kWorld}},  // 0.3 s allow 2 tokens
      {{kEos, kHello}, 1.0f, {}},                                  // the end id at once
      {nine, 2.0f, eight},                                         // the ninth copy stops
      {eight_then_world, 2.0f, want_eight_world},                  // eight in a row go on
  };
  for (const Case& c : cases) {
    tivok::test::LogLines logs;
    auto ids = ms::transcribe(m, script(c.script, c.seconds));
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    EXPECT_EQ(*ids, c.want) << c.script.size() << " " << c.seconds;
    // The warning must appear for the run of nine and for no other case; reaching the limit or the
    // end id is a normal stop.
    EXPECT_EQ(logs.has(fw::log::Level::Warn, "Greedy decode: token 5 repeated 9 consecutive times, stopping"),
              c.script == nine);
  }
}

TEST(MoonshineStreaming, EdgeRecordings) {
  // A frontend without frames gives nothing and the encoder (which would fail) never runs.
  Graphs silent;
  // The two settings work together: the frontend returns no frames, and the encoder lacks its
  // output, so running it would turn the empty text into an error.
  silent.frames = false;
  silent.missing_output = "encoded";
  Folder quiet(silent);
  auto q = quiet.load();
  // No chunk, one short chunk, and several chunks that all return no frames.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5000}}) {
    auto text = ms::transcribe_text(q, std::vector<float>(n, 0.1f));
    ASSERT_TRUE(text.ok()) << n << ": " << text.error().text();
    EXPECT_EQ(*text, "") << n;
  }

  Folder f;
  auto m = f.load();
  // Empty audio is a success with no ids.
  EXPECT_EQ(ms::transcribe(m, {}).value(), Ids{});
  // One sample: one chunk, one frame, one step.
  EXPECT_EQ(ms::transcribe(m, std::vector<float>{kWorld / 1000.0f}).value(), Ids{kWorld});

  // A short second convolution buffer comes back padded with zeros (the frontend checks).
  Graphs short_conv;
  short_conv.short_conv2 = true;
  Folder padded(short_conv);
  auto p = padded.load();
  // The second chunk would receive a buffer of the wrong size without the padding, and the script
  // would not come back intact.
  EXPECT_EQ(ms::transcribe(p, script({kHello, kWorld, kEos})).value(), (Ids{kHello, kWorld}));
}

TEST(MoonshineStreaming, MissingOutputsAndMisalignedEncoderAreInferenceErrors) {
  struct Case {
    Graphs graphs;
    std::string message;
  };
  // One case per graph output, across all five graphs. The models still load; the missing output
  // is noticed when the graph is run, and the message must name it.
  std::vector<Case> cases;
  for (const char* name : {"features", "sample_buffer_out", "sample_len_out", "conv1_buffer_out", "conv2_buffer_out",
                           "frame_count_out", "encoded", "memory", "k_cross", "v_cross", "out_k_self", "out_v_self",
                           "logits"}) {
    Graphs g;
    g.missing_output = name;
    cases.push_back({g, std::string("Missing output: ") + name});
  }
  Graphs misaligned;
  misaligned.drop_encoded_frame = true;
  // The frontend produced 13 new frames and the encoder gave back 12. Taking 13 frames from
  // position 0 would read past the end of the encoder output, so the run stops with the numbers
  // instead.
  cases.push_back({misaligned, "Encoder window misaligned: start=0, new_frames=13, total=12"});
  for (const Case& c : cases) {
    Folder f(c.graphs);
    auto m = f.load();
    // One call takes the audio through all the graphs, so a fault in any of them surfaces here.
    auto r = ms::transcribe(m, script({kHello, kEos}));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(MoonshineStreaming, LoadFailures) {
  tivok::test::TempDir empty;
  // In an empty folder the configuration is the first file reported missing.
  EXPECT_EQ(ms::load(empty.path).error().text(),
            "model not found: " + (empty.path / "streaming_config.json").string());

  const std::string invalid = "config error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0";
  // These three sizes can't be 0. A fresh Folder for each key makes sure that the one zero is what
  // causes the error.
  for (const char* key : {"decoder_dim", "depth", "vocab_size"}) {
    Folder f;
    auto c = tiny_config();
    c[key] = 0;
    f.config(c.dump());
    EXPECT_EQ(ms::load(f.dir.path).error().text(), invalid) << key;
  }
  {
    Folder f;
    auto c = tiny_config();
    c["decoder_dim"] = 12.5;  // not an integer: the default 0
    f.config(c.dump());
    EXPECT_EQ(ms::load(f.dir.path).error().text(), invalid);
    // Valid JSON that is not an object is read as if it were empty, and then fails because the
    // defaults of the required sizes are 0.
    f.config("[1, 2]");  // every field at its default
    EXPECT_EQ(ms::load(f.dir.path).error().text(), invalid);
    // Broken JSON is told apart from bad values: the message carries the parser's position, and
    // the stray comma is on the second line.
    f.config("{\"depth\":\n 2,,}");
    const auto bad = ms::load(f.dir.path).error();
    EXPECT_EQ(bad.kind, OnnxEngineError::Kind::Config);
    EXPECT_NE(bad.message.find("line 2, column"), std::string::npos) << bad.message;
  }
  {
    Folder f;
    fs::remove(f.dir.path / "encoder.onnx");
    // When no candidate exists the error names the first one tried, the ".ort" file.
    EXPECT_EQ(ms::load(f.dir.path).error().text(), "model not found: " + (f.dir.path / "encoder.ort").string());
  }
  {
    // The .ort file wins over the .onnx one.
    Folder f;
    // Adds a broken ".ort" file next to the good ".onnx" one. The load fails on it and does not
    // fall back.
    std::ofstream(f.dir.path / "adapter.ort") << "not a model";
    tivok::test::LogLines logs;
    EXPECT_EQ(ms::load(f.dir.path).error().kind, OnnxEngineError::Kind::Inference);
    EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading streaming model component: " + (f.dir.path / "adapter.ort").string()));
    // The cross_kv component comes after the adapter in the load order, so its line must be
    // absent.
    EXPECT_FALSE(logs.has(fw::log::Level::Info, "cross_kv"));  // the first failure ends the load
  }
  {
    Folder f;
    std::ofstream(f.dir.path / "decoder_kv.onnx") << "garbage";
    EXPECT_EQ(ms::load(f.dir.path).error().kind, OnnxEngineError::Kind::Inference);
  }
  {
    Folder f;
    // All the graphs are intact here; the token table alone is enough to fail the load.
    fs::remove(f.dir.path / "tokenizer.bin");
    EXPECT_EQ(ms::load(f.dir.path).error().text(), "model not found: " + (f.dir.path / "tokenizer.bin").string());
  }
}

ms::StreamingConfig config_of(const std::string& text) {
  tivok::test::TempDir dir;
  std::ofstream(dir.path / "c.json") << text;
  auto c = ms::read_config(dir.path / "c.json");
  if (!c.ok()) ADD_FAILURE() << text << ": " << c.error().text();
  // On an error the failure is already recorded, and the default configuration lets the caller's
  // comparison go on.
  return c.ok() ? *c : ms::StreamingConfig{};
}

TEST(MoonshineStreamingConfig, ReadsIntegersAndDefaultsTheRest) {
  // Every field reads the member of its own name.
  const std::pair<const char*, uint64_t ms::StreamingConfig::*> fields[] = {
      {"encoder_dim", &ms::StreamingConfig::encoder_dim},
      {"decoder_dim", &ms::StreamingConfig::decoder_dim},
      {"depth", &ms::StreamingConfig::depth},
      {"nheads", &ms::StreamingConfig::nheads},
      {"head_dim", &ms::StreamingConfig::head_dim},
      {"vocab_size", &ms::StreamingConfig::vocab_size},
      {"bos_id", &ms::StreamingConfig::bos_id},
      {"eos_id", &ms::StreamingConfig::eos_id},
      {"frame_len", &ms::StreamingConfig::frame_len},
      {"total_lookahead", &ms::StreamingConfig::total_lookahead},
      {"d_model_frontend", &ms::StreamingConfig::d_model_frontend},
      {"c1", &ms::StreamingConfig::c1},
      {"c2", &ms::StreamingConfig::c2},
      {"max_seq_len", &ms::StreamingConfig::max_seq_len}};
  for (size_t i = 0; i < std::size(fields); ++i) {
    nlohmann::json numbered = nlohmann::json::object();
    // Every member gets a number of its own, so a field that read another member's name would show
    // the wrong value.
    for (size_t j = 0; j < std::size(fields); ++j) numbered[fields[j].first] = 100 + j;
    EXPECT_EQ(config_of(numbered.dump()).*fields[i].second, 100 + i) << fields[i].first;
    // With this one member removed, the field must take its default while all the others are still
    // present.
    numbered.erase(fields[i].first);
    const uint64_t fallback = std::string(fields[i].first) == "max_seq_len" ? 448 : 0;
    EXPECT_EQ(config_of(numbered.dump()).*fields[i].second, fallback) << fields[i].first;
  }

  // A 0 or a string counts as not given, so the default 448 stays; 30 is taken as it is.
  const std::pair<const char*, uint64_t> max_seq_len[] = {
      {R"({})", 448}, {R"({"max_seq_len": 0})", 448}, {R"({"max_seq_len": 30})", 30}, {R"({"max_seq_len": "30"})", 448}};
  for (const auto& [text, want] : max_seq_len) EXPECT_EQ(config_of(text).max_seq_len, want) << text;
  // Only JSON integers count: 2.0 and true give the default. The largest signed 64-bit value is
  // still accepted, and one more falls back to 0. An array around the object hides its members.
  const std::pair<const char*, uint64_t> depth[] = {{R"({"depth": 512})", 512},
                                                    {R"({"depth": 2.0})", 0},
                                                    {R"({"depth": true})", 0},
                                                    {R"({"depth": 9223372036854775807})", 9223372036854775807u},
                                                    {R"({"depth": 9223372036854775808})", 0},
                                                    {R"([{"depth": 4}])", 0}};
  for (const auto& [text, want] : depth) EXPECT_EQ(config_of(text).depth, want) << text;
}

TEST(MoonshineStreamingConfig, RefusesNegativeNumbersAndUnreadableFiles) {
  tivok::test::TempDir dir;
  // A negative number is an integer, so it is refused with the field's name and value instead of
  // quietly becoming the default. The fields are unsigned and could not hold it.
  std::ofstream(dir.path / "c.json") << R"({"depth": 2, "eos_id": -1})";
  const auto negative = ms::read_config(dir.path / "c.json");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().kind, OnnxEngineError::Kind::Config);
  EXPECT_EQ(negative.error().message, "Invalid streaming config: eos_id must not be negative (-1)");

  fs::create_directory(dir.path / "d.json");
  const auto unreadable = ms::read_config(dir.path / "d.json");
  ASSERT_FALSE(unreadable.ok());
  // A folder exists but can't be read, which is an input error and not a missing model or a bad
  // configuration.
  EXPECT_EQ(unreadable.error().kind, OnnxEngineError::Kind::Io);
}

TEST(MoonshineStreamingComponents, TriesTheCandidatesInOrder) {
  struct Case {
    uint32_t code;
    std::vector<std::string> present;
    std::string chosen;  // empty: none found
  };
  // The code picks a precision: 1 is fp16, 2 int8, 3 int4, and 0 or an unknown code such as 7 the
  // plain files. The cases fit the order precision ".ort", plain ".ort", precision ".onnx", plain
  // ".onnx": for code 2 a plain ".ort" beats "encoder.int8.onnx". Files of another precision are
  // never chosen.
  const Case cases[] = {
      {0, {"encoder.onnx"}, "encoder.onnx"},
      {0, {"encoder.ort", "encoder.onnx"}, "encoder.ort"},
      {0, {"encoder.int8.onnx"}, ""},
      {1, {"encoder.fp16.ort", "encoder.ort", "encoder.fp16.onnx"}, "encoder.fp16.ort"},
      {2, {"encoder.ort", "encoder.int8.onnx"}, "encoder.ort"},
      {2, {"encoder.int8.onnx", "encoder.onnx"}, "encoder.int8.onnx"},
      {3, {"encoder.int4.onnx", "encoder.int8.onnx"}, "encoder.int4.onnx"},
      {7, {"encoder.onnx"}, "encoder.onnx"},
      {1, {"encoder.int8.onnx"}, ""},
  };
  for (const Case& c : cases) {
    tivok::test::TempDir dir;
    Graphs g;
    // All the files hold the same graph, so the name alone decides which is taken.
    for (const auto& name : c.present) write_encoder(dir.path / name, g);
    tivok::test::LogLines logs;
    auto s = ms::load_component(dir.path, c.code, "encoder");
    if (c.chosen.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, OnnxEngineError::Kind::ModelNotFound);
      // The line below knows the first candidate for codes 0 and 1 only, so a case without a match
      // must use one of them.
      ASSERT_LE(c.code, 1u);
      const std::string first = c.code == 0 ? "encoder.ort" : "encoder.fp16.ort";
      EXPECT_EQ(s.error().message, (dir.path / first).string()) << c.code;
      continue;
    }
    EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loading streaming model component: " + (dir.path / c.chosen).string()))
        << c.code << " " << c.chosen;
    // Our tiny graphs are plain ONNX, which a ".ort" file cannot hold.
    EXPECT_EQ(s.ok(), c.chosen.ends_with(".onnx")) << c.chosen;
  }
}

OnnxEngineError table_error(const std::string& bytes) {
  tivok::test::TempDir dir;
  std::ofstream(dir.path / "tokenizer.bin", std::ios::binary) << bytes;
  auto t = ms::read_token_table(dir.path / "tokenizer.bin");
  EXPECT_FALSE(t.ok());
  // If the read succeeds, the check above has recorded the failure, and a default error is
  // returned so that the caller can still compare.
  return t.ok() ? OnnxEngineError{} : t.error();
}

TEST(MoonshineStreamingTokens, ReadsLengthPrefixedRecords) {
  tivok::test::TempDir dir;
  const std::string long_entry(129, 'z');
  // The explicit size 5 is needed because the first byte is zero and would end the string. That
  // byte is an empty record, then comes length 1 with "A". A first length byte of 0x80 or more
  // takes a second one: 0x81 0x01 is 1 + 1 × 128 = 129.
  std::string bytes = std::string("\x00\x01\x41\x81\x01", 5) + long_entry;
  std::ofstream(dir.path / "a.bin", std::ios::binary) << bytes;
  auto t = ms::read_token_table(dir.path / "a.bin");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, (ms::TokenTable{"", "A", long_entry}));

  // A last record announcing more than remains is dropped, as is a lone two-byte length head.
  for (const std::string& tail : {std::string("\x05\x41\x42", 3), std::string("\x85", 1)}) {
    // The first tail announces 5 bytes and has 2; the second is a length head without its second
    // byte. The complete record before them is kept, and the read still succeeds.
    std::ofstream(dir.path / "b.bin", std::ios::binary) << std::string("\x02hi", 3) + tail;
    auto cut = ms::read_token_table(dir.path / "b.bin");
    ASSERT_TRUE(cut.ok()) << cut.error().text();
    EXPECT_EQ(*cut, ms::TokenTable{"hi"});
  }
  // The writer's two-byte lengths read back.
  std::ofstream(dir.path / "c.bin", std::ios::binary) << token_record(std::string(300, 'q')) << token_record("x");
  EXPECT_EQ(ms::read_token_table(dir.path / "c.bin").value(), (ms::TokenTable{std::string(300, 'q'), "x"}));

  // An empty file and a file whose sole record is cut off both end with no entries, which is an
  // error, unlike a cut after good records.
  for (const std::string& none : {std::string(), std::string("\x09\x41", 2)}) {
    const auto e = table_error(none);
    EXPECT_EQ(e.kind, OnnxEngineError::Kind::Config);
    EXPECT_EQ(e.message, "No tokens found in tokenizer.bin");
  }
  // A missing file and an unreadable one give different kinds of error.
  EXPECT_EQ(ms::read_token_table(dir.path / "missing.bin").error().kind, OnnxEngineError::Kind::ModelNotFound);
  fs::create_directory(dir.path / "d.bin");
  EXPECT_EQ(ms::read_token_table(dir.path / "d.bin").error().kind, OnnxEngineError::Kind::Io);
}

TEST(MoonshineStreamingTokens, AssemblesText) {
  const ms::TokenTable table = tiny_tokens();
  struct Case {
    Ids ids;
    std::string text;
  };
  const Case cases[] = {
      {{kHello, kWorld}, "Hello world"},                       // word marks become spaces, trimmed
      {{kBos, 0, kBad, kHello, kEos}, "Hello"},                // "<...>" entries never reach the text
      {{kBrackets, kHello}, "<> Hello"},                       // two bytes are not a marker
      {{4, -1, 11, 99, kWorld}, "world"},                      // empty and out-of-range entries skipped
      {{kHello, kEuroHead, kEuroTail}, "Hello\xE2\x82\xAC"},   // bytes join before UTF-8 decoding
      {{kEuroHead, kWorld}, "\xEF\xBF\xBD world"},             // a lone lead byte is U+FFFD
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ms::decode_tokens(table, c.ids), c.text) << c.text;
  // Trimming comes after the pieces are joined, and covers tabs and newlines as well as the space
  // made from the word mark.
  EXPECT_EQ(ms::decode_tokens({"\t " + kMark + "a", "b\n"}, Ids{0, 1}), "ab");
}

}  // namespace
