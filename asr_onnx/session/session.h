#pragma once
// What every ONNX pipeline shares: the process-wide accelerator preference, the choice of a
// model file's quantised variant, session creation, and the custom-metadata readers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::session {

// Same values and order as the settings' ort_accelerator.
enum class OnnxAccelerator : uint8_t { Auto = 0, Cpu = 1, Cuda = 2, DirectMl = 3, Rocm = 4 };
const char* accelerator_name(OnnxAccelerator a);  // "auto", "cpu", "cuda", "directml", "rocm"

// Read once by every session created afterwards; starts as Auto.
void set_accelerator(OnnxAccelerator a);
OnnxAccelerator accelerator();

enum class OnnxQuantization { None, Fp16, Int8 };

// Whether the file system reports anything at `p` (a file, a folder, a dangling link).
bool path_exists(const std::filesystem::path& p);

// `dir`/`name`.onnx for None; otherwise `dir`/`name`.<tag>.onnx when it exists, else the plain
// file (with a warning). Never fails.
std::filesystem::path resolve_model_path(const std::filesystem::path& dir, const std::string& name,
                                         OnnxQuantization quant);

// How a session runs its graph's nodes: side by side (parallel mode), or one after another, for a
// small graph run once per decoding step, where handing nodes between threads costs more than
// the nodes (the operators still use the intra-op threads).
enum class Execution { Parallel, Sequential };

// A CPU session in parallel mode (unless `execution` says otherwise) at the layout optimisation
// level; an accelerator other than auto or cpu is warned about and served by the CPU. A thread
// count of 0 means the default. Fails with "File at `{}` does not exist" or the runtime's error.
fw::Result<ort::Session> create_session(const std::filesystem::path& model_path,
                                        std::optional<unsigned> intra_threads = std::nullopt,
                                        Execution execution = Execution::Parallel);

// The session of a model folder's "model.int8.onnx" (else "model.onnx") once that file and
// `companion` are found (ModelNotFound names the first one missing); logs "Loading {kind} model
// from {}..." under `log_target`.
OnnxResult<ort::Session> open_folder_model(const std::filesystem::path& folder, const std::filesystem::path& companion,
                                           const char* log_target, const char* kind);

// A runtime error as Inference with the runtime's message.
OnnxEngineError ort_error_to_engine_error(const std::string& runtime_error);

OnnxResult<std::optional<std::string>> read_metadata_string(const ort::Session& s, const std::string& key);
// A missing key gives `fallback`; a value must be a plain 32-bit decimal.
OnnxResult<std::optional<int32_t>> read_metadata_int(const ort::Session& s, const std::string& key,
                                                     std::optional<int32_t> fallback);
// A comma-separated list of floats; a missing key gives none.
OnnxResult<std::optional<std::vector<float>>> read_metadata_floats(const ort::Session& s, const std::string& key);

// The parsers behind the readers; on failure the error is the parse failure's text.
fw::Result<int32_t> parse_i32(const std::string& text);
fw::Result<int64_t> parse_i64(const std::string& text);  // decimal, optional sign
fw::Result<std::vector<float>> parse_float_list(const std::string& text);

}  // namespace asr_onnx::session
