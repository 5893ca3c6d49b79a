#pragma once
// The two local model servers under the names the formatter and its callers use, and the slot of
// the one running formatter-model download.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "llm/local_llm.h"

namespace tivok {

using LocalLlm = llm::LocalLlm;
using EditLlm = llm::EditLlm;

// The cancel flag of the one running formatter-model download, when there is one.
struct ModelDownloadSlot {
  std::mutex mu;
  std::optional<std::shared_ptr<std::atomic<bool>>> cancel;
};

}  // namespace tivok
