#!/usr/bin/env bash
# The trained chat model of the formatter tests: HuggingFaceTB/SmolLM2-135M-Instruct from the hub,
# turned into a Q8_0 GGUF by the converter of the llama.cpp source that the set-up unpacks, in a
# Python environment of ours made from requirements-gguf.txt. Kept in the cache folder.
#   chat_model.sh <cache folder> <llama.cpp source folder>
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT="${1:?usage: chat_model.sh <cache folder> <llama.cpp source>}"
SRC="${2:?usage: chat_model.sh <cache folder> <llama.cpp source>}"
HUB_ID="HuggingFaceTB/SmolLM2-135M-Instruct"
FILE="smollm2-135m-instruct-q8_0.gguf"
[ -f "$SRC/convert_hf_to_gguf.py" ] || { echo "chat model: no convert_hf_to_gguf.py in $SRC (run the set-up)" >&2; exit 1; }
KEY=$( (sha256sum "$HERE/requirements-gguf.txt"; readlink -f "$SRC") | sha256sum | cut -c1-16)
mkdir -p "$OUT"
exec 9>"$OUT/.chat.lock"
flock 9
if [ -f "$OUT/$FILE" ] && [ "$(cat "$OUT/$FILE.key" 2>/dev/null)" = "$KEY" ]; then
  echo "chat model: $FILE is up to date"
  exit 0
fi
VENV=$("$HERE/../../scripts/venv.sh" "$HERE/requirements-gguf.txt" venv-gguf) \
  || { echo "chat model: installing the converter's Python packages failed" >&2; exit 1; }
start=$(date +%s)
CHECKPOINT=$("$VENV/bin/python" -c "import sys; from huggingface_hub import snapshot_download
print(snapshot_download(sys.argv[1], allow_patterns=['*.json', '*.safetensors', '*.txt', '*.model']))" "$HUB_ID") \
  || { echo "chat model: could not download $HUB_ID" >&2; exit 1; }
rm -f "$OUT/$FILE" "$OUT/$FILE.key"
PYTHONPATH="$SRC/gguf-py" "$VENV/bin/python" "$SRC/convert_hf_to_gguf.py" "$CHECKPOINT" \
  --outfile "$OUT/tmp-$FILE" --outtype q8_0 >"$OUT/$FILE.log" 2>&1 \
  || { tail -20 "$OUT/$FILE.log" >&2; rm -f "$OUT/tmp-$FILE"; echo "chat model: could not convert $HUB_ID" >&2; exit 1; }
mv "$OUT/tmp-$FILE" "$OUT/$FILE"
echo "$KEY" >"$OUT/$FILE.key"
echo "chat model: $HUB_ID -> $FILE in $(( $(date +%s) - start )) s"
