// Saves dictations into the history in a loop until it is killed: each round writes a recording
// as the dictation does, stores its entry, and deletes every fourth entry again; after each
// returned step it reports "saved <id>" or "deleted <id>" on standard output.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils.h"
#include "managers/history/history_manager.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto history = tivok::HistoryManager::create(argv[1], {}, [] {
    return tivok::HistoryRetention{1000000, tivok::RecordingRetentionPeriod::PreserveLimit};
  });
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().c_str());
    return 1;
  }
  const std::vector<float> audio(1600, 0.1f);
  for (long round = 0;; ++round) {
    const std::string name = "kelvo-" + std::to_string(::getpid()) + "-" + std::to_string(round) + ".wav";
    if (!tivok::save_wav_file(((*history)->recordings_dir() / name).string(), audio)) return 1;
    auto e = (*history)->save_transcription(name, "round " + std::to_string(round), false, std::nullopt, std::nullopt);
    if (!e) {
      std::fprintf(stderr, "%s\n", e.error().c_str());
      return 1;
    }
    std::printf("saved %lld\n", static_cast<long long>(e->id));
    std::fflush(stdout);
    if (e->id % 4 == 0) {
      if (!(*history)->delete_entry(e->id - 2)) return 1;
      std::printf("deleted %lld\n", static_cast<long long>(e->id - 2));
      std::fflush(stdout);
    }
  }
}
