#!/usr/bin/env bash
# The settings snapshot and the state stream against a long audit week: the
# start, GET /settings, and SUBSCRIPTIONS state-stream subscriptions opened
# at once while an MCP client's initialize latency is measured. The measuring
# is done by bench/state_stream_load.mjs, which says how.
#
# Usage: bench/state_stream_bench.sh [program] [fill program]
#   defaults: build/release/bin/corvane_app_under_test and
#   build/release/bench/audit_week_fill_main (built with -DCORVANE_BUILD_BENCH=ON)
# Environment: ENTRIES (100000), SUBSCRIPTIONS (2000), RENDERS (50),
#   PROBE_MS (50), SETTLE_MS (3000).
set -euo pipefail

BIN=${1:-build/release/bin/corvane_app_under_test}
FILL=${2:-build/release/bench/audit_week_fill_main}

command -v node >/dev/null || { echo "node is not installed (run scripts/install-deps)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon program at $BIN (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }
[ -x "$FILL" ] || { echo "no fill program at $FILL (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }
# Two descriptors per subscription (both ends run on this machine).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

exec node "$(dirname "$0")/state_stream_load.mjs" "$BIN" "$FILL"
