#!/usr/bin/env bash
# Sets up whatever is missing, then runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="${TIVOK_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
JOBS="${TIVOK_TEST_JOBS:-$(nproc)}"
cd "$BUILD_DIR"
exec ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
