#pragma once
// The flat interface of the on-device model bridge, and its application-side wrapper.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AppleLLMResponse {
  char* response;       // the answer on success, else null (malloc'd)
  int32_t success;      // 1 on success, 0 otherwise
  char* error_message;  // why it failed, else null (malloc'd)
} AppleLLMResponse;

int32_t is_apple_intelligence_available(void);
// Runs one generation and blocks until it is done; never returns null.
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                        int32_t max_tokens);
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}

#include <memory>
#include <string>

#include "base/result.h"

namespace tivok::ondevice {

// The system model behind the bridge. None exists on this platform; tests install one.
class Generator {
 public:
  virtual ~Generator() = default;
  virtual bool available() = 0;
  // The `cleanedText` of a structured answer, or an error text.
  virtual fw::Result<std::string> respond_structured(const std::string& instructions, const std::string& text) = 0;
  virtual fw::Result<std::string> respond_plain(const std::string& instructions, const std::string& text) = 0;
};
void set_generator(std::shared_ptr<Generator> generator);

// Keeps the first `limit` words (split at Unicode white space) joined by single spaces when there
// are more; otherwise the answer unchanged. A limit below 1 keeps everything.
std::string cap_words(const std::string& answer, int32_t limit);

// Wraps the flat call: the answer or an error text.
fw::Result<std::string> process_text_with_apple_llm(const std::string& system_prompt, const std::string& text,
                                                    int32_t max_tokens);

}  // namespace tivok::ondevice
#endif
