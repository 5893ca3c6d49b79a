/*
 * Carries either a value or an engine error up through the ONNX code without throwing on the
 * normal error path. Functions return a plain value or an OnnxEngineError, which converts to
 * OnnxResult, and callers unwrap it with ONNX_TRY or ONNX_TRY_ASSIGN, which return early on
 * failure. Reading the value of a failed result throws, so ok() has to be tested first.
 */
#pragma once
// The error of every ONNX pipeline operation, and a value-or-error result that carries it.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "base/result.h"

namespace asr_onnx {

struct OnnxEngineError {
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };
  Kind kind = Kind::Other;
  std::string message;  // the path for ModelNotFound, the wrapped error's text for Io and Other

  static OnnxEngineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static OnnxEngineError inference(std::string m) { return {Kind::Inference, std::move(m)}; }
  static OnnxEngineError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
  static OnnxEngineError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static OnnxEngineError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static OnnxEngineError other(std::string m) { return {Kind::Other, std::move(m)}; }

  // "model not found: {}", "inference error: {}", ...; Io and Other show their own text.
  std::string text() const {
    switch (kind) {
      case Kind::ModelNotFound: return "model not found: " + message;
      case Kind::Inference: return "inference error: " + message;
      case Kind::Audio: return "audio error: " + message;
      case Kind::Config: return "config error: " + message;
      case Kind::Io:
      case Kind::Other: return message;
    }
    // Reached only if `kind` holds a number outside the enumerators; the switch has no default.
    return message;
  }
};

template <class T>
class [[nodiscard]] OnnxResult {
 public:
  // Both constructors are implicit so that a function can return a T or an error directly. The
  // alternative is chosen by index, 0 for the value and 1 for the error, which ok() relies on.
  OnnxResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT(implicit)
  OnnxResult(OnnxEngineError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return get(); }
  // The const_cast lets const callers share the check in get(), which changes nothing itself.
  const T& value() const& { return const_cast<OnnxResult*>(this)->get(); }
  T&& value() && { return std::move(get()); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return get(); }
  // Valid only on a failed result; on a success std::get throws std::bad_variant_access.
  const OnnxEngineError& error() const { return std::get<1>(v_); }
  OnnxEngineError take_error() && { return std::get<1>(std::move(v_)); }

 private:
  T& get() {
    if (!ok()) throw fw::BadResultAccess(error().text());
    return std::get<0>(v_);
  }
  std::variant<T, OnnxEngineError> v_;
};

// A variant cannot hold void, so success is recorded as a flag. Here error() does not throw on
// success but returns the default error, of kind Other with an empty message.
template <>
class [[nodiscard]] OnnxResult<void> {
 public:
  OnnxResult() = default;
  OnnxResult(OnnxEngineError e) : error_(std::move(e)), failed_(true) {}  // NOLINT(implicit)
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const OnnxEngineError& error() const { return error_; }
  OnnxEngineError take_error() && { return std::move(error_); }

 private:
  OnnxEngineError error_;
  bool failed_ = false;
};

}  // namespace asr_onnx

// Propagates the error of an OnnxResult expression.
#define ONNX_TRY(expr)                                             \
  do {                                                             \
    auto&& onnx_try_r_ = (expr);                                   \
    if (!onnx_try_r_.ok()) return std::move(onnx_try_r_).take_error(); \
  } while (0)

// Binds the value of an OnnxResult expression or returns its error.
#define ONNX_TRY_ASSIGN(decl, expr)                                   \
  auto ONNX_CONCAT_(onnx_r_, __LINE__) = (expr);                      \
  if (!ONNX_CONCAT_(onnx_r_, __LINE__).ok())                          \
    return std::move(ONNX_CONCAT_(onnx_r_, __LINE__)).take_error();   \
  decl = std::move(ONNX_CONCAT_(onnx_r_, __LINE__)).value()
#define ONNX_CONCAT_(a, b) ONNX_CONCAT2_(a, b)
#define ONNX_CONCAT2_(a, b) a##b
