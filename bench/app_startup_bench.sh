#!/usr/bin/env bash
# Start-up time of the desktop program in headless mode: from process start to
# the bridge's ready line, and to the first ObtenerInfo answer while the
# public-address echo service answers at once. Everything runs on loopback in a
# network namespace of its own (needs root). Goal: ready in under 100 ms.
#
#   bench/app_startup_bench.sh [runs]      (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS="${1:-30}"

if [ -z "${VELMORIAD_BENCH_IN_NETNS:-}" ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j2 --target velmoriad-app >/dev/null
  exec unshare --net -- env VELMORIAD_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

ECHO_PORT=18081
BRIDGE_PORT=18082
TOKEN=bench-token

# The echo service: answers every GET with an address, at once.
python3 - "$ECHO_PORT" <<'PY' &
import http.server, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"203.0.113.5\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
PY
ECHO_PID=$!
trap 'kill "$ECHO_PID" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$ECHO_PORT/" && break
  sleep 0.1
done

export VELMORIAD_DEFAULT_SERVER="http://127.0.0.1:18083"
export VELMORIAD_ECHO_SERVICE_URL="http://127.0.0.1:$ECHO_PORT/"

now_ns() { date +%s%N; }

ready_ms=()
info_ms=()
for run in $(seq "$RUNS"); do
  start=$(now_ns)
  coproc APP { exec build/bin/velmoriad-app --headless --port "$BRIDGE_PORT" --token "$TOKEN" 2>/dev/null; }
  read -r line <&"${APP[0]}"
  ready=$(now_ns)
  answer=$(curl -s -X POST -H "X-Velmoriad-Bridge: $TOKEN" -d '[]' "http://127.0.0.1:$BRIDGE_PORT/call/ObtenerInfo")
  info=$(now_ns)
  case "$answer" in
    *'"public_ip":"203.0.113.5"'*) ;;
    *) echo "run $run: unexpected answer: $answer" >&2; exit 1 ;;
  esac
  kill -TERM "$APP_PID"
  wait "$APP_PID" || true
  ready_ms+=($(( (ready - start) / 1000 )))
  info_ms+=($(( (info - start) / 1000 )))
done

summary() {
  local name=$1; shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1; sum += $1 }
    END {
      printf "%-28s runs %d  median %.1f ms  p90 %.1f ms  min %.1f ms  max %.1f ms  mean %.1f ms\n",
        name, NR, v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.9 + 0.5)] / 1000, v[1] / 1000, v[NR] / 1000, sum / NR / 1000
    }'
}
summary "start -> ready line" "${ready_ms[@]}"
summary "start -> first ObtenerInfo" "${info_ms[@]}"
