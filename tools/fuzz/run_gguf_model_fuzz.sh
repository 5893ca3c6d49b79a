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
jobs="${TIVOK_JOBS:-3}"
mkdir -p "$out/gguf_obj" "$out/gguf_corpus" "$out/crashes"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/vocrin/src" -I"$root/vocrin/include" -I"$root/vocrin/ggml_ext/include" -I"$root/vocrin/ggml_ext/src"
       -I"$root/tests/vocrin" -I"$root/tests" -isystem "$ggml/src/ggml/include"
       $(pkg-config --cflags kissfft-float))
export out root
compile() {  # source -> object, rebuilt when the source or a header of the library is newer
  local src="$1" obj="$out/gguf_obj/$(echo "$1" | sed "s|$root/||; s|/|_|g").o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$(find "$root/vocrin" -name '*.h' -newer "$obj" -print -quit)" ]]; then
    clang++ "${@:2}" -c "$src" -o "$obj"
  fi
  echo "$obj"
}
export -f compile
mapfile -t objs < <(find "$root/vocrin/src" "$root/vocrin/ggml_ext/src" -name '*.cpp' | sort |
  xargs -P "$jobs" -I{} bash -c 'compile "$@"' _ {} "${flags[@]}" | sort)
libs=("$ggml/build/ggml/src/libggml.a" "$ggml/build/ggml/src/libggml-cpu.a" "$ggml/build/ggml/src/libggml-base.a"
      -lkissfft-float -lz -lgomp -lstdc++ -lpthread -ldl -lm)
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
