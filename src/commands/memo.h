#pragma once
// The interface's commands for voice memos.
namespace fw {
class App;
}

namespace tivok {

void register_memo_commands(fw::App& app);

}  // namespace tivok
