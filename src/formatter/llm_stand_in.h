#pragma once
// The language-model services the formatter calls: requests to the local formatter server, the
// on-device model and the formatter-model catalog. These are stand-ins until the language-model
// subsystem lands; this file is the one place to replace. The local request is the real one,
// sent to a server that something else started (the record's endpoint); the stand-in starts none.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "formatter/local_llm.h"
#include "formatter/prompt.h"

namespace tivok {

// Posts the messages to the server's "/v1/chat/completions" and returns the first choice's text.
fw::Result<std::string> local_llm_complete(LocalLlm& llm, const std::vector<nlohmann::json>& messages,
                                           const std::filesystem::path& model_path, uint32_t max_tokens);
// Waits until the server for the model answers its health check; failures are only logged.
void local_llm_start_and_wait_healthy(LocalLlm& llm, const std::filesystem::path& model_path);

// The on-device system model; none on this platform unless one is installed with `set_on_device_model`.
class OnDeviceModel {
 public:
  virtual ~OnDeviceModel() = default;
  virtual bool available() = 0;
  // The answer, or an error text.
  virtual fw::Result<std::string> respond(const std::string& system_prompt, const std::string& user_text) = 0;
};
void set_on_device_model(std::shared_ptr<OnDeviceModel> model);
// 1 when the on-device model can be used.
int is_apple_intelligence_available();
// A positive word limit keeps only that many words of the answer.
fw::Result<std::string> process_text_with_apple_llm(const std::string& system_prompt, const std::string& user_text,
                                                    uint32_t word_limit);

namespace download {
// File names and few-shot flags of the embedded formatter-model catalog.
const std::vector<formatter::CatalogFewshot>& formatter_catalog();
}  // namespace download

}  // namespace tivok
