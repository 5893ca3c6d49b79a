#!/usr/bin/env bash
# Fuzzes the GGUF model loader with libFuzzer (needs Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_gguf_model_fuzz.sh [SECONDS]   (default 300)
# The kept corpus is tests/fixtures/gguf_fuzz/ (seeds written by write_gguf_seeds.cpp, plus inputs
# worth keeping); new coverage collects in build-fuzz/gguf_corpus/. Crashing inputs land in
# build-fuzz/crashes/; the script fails when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-300}"
ggml="$root/.deps/ggml"
mkdir -p "$out/gguf_corpus" "$out/crashes"
source "$root/tools/fuzz/vocrin_objects.sh"
clang++ "${flags[@]}" -fsanitize=fuzzer "$root/tools/fuzz/gguf_model_fuzz.cpp" "${objs[@]}" "${libs[@]}" \
  -o "$out/gguf_model_fuzz"
if [[ ! -f "$root/tests/fixtures/gguf_fuzz/whisper_en_f32.gguf" ]]; then
  clang++ "${flags[@]}" -DTIVOK_SOURCE_DIR="\"$root\"" "$root/tools/fuzz/write_gguf_seeds.cpp" "$root/tests/vocrin/kit/kit.cpp" "${objs[@]}" \
    "${libs[@]}" -lgtest -o "$out/write_gguf_seeds"
  mkdir -p "$root/tests/fixtures/gguf_fuzz"
  "$out/write_gguf_seeds" "$root/tests/fixtures/gguf_fuzz"
fi
cd "$out"
./gguf_model_fuzz -max_total_time="$seconds" -max_len=200000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" gguf_corpus "$root/tests/fixtures/gguf_fuzz"
