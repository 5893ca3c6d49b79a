#!/usr/bin/env bash
# Accuracy and speed beside transformers and CTranslate2: converts whisper tiny, base and small at
# F32, F16 and Q8_0 with our converter, makes the peers' environment (requirements.txt beside this
# file), then runs accuracy.py pinned to THREADS CPUs (default 4, from CPU FIRST_CPU on).
#   bench/accuracy/run.sh [accuracy.py options]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/tivok-derizur/accuracy"
THREADS="${THREADS:-4}" FIRST_CPU="${FIRST_CPU:-0}" SIZES="${SIZES:-tiny,base,small}"
EXE="${TIVOK_BUILD_DIR:-$ROOT/build}/bin/tivok-derizur"
[ -x "$EXE" ] || { echo "accuracy: build the application first (./run.sh or ./test.sh)" >&2; exit 1; }
VENV=$("$ROOT/scripts/venv.sh" "$HERE/requirements.txt" accuracy/venv)
mkdir -p "$CACHE/models"
for size in ${SIZES//,/ }; do
  for type in f32 f16 q8_0; do
    out="$CACHE/models/whisper-$size-$type.gguf"
    [ -f "$out" ] || "$ROOT/tools/convert/convert" "openai/whisper-$size" "$out" --type "$type"
  done
done
exec taskset -c "$FIRST_CPU-$((FIRST_CPU + THREADS - 1))" "$VENV/bin/python" "$HERE/accuracy.py" \
  --ours "$EXE" --models "$CACHE/models" --work "$CACHE/work" --sizes "$SIZES" --threads "$THREADS" "$@"
