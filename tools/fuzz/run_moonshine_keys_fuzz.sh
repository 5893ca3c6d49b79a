#!/usr/bin/env bash
# Fuzzes the Moonshine family's GGUF keys with libFuzzer (needs Debian clang and libclang-rt-14-dev):
# each input edits the keys of a tiny valid model before it is loaded and run.
#   tools/fuzz/run_moonshine_keys_fuzz.sh [SECONDS] [OUT]   (default 300, build-fuzz)
# The corpus grows in OUT/moonshine_keys_corpus; the seeds (key edits) live in
# tests/fixtures/moonshine_keys_fuzz/. Crashing inputs land in OUT/crashes/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="${2:-$root/build-fuzz}"
ggml="$root/.deps/ggml"
mkdir -p "$out/moonshine_keys_corpus" "$out/crashes"
source "$root/tools/fuzz/vocrin_objects.sh"
clang++ "${flags[@]}" -fsanitize=fuzzer -DTIVOK_SOURCE_DIR="\"$root\"" "$root/tools/fuzz/moonshine_keys_fuzz.cpp" \
  "$root/tests/vocrin/kit/kit.cpp" "${objs[@]}" "${libs[@]}" -lgtest -o "$out/moonshine_keys_fuzz"
cd "$out"
./moonshine_keys_fuzz -max_total_time="$seconds" -max_len=384 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" moonshine_keys_corpus "$root/tests/fixtures/moonshine_keys_fuzz"
