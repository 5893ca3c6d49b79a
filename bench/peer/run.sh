#!/usr/bin/env bash
# Runs the peer benchmarks (vocrin against ONNX Runtime on the same networks): the encoder and
# the decoder step; the Moonshine encoder; Moonshine streaming's encoder, decoder step and run (mss,
# at the Tiny geometry; `bench/mss_peer DIR --geometry medium` runs the Medium one); the speech-LLM
# families' whole runs (speech_llm: Qwen3-ASR, Voxtral, Canary-Qwen, Voxtral realtime and MOSS at
# real or stand-in widths, 2 + 2 layers); the Parakeet cache-aware stream step (pstream) and one Sortformer chunk
# (sortformer); the Cohere encoder at real widths (cohere, with --layers, default 4); these three
# are not part of all.
#   bench/peer/run.sh [encoder|decoder|moonshine|mss|speech_llm|pstream|sortformer|cohere|all] [runner options, e.g. --threads 1,2 --iters 10]
# BUILD_DIR (default ./build) must hold the built peer programs; PEER_CPUS (e.g. 0,1) pins the
# whole run with taskset; PEER_WORK (default a new temporary folder, removed at the end) keeps the
# models and their exports, which a later run reuses while the models are the same. Each table
# comes after a line with the instruction set and one core's FMA peak (kernel_bench's BM_FmaPeak,
# measured here). Q8_0 rows are timed against ONNX Runtime's own int8 form of the F32 export too
# (quantize_dynamic, from a virtual environment of ours in the cache made from
# requirements-int8.txt); PEER_INT8=0 leaves those rows out.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
WHAT=all
case "${1:-}" in encoder|decoder|moonshine|mss|speech_llm|pstream|sortformer|cohere|all) WHAT=$1; shift ;; esac
case "$WHAT" in
  pstream) cmake --build "$BUILD" --target parakeet_stream_peer >/dev/null ;;
  sortformer) cmake --build "$BUILD" --target sortformer_peer >/dev/null ;;
  all) cmake --build "$BUILD" --target encoder_peer decoder_peer moonshine_peer mss_peer speech_llm_peer >/dev/null ;;
  *) cmake --build "$BUILD" --target "${WHAT}_peer" >/dev/null ;;
esac
if [ -n "${PEER_WORK:-}" ]; then
  WORK="$PEER_WORK"
  mkdir -p "$WORK"
else
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
PIN=()
[ -n "${PEER_CPUS:-}" ] && PIN=(taskset -c "$PEER_CPUS")
cmake --build "$BUILD" --target kernel_bench >/dev/null
PEER_FMA_PEAK=$("${PIN[@]}" "$BUILD/bench/kernel_bench" --benchmark_filter='^BM_FmaPeak$' --benchmark_repetitions=5 \
  --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
print(f"{max(b[\"gflops\"] for b in json.load(sys.stdin)[\"benchmarks\"] if b.get(\"run_type\") == \"iteration\"):.0f}")')
export PEER_FMA_PEAK
if [ "${PEER_INT8:-1}" != 0 ]; then
  VENV=$(VENV_PYTHON=/usr/bin/python3 "$ROOT/scripts/venv.sh" "$ROOT/bench/peer/requirements-int8.txt" peer-int8)
  export PEER_INT8_PYTHON="$VENV/bin/python"
fi
echo "instruction set and peak: $(node -e "console.log(require('$ROOT/bench/peer/peer_util').machine())")"
if [ "$WHAT" = encoder ] || [ "$WHAT" = all ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/encoder_peer.js" "$BUILD/bench/encoder_peer" "$WORK/encoder" "$@"
fi
if [ "$WHAT" = decoder ] || [ "$WHAT" = all ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/decoder_peer.js" "$BUILD/bench/decoder_peer" "$WORK/decoder" "$@"
fi
if [ "$WHAT" = moonshine ] || [ "$WHAT" = all ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/moonshine_peer.js" "$BUILD/bench/moonshine_peer" "$WORK/moonshine" "$@"
fi
if [ "$WHAT" = mss ] || [ "$WHAT" = all ]; then
  OMP_WAIT_POLICY=passive "${PIN[@]}" "$BUILD/bench/mss_peer" "$WORK/mss" "$@"
fi
if [ "$WHAT" = speech_llm ] || [ "$WHAT" = all ]; then
  OMP_WAIT_POLICY=passive "${PIN[@]}" "$BUILD/bench/speech_llm_peer" "$WORK/speech_llm" "$@"
fi
if [ "$WHAT" = pstream ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/parakeet_stream_peer.js" "$BUILD/bench/parakeet_stream_peer" "$WORK/pstream" "$@"
fi
if [ "$WHAT" = sortformer ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/sortformer_peer.js" "$BUILD/bench/sortformer_peer" "$WORK/sortformer" "$@"
fi
if [ "$WHAT" = cohere ]; then
  "${PIN[@]}" node "$ROOT/bench/peer/cohere_peer.js" "$BUILD/bench/cohere_peer" "$WORK/cohere" "$@"
fi
