#pragma once
// Errors of the speech-library binding: one kind per way a library call can fail, with the display
// text the application shows, and the value-or-error type every binding call returns.
#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "vocrin.h"

namespace vocrin_cpp {

struct VocrinTranscript;

enum class ErrorKind {
  InvalidArgument,
  NotImplemented,
  FileNotFound,
  LoadFailed,
  OutOfMemory,
  Backend,
  Unsupported,
  StructSize,
  InputTooLong,
  Aborted,          // may carry the partial transcript
  OutputTruncated,  // may carry the partial transcript
  VersionMismatch,
  InteriorNul,
  ModelBusy,
  Other,
};

class VocrinError {
 public:
  VocrinError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The error for a non-zero library status: "{operation}: {status text} (status {code})", or
  // "{status text} (status {code})" without an operation.
  static VocrinError from_status(vocrin_status status, std::string_view operation);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The kind's prefix and the message, e.g. "model file not found: load x.gguf: file not found (status 3)".
  std::string display() const;

  // The transcript produced up to an abort or a truncation, when there is one.
  const VocrinTranscript* partial_transcript() const { return partial_.get(); }
  void attach_partial_transcript(VocrinTranscript transcript);

  fw::Err to_err() const { return fw::Err{display()}; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const VocrinTranscript> partial_;
};

// A value or a VocrinError.
template <class T>
class [[nodiscard]] VocrinResult {
 public:
  VocrinResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT(implicit)
  VocrinResult(VocrinError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const VocrinError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  VocrinError take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, VocrinError> v_;
};

template <>
class [[nodiscard]] VocrinResult<void> {
 public:
  VocrinResult() = default;
  VocrinResult(VocrinError error) : error_(std::make_shared<VocrinError>(std::move(error))) {}  // NOLINT(implicit)
  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const VocrinError& error() const {
    assert(!ok());
    return *error_;
  }
  VocrinError take_error() && { return *error_; }

 private:
  std::shared_ptr<VocrinError> error_;
};

}  // namespace vocrin_cpp
