#!/usr/bin/env bash
# Fuzzes the WAV reader with libFuzzer (needs Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_wav_reader_fuzz.sh [SECONDS] [OUT]   (default 300, build-fuzz)
# The corpus grows in OUT/wav_corpus and is kept between runs; the seeds live in
# tests/fixtures/wav_fuzz/. Crashing inputs land in OUT/crashes/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/wav_corpus" "$out/crashes"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/base/include" \
  "$root/tools/fuzz/wav_reader_fuzz.cpp" "$root/src/audio_toolkit/audio/utils.cpp" \
  "$root"/base/src/{ascii,log,log_filter,log_file,private_dirs,utf8}.cpp \
  -lfmt -lpthread -o "$out/wav_reader_fuzz"
cd "$out"
./wav_reader_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" wav_corpus "$root/tests/fixtures/wav_fuzz"
