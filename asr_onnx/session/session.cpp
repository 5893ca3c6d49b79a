/*
 * Picks a model file, opens it as a CPU session and reads typed values from its custom metadata.
 * open_folder_model chains the steps: resolve_model_path chooses the variant, the files are
 * checked, and create_session opens the model and logs its inputs and outputs. The metadata
 * readers fetch a string first and then hand it to the parsers, keeping an absent key apart from a
 * malformed value. The accelerator preference is the one piece of shared mutable state; it is read
 * at each session creation, so a change does not touch sessions already open.
 */
#include "session/session.h"

#include <atomic>
#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"

namespace asr_onnx::session {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::session";

// Relaxed ordering is enough in the accessors because the value stands alone: no other data is
// published through it.
std::atomic<uint8_t> g_accelerator{static_cast<uint8_t>(OnnxAccelerator::Auto)};

// Anything but Fp16 yields "int8", so a caller must handle None first, as resolve_model_path does.
const char* tag(OnnxQuantization q) { return q == OnnxQuantization::Fp16 ? "fp16" : "int8"; }

// Unicode trimming is used only on valid UTF-8; other bytes fall back to ASCII white space, so
// metadata in another encoding can still be trimmed.
std::string trim(const std::string& s) {
  return std::string(fw::is_valid_utf8(s) ? fw::trim_unicode_space(s) : fw::trim_ascii_space(s));
}

fw::Result<float> parse_f32(const std::string& text) {
  if (text.empty()) return fw::err("cannot parse float from empty string");
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus sign, so one leading plus is skipped here.
  if (*first == '+') ++first;
  float v = 0;
  // Plain decimal and exponent forms, "inf", "infinity" and "nan"; no hexadecimal.
  auto [p, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // The empty check comes first because a lone "+" leaves nothing to dereference. Comparing p with
  // last rejects trailing text such as "1.5a", and the "(" test rejects the "nan(...)" form.
  if (first == last || *first == '+' || ec == std::errc::invalid_argument || p != last ||
      text.find_first_of("xX(") != std::string::npos)
    return fw::err("invalid float literal");
  // from_chars leaves v untouched in this case, so the text is read again as a double and
  // narrowed: "1e-60" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Out of range: infinity or zero, as a float literal rounds.
    const double d = std::strtod(text.c_str(), nullptr);
    v = static_cast<float>(d);
  }
  return v;
}

}  // namespace

const char* accelerator_name(OnnxAccelerator a) {
  switch (a) {
    case OnnxAccelerator::Auto: return "auto";
    case OnnxAccelerator::Cpu: return "cpu";
    case OnnxAccelerator::Cuda: return "cuda";
    case OnnxAccelerator::DirectMl: return "directml";
    case OnnxAccelerator::Rocm: return "rocm";
  }
  // Reached only for a value outside the enumerators, which a cast from an integer can produce.
  return "auto";
}

void set_accelerator(OnnxAccelerator a) { g_accelerator.store(static_cast<uint8_t>(a), std::memory_order_relaxed); }

OnnxAccelerator accelerator() { return static_cast<OnnxAccelerator>(g_accelerator.load(std::memory_order_relaxed)); }

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target. Any error, such as a parent folder that may not
  // be searched, counts as absent.
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::filesystem::path resolve_model_path(const std::filesystem::path& dir, const std::string& name,
                                         OnnxQuantization quant) {
  const std::filesystem::path plain = dir / (name + ".onnx");
  if (quant == OnnxQuantization::None) return plain;
  const std::filesystem::path quantised = dir / fmt::format("{}.{}.onnx", name, tag(quant));
  if (path_exists(quantised)) {
    fw::log::info(kLog, "Loading {} model: {}", tag(quant), quantised.string());
    return quantised;
  }
  fw::log::warn(kLog, "{} model not found at {}, falling back to {}.onnx", tag(quant), quantised.string(), name);
  return plain;
}

fw::Result<ort::Session> create_session(const std::filesystem::path& model_path, std::optional<unsigned> intra_threads,
                                        Execution execution) {
  ort::SessionOptions options;
  options.optimization = ORT_ENABLE_LAYOUT;
  // An absent count and 0 both leave the option at its default.
  if (intra_threads && *intra_threads != 0) options.intra_op_threads = static_cast<int>(*intra_threads);
  options.sequential = execution == Execution::Sequential;
  options.cpu_provider_without_arena = true;
  switch (accelerator()) {
    case OnnxAccelerator::Cuda:
      fw::log::warn(kLog, "CUDA accelerator requested but CUDA support is not enabled; falling back to CPU");
      break;
    case OnnxAccelerator::DirectMl:
      fw::log::warn(kLog, "DirectML accelerator requested but DirectML support is not enabled; falling back to CPU");
      break;
    case OnnxAccelerator::Rocm:
      fw::log::warn(kLog, "ROCm accelerator requested but ROCm support is not enabled; falling back to CPU");
      break;
    default: break;
  }
  // Checked before opening so that a missing file gives this fixed text instead of the runtime's
  // own.
  if (!path_exists(model_path)) return fw::err("File at `{}` does not exist", model_path.string());
  FW_TRY_ASSIGN(auto s, ort::Session::open(model_path.string(), options));
  // These loops only log: a failed info query puts its error text in the line, and the session is
  // still returned.
  for (size_t i = 0; i < s.input_names().size(); ++i) {
    auto info = s.input_info(i);
    fw::log::info(kLog, "Model input: name={}, type={}", s.input_names()[i], info ? ort::describe(*info) : info.error());
  }
  for (size_t i = 0; i < s.output_names().size(); ++i) {
    auto info = s.output_info(i);
    fw::log::info(kLog, "Model output: name={}, type={}", s.output_names()[i], info ? ort::describe(*info) : info.error());
  }
  return s;
}

