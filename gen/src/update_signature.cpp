#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "gen/update_check.h"

namespace {

constexpr size_t kKeyIdLen = 8;

std::optional<std::string> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool looks_like_minisign_text(std::string_view text) { return text.find("untrusted comment:") != std::string_view::npos; }

struct PublicKey {
  std::array<unsigned char, kKeyIdLen> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

fw::Result<PublicKey> parse_public_key(std::string_view configured) {
  std::string text(configured);
  if (!looks_like_minisign_text(text)) {
    // The configured form: base64 of the key file. A bare key line decodes to 42 bytes instead.
    auto decoded = from_base64(text);
    if (decoded && looks_like_minisign_text(*decoded)) text = *decoded;
  }
  auto lines = lines_of(text);
  if (lines.empty()) return fw::err("the update public key is empty");
  auto raw = from_base64(lines.back());
  if (!raw || raw->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
    return fw::err("the update public key is not a minisign public key");
  PublicKey pk;
  std::memcpy(pk.id.data(), raw->data() + 2, kKeyIdLen);
  std::memcpy(pk.key.data(), raw->data() + 2 + kKeyIdLen, pk.key.size());
  return pk;
}

}  // namespace

fw::Result<std::string> verify_minisign(std::string_view public_key, std::string_view data, std::string_view signature) {
  if (sodium_init() < 0) return fw::err("libsodium cannot start");
  FW_TRY_ASSIGN(PublicKey pk, parse_public_key(public_key));
  std::string sig_text(signature);
  if (!looks_like_minisign_text(sig_text)) {
    auto decoded = from_base64(sig_text);
    if (!decoded) return fw::err("the update signature is neither minisign text nor base64 of it");
    sig_text = *decoded;
  }
  auto lines = lines_of(sig_text);
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return fw::err("the update signature is not a minisign signature");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return fw::err("the update signature has no trusted comment");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return fw::err("the update signature is malformed");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fw::err("the update signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, pk.id.data(), kKeyIdLen) != 0)
    return fw::err("the update was signed with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdLen);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  size_t message_len = data.size();
  if (algorithm == "ED") {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_len, pk.key.data()) != 0)
    return fw::err("the update's signature does not verify");

  // The trusted comment is signed together with the file's signature.
  std::string signed_comment(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk.key.data()) != 0)
    return fw::err("the update signature's trusted comment does not verify");
  return lines[2].substr(kTrusted.size());
}
