#!/usr/bin/env bash
# Fuzzes the readers of the ONNX model folders' companion files (token tables, vocabularies,
# tokenizer.json, the streaming config) with libFuzzer (needs Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_onnx_folder_fuzz.sh [SECONDS] [OUT]   (default 300, build-fuzz)
# The first byte of an input picks the reader. The corpus grows in OUT/onnx_folder_corpus; the
# seeds live in tests/fixtures/onnx_folder_fuzz/. Crashing inputs land in OUT/crashes/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/onnx_folder_corpus" "$out/crashes"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/asr_onnx" -I"$root/base/include" $(pkg-config --cflags kissfft-float libpcre2-8) \
  -DTIVOK_ORT_BUILD_LIBRARY='""' \
  "$root/tools/fuzz/onnx_folder_fuzz.cpp" \
  $(find "$root/asr_onnx" -name '*.cpp' | sort) \
  "$root"/base/src/{ascii,log,log_filter,log_file,private_dirs,utf8}.cpp \
  $(pkg-config --libs kissfft-float libpcre2-8) -lfmt -lpthread -ldl -o "$out/onnx_folder_fuzz"
cd "$out"
./onnx_folder_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" onnx_folder_corpus "$root/tests/fixtures/onnx_folder_fuzz"
