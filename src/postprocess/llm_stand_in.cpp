/*
 * Holds one process-wide voice edit behind a mutex and forwards calls to it, or returns an error
 * while none is installed.
 */
#include "postprocess/llm_stand_in.h"

#include <memory>
#include <mutex>

#include "base/log.h"

namespace tivok::command {
namespace {

std::mutex g_edit_mu;
VoiceEdit g_edit;

}  // namespace

void set_voice_edit(VoiceEdit edit) {
  std::lock_guard<std::mutex> lock(g_edit_mu);
  g_edit = std::move(edit);
}

fw::Result<std::string> apply_voice_edit(const AppSettings& settings, EditLlm& edit_llm,
                                         const std::filesystem::path& formatter_folder, const std::string& selection,
                                         const std::string& instruction) {
  VoiceEdit edit;
  {
    // The function is copied under the lock and run after its release, so a long edit does not
    // block set_voice_edit.
    std::lock_guard<std::mutex> lock(g_edit_mu);
    edit = g_edit;
  }
  if (!edit) return fw::err("voice edit is not available");
  return edit(settings, edit_llm, formatter_folder, selection, instruction);
}

}  // namespace tivok::command
