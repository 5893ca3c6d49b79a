#!/usr/bin/env bash
# The trained speech models the trained-weights tests run: hub checkpoints turned into model files
# by tools/convert/convert, in a cache folder kept between runs.
#   models.sh <cache folder>
# A file is made again when the converter changed. A model that cannot be fetched or converted
# fails the set-up with its name.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${1:?usage: models.sh <cache folder>}"
CONVERT="$ROOT/tools/convert/convert"
mkdir -p "$OUT"
[ -x "$CONVERT" ] || { echo "trained models: the converter $CONVERT is missing" >&2; exit 1; }
KEY=$(cat "$ROOT"/tools/convert/* 2>/dev/null | sha256sum | cut -c1-16)
# One conversion per file: hub id, type, file name.
MODELS=(
  "openai/whisper-tiny f32 whisper-tiny-f32.gguf"
  "openai/whisper-tiny f16 whisper-tiny-f16.gguf"
  "openai/whisper-tiny q8_0 whisper-tiny-q8_0.gguf"
  "openai/whisper-base q8_0 whisper-base-q8_0.gguf"
)
exec 9>"$OUT/.lock"
flock 9
failed=()
for m in "${MODELS[@]}"; do
  read -r hub type file <<<"$m"
  if [ -f "$OUT/$file" ] && [ "$(cat "$OUT/$file.key" 2>/dev/null)" = "$KEY" ]; then
    echo "trained models: $file is up to date"
    continue
  fi
  start=$(date +%s)
  rm -f "$OUT/$file" "$OUT/$file.key"
  if "$CONVERT" "$hub" "$OUT/tmp-$file" --type "$type" >"$OUT/$file.log" 2>&1; then
    mv "$OUT/tmp-$file" "$OUT/$file"
    echo "$KEY" >"$OUT/$file.key"
    echo "trained models: $hub ($type) -> $file in $(( $(date +%s) - start )) s"
  else
    rm -f "$OUT/tmp-$file"
    tail -20 "$OUT/$file.log" >&2
    echo "trained models: could not fetch or convert $hub ($type)" >&2
    failed+=("$hub ($type)")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "trained models: missing ${failed[*]}" >&2
  exit 1
fi
