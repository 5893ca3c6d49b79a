// The device and model listings' lines.
#include <gtest/gtest.h>

#include "headless/headless.h"

namespace tivok {
namespace {

// Fills only the fields the listing tests need. The type defaults to 1 and is not visible in the
// expected lines; the kind printed there comes from the backend.
vocrin_cpp::VocrinDeviceInfo device(std::string name, std::string description, std::string backend, uint64_t memory,
                                    std::optional<int32_t> index, int32_t type = 1) {
  vocrin_cpp::VocrinDeviceInfo d;
  d.type = type;
  d.name = std::move(name);
  d.description = std::move(description);
  d.backend = std::move(backend);
  d.memory_total = memory;
  d.index = index;
  return d;
}

TEST(HeadlessListing, DeviceLines) {
  struct Case {
    vocrin_cpp::VocrinDeviceInfo device;
    std::string line;
  } cases[] = {
      {device("CUDA0", "RTX 4070", "cuda", 8ull << 30, 1), "index=1 kind=cuda name=RTX 4070 vram=8192MB"},
      {device("CPU", "", "cpu", 16ull << 30, 0, 0), "index=0 kind=cpu name=CPU vram=16384MB"},
      {device("iGPU", "", "vulkan", (3ull << 20) - 1, 2, 2), "index=2 kind=vulkan name=iGPU vram=2MB"},
      {device("Metal", "Apple M2", "metal", 0, std::nullopt), "index=- kind=metal name=Apple M2 vram=0MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_line(c.device), c.line);
  // An empty list gives one sentence and no heading.
  EXPECT_EQ(device_listing({}), std::vector<std::string>{"No vocrin compute devices registered."});
  EXPECT_EQ(device_listing({cases[1].device}),
            (std::vector<std::string>{"vocrin compute devices:", "  index=0 kind=cpu name=CPU vram=16384MB"}));
}

TEST(HeadlessListing, ModelColumnsLineUp) {
  EXPECT_EQ(model_listing({}), std::vector<std::string>{"No models available."});
  ModelInfo a, b;
  a.id = "small";
  a.name = "Small";
  a.is_downloaded = true;
  b.id = "parakeet-v3";
  b.name = "Parakeet V3";
  b.is_recommended = true;
  // The longest id sets the column: "parakeet-v3" has 11 characters, so "small" gets 6 spaces of
  // padding plus the 2 between columns.
  EXPECT_EQ(model_listing({a, b}), (std::vector<std::string>{"Available models (\u2713 = installed):",
                                                             "  \u2713  small        Small",
                                                             "     parakeet-v3  Parakeet V3  [recommended]"}));
  // A file name or a model's own name cannot forge a line or drive the terminal.
  ModelInfo evil;
  evil.id = "evil\nFAKE";
  evil.name = "red \x1b[31m";
  // The width is taken after escaping. The quoted id is 12 characters long, so "small" is now
  // followed by 7 + 2 = 9 spaces.
  EXPECT_EQ(model_listing({evil, a}), (std::vector<std::string>{"Available models (\u2713 = installed):",
                                                                "     \"evil\\nFAKE\"  \"red \\x1b[31m\"",
                                                                "  \u2713  small         Small"}));
}

}  // namespace
}  // namespace tivok
