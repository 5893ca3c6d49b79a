// The common layer under the ONNX pipelines: file variants, sessions, metadata and errors.
#include "session/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "log_lines.h"
#include "support/onnx_writer.h"
#include "support/temp_dir.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace asr_onnx::session;
using fw::log::Level;
namespace ox = tivok::test::onnx;

// y = x, carrying the given custom metadata.
void write_identity(const std::filesystem::path& path, std::vector<std::pair<std::string, std::string>> metadata = {}) {
  // The second dimension is symbolic, so one model takes rows of different lengths; the log lines
  // checked further down print it as a question mark.
  ox::Graph g;
  g.nodes = {{"Identity", {"x"}, {"y"}}};
  g.inputs = {{"x", {1, "n"}}};
  g.outputs = {{"y", {1, "n"}}};
  g.metadata = std::move(metadata);
  ox::write_model(path, g);
}

TEST(OnnxSession, ResolveModelPathPrefersTheQuantisedFile) {
  tivok::test::TempDir dir;
  tivok::test::LogLines logs;
  // Only the plain file: the int8 request falls back with a warning naming the missing file.
  std::ofstream(dir.path / "model.onnx") << "x";
  // The file holds just "x", which is no model: the resolver goes by whether a file is there, not
  // by what is in it.
  EXPECT_EQ(resolve_model_path(dir.path, "model", OnnxQuantization::Int8), dir.path / "model.onnx");
  const auto warns = logs.at(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "int8 model not found at " + (dir.path / "model.int8.onnx").string() +
                                  ", falling back to model.onnx");
  // No quantisation: the plain name even when nothing is there, and no log line.
  EXPECT_EQ(resolve_model_path(dir.path, "encoder", OnnxQuantization::None), dir.path / "encoder.onnx");
  // Log lines add up over the test, so the 1 is still the fallback warning from above.
  EXPECT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_TRUE(logs.at(Level::Info).empty());
  // Both variants present.
  std::ofstream(dir.path / "model.int8.onnx") << "x";
  std::ofstream(dir.path / "model.fp16.onnx") << "x";
  EXPECT_EQ(resolve_model_path(dir.path, "model", OnnxQuantization::Int8), dir.path / "model.int8.onnx");
  EXPECT_EQ(resolve_model_path(dir.path, "model", OnnxQuantization::Fp16), dir.path / "model.fp16.onnx");
  EXPECT_TRUE(logs.has(Level::Info, "Loading fp16 model: " + (dir.path / "model.fp16.onnx").string()));
}

