/*
 * Turns a code address of the running executable into a source folder, file and line by reading
 * the DWARF line tables in its own ELF file, and formats such a place as a short text. Opening
 * records the executable address ranges, maps the file and remembers where its debug sections lie.
 * A runtime address is first converted to its link-time value, which the lookup then searches for
 * unit by unit. Results are views into the mapped image, not copies, so the image must outlive
 * both the table and what it returned.
 */
#include "tivok/line_table.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tivok {
namespace {

// A bounds-checked cursor over a section; a read past the end sets `bad` and yields zeros.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Stays set once a read fails, so a caller can do several reads and test it once afterwards.
  bool bad = false;

  bool has(size_t n) {
    // Compares `n` with the bytes left instead of forming `p + n`, so a huge length from the data
    // cannot overflow the pointer.
    if (bad || static_cast<size_t>(end - p) < n) bad = true;
    return !bad;
  }
  // Reads little-endian, byte by byte, so `p` needs no alignment: 0x34 0x12 gives 0x1234. `n` must
  // be at most 8, since a wider shift is undefined.
  uint64_t fixed(size_t n) {
    if (!has(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += n;
    return v;
  }
  // Seven bits per byte, lowest first, and the top bit says more follow: 0x80 0x01 gives 128. Bits
  // beyond 64 are dropped, but their bytes are still consumed.
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0; has(1); shift += 7) {
      const uint8_t b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return 0;
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (!has(1)) return 0;
      b = *p++;
      if (shift < 64) v |= static_cast<int64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign and is extended upwards: the single byte 0x7f reads as
    // 127, then 127 - 128 gives -1.
    if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
    return v;
  }
  // The view excludes the terminator while the cursor moves past it. An empty result means either
  // an empty string or a missing terminator; only `bad` tells them apart.
  std::string_view cstr() {
    const uint8_t* start = p;
    while (p < end && *p != 0) ++p;
    if (p >= end) {
      bad = true;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    ++p;
    return s;
  }
  void skip(uint64_t n) {
    if (has(n)) p += n;
  }
};

// A missing section, an offset outside it or an unterminated string gives an empty view, and no
// reader is marked bad.
std::string_view string_at(const uint8_t* section, size_t size, uint64_t offset) {
  if (section == nullptr || offset >= size) return {};
  const char* s = reinterpret_cast<const char*>(section + offset);
  const void* nul = std::memchr(s, 0, size - offset);
  if (nul == nullptr) return {};
  return {s, static_cast<size_t>(static_cast<const char*>(nul) - s)};
}

// DWARF form codes, which say how a table value is encoded and so how many bytes to consume.
constexpr uint8_t kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
                  kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f, kFormUdata = 0x0f;
constexpr uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;

struct Entry {
  std::string_view path;
  uint64_t dir = 0;
};

int self_phdr(dl_phdr_info* info, size_t, void* data) {
  // The first object reported is the executable itself.
  auto* out = static_cast<dl_phdr_info*>(data);
  *out = *info;
  // A non-zero result stops `dl_iterate_phdr` after this first object.
  return 1;
}

}  // namespace

size_t format_crash_record(std::string_view dir, std::string_view file, unsigned line, char* out, size_t cap) {
  if (cap == 0) return 0;
  // The pieces of dir + "/" + file, the last three kept.
  std::string_view pieces[3];
  int count = 0;
  auto take = [&](std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      // The end of the text acts as a last separator, so the final piece is taken too; empty
      // pieces from doubled separators are skipped.
      if (i == text.size() || text[i] == '/' || text[i] == '\\') {
        if (i > start) {
          if (count == 3) {
            pieces[0] = pieces[1];
            pieces[1] = pieces[2];
            count = 2;
          }
          pieces[count++] = text.substr(start, i - start);
        }
        start = i + 1;
      }
    }
  };
  // An absolute file name already holds its folders, so `dir` would only add wrong ones.
  const bool absolute = !file.empty() && (file.front() == '/' || file.front() == '\\');
  if (!absolute) take(dir);
  take(file);
  size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s)
      if (n + 1 < cap) out[n++] = c;
  };
  for (int i = 0; i < count; ++i) {
    if (i > 0) put("/");
    put(pieces[i]);
  }
  put(":");
  char digits[12];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0 && d < 12);
  while (d > 0) {
    const char c = digits[--d];
    put(std::string_view(&c, 1));
  }
  out[n] = '\0';
  return n;
}

