#!/usr/bin/env bash
# Sets up whatever is missing, then starts the application with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$ROOT/scripts/setup.sh" --app >&2
exec "${TIVOK_BUILD_DIR:-$ROOT/build}/bin/tivok-derizur" "$@"
