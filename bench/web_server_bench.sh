#!/usr/bin/env bash
# Web server throughput and memory on loopback, with the full request layers:
# requests/s and p99 latency of a small GET (wrk), then the resident memory
# and thread count of the server holding 2,000 open state streams.
#
# Usage: bench/web_server_bench.sh [server binary]
#   default binary: build/release/bench/web_server_bench_main
# Environment: DURATION (10s), CONNECTIONS (64), WRK_THREADS (4), STREAMS (2000).
set -euo pipefail

BIN=${1:-build/release/bench/web_server_bench_main}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-4}
STREAMS=${STREAMS:-2000}

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no server binary at $BIN (build with -DCORVANE_BUILD_BENCH=ON)" >&2; exit 1; }

# Each open stream is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((STREAMS + 100)) ]; then
  echo "the descriptor limit $(ulimit -n) is too low for $STREAMS streams" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
opener_pid=""
cleanup() {
  [ -n "$opener_pid" ] && kill "$opener_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$BIN" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && break
  sleep 0.05
done
read -r port session <"$work/server.out" || { echo "the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$server_pid/status"; }

wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port/ping" >"$work/wrk.out"
requests=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")

rss_idle=$(rss_kib)

# Opens the streams, waits for each one's first frame, reports, then holds
# them open until killed.
python3 - "$port" "$session" "$STREAMS" >"$work/opener.out" 2>&1 <<'PY' &
import socket, sys, time
port, session, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = (f"GET /api/state/stream HTTP/1.1\r\nHost: localhost\r\n"
           f"Cookie: cv_session={session}\r\n\r\n").encode()
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    sockets.append(s)
for s in sockets:
    s.settimeout(30)
    data = b""
    while b"event: approvals" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("a stream closed before its first frame")
        data += chunk
print("ready", flush=True)
while True:
    time.sleep(60)
PY
opener_pid=$!
for _ in $(seq 600); do
  grep -q ready "$work/opener.out" 2>/dev/null && break
  kill -0 "$opener_pid" 2>/dev/null || { cat "$work/opener.out" >&2; exit 1; }
  sleep 0.1
done
grep -q ready "$work/opener.out" || { echo "the streams did not open in time" >&2; exit 1; }
sleep 2  # a couple of poll passes on every stream
rss_streams=$(rss_kib)
threads_streams=$(threads)

echo "small GET with the full request layers ($CONNECTIONS connections, $DURATION):"
echo "  requests/s:          $requests"
echo "  p99 latency:         $p99"
[ -n "$non2xx" ] && echo "  non-2xx responses:   $non2xx"
echo "resident memory:"
echo "  idle after wrk:      ${rss_idle} KiB"
echo "  with $STREAMS streams: ${rss_streams} KiB ($(( (rss_streams - rss_idle) * 1024 / STREAMS )) bytes per stream)"
echo "  server threads:      $threads_streams"
