#pragma once
// RAII binding of ONNX Runtime, loaded at run time with dlopen: environment, session options,
// sessions from a file or from memory, tensors of float and int64, run. Errors come back as text.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "ort/c_api.h"

namespace ort {

using fw::Result;

class Api;

// The loaded library. The first call loads it (from TIVOK_ORT_LIBRARY, then lib/ beside the
// executable, then the build's own copy) and checks that its version is 1.24.x.
Result<const Api*> api();
// Loads a specific file; used by api() and by tests.
Result<const Api*> load_library(const std::string& path);
std::string default_library_path();

struct TensorInfo {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;  // -1 for a dynamic dimension
};

class Value {
 public:
  Value() = default;
  Value(const Api* api, OrtValue* v) : api_(api), v_(v) {}
  Value(Value&& o) noexcept : api_(o.api_), v_(o.v_) { o.v_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  ~Value();

  static Result<Value> tensor_f32(std::span<const int64_t> shape, std::span<const float> data);
  static Result<Value> tensor_i64(std::span<const int64_t> shape, std::span<const int64_t> data);
  static Result<Value> tensor_i32(std::span<const int64_t> shape, std::span<const int32_t> data);
  static Result<Value> tensor_bool(std::span<const int64_t> shape, std::span<const bool> data);
  // A float tensor of zeros, written in place.
  static Result<Value> zeros_f32(std::span<const int64_t> shape);

  Result<TensorInfo> info() const;
  // The elements, checked against the tensor's element type.
  Result<std::vector<float>> to_f32() const;
  Result<std::vector<int64_t>> to_i64() const;

  OrtValue* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  static Result<Value> make(std::span<const int64_t> shape, ONNXTensorElementDataType type,
                            const void* data, size_t bytes);
  const Api* api_ = nullptr;
  OrtValue* v_ = nullptr;
};

struct SessionOptions {
  int intra_op_threads = 0;  // 0: the library's default
  int inter_op_threads = 0;
  GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
  bool sequential = true;
  // Registers the CPU execution provider with its memory arena off; a refusal is ignored.
  bool cpu_provider_without_arena = false;
};

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  static Result<Session> open(const std::string& path, const SessionOptions& options = {});
  static Result<Session> from_memory(std::span<const uint8_t> model, const SessionOptions& options = {});

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  Result<TensorInfo> input_info(size_t index) const;
  Result<TensorInfo> output_info(size_t index) const;
  // A value of the model's custom metadata map, or an empty text when the key is missing.
  Result<std::string> metadata(const std::string& key) const;
  // The same, with a missing key told apart from an empty value.
  Result<std::optional<std::string>> metadata_value(const std::string& key) const;

  // Runs with the inputs named in `input_names`; returns the requested outputs in order.
  Result<std::vector<Value>> run(const std::vector<std::string>& input_names, std::span<const Value* const> inputs,
                                 const std::vector<std::string>& output_names) const;

 private:
  Session(const Api* api, OrtSession* s);
  Result<void> read_names();
  static Result<Session> finish(const Api* api, OrtSession* s);
  const Api* api_ = nullptr;
  OrtSession* s_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// The runtime's own message inside an error text of this binding (the text itself when it holds
// none): "cannot open model m: ONNX Runtime (failure): bad graph" gives "bad graph".
std::string runtime_message(const std::string& error);

// "tensor(float)[1,?,80]": element type and shape, -1 dimensions as "?".
std::string describe(const TensorInfo& info);

// The library's version text, e.g. "1.24.3".
Result<std::string> version();
// Execution providers compiled into the library, e.g. {"CPUExecutionProvider"}.
Result<std::vector<std::string>> available_providers();

}  // namespace ort
