/*
 * Registers the commands that edit the post-processing part of the settings: the current provider,
 * a provider's base URL, key and model, and the prompts. A handler reads its arguments, then
 * passes a lambda to checked_update, which tries it on a copy of the record and then on the real
 * one under the store's lock. On success the lambda therefore runs more than once and has to give
 * a sound result each time. Lookups point into the record they were given, so they are made inside
 * the lambda.
 */
#include "commands/providers.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/ascii.h"
#include "commands/command_kit.h"
#include "settings/store.h"

namespace tivok {
namespace {

using namespace cmd;

// Runs `change` on a fresh record under the settings lock; a failed check saves nothing.
Result<AppSettings> checked_update(CommandCall& call, const std::function<Result<void>(AppSettings&)>& change) {
  SettingsBackend& backend = settings_backend(&call.app());
  // A refusal on the current record writes nothing; the check runs again inside the lock on the
  // record it changes.
  AppSettings probe = backend.load_without_keys();
  // The probe is thrown away afterwards: what the change wrote to it is lost, and just its verdict
  // counts.
  FW_TRY(change(probe));
  // The callback given to the store has no result of its own, so a refusal found inside it is
  // carried out through this variable.
  std::optional<fw::Err> refused;
  auto saved = backend.update([&](AppSettings& s) {
    // A change may have edited part of the record before it refuses; putting this copy back leaves
    // the record as the callback found it.
    AppSettings before = s;
    if (auto r = change(s); !r) {
      refused = fw::Err{r.error()};
      s = std::move(before);
    }
  });
  // Tested before the store's result, because `saved` knows nothing of the refusal.
  if (refused) return *refused;
  return saved;
}

// Returns a pointer into the record's own list, or null when no id matches; it holds until that
// list changes or the record goes away.
const PostProcessProvider* find_provider(const AppSettings& s, const std::string& id) {
  for (const auto& p : s.post_process_providers)
    if (p.id == id) return &p;
  return nullptr;
}

Result<void> require_provider(const AppSettings& s, const std::string& id) {
  if (!find_provider(s, id)) return fw::err("Provider '{}' not found", id);
  return {};
}

// Takes the record non-const so that the caller can edit the prompt in place. Adding or erasing
// prompts invalidates the pointer.
LLMPrompt* find_prompt(AppSettings& s, const std::string& id) {
  for (auto& p : s.post_process_prompts)
    if (p.id == id) return &p;
  return nullptr;
}

// "prompt_<ms since the epoch>", moved on by a millisecond while the list already holds that id.
std::string new_prompt_id(const AppSettings& s) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto taken = [&](const std::string& id) {
    return std::any_of(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                       [&](const LLMPrompt& p) { return p.id == id; });
  };
  // With ms at 1000 and both prompt_1000 and prompt_1001 in the list, the loop ends at
  // prompt_1002. This keeps ids distinct when prompts are added within the same millisecond.
  std::string id = "prompt_" + std::to_string(ms);
  while (taken(id)) id = "prompt_" + std::to_string(++ms);
  return id;
}

}  // namespace

void register_provider_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("change_post_process_base_url_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("providerId");
    const auto url = call.arg<std::string>("baseUrl");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      FW_TRY(require_provider(s, id));
      const PostProcessProvider* p = find_provider(s, id);
      // The id decides, not the label. The pointer cannot be null here, since require_provider has
      // just found the same id in the same record.
      if (p->id != "custom") return fw::err("Provider '{}' does not allow editing the base URL", p->label);
      // Stored as given; the requests decide whether the key may go there.
      for (auto& q : s.post_process_providers)
        if (q.id == id) {
          q.base_url = url;
          break;
        }
      return {};
    }));
    return json(nullptr);
  });
  c.add("change_post_process_api_key_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("providerId");
    const auto key = call.arg<std::string>("apiKey");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      FW_TRY(require_provider(s, id));
      // Adds the entry on first use and overwrites it afterwards; the provider check above keeps
      // keys from piling up under unknown ids.
      s.post_process_api_keys.keys[id] = key;
      return {};
    }));
    return json(nullptr);
  });
  c.add("change_post_process_model_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("providerId");
    const auto model = call.arg<std::string>("model");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      FW_TRY(require_provider(s, id));
      s.post_process_models[id] = model;
      return {};
    }));
    return json(nullptr);
  });
  c.add("set_post_process_provider", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("providerId");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      FW_TRY(require_provider(s, id));
      s.post_process_provider_id = id;
      return {};
    }));
    return json(nullptr);
  });
  c.add("add_post_process_prompt", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    LLMPrompt prompt{"", call.arg<std::string>("name"), call.arg<std::string>("prompt")};
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      // `prompt` is captured by reference and gets a new id on each run, so the JSON returned
      // below carries the id from the run under the lock, which may differ from the probe's.
      prompt.id = new_prompt_id(s);
      s.post_process_prompts.push_back(prompt);
      return {};
    }));
    return fw::RawJson{prompt.write_json()};
  });
  c.add("update_post_process_prompt", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("id");
    const auto name = call.arg<std::string>("name");
    const auto text = call.arg<std::string>("prompt");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      LLMPrompt* p = find_prompt(s, id);
      if (!p) return fw::err("Prompt with id '{}' not found", id);
      p->name = name;
      p->prompt = text;
      return {};
    }));
    return json(nullptr);
  });
  c.add("delete_post_process_prompt", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("id");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      auto& prompts = s.post_process_prompts;
      // Checked before the id is looked up, so with a single prompt left even an unknown id gets
      // this message.
      if (prompts.size() < 2) return fw::err("Cannot delete the last prompt");
      const size_t before = prompts.size();
      std::erase_if(prompts, [&](const LLMPrompt& p) { return p.id == id; });
      // An unchanged size means that nothing matched.
      if (prompts.size() == before) return fw::err("Prompt with id '{}' not found", id);
      // The selection must not keep the id of a deleted prompt. With A, B and C in the list and A
      // selected, deleting A selects B; deleting an unselected prompt leaves the selection alone.
      if (s.post_process_selected_prompt_id == id)
        s.post_process_selected_prompt_id =
            prompts.empty() ? std::nullopt : std::optional<std::string>(prompts.front().id);
      return {};
    }));
    return json(nullptr);
  });
  c.add("set_post_process_selected_prompt", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto id = call.arg<std::string>("id");
    FW_TRY(checked_update(call, [&](AppSettings& s) -> Result<void> {
      // Refusing unknown ids keeps the stored selection pointing at a prompt that exists.
      if (!find_prompt(s, id)) return fw::err("Prompt with id '{}' not found", id);
      s.post_process_selected_prompt_id = id;
      return {};
    }));
    return json(nullptr);
  });
}

}  // namespace tivok
