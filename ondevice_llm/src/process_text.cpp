#include "apple_intelligence/apple_intelligence.h"

#include "base/utf8.h"

namespace tivok::ondevice {
namespace {

// Reads the bridge's text, replacing invalid UTF-8 sequences with U+FFFD.
std::string lossy(const char* p) {
  const std::string in = p ? p : "";
  if (fw::is_valid_utf8(in)) return in;
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len > 0 && i + len <= in.size() && fw::is_valid_utf8(std::string_view(in).substr(i, len))) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

fw::Result<std::string> process_text_with_apple_llm(const std::string& system_prompt, const std::string& text,
                                                    int32_t max_tokens) {
  for (const std::string* s : {&system_prompt, &text})
    if (auto at = s->find('\0'); at != std::string::npos)
      return fw::err("nul byte found in provided data at position: {}", at);
  AppleLLMResponse* r = process_text_with_system_prompt_apple(system_prompt.c_str(), text.c_str(), max_tokens);
  if (r == nullptr) return fw::err("Null response from Apple LLM");
  fw::Result<std::string> out = r->success == 1 ? fw::Result<std::string>(lossy(r->response))
                                                : fw::Result<std::string>(fw::err(r->error_message
                                                                                      ? lossy(r->error_message)
                                                                                      : std::string("Unknown error")));
  free_apple_llm_response(r);
  return out;
}

}  // namespace tivok::ondevice
