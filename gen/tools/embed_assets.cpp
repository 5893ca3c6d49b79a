// Compresses every file below a folder with Brotli and writes a C++ source holding the asset
// table: the compressed bytes (pulled in with .incbin, which keeps compile times short), the
// slots in perfect-hash order and the displacement pairs of the index.
//   embed_assets <input-dir> <output.cpp> <blob-dir> <function-name>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fw/siphash.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeysPerBucket = 5;

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Pair {
  uint32_t d1;
  uint32_t d2;
};

struct Index {
  uint64_t key = 0;
  std::vector<Pair> pairs;
  std::vector<size_t> slot_of;  // key index -> slot
};

// One attempt with `hash_key`: buckets from the largest down, each gets the first (d1, d2)
// that puts all its keys into free, distinct slots.
std::optional<Index> try_index(const std::vector<std::string>& keys, uint64_t hash_key) {
  const size_t n = keys.size();
  const size_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<fw::PhfHashes> hashes;
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < n; ++i) {
    hashes.push_back(fw::phf_hashes(hash_key, keys[i]));
    members[hashes.back().g % buckets].push_back(i);
  }
  std::vector<size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  Index index{hash_key, std::vector<Pair>(buckets, {0, 0}), std::vector<size_t>(n, 0)};
  std::vector<bool> taken(n, false);
  for (size_t b : order) {
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<size_t> slots;
        bool ok = true;
        for (size_t k : members[b]) {
          size_t s = fw::phf_slot(hashes[k], d1, d2, static_cast<uint32_t>(n));
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (size_t j = 0; j < slots.size(); ++j) {
          taken[slots[j]] = true;
          index.slot_of[members[b][j]] = slots[j];
        }
        index.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return index;
}

Index build_index(const std::vector<std::string>& keys) {
  // A fixed sequence of hash keys keeps the generated source the same from build to build.
  uint64_t key = 0x243f6a8885a308d3ULL;
  for (;;) {
    if (auto index = try_index(keys, key)) return *index;
    key = key * 6364136223846793005ULL + 1442695040888963407ULL;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_assets <input-dir> <output.cpp> <blob-dir> <function-name>\n";
    return 2;
  }
  fs::path in_dir = argv[1], out_cpp = argv[2], blob_dir = argv[3];
  std::string fn = argv[4];
  if (!fs::is_directory(in_dir)) {
    std::cerr << "embed_assets: " << in_dir << " is not a folder (build the web interface first)\n";
    return 1;
  }
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(in_dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  fs::create_directories(blob_dir);

  std::vector<std::string> keys;
  std::vector<size_t> sizes;
  std::ostringstream asm_part, digest;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string raw;
    if (!read_file(files[i], raw)) {
      std::cerr << "embed_assets: cannot read " << files[i] << "\n";
      return 1;
    }
    std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "embed_assets: brotli failed on " << files[i] << "\n";
      return 1;
    }
    packed.resize(packed_size);
    fs::path blob = blob_dir / ("asset" + std::to_string(i) + ".br");
    std::string existing;
    if (!read_file(blob, existing) || existing != packed)
      std::ofstream(blob, std::ios::binary).write(packed.data(), static_cast<std::streamsize>(packed.size()));
    std::string sym = fn + "_blob" + std::to_string(i);
    asm_part << "    \".global " << sym << "\\n\"\n    \"" << sym << ":\\n\"\n    \".incbin \\\""
             << fs::absolute(blob).string() << "\\\"\\n\"\n";
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a, so a changed file changes this source
    for (unsigned char c : packed) hash = (hash ^ c) * 1099511628211ULL;
    digest << "// " << std::hex << hash << std::dec << "\n";
    keys.push_back("/" + fs::relative(files[i], in_dir).generic_string());
    sizes.push_back(packed.size());
  }

  std::ostringstream src;
  src << "// Generated by embed_assets; do not edit.\n#include <cstdint>\n#include \"fw/assets.h\"\n\n" << digest.str();
  if (!files.empty())
    src << "\n__asm__(\n    \".section .rodata\\n\"\n" << asm_part.str() << "    \".previous\\n\");\n\n";
  src << "extern \"C\" {\n";
  for (size_t i = 0; i < files.size(); ++i) src << "extern const uint8_t " << fn << "_blob" << i << "[];\n";
  src << "}\n\nfw::AssetTable " << fn << "() {\n";
  if (files.empty()) {
    src << "  return {};\n}\n";
  } else {
    Index index = build_index(keys);
    std::vector<size_t> in_slot(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) in_slot[index.slot_of[k]] = k;
    src << "  static const fw::AssetDisplacement displacements[] = {\n";
    for (const auto& p : index.pairs) src << "      {" << p.d1 << "u, " << p.d2 << "u},\n";
    src << "  };\n  static const fw::AssetSlot slots[] = {\n";
    for (size_t s = 0; s < keys.size(); ++s) {
      size_t k = in_slot[s];
      src << "      {" << c_string(keys[k]) << ", " << keys[k].size() << "u, " << fn << "_blob" << k << ", "
          << sizes[k] << "u},\n";
    }
    src << "  };\n  return fw::AssetTable{0x" << std::hex << index.key << std::dec
        << "ULL, displacements, slots};\n}\n";
  }
  std::string text = src.str(), old;
  if (!read_file(out_cpp, old) || old != text) std::ofstream(out_cpp) << text;
  return 0;
}
