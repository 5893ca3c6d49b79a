#!/usr/bin/env bash
# Fuzzes the settings reader with libFuzzer (needs Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_settings_fuzz.sh [SECONDS] [OUT]   (default 300, build-fuzz)
# The corpus grows in OUT/settings_corpus and is kept between runs; the seeds and any crashing
# inputs worth keeping live in tests/fixtures/settings_fuzz/ (replayed by the unit tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/settings_corpus" "$out/crashes"
pkg() { pkg-config "$@"; }
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/base/include" -I"$root/framework/include" -I"$root/platform/include" \
  $(pkg --cflags icu-uc) \
  "$root/tools/fuzz/settings_reader_fuzz.cpp" \
  "$root"/src/settings/{app_settings_json,data_dir,defaults,enums,record_io,records,store}.cpp \
  "$root/src/chinese_script.cpp" "$root/framework/src/kv_store.cpp" \
  "$root"/src/llm/{model_catalog,embedded_models_json}.cpp "$root/src/llm_client/strict_json.cpp" \
  "$root"/base/src/{ascii,log,log_filter,log_file,json_depth,json_read,json_writer,private_dirs,utf8}.cpp \
  "$root/platform/src/credentials/fake/memory_credential_store.cpp" \
  $(pkg --libs icu-uc) -lfmt -lpthread -o "$out/settings_reader_fuzz"
cd "$out"
./settings_reader_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" settings_corpus "$root/tests/fixtures/settings_fuzz"
