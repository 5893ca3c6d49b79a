#pragma once
// SIGUSR1 and SIGUSR2 as dictation toggles: the handler only marks the signal pending and wakes
// the listener thread, which sends one synthetic toggle press per pending signal.
#include <memory>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// The registered pair of signals. Closing it ends the listener.
class SignalSet {
 public:
  ~SignalSet();
  // Replaces the default actions of SIGUSR1 and SIGUSR2; one set per process.
  static fw::Result<std::shared_ptr<SignalSet>> register_transcription_signals();
  void close();

  // Waits for deliveries; bit 0 SIGUSR1, bit 1 SIGUSR2; 0 once closed. Several deliveries of one
  // signal before the wait returns count as one.
  fw::Result<unsigned> wait();

 private:
  SignalSet() = default;
  int read_fd_ = -1;
};

void run_signal_listener(fw::App& app, std::shared_ptr<SignalSet> signals);

// Registers the signals, logs it and starts the detached listener thread.
fw::Result<void> start_signal_listener(fw::App& app);

}  // namespace tivok
