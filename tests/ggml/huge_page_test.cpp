// Our change to the tensor library's CPU buffers: large ones start on a huge-page boundary and
// ask the kernel for huge pages.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The flags of the mapping that holds `p`, from /proc/self/smaps ("" when none does).
std::string vm_flags_at(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

TEST(GgmlCpuBuffer, LargeBuffersStartOnAHugePageAndAskForHugePages) {
  struct stat st{};
  if (stat("/sys/kernel/mm/transparent_hugepage", &st) != 0) GTEST_SKIP() << "this kernel has no huge pages";
  constexpr size_t kHuge = 2u << 20;
  ggml_backend_buffer_type_t cpu = ggml_backend_cpu_buffer_type();
  struct Case {
    size_t bytes;
    bool huge;
  };
  for (const Case c : {Case{64u << 20, true}, Case{(4u << 20) + 12345, true}, Case{1u << 20, false}}) {
    SCOPED_TRACE(c.bytes);
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(cpu, c.bytes);
    ASSERT_NE(buf, nullptr);
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(buf));
    // Every byte is there and keeps what was written.
    std::memset(base, 0x5a, c.bytes);
    EXPECT_EQ(base[0], 0x5a);
    EXPECT_EQ(base[c.bytes - 1], 0x5a);
    const std::string flags = vm_flags_at(base);
    ASSERT_FALSE(flags.empty());
    if (c.huge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % kHuge, 0u);
      EXPECT_NE(flags.find(" hg "), std::string::npos) << flags;
    } else {
      EXPECT_EQ(flags.find(" hg "), std::string::npos) << flags;
    }
    ggml_backend_buffer_free(buf);
  }
}

}  // namespace
