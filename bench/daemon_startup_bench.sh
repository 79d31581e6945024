#!/usr/bin/env bash
# Daemon start-up: wall time from exec to the first answered MCP initialize on
# /mcp (min, median, p90 over RUNS starts, each with a fresh HOME and a free
# port), and the idle resident memory once the start-up has settled. The
# measuring is done by bench/daemon_startup_timer.mjs, which says how.
#
# Usage: bench/daemon_startup_bench.sh [program]
#   default program: build/release/bin/corvane_app_under_test (the daemon as a
#   developer install, built with -DCORVANE_BUILD_BENCH=ON)
# Environment: RUNS (20), SETTLE_MS (1000: wait after the first initialize
# before reading VmRSS).
set -euo pipefail

BIN=${1:-build/release/bin/corvane_app_under_test}
RUNS=${RUNS:-20}
SETTLE_MS=${SETTLE_MS:-1000}

command -v node >/dev/null || { echo "node is not installed (run scripts/install-deps)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon program at $BIN (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }

exec node "$(dirname "$0")/daemon_startup_timer.mjs" "$BIN" "$RUNS" "$SETTLE_MS"
