#pragma once
// The interface's history commands: paging and search, keep/unkeep, playback path, delete,
// transcribing a recording again, re-formatting an entry, the entry applications, and the limit
// and retention settings.
namespace fw {
class App;
}

namespace tivok {

void register_history_commands(fw::App& app);

}  // namespace tivok
