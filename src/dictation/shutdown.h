#pragma once
// The dictation side of quitting: no action starts any more, a running dictation is cancelled,
// and its transcription task and helper threads have ended before the application goes away.
namespace fw {
class App;
}

namespace tivok {

// Blocks until the coordinator thread, every transcription task and every dictation helper
// thread has ended. The recovery journal of a cancelled recording stays for the next start.
void shut_down_dictation(fw::App& app);

}  // namespace tivok
