#!/usr/bin/env bash
# A virtual environment with a pinned requirements file installed, made once and kept in the
# cache; prints its folder.
#   scripts/venv.sh REQUIREMENTS NAME
# The folder is ${XDG_CACHE_HOME:-$HOME/.cache}/tivok-derizur/NAME-<first 12 hex digits of the
# file's SHA-256>, so a changed file gets a new environment. Its ready stamp comes last, so an
# interrupted install is made again; two set-ups of the same environment take turns.
# VENV_PYTHON names the interpreter (python3).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: venv.sh REQUIREMENTS NAME" >&2; exit 2; }
REQ="$1" NAME="$2"
[ -f "$REQ" ] || { echo "venv: no requirements file $REQ" >&2; exit 1; }
VENV="${XDG_CACHE_HOME:-$HOME/.cache}/tivok-derizur/$NAME-$(sha256sum "$REQ" | cut -c1-12)"
if [ ! -f "$VENV/.ready" ]; then
  mkdir -p "$(dirname "$VENV")"
  exec 8>"$VENV.lock"
  flock 8
  if [ ! -f "$VENV/.ready" ]; then
    rm -rf "$VENV"
    "${VENV_PYTHON:-python3}" -m venv "$VENV" >&2
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$REQ" >&2 \
      || { rm -rf "$VENV"; echo "venv: installing $REQ failed" >&2; exit 1; }
    touch "$VENV/.ready"
  fi
fi
echo "$VENV"
