/*
 * Unpacks a gzip-compressed tar from an open descriptor into a folder, streaming each entry from a
 * libarchive reader to a libarchive disk writer. Before an entry is written, its path, link
 * target, type and announced size are checked; its data is then counted block by block against the
 * limits. The first violation or failure ends the run with an error, and entries written before it
 * stay in the folder for the caller to deal with.
 */
#include "managers/model/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace tivok {
namespace fs = std::filesystem;

namespace {

// A relative path with no ".." part (after dropping "." parts).
bool stays_inside(const fs::path& p) {
  // Returns false for `a/../b` too, although it would end up inside: any ".." part is refused.
  // `./m/a.bin` counts two parts and passes, while a bare `.` counts none and fails because it
  // names nothing beneath the folder.
  if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  int depth = 0;
  for (const auto& part : p) {
    if (part == "..") return false;
    if (part != "." && !part.empty()) ++depth;
  }
  return depth > 0;
}

// A symbolic link at `entry` pointing to `target` resolves inside the folder.
bool link_stays_inside(const fs::path& entry, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  // The depth starts at the folder holding the link, because a symbolic link is resolved from
  // there. For `a/b/link` it is 2: `../../x` goes 1, 0, 1 and passes, `../../../x` reaches -1 and
  // fails. The check runs at every part, so a path that leaves and comes back is refused as well.
  int depth = 0;
  for (const auto& part : entry.parent_path())
    if (part != "." && !part.empty()) ++depth;
  for (const auto& part : target) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

std::string error_of(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

}  // namespace

UnpackLimits unpack_limits(uint64_t archive_bytes) {
  // Model files hardly compress: eight times the archive is far beyond any model, and a small
  // archive still gets room for its folder's text files.
  constexpr uint64_t kFloor = uint64_t{16} << 20;
  UnpackLimits limits;
  // An archive of 1 MiB may unpack to 16 + 8 = 24 MiB.
  limits.max_bytes = kFloor + 8 * archive_bytes;
  limits.max_entries = 10'000;
  return limits;
}

fw::Result<UnpackSummary> unpack_tar_gz(int fd, const fs::path& target, const UnpackLimits& limits) {
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Entry names are checked below and then made absolute beneath `target`.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Reading starts at the descriptor's current position, and libarchive does not close it: it
  // stays the caller's.
  if (archive_read_open_fd(in.get(), fd, 32768) != ARCHIVE_OK) return fw::err("{}", error_of(in.get()));

  UnpackSummary summary;
  uint64_t entries = 0;
  auto too_large = [&] { return fw::err("the archive unpacks to more than {} bytes", limits.max_bytes); };
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; mere warnings let the unpacking go on, here and in
    // the calls below.
    if (r < ARCHIVE_WARN) return fw::err("{}", error_of(in.get()));
    if (++entries > limits.max_entries) return fw::err("the archive holds more than {} entries", limits.max_entries);
    const char* raw = archive_entry_pathname(entry);
    fs::path name = raw ? raw : "";
    if (!stays_inside(name)) return fw::err("unsafe entry path '{}'", name.string());
    const mode_t type = archive_entry_filetype(entry);
    // A hard link names another entry from the root of the archive, not from its own folder. It is
    // therefore checked like an entry path and placed beneath `target`, whereas a symbolic link
    // keeps its relative text.
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!stays_inside(hard)) return fw::err("unsafe link '{}' -> '{}'", name.string(), hard);
      archive_entry_set_hardlink(entry, (target / hard).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_stays_inside(name, to))
        return fw::err("unsafe link '{}' -> '{}'", name.string(), to ? to : "");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      // Devices, FIFOs and sockets end here; only files, folders and links are unpacked.
      return fw::err("unsupported entry type for '{}'", name.string());
    }
    archive_entry_set_pathname(entry, (target / name).c_str());
    // The model is the user's alone, whatever modes the archive names.
    if (type == AE_IFDIR) archive_entry_set_perm(entry, 0700);
    if (type == AE_IFREG) archive_entry_set_perm(entry, 0600);
    // The announced size first, then what the blocks really hold.
    const la_int64_t announced = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // `summary.bytes` never exceeds `max_bytes`, so the subtraction cannot wrap. The negative case
    // is tested first because the cast would make it a huge number.
    if (announced < 0 || uint64_t(announced) > limits.max_bytes - summary.bytes) return too_large();

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fw::err("{}", error_of(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return fw::err("{}", error_of(in.get()));
        // The offset is bounded as well, since a sparse file can place a small block far out. With
        // a limit of 100 and 40 bytes written, a block of 50 fits the remaining 60 and may start
        // no later than 50. The size test comes first so that `max_bytes - size` cannot wrap.
        if (offset < 0 || size > limits.max_bytes - summary.bytes || uint64_t(offset) > limits.max_bytes - size)
          return too_large();
        summary.bytes += size;
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fw::err("{}", error_of(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fw::err("{}", error_of(out.get()));
    // Hard links add no file of their own, so they are left out of the count.
    if (type == AE_IFREG && !archive_entry_hardlink(entry)) ++summary.files;
  }
  // Closing applies the folder times and modes that libarchive puts off until the contents are
  // written, so it can still fail and is checked before success is reported.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return fw::err("{}", error_of(out.get()));
  return summary;
}

}  // namespace tivok
