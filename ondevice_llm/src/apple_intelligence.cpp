// The bridge's exported functions. Generation runs on a task of its own; the caller waits for it.
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include "apple_intelligence/apple_intelligence.h"

namespace tivok::ondevice {
namespace {

std::mutex g_mu;
std::shared_ptr<Generator> g_generator;

std::shared_ptr<Generator> generator() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_generator;
}

char* copy_c(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

struct ResultBox {
  std::optional<std::string> response;
  std::optional<std::string> error;
};

}  // namespace

void set_generator(std::shared_ptr<Generator> g) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_generator = std::move(g);
}

}  // namespace tivok::ondevice

using tivok::ondevice::ResultBox;

extern "C" int32_t is_apple_intelligence_available(void) {
  auto g = tivok::ondevice::generator();
  return g && g->available() ? 1 : 0;
}

extern "C" AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                                   int32_t max_tokens) {
  auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  if (record == nullptr) return nullptr;
  auto g = tivok::ondevice::generator();
  if (!g || !g->available()) {
    record->error_message = tivok::ondevice::copy_c("Apple Intelligence is not currently available on this device.");
    return record;
  }
  const std::string instructions = system_prompt ? system_prompt : "";
  const std::string input = text ? text : "";
  const int32_t limit = max_tokens > 0 ? max_tokens : 0;
  auto task = std::async(std::launch::async, [&]() -> ResultBox {
    ResultBox box;
    auto answer = g->respond_structured(instructions, input);
    if (!answer) answer = g->respond_plain(instructions, input);
    if (!answer) {
      box.error = answer.error();
      return box;
    }
    box.response = tivok::ondevice::cap_words(answer.value(), limit);
    return box;
  });
  const ResultBox box = task.get();
  if (box.response) {
    record->response = tivok::ondevice::copy_c(*box.response);
    record->success = 1;
  } else {
    record->error_message = tivok::ondevice::copy_c(box.error ? *box.error : "Unknown error");
  }
  return record;
}

extern "C" void free_apple_llm_response(AppleLLMResponse* response) {
  if (response == nullptr) return;
  std::free(response->response);
  std::free(response->error_message);
  std::free(response);
}
