#!/usr/bin/env bash
# Loads the daemon's control interface on loopback: "/ping" (no token check) and
# an authorised request to an unknown path (token check and router). Prints the
# most requests per second wrk gets with its latency, and the latency at a steady
# 1,000 requests per second. Runs as root inside a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/bin/velmoriad-daemon ] || scripts/setup
if [ "${VELMORIAD_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare --net --mount --propagation private -- env VELMORIAD_BENCH_INSIDE=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
cp build/bin/velmoriad-daemon "$work/"
"$work/velmoriad-daemon" 2>"$work/daemon.log" &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/velmoriad_daemon.token" ] && curl -sf http://127.0.0.1:51400/ping >/dev/null && break; sleep 0.05; done
token=$(cat "$work/velmoriad_daemon.token")

echo "== wrk, 2 threads, 16 keep-alive connections, 10 s each =="
for target in "/ping" "/no-such-route"; do
  echo "-- $target"
  wrk -t2 -c16 -d10s --latency -H "X-Velmoriad-Token: $token" "http://127.0.0.1:51400$target" \
    | grep -E 'Requests/sec|Non-2xx|Socket errors|^ +(50|99)%'
done
echo "(every /no-such-route answer is the router's 404, counted by wrk as Non-2xx)"

echo "== steady load, one keep-alive connection =="
build/bin/paced_http_load 127.0.0.1 51400 /ping 1000 10
build/bin/paced_http_load 127.0.0.1 51400 /no-such-route 1000 10 X-Velmoriad-Token "$token"
