# shellcheck shell=bash
# Measuring tools for bench/lan_bench.sh, on top of scripts/lib/lan.sh: when a
# ping first gets an answer, round-trip samples, iperf3 throughput, the
# handshake messages that reach the relay, and bare daemons driven directly
# through their control interface (tunnels that do not use the relay).

now_s() { date +%s.%N; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

# first_answer NAME ADDR SECONDS: pings ADDR from NAME's namespace every 50 ms
# and prints the time (epoch seconds) at which the first answer arrived, or
# nothing if none came within SECONDS. A ping that cannot even start (no
# route yet: the tunnel is not up) is started again 50 ms later.
first_answer() {
  ip netns exec "$(lan_ns "$1")" bash -c '
    end=$((SECONDS + $2))
    while [ "$SECONDS" -lt "$end" ]; do
      left=$((end - SECONDS)); [ "$left" -ge 1 ] || left=1
      t=$(ping -n -D -i 0.05 -c 1 -w "$left" "$1" 2>/dev/null |
          sed -n "s/^\[\([0-9.]*\)\] .*bytes from.*/\1/p" | head -n 1)
      if [ -n "$t" ]; then echo "$t"; exit 0; fi
      sleep 0.05
    done' _ "$2" "$3"
}

# rtt_samples NAME ADDR COUNT [DUP_FILE]: one round trip (ms) per line, one
# ping every 10 ms. Duplicated answers are not samples; their count is added
# to DUP_FILE (a path that delivers a datagram twice shows there).
rtt_samples() {
  local out
  out=$(ip netns exec "$(lan_ns "$1")" ping -n -i 0.01 -c "$3" -w 30 "$2" 2>/dev/null)
  [ -z "${4:-}" ] || grep -c 'DUP!' <<<"$out" >>"$4"
  grep -v 'DUP!' <<<"$out" | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p'
}

# percentile P < numbers: the nearest-rank percentile.
percentile() {
  sort -n | awk -v p="$1" '{ a[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    r = int(p / 100 * NR); if (r < p / 100 * NR) r++; if (r < 1) r = 1
    print a[r] }'
}
median() { percentile 50; }

# iperf_mbits SERVER_NAME SERVER_ADDR CLIENT_NAME SECONDS: TCP throughput
# (Mbit/s, as received) from CLIENT_NAME to iperf3 -s bound to SERVER_ADDR.
iperf_mbits() {
  local server_pid out
  ip netns exec "$(lan_ns "$1")" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  server_pid=$!
  LAN_PIDS+=("$server_pid")
  lan_wait_for 5 sh -c "ip netns exec '$(lan_ns "$1")' ss -ltn | grep -q '$2:5201'"
  out=$(ip netns exec "$(lan_ns "$3")" iperf3 -c "$2" -t "$4" -J 2>/dev/null)
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  jq -r '.end.sum_received.bits_per_second // empty | . / 1e6 | . * 10 | round / 10' <<<"$out" 2>/dev/null
}

# --- handshake messages at the relay ---------------------------------------
# Counters in the server's namespace for WireGuard handshake initiations (type
# 1) and responses (type 2) that each member sends to the relay: they show
# which side's initiation went through and which ones were lost.
relay_counters_reset() {  # relay_counters_reset NAME:OCTET...
  local ns entry name octet type
  ns=$(lan_ns srv)
  ip netns exec "$ns" nft delete table inet lanbench 2>/dev/null || true
  ip netns exec "$ns" nft add table inet lanbench
  ip netns exec "$ns" nft add chain inet lanbench in '{ type filter hook input priority 0; policy accept; }'
  for entry in "$@"; do
    name=${entry%%:*} octet=${entry##*:}
    for type in 1 2; do
      ip netns exec "$ns" nft add rule inet lanbench in ip saddr "$LAN_NET.$octet" udp dport 51820 \
        @th,64,8 "$type" counter comment "\"$name.$type\""
    done
  done
}

relay_count() {  # relay_count NAME TYPE: packets counted since the reset
  ip netns exec "$(lan_ns srv)" nft -j list chain inet lanbench in |
    jq -r --arg c "$1.$2" '.nftables[] | .rule? // empty | select(.comment == $c) |
      .expr[] | .counter? // empty | .packets'
}

# --- tunnels without the relay -----------------------------------------------
# bench_start_daemon NAME OCTET: a host on the LAN with only a daemon, in a
# folder of its own (it writes its token file beside its executable).
bench_start_daemon() {
  local name=$1 dir="$LAN_DIR/$1"
  lan_add_host "$name" "$2"
  mkdir -p "$dir"
  cp "$LAN_BIN/velmoriad-daemon" "$dir/"
  lan_spawn "$name" "$dir/daemon.log" sh -c \
    'mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard && exec "$0"' \
    "$dir/velmoriad-daemon" >"$dir/daemon.pid"
  lan_wait_for 10 test -s "$dir/velmoriad_daemon.token" &&
    lan_wait_for 10 ip netns exec "$(lan_ns "$name")" curl -sf http://127.0.0.1:51400/ping
}

# daemon_call NAME ROUTE [BODY]: prints the HTTP status of a control request.
daemon_call() {
  ip netns exec "$(lan_ns "$1")" curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
    -H "X-Velmoriad-Token: $(cat "$LAN_DIR/$1/velmoriad_daemon.token")" \
    --data "${3:-}" "http://127.0.0.1:51400$2"
}

key_hex() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }

# direct_up NAME VIRTUAL_IP PRIVATE_KEY_BASE64: "/up" with the key in hexadecimal.
direct_up() {
  [ "$(daemon_call "$1" /up "{\"virtual_ip\":\"$2\",\"private_key\":\"$(key_hex "$3")\"}")" = 200 ]
}
# direct_add_peer NAME PUBLIC_KEY ENDPOINT VIRTUAL_IP
direct_add_peer() {
  [ "$(daemon_call "$1" /add_peer \
    "{\"public_key\":\"$2\",\"endpoint\":\"$3\",\"virtual_ip\":\"$4\"}")" = 200 ]
}

# --- ending ----------------------------------------------------------------
# bench_stop_all: ends every process started for the LAN as lan_stop_all does
# (SIGTERM, SIGKILL after 5 s), and names those that did not end cleanly: a
# crash on the way out would otherwise pass unseen. Processes ended earlier by
# lan_stop_member are reaped here too, with the status they ended with.
bench_stop_all() {
  local pid f st
  local -A label=()
  for f in "$LAN_DIR"/*/*.pid; do
    [ -s "$f" ] && label[$(cat "$f")]="$(basename "$(dirname "$f")")/$(basename "$f" .pid)"
  done
  for pid in "${LAN_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${LAN_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null
    st=$?
    case $st in
      0 | 143) ;;  # ended by itself or by the SIGTERM sent
      137) echo "  ${label[$pid]:-pid $pid} did not end within 5 s of SIGTERM" ;;
      *) echo "  ${label[$pid]:-pid $pid} ended with status $st$( [ "$st" -gt 128 ] && echo " (signal $((st - 128)))")" ;;
    esac
  done
  LAN_PIDS=()
}
