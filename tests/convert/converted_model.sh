#!/usr/bin/env bash
# Test set-up: converts hub checkpoint HUB_ID at TYPE into DIR once and prints the file's path.
#   converted_model.sh <hub id> <f32|f16|q8_0> <dir>
# The file is made again when the converter changed; a failed download fails naming the model.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -eq 3 ] || { echo "usage: converted_model.sh <hub id> <type> <dir>" >&2; exit 2; }
id="$1" type="$2" dir="$3"
out="$dir/$(basename "$id")-$type.gguf"
key=$(cat "$ROOT"/tools/convert/*.py "$ROOT/tools/convert/requirements.txt" | sha256sum | cut -c1-16)
if [ -f "$out" ] && [ "$(cat "$out.key" 2>/dev/null)" = "$key" ]; then
  echo "$out"
  exit 0
fi
mkdir -p "$dir"
rm -f "$out" "$out.key"
if ! "$ROOT/tools/convert/convert" "$id" "$out" --type "$type" >&2; then
  echo "converted_model: could not make $id ($type): its download or conversion failed (see above)" >&2
  exit 1
fi
echo "$key" > "$out.key"
echo "$out"
