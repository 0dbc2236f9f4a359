#!/usr/bin/env bash
# Benchmarks velmoriad-server on loopback, inside a network namespace of its
# own (so the fixed ports 8000 and 51820 meet nothing else), and prints:
#  1. the relay's forwarding rate between two members of one room, in
#     datagrams per second and as a ratio to a minimal recvmmsg/sendmmsg
#     forwarder (goal: at least 0.8);
#  2. GET "/estado/<code>" with 1,000 live rooms under keep-alive load from
#     wrk with 64 connections: requests per second and p99 latency (goals:
#     at least 10,000 per second, p99 under 20 ms).
# Needs root (unshare). Options through the environment: SECONDS_PER_RUN (5),
# DATAGRAM_SIZE (128), WRK_DURATION (10s).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VELMORIAD_BENCH_IN_NETNS:-}" ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j2 --target velmoriad-server server_bench_forwarder server_bench_load >/dev/null
  exec unshare --net -- env VELMORIAD_BENCH_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up

BIN=build/bin
RUN_SECONDS="${SECONDS_PER_RUN:-5}"
SIZE="${DATAGRAM_SIZE:-128}"
WRK_DURATION="${WRK_DURATION:-10s}"
WORK="$(mktemp -d /tmp/velmoriad-server-bench-XXXXXX)"
export VELMORIAD_API_KEY="bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_server() {
  "$BIN/velmoriad-server" --listen 127.0.0.1:8000 --relay-port 51820 --db "$WORK/bench.db" \
    --member-timeout-ms 600000 2>"$WORK/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    if curl -s -o /dev/null -H "X-API-Key: $VELMORIAD_API_KEY" http://127.0.0.1:8000/estado/X; then return; fi
    sleep 0.05
  done
  echo "the server did not start" >&2
  cat "$WORK/server.log" >&2
  exit 1
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
}

echo "== Relay forwarding (${SIZE}-byte datagrams, ${RUN_SECONDS} s per run)"
"$BIN/server_bench_forwarder" 51900 51901 &
fwd_pid=$!
pids+=("$fwd_pid")
sleep 0.2
direct=$("$BIN/server_bench_load" direct 51900 51901 "$RUN_SECONDS" "$SIZE" | awk '/datagrams_per_second/ {print $2}')
kill "$fwd_pid"
wait "$fwd_pid" 2>/dev/null || true

start_server
relayed=$("$BIN/server_bench_load" relay 8000 51820 "$RUN_SECONDS" "$SIZE" | awk '/datagrams_per_second/ {print $2}')
stop_server
echo "minimal forwarder: ${direct} datagrams/s"
echo "relay:             ${relayed} datagrams/s"
awk -v r="$relayed" -v d="$direct" 'BEGIN { printf "ratio:             %.2f (goal >= 0.80)\n", r / d }'

echo
echo "== GET /estado with 1000 live rooms (wrk, 64 connections, ${WRK_DURATION})"
start_server
"$BIN/server_bench_load" rooms 8000 1000 "$WORK/rooms.txt"
cat >"$WORK/estado.lua" <<LUA
local codes = {}
for line in io.lines("$WORK/rooms.txt") do codes[#codes + 1] = line end
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/estado/" .. codes[(n % #codes) + 1],
                    { ["X-API-Key"] = "$VELMORIAD_API_KEY", ["X-Client-Version"] = "1.0.0" })
end
LUA
wrk -t2 -c64 -d"$WRK_DURATION" --latency -s "$WORK/estado.lua" http://127.0.0.1:8000 >"$WORK/wrk.txt"
stop_server
cat "$WORK/wrk.txt"
if grep -q "Non-2xx" "$WORK/wrk.txt"; then echo "error: some replies were not 200" >&2; exit 1; fi
rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.txt")
p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
echo "estado: ${rps} requests/s, p99 ${p99} (goals: >= 10000 requests/s, p99 < 20ms)"
