# Sourced by the fuzz scripts that link the whole speech library: sets `flags` (the instrumented
# compile flags), `objs` (every library source compiled once into $out/gguf_obj) and `libs`.
# Needs root, out and ggml set by the caller.
jobs="${TIVOK_JOBS:-3}"
mkdir -p "$out/gguf_obj"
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