TEST(OnnxSession, AcceleratorsOtherThanAutoAndCpuWarnAndRunOnTheCpu) {
  tivok::test::TempDir dir;
  write_identity(dir.path / "m.onnx");
  // named is the backend name expected inside the warning. It is empty, and not looked at, where
  // no warning is due.
  struct Case {
    OnnxAccelerator a;
    size_t warnings;
    const char* named;
  };
  for (const Case& c : {Case{OnnxAccelerator::Auto, 0, ""}, Case{OnnxAccelerator::Cpu, 0, ""},
                        Case{OnnxAccelerator::Cuda, 1, "CUDA"}, Case{OnnxAccelerator::DirectMl, 1, "DirectML"},
                        Case{OnnxAccelerator::Rocm, 1, "ROCm"}}) {
    // Built afresh for each accelerator, so that the warning count starts from zero.
    tivok::test::LogLines logs;
    set_accelerator(c.a);
    EXPECT_EQ(accelerator(), c.a);
    auto s = create_session(dir.path / "m.onnx");
    // The accelerator is a shared setting that outlasts the test. It is put back before the first
    // ASSERT, which leaves the test at once on failure and would otherwise pass the setting on to
    // later tests.
    set_accelerator(OnnxAccelerator::Auto);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto warns = logs.at(Level::Warn);
    ASSERT_EQ(warns.size(), c.warnings) << accelerator_name(c.a);
    if (c.warnings) {
      EXPECT_NE(warns[0].message.find(c.named), std::string::npos) << warns[0].message;
    }
    // The session works.
    auto x = ort::Value::tensor_f32(std::vector<int64_t>{1, 3}, std::vector<float>{1, 2, 3}).value();
    // The array holds a pointer to x, so x must outlive run. Values pair with the names by
    // position, and the 1x3 shape fits the model's [1, n] with n = 3.
    const ort::Value* in[] = {&x};
    auto out = s->run({"x"}, in, {"y"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ((*out)[0].to_f32().value(), (std::vector<float>{1, 2, 3}));
  }
  EXPECT_STREQ(accelerator_name(OnnxAccelerator::DirectMl), "directml");
}

TEST(OnnxSession, CreateSessionLogsTheModelAndReportsMissingOrBrokenFiles) {
  tivok::test::TempDir dir;
  write_identity(dir.path / "m.onnx");
  tivok::test::LogLines logs;
  // A thread count of 0 is the default; a given one is taken.
  ASSERT_TRUE(create_session(dir.path / "m.onnx", 0u).ok());
  ASSERT_TRUE(create_session(dir.path / "m.onnx", 1u).ok());
  EXPECT_TRUE(logs.has(Level::Info, "Model input: name=x, type=tensor(float)[1,?]"));
  EXPECT_TRUE(logs.has(Level::Info, "Model output: name=y, type=tensor(float)[1,?]"));

  const auto missing = dir.path / "none.onnx";
  auto m = create_session(missing);
  ASSERT_FALSE(m.ok());
  // A missing file becomes Inference here, not ModelNotFound. The ModelNotFound that sv::load
  // reports for an empty folder therefore does not come from this conversion.
  const OnnxEngineError e = ort_error_to_engine_error(m.error());
  EXPECT_EQ(e.kind, OnnxEngineError::Kind::Inference);
  EXPECT_EQ(e.text(), "inference error: File at `" + missing.string() + "` does not exist");

  std::ofstream(dir.path / "broken.onnx") << "not a model";
  auto b = create_session(dir.path / "broken.onnx");
  ASSERT_FALSE(b.ok());
  const OnnxEngineError be = ort_error_to_engine_error(b.error());
  EXPECT_EQ(be.kind, OnnxEngineError::Kind::Inference);
  // Only the runtime's own message, without our binding's wrapping.
  EXPECT_EQ(be.message.find("ONNX Runtime ("), std::string::npos) << be.message;
  EXPECT_EQ(be.message.find("cannot open model"), std::string::npos) << be.message;
  EXPECT_FALSE(be.message.empty());
}

// Four kinds put a prefix before the message, while io and other pass it through unchanged, so an
// operating system message reads as it came.
TEST(OnnxSession, ErrorTexts) {
  EXPECT_EQ(OnnxEngineError::model_not_found("/m/model.onnx").text(), "model not found: /m/model.onnx");
  EXPECT_EQ(OnnxEngineError::inference("x").text(), "inference error: x");
  EXPECT_EQ(OnnxEngineError::audio("x").text(), "audio error: x");
  EXPECT_EQ(OnnxEngineError::config("x").text(), "config error: x");
  EXPECT_EQ(OnnxEngineError::io("No such file or directory (os error 2)").text(), "No such file or directory (os error 2)");
  EXPECT_EQ(OnnxEngineError::other("boxed").text(), "boxed");
}

TEST(OnnxSession, IntegerMetadata) {
  tivok::test::TempDir dir;
  // big and small lie one step outside the int32 range and max is its top edge, so a limit that is
  // off by one shows up. blank has a leading space, which integers do not tolerate.
  write_identity(dir.path / "m.onnx", {{"plus", "+7"}, {"minus", "-12"}, {"blank", " 7"}, {"empty", ""},
                                       {"word", "7a"}, {"big", "2147483648"}, {"small", "-2147483649"},
                                       {"max", "2147483647"}, {"sign", "-"}});
  auto s = create_session(dir.path / "m.onnx");
  ASSERT_TRUE(s.ok()) << s.error();
  // A null error means success. Success with an empty value is the case of a missing key and no
  // fallback.
  struct Case {
    const char* key;
    std::optional<int32_t> fallback;
    std::optional<int32_t> value;
    const char* error;
  };
  // The fallback stands in for a missing key only: blank and empty are given 1 and still fail. A
  // lone sign counts as an invalid digit, not as an empty string.
  const Case cases[] = {
      {"plus", {}, 7, nullptr},
      {"minus", {}, -12, nullptr},
      {"max", {}, 2147483647, nullptr},
      {"missing", 6, 6, nullptr},
      {"missing", {}, {}, nullptr},
      {"blank", 1, {}, "config error: failed to parse 'blank': invalid digit found in string"},
      {"empty", 1, {}, "config error: failed to parse 'empty': cannot parse integer from empty string"},
      {"word", {}, {}, "config error: failed to parse 'word': invalid digit found in string"},
      {"sign", {}, {}, "config error: failed to parse 'sign': invalid digit found in string"},
      {"big", {}, {}, "config error: failed to parse 'big': number too large to fit in target type"},
      {"small", {}, {}, "config error: failed to parse 'small': number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = read_metadata_int(*s, c.key, c.fallback);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Config);
    } else {
      ASSERT_TRUE(r.ok()) << c.key << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.key;
    }
  }
}

TEST(OnnxSession, FloatListAndTextMetadata) {
  tivok::test::TempDir dir;
  write_identity(dir.path / "m.onnx", {{"list", "1.5, -2,3e-1"}, {"trailing", "1.5,"}, {"empty", ""},
                                       {"word", "1,abc"}, {"comment", "FunASR-Nano export"}});
  auto s = create_session(dir.path / "m.onnx");
  ASSERT_TRUE(s.ok()) << s.error();
  auto list = read_metadata_floats(*s, "list");
  ASSERT_TRUE(list.ok()) << list.error().text();
  // The first dereference opens the result, the second the optional inside it. The space before -2
  // is accepted, unlike in integer metadata.
  EXPECT_EQ(**list, (std::vector<float>{1.5f, -2.0f, 0.3f}));
  // A missing key is a success without a value, so callers have two levels to check.
  EXPECT_FALSE(read_metadata_floats(*s, "missing").value().has_value());
  // The text is split at commas, so "1.5," has a second, empty item. The empty string below is one
  // empty item and fails the same way.
  EXPECT_EQ(read_metadata_floats(*s, "trailing").error().text(),
            "config error: failed to parse floats in 'trailing': cannot parse float from empty string");
  EXPECT_EQ(read_metadata_floats(*s, "empty").error().text(),
            "config error: failed to parse floats in 'empty': cannot parse float from empty string");
  EXPECT_EQ(read_metadata_floats(*s, "word").error().text(),
            "config error: failed to parse floats in 'word': invalid float literal");
  EXPECT_EQ(read_metadata_string(*s, "comment").value(), std::optional<std::string>("FunASR-Nano export"));
  // For text, an empty value is valid and stays distinct from a missing key.
  EXPECT_EQ(read_metadata_string(*s, "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(read_metadata_string(*s, "missing").value(), std::nullopt);
}

TEST(OnnxSession, NumberParsers) {
  // The lowest value has no positive counterpart in an int32, so reading the digits into one first
  // and negating afterwards would overflow.
  EXPECT_EQ(parse_i32("-2147483648").value(), INT32_MIN);
  // Leading zeros do not switch to octal, which would give 34.
  EXPECT_EQ(parse_i32("0042").value(), 42);
  EXPECT_FALSE(parse_i32("7 ").ok());
  EXPECT_EQ(parse_float_list("+1, .5, 5., 1e3,inf").value(), (std::vector<float>{1, 0.5f, 5, 1000, INFINITY}));
  // strtof would take 0x10 and nan(1), so its grammar is wider than the one kept here. "1,,2" and
  // "," hold empty items, and "1 2" has its space inside an item, where it is not skipped.
  for (const char* bad : {"0x10", "1,,2", "1 2", "++1", "nan(1)", ","}) EXPECT_FALSE(parse_float_list(bad).ok()) << bad;
}

}  // namespace
