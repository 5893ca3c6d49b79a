#!/usr/bin/env bash
# Runs a fuzz script (tools/fuzz/run_*.sh SECONDS OUT) when TIVOK_FUZZ is set; exits 77 (skipped)
# otherwise, so the fuzz label stays out of the default run. libFuzzer reports a crash with 77
# too, which here is a failure.
set -uo pipefail
[ -n "${TIVOK_FUZZ:-}" ] || { echo "fuzzing is off: set TIVOK_FUZZ=1 to run it"; exit 77; }
"$@"
rc=$?
[ "$rc" -eq 77 ] && { echo "the fuzzer found a crash (exit 77)"; exit 1; }
exit "$rc"
