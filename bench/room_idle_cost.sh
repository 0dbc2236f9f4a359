#!/usr/bin/env bash
# What an idle room session costs: the desktop program (headless) creates a
# room against a fake coordination server and a fake daemon, then sits in the
# steady room. Measured over the window: state requests per second to the
# server, requests to the daemon, and the program's CPU time (user + system,
# from /proc, 10 ms resolution). Everything runs on loopback in a network
# namespace of its own (needs root). Goal: one request per poll interval
# (1 s for a host), no daemon request, and CPU time only around the polls.
#
#   bench/room_idle_cost.sh [window seconds]      (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

WINDOW="${1:-20}"

if [ -z "${VELMORIAD_BENCH_IN_NETNS:-}" ]; then
  cmake -S . -B build >/dev/null
  cmake --build build -j2 --target velmoriad-app >/dev/null
  exec unshare --net --mount --propagation private -- env VELMORIAD_BENCH_IN_NETNS=1 \
    bash -c 'ip link set lo up && mount -t tmpfs tmpfs /run && exec "$0" "$@"' "$0" "$@"
fi

SERVER_PORT=18093
BRIDGE_PORT=18092
TOKEN=bench-token
TOKEN_FILE=build/bin/velmoriad_daemon.token
pids=()
created_token=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$created_token" ]; then rm -f "$TOKEN_FILE"; fi
}
trap cleanup EXIT

if [ ! -e "$TOKEN_FILE" ]; then
  echo "bench-daemon-token" > "$TOKEN_FILE"
  created_token=1
fi

# The fake daemon (127.0.0.1:51400) and the fake coordination server: they
# answer at once and count what they receive; GET /count reports the counts.
python3 - "$SERVER_PORT" <<'PY' &
import http.server, json, sys, threading
counts = {"estado": 0, "daemon": 0, "other": 0}
lock = threading.Lock()
host = {"pubkey": ""}

class Base(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""
    def log_message(self, *args):
        pass

class Daemon(Base):
    def do_GET(self):
        if self.path != "/ping":
            with lock: counts["daemon"] += 1
        self.reply(200, "pong")
    def do_POST(self):
        self.body()
        with lock: counts["daemon"] += 1
        self.reply(200, "ok")

class Server(Base):
    def do_GET(self):
        if self.path == "/count":
            with lock: return self.reply(200, counts)
        with lock: counts["estado"] += 1
        member = {"pubkey": host["pubkey"], "nombre": "bench", "virtual_ip": "10.99.0.1"}
        self.reply(200, {"server_boot_id": "b1", "host": member, "clientes": []})
    def do_POST(self):
        body = json.loads(self.body() or b"{}")
        with lock: counts["other"] += 1
        host["pubkey"] = body.get("pubkey", "")
        self.reply(200, {"codigo": "BNCH", "virtual_ip": "10.99.0.1", "admin_token": "a", "udp_token": "u"})
    def do_DELETE(self):
        with lock: counts["other"] += 1
        self.reply(200, {})

for cls, port in ((Daemon, 51400), (Server, int(sys.argv[1]))):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", port), cls)
    threading.Thread(target=s.serve_forever, daemon=True).start()
threading.Event().wait()
PY
pids+=($!)
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$SERVER_PORT/count" && break
  sleep 0.1
done

export VELMORIAD_DEFAULT_SERVER="http://127.0.0.1:$SERVER_PORT"
export VELMORIAD_ECHO_SERVICE_URL="http://127.0.0.1:$SERVER_PORT/echo"

coproc APP { exec build/bin/velmoriad-app --headless --port "$BRIDGE_PORT" --token "$TOKEN" 2>/dev/null; }
pids+=("$APP_PID")
read -r _ <&"${APP[0]}"

call() { curl -s -X POST -H "X-Velmoriad-Bridge: $TOKEN" -d "$2" "http://127.0.0.1:$BRIDGE_PORT/call/$1"; }
answer=$(call CrearMundo '["bench"]')
case "$answer" in
  *'"ok":true'*) ;;
  *) echo "CrearMundo failed: $answer" >&2; exit 1 ;;
esac
sleep 1.5  # the session settles

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$APP_PID/stat"; }
counts() { curl -s "http://127.0.0.1:$SERVER_PORT/count"; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

ticks_per_s=$(getconf CLK_TCK)
start=$(date +%s%N); cpu0=$(cpu_ticks); counts0=$(counts)
sleep "$WINDOW"
counts1=$(counts); cpu1=$(cpu_ticks); end=$(date +%s%N)

elapsed_ms=$(( (end - start) / 1000000 ))
cpu_ms=$(( (cpu1 - cpu0) * 1000 / ticks_per_s ))
polls=$(( $(field "$counts1" estado) - $(field "$counts0" estado) ))
daemon=$(( $(field "$counts1" daemon) - $(field "$counts0" daemon) ))
other=$(( $(field "$counts1" other) - $(field "$counts0" other) ))
awk -v e="$elapsed_ms" -v p="$polls" -v d="$daemon" -v o="$other" -v c="$cpu_ms" 'BEGIN {
  printf "idle host session over %.1f s: %d state requests (%.2f per s), %d daemon requests, %d other server requests\n", e / 1000, p, p * 1000 / e, d, o
  printf "CPU time of the program: %d ms (%.2f%% of one core, %.1f ms per poll)\n", c, c * 100 / e, (p ? c / p : 0)
}'
call Desconectar '[]' >/dev/null
