/*
 * Passes the interface's voice memo commands on to the memo functions and wraps what they return;
 * no memo state is kept here. Starting and retrying can fail, and their error becomes the reply.
 * Commands with nothing to report answer null.
 */
#include "commands/memo.h"

#include "commands/command_kit.h"
#include "fw/app.h"
#include "fw/commands.h"
#include "tivok/memo.h"

namespace tivok {
namespace {

using namespace cmd;

// A missing speaker count is passed on as an empty optional, not as zero.
fw::Result<CommandValue> start_memo(CommandCall& call) {
  FW_TRY(memo::start_memo(call.app(), call.opt_arg<uint32_t>("speakers")));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> stop_memo(CommandCall& call) {
  memo::stop_memo(call.app());
  return CommandValue(nullptr);
}

fw::Result<CommandValue> cancel_memo(CommandCall& call) {
  memo::cancel_memo(call.app());
  return CommandValue(nullptr);
}

fw::Result<CommandValue> retry_memo(CommandCall& call) {
  FW_TRY(memo::retry_memo(call.app()));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> memo_status(CommandCall& call) {
  // The object is dumped to text here because RawJson carries finished JSON.
  return CommandValue(fw::RawJson{memo::memo_status(call.app()).dump()});
}

fw::Result<CommandValue> memo_text(CommandCall& call) {
  return CommandValue(nlohmann::json(memo::memo_text(call.arg<uint32_t>("from"))));
}

fw::Result<CommandValue> take_memo_result(CommandCall&) {
  // segments_to_json already yields JSON text, so it goes out as RawJson; as an ordinary string it
  // would arrive quoted and escaped.
  return CommandValue(fw::RawJson{files::segments_to_json(memo::take_memo_result())});
}

fw::Result<CommandValue> dismiss_memo(CommandCall&) {
  memo::dismiss_memo();
  return CommandValue(nullptr);
}

}  // namespace

void register_memo_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("start_memo", Mode::Sync, start_memo);
  c.add("stop_memo", Mode::Sync, stop_memo);
  c.add("cancel_memo", Mode::Sync, cancel_memo);
  c.add("retry_memo", Mode::Sync, retry_memo);
  c.add("memo_status", Mode::Sync, memo_status);
  c.add("memo_text", Mode::Sync, memo_text);
  c.add("take_memo_result", Mode::Sync, take_memo_result);
  c.add("dismiss_memo", Mode::Sync, dismiss_memo);
}

}  // namespace tivok
