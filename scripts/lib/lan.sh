# shellcheck shell=bash
# A LAN on one machine: network namespaces stand for the internet. One namespace
# is the "internet" (a bridge), one holds velmoriad-server (API and relay), and
# each member has its own with its own velmoriad-daemon and headless
# velmoriad-app. The underlay uses the documentation range 192.0.2.0/24 and
# exists only inside these namespaces.
#
# Source this file, then: lan_init DIR; lan_up; lan_start_server;
# lan_start_member a 11; lan_call a CrearMundo '["Ana"]'; ...; lan_down.
# Every process started here is recorded and ended by its own PID.

LAN_PREFIX=${LAN_PREFIX:-vlm$$}
LAN_NET=192.0.2
LAN_SERVER_IP=$LAN_NET.1
LAN_API_PORT=8000
LAN_BRIDGE_PORT=7000
LAN_API_KEY=${LAN_API_KEY:-lan-test-api-key-$RANDOM$RANDOM}
LAN_BIN=${LAN_BIN:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bin}
LAN_DIR=""
LAN_PIDS=()

lan_ns() { echo "$LAN_PREFIX-$1"; }

lan_init() {
  LAN_DIR=$1
  mkdir -p "$LAN_DIR"
}

# The internet: a namespace with a bridge that every host's cable plugs into.
lan_up() {
  local inet
  inet=$(lan_ns inet)
  ip netns add "$inet"
  ip -n "$inet" link set lo up
  ip -n "$inet" link add br0 type bridge
  ip -n "$inet" link set br0 up
}

# lan_add_host NAME LAST_OCTET: a namespace with eth0 at 192.0.2.LAST_OCTET/24.
lan_add_host() {
  local name=$1 octet=$2 ns inet
  ns=$(lan_ns "$name")
  inet=$(lan_ns inet)
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "$LAN_PREFIX-$octet" type veth peer name eth0 netns "$ns"
  ip link set "$LAN_PREFIX-$octet" netns "$inet"
  ip -n "$inet" link set "$LAN_PREFIX-$octet" master br0 up
  ip -n "$ns" address add "$LAN_NET.$octet/24" dev eth0
  ip -n "$ns" link set eth0 up
  # The coordination server is the way to everything else.
  ip -n "$ns" route add default via "$LAN_SERVER_IP" 2>/dev/null || true
}

# lan_spawn NAME LOG CMD...: starts CMD in NAME's namespace and records its PID.
lan_spawn() {
  local name=$1 log=$2
  shift 2
  ip netns exec "$(lan_ns "$name")" "$@" >>"$log" 2>&1 &
  LAN_PIDS+=("$!")
  echo "$!"
}

lan_wait_for() {  # lan_wait_for SECONDS CMD...: polls CMD every 0.1 s
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

lan_start_server() {
  ip netns list | grep -q "^$(lan_ns srv)\b" || lan_add_host srv 1
  mkdir -p "$LAN_DIR/srv"
  VELMORIAD_API_KEY=$LAN_API_KEY lan_spawn srv "$LAN_DIR/srv/server.log" \
    "$LAN_BIN/velmoriad-server" --listen "0.0.0.0:$LAN_API_PORT" --relay-port 51820 \
    --db "$LAN_DIR/srv/server.db" "$@" >"$LAN_DIR/srv/server.pid"
  LAN_SERVER_PID=$(cat "$LAN_DIR/srv/server.pid")
  lan_wait_for 10 ip netns exec "$(lan_ns srv)" curl -s -o /dev/null \
    "http://127.0.0.1:$LAN_API_PORT/"
}

lan_stop_server() {
  kill "$LAN_SERVER_PID" 2>/dev/null || true
  wait "$LAN_SERVER_PID" 2>/dev/null || true
}

# lan_start_member NAME LAST_OCTET: a computer with its daemon and its desktop
# program (headless), both from a folder of its own so that the program finds
# the daemon's token file beside its executable.
lan_start_member() {
  local name=$1 octet=$2 dir
  dir="$LAN_DIR/$name"
  lan_add_host "$name" "$octet"
  mkdir -p "$dir"
  cp "$LAN_BIN/velmoriad-daemon" "$LAN_BIN/velmoriad-app" "$dir/"
  [ -f "$LAN_BIN/velmoriad-app.json" ] && cp "$LAN_BIN/velmoriad-app.json" "$dir/"
  # wireguard-go keeps its control socket in /run/wireguard, which every
  # namespace shares: each daemon gets a private one (ip netns exec has already
  # given it a mount namespace of its own).
  lan_spawn "$name" "$dir/daemon.log" sh -c \
    'mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard && exec "$0"' \
    "$dir/velmoriad-daemon" >"$dir/daemon.pid"
  lan_wait_for 10 test -s "$dir/velmoriad_daemon.token"
  lan_wait_for 10 ip netns exec "$(lan_ns "$name")" curl -sf http://127.0.0.1:51400/ping
  echo "lan-bridge-$name-$RANDOM$RANDOM" >"$dir/bridge.token"
  VELMORIAD_DEFAULT_SERVER="http://$LAN_SERVER_IP:$LAN_API_PORT" \
  VELMORIAD_API_KEY=$LAN_API_KEY \
  VELMORIAD_ECHO_SERVICE_URL="http://$LAN_SERVER_IP:$LAN_API_PORT/ip" \
  VELMORIAD_BRIDGE_TOKEN=$(cat "$dir/bridge.token") \
    lan_spawn "$name" "$dir/app.log" "$dir/velmoriad-app" --headless --port "$LAN_BRIDGE_PORT" \
    >"$dir/app.pid"
  lan_wait_for 10 grep -q "listening on" "$dir/app.log"
  # Room events, as the page would receive them.
  lan_spawn "$name" "$dir/events.log" curl -sN -H "X-Velmoriad-Bridge: $(cat "$dir/bridge.token")" \
    "http://127.0.0.1:$LAN_BRIDGE_PORT/events" >"$dir/events.pid"
}

# lan_call NAME METHOD JSON_ARGS: calls a bound method through the member's
# headless bridge and prints its JSON result.
lan_call() {
  local name=$1 method=$2 args=${3:-[]}
  ip netns exec "$(lan_ns "$name")" curl -s --max-time 30 \
    -H "X-Velmoriad-Bridge: $(cat "$LAN_DIR/$name/bridge.token")" \
    -H "Content-Type: application/json" -d "$args" \
    "http://127.0.0.1:$LAN_BRIDGE_PORT/call/$method"
}

# lan_ping NAME ADDRESS [COUNT]: pings over the LAN from NAME's namespace.
lan_ping() {
  ip netns exec "$(lan_ns "$1")" ping -n -q -c "${3:-1}" -W 1 "$2"
}

lan_stop_member() {
  local name=$1 pid
  for f in app daemon events; do
    pid=$(cat "$LAN_DIR/$name/$f.pid" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || true
  done
}

# Ends every process started here, by PID (SIGTERM, then SIGKILL after 5 s).
lan_stop_all() {
  local pid
  for pid in "${LAN_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LAN_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LAN_PIDS=()
}

# The PIDs still living in any namespace of this LAN.
lan_leftover_pids() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$LAN_PREFIX-" || true); do
    ip netns pids "$ns"
  done
}

lan_remove_namespaces() {
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$LAN_PREFIX-" || true); do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

# Ends every process started here and removes every namespace.
lan_down() {
  lan_stop_all
  lan_remove_namespaces
}
