#pragma once
// A small model-hub client: fetches one file of a repository at a revision into the hub's shared
// cache layout (models--<owner>--<name>/{blobs,snapshots,refs}), in pieces over parallel streams.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "managers/model/download/cancellation_token.h"

namespace tivok {

// Told about the fetch as it runs; calls may come from several streams at once.
class HubProgressReceiver {
 public:
  virtual ~HubProgressReceiver() = default;
  virtual void start(uint64_t size) = 0;
  virtual void update(uint64_t bytes) = 0;
  virtual void finish() = 0;
};

struct HubClientConfig {
  std::string endpoint;               // e.g. "https://huggingface.co"
  std::filesystem::path cache_root;   // the hub cache's root folder
  uint64_t max_streams = 4;           // pieces fetched at the same time
  uint64_t piece_size = 10'000'000;
  // The most bytes a file may have: what the hub names larger is refused, a body without a
  // length is cut off there.
  uint64_t max_bytes = uint64_t{16} << 30;
};

class HubClient {
 public:
  static fw::Result<HubClient> create(HubClientConfig config);

  // The path of the file in the cache's snapshot of the revision. `expected_sha256`, when given, is
  // checked before the file enters the cache. `abort` stops the fetch at its next look.
  fw::Result<std::filesystem::path> fetch(const std::string& repo_id, const std::string& revision,
                                          const std::string& filename,
                                          const std::optional<std::string>& expected_sha256,
                                          HubProgressReceiver& progress, const CancellationToken& abort) const;

 private:
  explicit HubClient(HubClientConfig config) : config_(std::move(config)) {}
  HubClientConfig config_;
};

}  // namespace tivok
