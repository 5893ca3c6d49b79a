#!/usr/bin/env bash
# Runs the encoder peer benchmark (vocrin against ONNX Runtime on the same network).
#   bench/peer/run.sh [--threads 1,2,4] [--iters 10]
# BUILD_DIR (default ./build) must hold the built encoder_peer; PEER_CPUS (e.g. 0-3) pins the
# whole run with taskset.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD" --target encoder_peer >/dev/null
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
PIN=()
[ -n "${PEER_CPUS:-}" ] && PIN=(taskset -c "$PEER_CPUS")
"${PIN[@]}" node "$ROOT/bench/peer/encoder_peer.js" "$BUILD/bench/encoder_peer" "$WORK" "$@"
