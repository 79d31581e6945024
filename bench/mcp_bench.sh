#!/usr/bin/env bash
# /mcp on one core: requests/s and p99 latency (wrk, one thread, 8
# connections, 10 s) of tools/list on one session with every connector tool
# registered, then of a tools/call of the meta-tool corvane_status. The server
# runs pinned to one core; wrk runs on the others.
#
# Usage: bench/mcp_bench.sh [server binary]
#   default binary: build/release/bench/mcp_bench_main
# Environment: DURATION (10s), CONNECTIONS (8), WRK_THREADS (1),
#   SERVER_CPU (the core the server is pinned to, default 0).
set -euo pipefail

BIN=${1:-build/release/bench/mcp_bench_main}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-8}
WRK_THREADS=${WRK_THREADS:-1}
SERVER_CPU=${SERVER_CPU:-0}
LUA_SCRIPT="$(cd "$(dirname "$0")" && pwd)/mcp_bench.lua"
ACCEPT="application/json, text/event-stream"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no server binary at $BIN (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }

# The server on one core, wrk on the rest so it does not steal from it.
server_pin=()
wrk_pin=()
pinned="not pinned (taskset missing)"
if command -v taskset >/dev/null; then
  server_pin=(taskset -c "$SERVER_CPU")
  pinned="pinned to core $SERVER_CPU"
  others=$(python3 -c 'import os, sys; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != int(sys.argv[1])))' "$SERVER_CPU")
  if [ -n "$others" ]; then
    wrk_pin=(taskset -c "$others")
  else
    pinned="$pinned, shared with wrk (only one core)"
  fi
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/data"
"${server_pin[@]}" "$BIN" "$work/data" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 200); do
  grep -q '^ready ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
url=$(awk '/^ready / {print $2}' "$work/server.out")
[ -n "$url" ] || { echo "the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }
# What an MCP client reads: the discovery file and the token file.
token=$(cat "$work/data/.corvane/mcp_token")
[ "$(cat "$work/data/.corvane/mcp_url")" = "$url" ] || { echo "mcp_url does not name $url" >&2; exit 1; }

# One POST; prints "<status> <bytes of headers and body>", then the JSON of
# the body (the data line of an event stream, or the body itself).
post() {
  local body=$1
  shift
  curl -sS -o "$work/reply" -D "$work/headers" -w '%{http_code} %{size_header} %{size_download}\n' -X POST "$url" \
    -H "Authorization: Bearer $token" -H "Accept: $ACCEPT" -H "Content-Type: application/json" "$@" -d "$body"
  sed -n 's/^data: //p' "$work/reply" | grep . || cat "$work/reply"
}

opening=$(post '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"mcp-bench","version":"1"}}}')
session=$(awk -F': ' 'tolower($1) == "mcp-session-id" {print $2}' "$work/headers" | tr -d '\r')
[ -n "$session" ] || { echo "initialize opened no session: $opening" >&2; exit 1; }
version=$(sed -n 2p <<<"$opening" | python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["protocolVersion"])')
session_headers=(-H "Mcp-Session-Id: $session" -H "MCP-Protocol-Version: $version")
status=$(post '{"jsonrpc":"2.0","method":"notifications/initialized"}' "${session_headers[@]}" | awk 'NR == 1 {print $1}')
[ "$status" = 202 ] || { echo "notifications/initialized answered $status" >&2; exit 1; }

LIST_BODY='{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}}'
CALL_BODY='{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"corvane_status","arguments":{"reason":"Measuring the MCP endpoint."}}}'

# Checked once before measuring, so wrk measures real answers; their sizes
# are what every answer during the run must average.
post "$LIST_BODY" "${session_headers[@]}" >"$work/list.txt"
tool_count=$(sed -n 2p "$work/list.txt" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["result"]["tools"]))')
list_size=$(awk 'NR == 1 {print $2 + $3}' "$work/list.txt")
post "$CALL_BODY" "${session_headers[@]}" >"$work/call.txt"
sed -n 2p "$work/call.txt" | python3 -c '
import json, sys
result = json.load(sys.stdin)["result"]
if result.get("isError") or "structuredContent" not in result:
    sys.exit("corvane_status failed: " + json.dumps(result))'
call_size=$(awk 'NR == 1 {print $2 + $3}' "$work/call.txt")

# Prints "<requests/s> <p99>" of one wrk run. Fails on a non-2xx answer, and
# when the mean answer size strays more than 5% from one full answer (an
# error answer is far smaller; chunk framing adds a few bytes).
measure() {
  local body=$1 expected=$2 out="$work/wrk.out"
  MCP_BODY=$body MCP_TOKEN=$token MCP_SESSION=$session MCP_VERSION=$version \
    "${wrk_pin[@]}" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$LUA_SCRIPT" "$url" >"$out"
  local mean non2xx errors
  mean=$(awk '/^Bytes per answer:/ {print $4}' "$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$out")
  errors=$(awk '/Socket errors:/' "$out")
  if [ -n "$non2xx" ] || [ -z "$mean" ] || [ $(( (mean - expected) * (mean - expected) * 400 )) -gt $(( expected * expected )) ]; then
    echo "wrk saw failed answers (mean size ${mean:-none}, a full answer $expected bytes):" >&2
    cat "$out" >&2
    exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$out") $(awk '$1 == "99%" {print $2}' "$out")${errors:+ ($errors)}"
}

# Not in a command substitution: a failed run must end the script.
measure "$LIST_BODY" "$list_size" >"$work/list.result"
measure "$CALL_BODY" "$call_size" >"$work/call.result"
read -r list_rps list_p99 list_errors <"$work/list.result"
read -r call_rps call_p99 call_errors <"$work/call.result"

echo "/mcp on one session, server $pinned ($WRK_THREADS wrk thread, $CONNECTIONS connections, $DURATION):"
echo "tools/list ($tool_count tools):"
echo "  requests/s:          $list_rps"
echo "  p99 latency:         $list_p99"
[ -n "$list_errors" ] && echo "  $list_errors"
echo "tools/call corvane_status:"
echo "  requests/s:          $call_rps"
echo "  p99 latency:         $call_p99"
[ -n "$call_errors" ] && echo "  $call_errors"
exit 0
