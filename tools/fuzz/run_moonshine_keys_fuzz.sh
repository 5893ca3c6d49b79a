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
jobs="${TIVOK_JOBS:-3}"
mkdir -p "$out/gguf_obj" "$out/moonshine_keys_corpus" "$out/crashes"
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
      -lkissfft-float -lz -lgomp -lgtest -lstdc++ -lpthread -ldl -lm)
clang++ "${flags[@]}" -fsanitize=fuzzer -DTIVOK_SOURCE_DIR="\"$root\"" "$root/tools/fuzz/moonshine_keys_fuzz.cpp" \
  "$root/tests/vocrin/kit/kit.cpp" "${objs[@]}" "${libs[@]}" -o "$out/moonshine_keys_fuzz"
cd "$out"
./moonshine_keys_fuzz -max_total_time="$seconds" -max_len=384 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" moonshine_keys_corpus "$root/tests/fixtures/moonshine_keys_fuzz"
