#pragma once
// The source file and line of a code address of this executable, read from its DWARF line table
// (.debug_line). Opening maps the executable once; a lookup allocates nothing, takes no lock and
// calls only async-signal-safe functions, so a fatal-signal handler may use it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tivok {

struct SourceLine {
  // The folder and the file name as the line table gives them; `dir` is empty when the name is
  // absolute or the table names no folder. Both point into the mapped executable.
  std::string_view dir;
  std::string_view file;
  unsigned line = 0;
};

class LineTable {
 public:
  // Maps the running executable and finds its line table; false (and every lookup fails) when it
  // has none. Call once, before any lookup.
  bool open_self();
  // The same for an ELF image already in memory (for tests).
  bool open_image(const uint8_t* image, size_t size);

  bool ready() const { return line_ != nullptr; }

  // The row of the line table that covers `vaddr` (an address as linked, not as loaded).
  bool lookup(uint64_t vaddr, SourceLine& out) const;

  // The link address of a code address of this process, when it lies in the executable's code.
  bool to_link_address(uintptr_t pc, uint64_t& vaddr) const;

 private:
  const uint8_t* line_ = nullptr;
  size_t line_size_ = 0;
  const uint8_t* line_str_ = nullptr;
  size_t line_str_size_ = 0;
  const uint8_t* str_ = nullptr;
  size_t str_size_ = 0;
  uintptr_t bias_ = 0;
  static constexpr int kMaxRanges = 8;
  uintptr_t code_begin_[kMaxRanges] = {};
  uintptr_t code_end_[kMaxRanges] = {};
  int ranges_ = 0;
};

// "<last three path pieces>:<line>" of `dir` joined with `file` into `out` (NUL-terminated, cut at
// `cap`); '/' and '\' both split. Allocates nothing. Answers the length written.
size_t format_crash_record(std::string_view dir, std::string_view file, unsigned line, char* out, size_t cap);

}  // namespace tivok
