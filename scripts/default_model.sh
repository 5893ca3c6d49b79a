#!/usr/bin/env bash
# First start: when the application's models folder holds no speech model, makes one with the
# checkpoint converter. Called by setup.sh --app; always exits 0 (the application starts anyway).
#   TIVOK_DEFAULT_MODEL  unset: openai/whisper-base at q8_0; "none": nothing; otherwise a hub id
#                        (or checkpoint folder), a type (f32, f16, q8_0) or both as "<id>:<type>"
#   TIVOK_BUILD_DIR      where the executable is (a portable build keeps its data beside it)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TIVOK_BUILD_DIR:-$ROOT/build}"
DEFAULT_ID="openai/whisper-base" DEFAULT_TYPE="q8_0"
say() { echo "setup: $*" >&2; }

choice="${TIVOK_DEFAULT_MODEL:-}"
[ "$choice" = "none" ] && exit 0
id="$DEFAULT_ID" type="$DEFAULT_TYPE"
case "$choice" in
  "") ;;
  f32|f16|q8_0) type="$choice" ;;
  *:f32|*:f16|*:q8_0) id="${choice%:*}" type="${choice##*:}" ;;
  *) id="$choice" ;;
esac

# The data folder the application will use: a portable build's Data folder beside the executable,
# else XDG_DATA_HOME (when absolute) or ~/.local/share, with the application's folder in it.
exe_dir="$BUILD_DIR/bin"
portable=0
if [ -e "$exe_dir/portable" ]; then
  marker=$(cat "$exe_dir/portable" 2>/dev/null || true)
  marker="${marker#"${marker%%[![:space:]]*}"}"
  if [[ "$marker" == "Tivok Derizur Portable Mode"* ]] || [ -d "$exe_dir/Data" ]; then portable=1; fi
fi
if [ "$portable" = 1 ]; then
  data="$exe_dir/Data"
elif [ -n "${XDG_DATA_HOME:-}" ] && [[ "$XDG_DATA_HOME" == /* ]]; then
  data="$XDG_DATA_HOME/app.tivok.derizur"
else
  data="${HOME:-/tmp}/.local/share/app.tivok.derizur"
fi
models="$data/models"

# Any model the application would list from the folder: a model file or a model folder.
if [ -d "$models" ] && [ -n "$(find "$models" -mindepth 1 -maxdepth 1 \( -name '*.gguf' -o -type d \) \
      ! -name '.*' -print -quit 2>/dev/null)" ]; then
  exit 0
fi

out="$models/$(basename "$id")-$type.gguf"
size=""
[ "$id:$type" = "$DEFAULT_ID:$DEFAULT_TYPE" ] && size=", about 80 MiB"
say "no speech model yet: making $id ($type$size) into $out (TIVOK_DEFAULT_MODEL names another, or none)"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
TIVOK_CONVERT_REPORT="$report" "$ROOT/tools/convert/convert" "$id" "$out" --type "$type"
rc=$?
if [ $rc -ne 0 ]; then
  reason=$(head -n1 "$report" 2>/dev/null)
  [ -n "$reason" ] || reason="the converter stopped (exit $rc)"
  say "no default speech model: ${reason#convert: }; the application starts without one (run ./run.sh again when online, choose a model in the application, or set TIVOK_DEFAULT_MODEL=none)"
fi
exit 0
