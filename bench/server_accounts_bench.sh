#!/usr/bin/env bash
# Benchmark of velmoriad-server's account side, on loopback inside a network
# namespace of its own:
#  1. argon2id at the configured cost: time per hash, alone (bench/pwhash_time.cpp)
#     and as the mean latency of one sign-in at a time (each verifies one hash);
#  2. sign-in rate with several clients at once;
#  3. GET /org/{id}/rooms requests per second under keep-alive load (wrk).
# Usage: bench/server_accounts_bench.sh [build dir]  (default: build)
# Environment: PWHASH_OPS (2), PWHASH_MEM_KIB (65536), DURATION (10s),
#              CONNECTIONS (64), ROOMS (20).
set -euo pipefail

if [ -z "${VELMORIAD_BENCH_IN_NETNS:-}" ]; then
  export VELMORIAD_BENCH_IN_NETNS=1
  exec unshare --net -- "$0" "$@"
fi
ip link set lo up

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SERVER="$BUILD/bin/velmoriad-server"
[ -x "$SERVER" ] || { echo "falta $SERVER: compila primero (cmake --build build)" >&2; exit 1; }
for tool in wrk curl jq; do command -v "$tool" >/dev/null || { echo "falta $tool (scripts/setup)" >&2; exit 1; }; done

OPS="${PWHASH_OPS:-2}"
MEM_KIB="${PWHASH_MEM_KIB:-65536}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
ROOMS="${ROOMS:-20}"
PORT=18600
BASE="http://127.0.0.1:$PORT"
KEY="bench-key"

WORK="$(mktemp -d /tmp/velmoriad-accounts-bench-XXXXXX)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

VELMORIAD_API_KEY="$KEY" "$SERVER" --listen "127.0.0.1:$PORT" --relay-host 127.0.0.1 --relay-port 18601 \
  --db "$WORK/bench.db" --pwhash-ops "$OPS" --pwhash-mem-kib "$MEM_KIB" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null -H "X-API-Key: $KEY" "$BASE/auth/me" && break
  sleep 0.05
done

api() {  # METHOD PATH [BODY] [TOKEN]
  local auth=()
  [ -n "${4:-}" ] && auth=(-H "Authorization: Bearer $4")
  curl -s -X "$1" -H "X-API-Key: $KEY" -H "Content-Type: application/json" "${auth[@]}" \
    --data "${3:-}" "$BASE$2"
}

EMAIL="bench@example.org"
PASSWORD="contraseña-de-benchmark"
TOKEN=$(api POST /auth/registro "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\",\"nombre\":\"bench\"}" | jq -r .token)
ORG=$(api POST /org/crear '{"nombre":"Benchmark"}' "$TOKEN" | jq -r .organizacion.id)
for i in $(seq 1 "$ROOMS"); do
  api POST "/org/$ORG/rooms" "{\"nombre\":\"Sala $i\"}" "$TOKEN" >/dev/null
done
COUNT=$(api GET "/org/$ORG/rooms" "" "$TOKEN" | jq '.salas | length')
[ "$COUNT" = "$ROOMS" ] || { echo "la organización tiene $COUNT salas, se esperaban $ROOMS" >&2; exit 1; }

cat >"$WORK/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"email":"$EMAIL","password":"$PASSWORD"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-API-Key"] = "$KEY"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d non2xx=%d timeouts=%d socket_errors=%d rps=%.1f mean_ms=%.1f p99_ms=%.1f\n",
    summary.requests, e.status, e.timeout, e.connect + e.read + e.write,
    summary.requests / (summary.duration / 1e6), latency.mean / 1000, latency:percentile(99) / 1000))
end
LUA
cat >"$WORK/rooms.lua" <<LUA
wrk.headers["X-API-Key"] = "$KEY"
wrk.headers["Authorization"] = "Bearer $TOKEN"
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d non2xx=%d timeouts=%d socket_errors=%d rps=%.1f mean_ms=%.2f p99_ms=%.2f\n",
    summary.requests, e.status, e.timeout, e.connect + e.read + e.write,
    summary.requests / (summary.duration / 1e6), latency.mean / 1000, latency:percentile(99) / 1000))
end
LUA

echo "velmoriad-server accounts benchmark ($(nproc) cores, $(date -u +%FT%TZ))"
echo "argon2id cost: opslimit=$OPS memlimit=${MEM_KIB} KiB"
echo
echo "== argon2id alone, one hash at a time =="
g++ -O2 -std=c++20 "$ROOT/bench/pwhash_time.cpp" -o "$WORK/pwhash_time" $(pkg-config --cflags --libs libsodium)
"$WORK/pwhash_time" "$OPS" "$MEM_KIB" 20
echo
echo "== one sign-in at a time (each verifies one hash) =="
wrk -t1 -c1 -d "$DURATION" --timeout 10s -s "$WORK/login.lua" "$BASE/auth/login" | grep RESULT
echo
echo "== sign-in rate, 4 clients =="
wrk -t2 -c4 -d "$DURATION" --timeout 10s -s "$WORK/login.lua" "$BASE/auth/login" | grep RESULT
echo
echo "== GET /org/{id}/rooms ($ROOMS rooms), $CONNECTIONS keep-alive connections =="
wrk -t2 -c "$CONNECTIONS" -d "$DURATION" -s "$WORK/rooms.lua" "$BASE/org/$ORG/rooms" | grep RESULT