OnnxResult<ort::Session> open_folder_model(const std::filesystem::path& folder, const std::filesystem::path& companion,
                                           const char* log_target, const char* kind) {
  const auto model_path = resolve_model_path(folder, "model", OnnxQuantization::Int8);
  // resolve_model_path can return a plain path that does not exist, so with both variants absent
  // the error names model.onnx.
  if (!path_exists(model_path)) return OnnxEngineError::model_not_found(model_path.string());
  if (!path_exists(companion)) return OnnxEngineError::model_not_found(companion.string());
  fw::log::info(log_target, "Loading {} model from {}...", kind, model_path.string());
  auto s = create_session(model_path);
  if (!s) return ort_error_to_engine_error(s.error());
  return std::move(s).value();
}

OnnxEngineError ort_error_to_engine_error(const std::string& runtime_error) {
  return OnnxEngineError::inference(ort::runtime_message(runtime_error));
}

OnnxResult<std::optional<std::string>> read_metadata_string(const ort::Session& s, const std::string& key) {
  auto v = s.metadata_value(key);
  // A failed lookup is a Config error, while an absent key is a success holding an empty optional.
  if (!v) return OnnxEngineError::config(fmt::format("failed to read metadata '{}': {}", key, ort::runtime_message(v.error())));
  return std::move(v).value();
}

fw::Result<int64_t> parse_i64(const std::string& text) {
  if (text.empty()) return fw::err("cannot parse integer from empty string");
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  if (i == text.size()) return fw::err("invalid digit found in string");
  // The magnitude, which for the most negative value is one past the largest positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fw::err("invalid digit found in string");
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without overflowing. For 9223372036854775808, v is
    // 922337203685477580 at the final 8: the negative limit allows exactly that, the positive one
    // allows one less and fails.
    if (v > (limit - d) / 10)
      return fw::err(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    v = v * 10 + d;
  }
  // Negating while still unsigned also covers the most negative value, whose magnitude has no
  // positive int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

fw::Result<int32_t> parse_i32(const std::string& text) {
  FW_TRY_ASSIGN(int64_t v, parse_i64(text));
  if (v > std::numeric_limits<int32_t>::max()) return fw::err("number too large to fit in target type");
  if (v < std::numeric_limits<int32_t>::min()) return fw::err("number too small to fit in target type");
  return static_cast<int32_t>(v);
}

// "1.5, 2" gives 1.5 and 2. An empty piece is an error, so empty text and a trailing comma both
// fail; one bad piece discards the whole list.
fw::Result<std::vector<float>> parse_float_list(const std::string& text) {
  std::vector<float> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    FW_TRY_ASSIGN(float v, parse_f32(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

OnnxResult<std::optional<int32_t>> read_metadata_int(const ort::Session& s, const std::string& key,
                                                     std::optional<int32_t> fallback) {
  ONNX_TRY_ASSIGN(auto value, read_metadata_string(s, key));
  // The fallback may itself be empty, so callers can tell an absent key from a number. It never
  // stands in for a value that fails to parse.
  if (!value) return fallback;
  // Unlike the float reader, nothing is trimmed here: " 5" fails as an invalid digit.
  auto parsed = parse_i32(*value);
  if (!parsed) return OnnxEngineError::config(fmt::format("failed to parse '{}': {}", key, parsed.error()));
  return std::optional<int32_t>(*parsed);
}

OnnxResult<std::optional<std::vector<float>>> read_metadata_floats(const ort::Session& s, const std::string& key) {
  ONNX_TRY_ASSIGN(auto value, read_metadata_string(s, key));
  if (!value) return std::optional<std::vector<float>>();
  auto parsed = parse_float_list(*value);
  if (!parsed) return OnnxEngineError::config(fmt::format("failed to parse floats in '{}': {}", key, parsed.error()));
  return std::optional<std::vector<float>>(std::move(parsed).value());
}

}  // namespace asr_onnx::session
