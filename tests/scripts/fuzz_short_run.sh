#!/usr/bin/env bash
# Runs a fuzz script (tools/fuzz/run_*.sh SECONDS OUT) when TIVOK_FUZZ is set; exits 77 (skipped)
# otherwise, so the fuzz label stays out of the default run.
set -euo pipefail
[ -n "${TIVOK_FUZZ:-}" ] || { echo "fuzzing is off: set TIVOK_FUZZ=1 to run it"; exit 77; }
exec "$@"