bool LineTable::open_self() {
  dl_phdr_info self{};
  dl_iterate_phdr(self_phdr, &self);
  // The difference between where the executable was loaded and the addresses it was linked at;
  // zero for one loaded at its link addresses.
  bias_ = self.dlpi_addr;
  for (int i = 0; i < self.dlpi_phnum && ranges_ < kMaxRanges; ++i) {
    const auto& ph = self.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    code_begin_[ranges_] = bias_ + ph.p_vaddr;
    code_end_[ranges_] = bias_ + ph.p_vaddr + ph.p_memsz;
    ++ranges_;
  }
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void* map = MAP_FAILED;
  // A mapping stays valid after its descriptor is closed, so the descriptor need not be kept.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  // The mapping lives as long as the process: a crash may come at any time.
  return open_image(static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
}

bool LineTable::open_image(const uint8_t* image, size_t size) {
  if (size < sizeof(Elf64_Ehdr) || std::memcmp(image, ELFMAG, SELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64)
    return false;
  Elf64_Ehdr eh;
  // Headers are copied out, so the image needs no particular alignment.
  std::memcpy(&eh, image, sizeof eh);
  // The offset is checked before it is subtracted, and the room left is divided by the entry size
  // rather than the count multiplied, so no bogus header value can wrap the test.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      eh.e_shoff > size || (size - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
    return false;
  auto section = [&](int i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image + eh.e_shoff + static_cast<size_t>(i) * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  if (names.sh_offset > size || names.sh_size > size - names.sh_offset) return false;
  for (int i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    // NOBITS sections have no bytes in the file, and compressed ones cannot be parsed in place. A
    // compressed .debug_line is therefore treated as absent.
    if (sh.sh_type == SHT_NOBITS || (sh.sh_flags & SHF_COMPRESSED) || sh.sh_offset > size ||
        sh.sh_size > size - sh.sh_offset)
      continue;
    const std::string_view name = string_at(image + names.sh_offset, names.sh_size, sh.sh_name);
    const uint8_t* data = image + sh.sh_offset;
    if (name == ".debug_line") line_ = data, line_size_ = sh.sh_size;
    else if (name == ".debug_line_str") line_str_ = data, line_str_size_ = sh.sh_size;
    else if (name == ".debug_str") str_ = data, str_size_ = sh.sh_size;
  }
  // Only the line section is required; without the string sections, names that refer to them come
  // out empty.
  return line_ != nullptr;
}

// Needs the ranges that `open_self` records. An address outside them, such as one in a shared
// library, gives false and leaves `vaddr` untouched.
bool LineTable::to_link_address(uintptr_t pc, uint64_t& vaddr) const {
  for (int i = 0; i < ranges_; ++i)
    if (pc >= code_begin_[i] && pc < code_end_[i]) {
      vaddr = pc - bias_;
      return true;
    }
  return false;
}

// `target` is a link-time address, as `to_link_address` yields, not a runtime one.
bool LineTable::lookup(uint64_t target, SourceLine& out) const {
  Reader units{line_, line_ + line_size_};
  while (line_ != nullptr && !units.bad && units.p < units.end) {
    // Unit header.
    uint64_t length = units.fixed(4);
    size_t offset_size = 4;
    // This value is DWARF's mark for the 64-bit format: the real length follows in eight bytes,
    // and section offsets in the unit are eight bytes wide too.
    if (length == 0xffffffffu) {
      length = units.fixed(8);
      offset_size = 8;
    }
    // Without a believable length the next unit cannot be found, so the whole search ends. Later
    // faults in a unit only skip that unit.
    if (units.bad || length > static_cast<size_t>(units.end - units.p)) return false;
    const uint8_t* unit_end = units.p + length;
    Reader r{units.p, unit_end};
    // Moved on before the unit is parsed, so each `continue` below lands on the next unit.
    units.p = unit_end;

    const unsigned version = static_cast<unsigned>(r.fixed(2));
    if (version < 2 || version > 5) continue;
    if (version >= 5) r.skip(2);  // address and segment selector sizes
    const uint64_t header_length = r.fixed(offset_size);
    if (r.bad || header_length > static_cast<size_t>(r.end - r.p)) continue;
    // Taken from the header length, so the program is found without parsing the tables in front of
    // it.
    const uint8_t* program = r.p + header_length;
    const unsigned min_inst = static_cast<unsigned>(r.fixed(1));
    if (version >= 4) r.skip(1);  // operations per instruction: VLIW only
    r.skip(1);                    // default is_stmt
    const int line_base = static_cast<int8_t>(r.fixed(1));
    const unsigned line_range = static_cast<unsigned>(r.fixed(1));
    const unsigned opcode_base = static_cast<unsigned>(r.fixed(1));
    // `line_range` is a divisor below, and an `opcode_base` of 0 would make the subtraction that
    // follows wrap.
    if (r.bad || line_range == 0 || opcode_base == 0) continue;
    // Operand counts for opcodes 1 to `opcode_base` - 1, hence the index `op - 1` further down.
    const uint8_t* opcode_lengths = r.p;
    r.skip(opcode_base - 1);
    if (r.bad) continue;
    const Reader tables = r;  // the folder and file tables, read again once a row matches

    // Run the program; the row before the first one past `target` in the same sequence covers it.
    Reader pr{program, unit_end};
    uint64_t address = 0, file = 1, line = 1;
    bool have_prev = false;
    uint64_t prev_address = 0, prev_file = 0, prev_line = 0;
    bool found = false;
    uint64_t found_file = 0, found_line = 0;
    auto row = [&](bool end_sequence) {
      if (have_prev && prev_address <= target && target < address) {
        found = true;
        found_file = prev_file;
        found_line = prev_line;
      }
      have_prev = !end_sequence;
      prev_address = address, prev_file = file, prev_line = line;
    };
    while (!found && !pr.bad && pr.p < pr.end) {
      const unsigned op = static_cast<unsigned>(pr.fixed(1));
      if (op >= opcode_base) {
        // One byte moves both address and line. With base 13, line base -5 and range 14, opcode 75
        // gives 62: the address grows by 4 instruction units and the line by -5 + 6 = 1.
        const unsigned adjusted = op - opcode_base;
        address += static_cast<uint64_t>(min_inst) * (adjusted / line_range);
        line += static_cast<int64_t>(line_base) + static_cast<int64_t>(adjusted % line_range);
        row(false);
        continue;
      }
      switch (op) {
        case 0: {  // extended
          const uint64_t len = pr.uleb();
          if (len == 0 || !pr.has(len)) {
            pr.bad = true;
            break;
          }
          // The next opcode is located by the stated length, so unknown extended opcodes are
          // stepped over whole.
          const uint8_t* next = pr.p + len;
          const unsigned sub = static_cast<unsigned>(pr.fixed(1));
          if (sub == 1) {  // end of sequence
            row(true);
            address = 0, file = 1, line = 1;
          } else if (sub == 2) {  // set address
            address = pr.fixed(len - 1 > 8 ? 8 : len - 1);
          }
          pr.p = next;
          break;
        }
        case 1: row(false); break;                                    // copy
        case 2: address += pr.uleb() * min_inst; break;               // advance pc
        case 3: line += static_cast<uint64_t>(pr.sleb()); break;      // advance line
        case 4: file = pr.uleb(); break;                              // set file
        // Advances the address as special opcode 255 would, but leaves the line alone and adds no
        // row.
        case 8: address += static_cast<uint64_t>(min_inst) * ((255 - opcode_base) / line_range); break;
        // This operand is a plain two-byte number and, unlike the other advances, is not scaled by
        // `min_inst`.
        case 9: address += pr.fixed(2); break;                        // fixed advance pc
        default:
          // Opcodes that do not affect address, file or line are skipped by reading as many
          // operands as the header declares for them.
          for (unsigned i = 0; i < opcode_lengths[op - 1]; ++i) pr.uleb();
          break;
      }
    }
    if (!found) continue;
    if (found_line == 0 || found_line > 0xffffffffu) return false;

    // The file entry and its folder.
    Reader t = tables;
    Entry file_entry, dir_entry;
    bool have_file = false, have_dir = false;
    if (version >= 5) {
      auto read_entries = [&](uint64_t wanted, Entry& out_entry, bool& have) {
        uint64_t formats[2 * 16];
        const unsigned format_count = static_cast<unsigned>(t.fixed(1));
        // `formats` has room for 16 pairs of content type and form.
        if (format_count > 16) return false;
        for (unsigned i = 0; i < format_count; ++i) {
          formats[2 * i] = t.uleb();
          formats[2 * i + 1] = t.uleb();
        }
        const uint64_t count = t.uleb();
        for (uint64_t n = 0; n < count && !t.bad; ++n) {
          Entry e;
          for (unsigned i = 0; i < format_count; ++i) {
            const uint64_t content = formats[2 * i];
            std::string_view text;
            uint64_t value = 0;
            // Every value is consumed, wanted or not, because the next one starts where it ends.
            // An unknown form has an unknown size, so reading stops there.
            switch (formats[2 * i + 1]) {
              case kFormString: text = t.cstr(); break;
              case kFormLineStrp: text = string_at(line_str_, line_str_size_, t.fixed(offset_size)); break;
              case kFormStrp: text = string_at(str_, str_size_, t.fixed(offset_size)); break;
              case kFormUdata: value = t.uleb(); break;
              case kFormData1: value = t.fixed(1); break;
              case kFormData2: value = t.fixed(2); break;
              case kFormData4: value = t.fixed(4); break;
              case kFormData8: value = t.fixed(8); break;
              case kFormData16: t.skip(16); break;
              case kFormBlock: t.skip(t.uleb()); break;
              default: return false;
            }
            if (content == kLnctPath) e.path = text;
            if (content == kLnctDirectoryIndex) e.dir = value;
          }
          // The loop continues after a match, so the cursor ends up behind this table, at the
          // start of the next one.
          if (n == wanted) {
            out_entry = e;
            have = true;
          }
        }
        return !t.bad;
      };
      Entry unused;
      bool unused_have = false;
      // Folders first; which one is needed is known only after the files are read.
      const Reader dirs = t;
      // No entry has this index, so the call only moves past the folder table to the files.
      if (!read_entries(UINT64_MAX, unused, unused_have)) continue;
      if (!read_entries(found_file, file_entry, have_file) || !have_file) continue;
      t = dirs;
      // Version 5 numbers folders and files from 0, as `n` does. A folder index beyond the table
      // leaves `have_dir` false, and the result then has an empty folder.
      if (!read_entries(file_entry.dir, dir_entry, have_dir)) continue;
    } else {
      // Folders are numbered from 1 and files from 1; folder 0 is the unit's own folder.
      const Reader dirs = t;
      bool more = true;
      while (!t.bad && more) more = !t.cstr().empty();  // past the folder names
      for (uint64_t n = 1; !t.bad; ++n) {
        const std::string_view name = t.cstr();
        if (name.empty()) break;
        Entry e{name, t.uleb()};
        // The modification time and file size, read only to reach the next entry.
        t.uleb(), t.uleb();
        if (n == found_file) {
          file_entry = e;
          have_file = true;
          break;
        }
      }
      if (!have_file) continue;
      t = dirs;
      // Folder 0 is not listed in these older versions, so the loop is skipped and the folder
      // stays empty.
      for (uint64_t n = 1; !t.bad && file_entry.dir != 0; ++n) {
        const std::string_view name = t.cstr();
        if (name.empty()) break;
        if (n == file_entry.dir) {
          dir_entry.path = name;
          have_dir = true;
          break;
        }
      }
    }
    out.dir = have_dir ? dir_entry.path : std::string_view();
    out.file = file_entry.path;
    out.line = static_cast<unsigned>(found_line);
    return !out.file.empty();
  }
  return false;
}

}  // namespace tivok
