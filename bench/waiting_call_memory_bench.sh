#!/usr/bin/env bash
# Memory and threads of tool calls waiting on their cards: held bytes per
# waiting drive_upload_file call against its argument's size, the resident
# size after the cards expire, and the thread count before, during and
# after. The measuring is done by bench/waiting_call_memory.mjs, which says how.
#
# Usage: bench/waiting_call_memory_bench.sh [daemon] [google_fake_server]
#   defaults: build/release/bin/corvane_app_under_test and
#   build/release/bin/google_fake_server (built with -DCORVANE_BUILD_BENCH=ON)
# Environment: ROUNDS (3), CARDS (20), ARGUMENT_BYTES (700000), SOURCE (inline, or
#   local for uploads of local files of ARGUMENT_BYTES bytes).
set -euo pipefail

BIN=${1:-build/release/bin/corvane_app_under_test}
FAKE=${2:-build/release/bin/google_fake_server}

command -v node >/dev/null || { echo "node is not installed (run scripts/install-deps)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no daemon program at $BIN (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }
[ -x "$FAKE" ] || { echo "no google_fake_server at $FAKE (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }

exec node "$(dirname "$0")/waiting_call_memory.mjs" "$BIN" "$FAKE" "${ROUNDS:-3}" "${CARDS:-20}" \
  "${ARGUMENT_BYTES:-700000}"
