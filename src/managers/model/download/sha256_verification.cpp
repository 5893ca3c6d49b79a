/*
 * Hashes a finished download piece by piece and compares the result with the digest the caller
 * expects. verify_sha256 reports the start to the sink, runs sha256_file and the comparison as one
 * task on the thread pool, and blocks until that task ends. A file that cannot be hashed or does
 * not match is removed inside the task, and the completion event is sent only after a match.
 */
#include "managers/model/download/sha256_verification.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/thread_pool.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model::download");
constexpr size_t kPiece = 65536;
}  // namespace

fw::Result<std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::err("{}", std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fw::err("SHA-256 is unavailable");
  std::vector<char> buf(kPiece);
  // The last read usually comes up short and sets the stream's fail bit, yet its bytes still
  // count, so gcount() decides what is hashed. A file of 100000 bytes gives pieces of 65536 and
  // 34464.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.bad()) return fw::err("{}", std::strerror(errno));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), size_t(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

fw::Result<void> verify_sha256(const std::optional<std::string>& expected, const std::string& model_id,
                               const std::filesystem::path& path, const DownloadEventSink& sink) {
  if (!expected) {
    fw::log::info(kLog, "No SHA256 known for model {}; integrity not checked", model_id);
    return fw::ok();
  }
  if (sink) sink(VerificationStarted{});
  // Capturing by reference relies on the get() below, which keeps this frame alive until the task
  // is done.
  auto check = [&]() -> fw::Result<void> {
    auto digest = sha256_file(path);
    // With an error code, a failing removal does not throw and so cannot replace the verification
    // error.
    std::error_code ec;
    if (!digest.ok()) {
      std::filesystem::remove(path, ec);
      return fw::err("Failed to verify download for model {}: {}. Please retry.", model_id, digest.error());
    }
    // This is an exact text comparison, so `expected` must be in lower case like the computed
    // digest.
    if (digest.value() != *expected) {
      fw::log::warn(kLog, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected, digest.value());
      std::filesystem::remove(path, ec);
      return fw::err("Download verification failed for model {}: file is corrupt. Please retry.", model_id);
    }
    fw::log::info(kLog, "SHA256 verified for model {}", model_id);
    return fw::ok();
  };
  fw::Result<void> result = fw::ok();
  try {
    result = fw::runtime().submit(check).get();
  } catch (const std::exception& e) {
    return fw::err("SHA256 task panicked: {}", e.what());
  }
  if (!result.ok()) return result;
  if (sink) sink(VerificationCompleted{});
  return fw::ok();
}

}  // namespace tivok
