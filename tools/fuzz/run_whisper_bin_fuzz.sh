#!/usr/bin/env bash
# Fuzzes the legacy Whisper reader with libFuzzer (needs Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_whisper_bin_fuzz.sh [SECONDS]   (default 300)
# Crashing inputs land in build-fuzz/crashes/; copy them to tests/fixtures/whisper_bin_fuzz/ so
# the unit test replays them after the fix.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-300}"
ggml="$root/.deps/ggml"
mkdir -p "$out/corpus" "$out/crashes"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/vocrin/src" -I"$root/vocrin/include" -isystem "$ggml/src/ggml/include" \
  "$root/tools/fuzz/whisper_bin_fuzz.cpp" "$root/vocrin/src/whisper/whisper_bin.cpp" "$root/vocrin/src/core/logging.cpp" \
  "$ggml/build/ggml/src/libggml-base.a" -lgomp -lstdc++ -lpthread -lm -o "$out/whisper_bin_fuzz"
# Seeds: a small valid file and the kept fixtures.
/usr/bin/python3 - "$out/corpus/valid.bin" <<'PY'
import struct, sys
hp = [51865, 8, 8, 2, 1, 8, 8, 2, 1, 80, 1]
b = struct.pack("<I", 0x67676d6c) + struct.pack("<11i", *hp) + struct.pack("<2i", 80, 201)
b += struct.pack("<f", 0.5) * (80 * 201)
vocab = [b"a", b"", b"bc"]
b += struct.pack("<i", len(vocab)) + b"".join(struct.pack("<I", len(t)) + t for t in vocab)
for ttype, ne, name in ((0, [8], b"enc.ln.weight"), (1, [4, 2], b"dec.w"), (8, [32], b"q8")):
    n = 1
    for d in ne:
        n *= d
    size = {0: 4 * n, 1: 2 * n, 8: 34 * (n // 32)}[ttype]
    b += struct.pack("<3i", len(ne), len(name), ttype) + struct.pack(f"<{len(ne)}i", *ne) + name + bytes(size)
open(sys.argv[1], "wb").write(b)
PY
cp "$root"/tests/fixtures/whisper_bin_fuzz/crash-* "$out/corpus/" 2>/dev/null || true
cd "$out"
./whisper_bin_fuzz -max_total_time="$seconds" -max_len=70000 -artifact_prefix="$out/crashes/" corpus
