/*
 * Finds the edit model's file and starts its server on a runtime task, so the wait for a healthy
 * server does not hold up the caller.
 */
#include "postprocess/edit_model_warmup.h"

#include <system_error>

#include "base/log.h"
#include "base/thread_pool.h"
#include "formatter/format.h"
#include "fw/app.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions::post_process");
}

std::filesystem::path edit_model_path(const std::filesystem::path& formatter_folder) {
  return formatter_folder / "Qwen3.5-2B-Q4_K_M.gguf";
}

void warm_edit_model(EditLlm& edit_llm, const std::filesystem::path& formatter_folder) {
  const auto path = edit_model_path(formatter_folder);
  std::error_code ec;
  // The error_code overload reports a failed lookup without throwing; it is treated like a missing
  // file.
  if (!std::filesystem::exists(path, ec) || ec) return;
  edit_llm.llm().start_and_wait_healthy(path);
}

void start_command_model_formatter(fw::App& app) {
  auto edit_llm = app.try_state<EditLlm>();
  if (!edit_llm) {
    fw::log::warn(kLog, "Edit model not warmed: EditLlm is not registered");
    return;
  }
  // The task owns its EditLlm pointer and the folder, and keeps no reference to app.
  fw::runtime().spawn([edit_llm = std::move(edit_llm), folder = formatter::formatter_dir(app)] {
    warm_edit_model(*edit_llm, folder);
  });
}

}  // namespace tivok
