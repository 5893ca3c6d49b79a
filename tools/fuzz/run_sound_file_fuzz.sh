#!/usr/bin/env bash
# Fuzzes the sound-file decoder (FFmpeg's demuxers and decoders behind it) with libFuzzer (needs
# Debian clang and libclang-rt-14-dev).
#   tools/fuzz/run_sound_file_fuzz.sh [SECONDS] [OUT]   (default 300, build-fuzz)
# The corpus grows in OUT/sound_corpus; the seeds (short WAV, FLAC, MP3, Ogg and AAC files) live
# in tests/fixtures/sound_fuzz/. Crashing inputs land in OUT/crashes/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-300}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/sound_corpus" "$out/crashes"
ff=(libavformat libavcodec libswresample libavutil)
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" -I"$root/base/include" $(pkg-config --cflags "${ff[@]}") \
  "$root/tools/fuzz/sound_file_fuzz.cpp" "$root/src/audio_toolkit/audio/sound_decoder.cpp" \
  "$root"/base/src/{ascii,log,log_filter,log_file,private_dirs,utf8}.cpp \
  $(pkg-config --libs "${ff[@]}") -lfmt -lpthread -o "$out/sound_file_fuzz"
cd "$out"
./sound_file_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/crashes/" sound_corpus "$root/tests/fixtures/sound_fuzz"
