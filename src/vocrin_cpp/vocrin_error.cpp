/*
 * Turns a library status code into a VocrinError and renders an error as display text. from_status
 * sorts the code into a coarser ErrorKind and builds a message that keeps the library's own text
 * and the number, so codes folded into one kind can still be told apart. display() adds the kind's
 * prefix on each call, so message() stays without it. A partial transcript is attached in a
 * separate step after construction.
 */
#include "vocrin_cpp/vocrin_error.h"

#include <fmt/format.h>

#include "vocrin_cpp/vocrin_binding.h"

namespace vocrin_cpp {
namespace {

// The version-mismatch, interior-NUL and model-busy kinds have no status here, so an error of
// those kinds has to be constructed with its kind directly. A code without a case becomes Other.
ErrorKind kind_of(vocrin_status status) {
  switch (status) {
    case VOCRIN_STATUS_INVALID_ARGUMENT:
    case VOCRIN_STATUS_SAMPLE_RATE_MISMATCH: return ErrorKind::InvalidArgument;
    case VOCRIN_STATUS_NOT_IMPLEMENTED: return ErrorKind::NotImplemented;
    case VOCRIN_STATUS_FILE_NOT_FOUND: return ErrorKind::FileNotFound;
    case VOCRIN_STATUS_GGUF_LOAD_ERROR:
    case VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE:
    case VOCRIN_STATUS_UNSUPPORTED_VARIANT: return ErrorKind::LoadFailed;
    case VOCRIN_STATUS_OUT_OF_MEMORY: return ErrorKind::OutOfMemory;
    case VOCRIN_STATUS_BACKEND_ERROR: return ErrorKind::Backend;
    case VOCRIN_STATUS_UNSUPPORTED_LANGUAGE:
    case VOCRIN_STATUS_UNSUPPORTED_TASK:
    case VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS:
    case VOCRIN_STATUS_PNC_UNSUPPORTED:
    case VOCRIN_STATUS_ITN_UNSUPPORTED: return ErrorKind::Unsupported;
    case VOCRIN_STATUS_ABORTED: return ErrorKind::Aborted;
    case VOCRIN_STATUS_BAD_STRUCT_SIZE: return ErrorKind::StructSize;
    case VOCRIN_STATUS_INPUT_TOO_LONG: return ErrorKind::InputTooLong;
    case VOCRIN_STATUS_OUTPUT_TRUNCATED: return ErrorKind::OutputTruncated;
    default: return ErrorKind::Other;
  }
}

const char* prefix_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "invalid argument: ";
    case ErrorKind::NotImplemented: return "not implemented by this model: ";
    case ErrorKind::FileNotFound: return "model file not found: ";
    case ErrorKind::LoadFailed: return "model load failed: ";
    case ErrorKind::OutOfMemory: return "out of memory: ";
    case ErrorKind::Backend: return "backend error: ";
    case ErrorKind::Unsupported: return "unsupported request: ";
    case ErrorKind::StructSize: return "ABI struct-size mismatch: ";
    case ErrorKind::InputTooLong: return "input too long: ";
    case ErrorKind::Aborted: return "operation aborted: ";
    case ErrorKind::OutputTruncated: return "output truncated before end-of-stream: ";
    case ErrorKind::VersionMismatch: return "native library version mismatch: ";
    case ErrorKind::InteriorNul: return "string contains an interior NUL byte: ";
    case ErrorKind::ModelBusy: return "model busy: ";
    case ErrorKind::Other: return "";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can report a new kind that lacks a prefix.
  return "";
}

}  // namespace

VocrinError VocrinError::from_status(vocrin_status status, std::string_view operation) {
  const char* text = vocrin_status_string(status);
  std::string message = operation.empty() ? fmt::format("{} (status {})", text, status)
                                          : fmt::format("{}: {} (status {})", operation, text, status);
  return VocrinError(kind_of(status), std::move(message));
}

std::string VocrinError::display() const { return prefix_of(kind_) + message_; }

// Copies of the error share one immutable transcript. Attaching again replaces it for this object
// only. make_shared needs the complete VocrinTranscript, which the error header only declares;
// vocrin_binding.h supplies it.
void VocrinError::attach_partial_transcript(VocrinTranscript transcript) {
  partial_ = std::make_shared<const VocrinTranscript>(std::move(transcript));
}

}  // namespace vocrin_cpp
