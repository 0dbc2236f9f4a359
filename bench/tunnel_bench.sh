#!/usr/bin/env bash
# Tunnel benchmark: (1) how long "/up" takes to answer and how long until the
# first ping crosses the new tunnel; (2) TCP throughput (iperf3) through our
# daemon's tunnel next to a plain wireguard-go configured with `wg`, in the same
# run, as a ratio. Everything happens in network namespaces of a private network
# namespace; no traffic leaves them.
#
# Usage: bench/tunnel_bench.sh [path/to/velmoriad-daemon]
#   BENCH_UP_ROUNDS   "/up" measurements (default 10)
#   BENCH_SECONDS     length of one iperf3 run (default 5)
#   BENCH_ROUNDS      iperf3 runs per contender, interleaved (default 3)
# Needs root, iproute2, wireguard-go, wireguard-tools, iperf3, curl, ping.
set -euo pipefail

if [ "${TUNNEL_BENCH_INSIDE:-}" != 1 ]; then
  here="$(cd "$(dirname "$0")" && pwd)"
  daemon="$(realpath "${1:-$here/../build/bin/velmoriad-daemon}")"
  [ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first)" >&2; exit 1; }
  # A network and mount namespace of our own: fixed ports, /run/netns and
  # /run/wireguard stay private to this run.
  exec unshare --net --mount --propagation private -- env TUNNEL_BENCH_INSIDE=1 \
    sh -c 'ip link set lo up && mount -t tmpfs tmpfs /run && exec bash "$0" "$1"' "$0" "$daemon"
fi

daemon="$1"
up_rounds="${BENCH_UP_ROUNDS:-10}"
seconds="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-3}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete benchA 2>/dev/null || true
  ip netns delete benchB 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add benchA
ip netns add benchB
ip link add vb-A netns benchA type veth peer name vb-B netns benchB
ip -n benchA address add 203.0.113.1/24 dev vb-A
ip -n benchB address add 203.0.113.2/24 dev vb-B
for ns in benchA benchB; do
  ip -n "$ns" link set lo up
done
ip -n benchA link set vb-A up
ip -n benchB link set vb-B up

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# Key pairs: the daemon takes the private key in hexadecimal.
key_hex() { base64 -d <<<"$1" | od -An -tx1 | tr -d ' \n'; }
privA="$(wg genkey)"; pubA="$(wg pubkey <<<"$privA")"
privB="$(wg genkey)"; pubB="$(wg pubkey <<<"$privB")"
hexA="$(key_hex "$privA")"; hexB="$(key_hex "$privB")"

start_daemon() {  # namespace name
  local dir="$work/$2"
  mkdir -p "$dir"
  cp "$daemon" "$dir/velmoriad-daemon"
  ip netns exec "$1" sh -c 'mkdir -p /run/wireguard && mount -t tmpfs tmpfs /run/wireguard && exec "$0"' \
    "$dir/velmoriad-daemon" 2>"$dir/daemon.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$dir/velmoriad_daemon.token" ] && ip netns exec "$1" curl -fs http://127.0.0.1:51400/ping >/dev/null && return 0
    sleep 0.05
  done
  echo "daemon in $1 did not start" >&2; cat "$dir/daemon.log" >&2; exit 1
}

call() {  # namespace name path [body]
  ip netns exec "$1" curl -s -o /dev/null -w '%{http_code}' -H "X-Velmoriad-Token: $(cat "$work/$2/velmoriad_daemon.token")" \
    --data "${4:-}" "http://127.0.0.1:51400$3"
}

first_ping_ms() {  # namespace address; prints the time of the first answered ping
  local out
  for _ in $(seq 500); do
    if out="$(ip netns exec "$1" ping -c 1 -W 1 "$2" 2>&1)"; then
      now_ms
      # Round trip of that first packet, handshake included.
      sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' <<<"$out" >"$work/last_rtt.txt"
      return
    fi
  done
  echo "no ping" >&2; exit 1
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (figures are only comparable on a quiet machine)"
echo "== /up latency (daemon, $up_rounds rounds)"
start_daemon benchA a
start_daemon benchB b
[ "$(call benchB b /up "{\"virtual_ip\":\"10.99.0.2\",\"private_key\":\"$hexB\"}")" = 200 ]
[ "$(call benchB b /add_peer "{\"public_key\":\"$pubA\",\"endpoint\":\"203.0.113.1:51820\",\"virtual_ip\":\"10.99.0.1\"}")" = 200 ]
: >"$work/up.txt"; : >"$work/ping.txt"; : >"$work/rtt.txt"
for _ in $(seq "$up_rounds"); do
  [ "$(call benchA a /down)" = 200 ]
  t0="$(now_us)"
  code="$(call benchA a /up "{\"virtual_ip\":\"10.99.0.1\",\"private_key\":\"$hexA\"}")"
  t1="$(now_us)"
  [ "$code" = 200 ] || { echo "/up answered $code" >&2; cat "$work/a/daemon.log" >&2; exit 1; }
  [ "$(call benchA a /add_peer "{\"public_key\":\"$pubB\",\"endpoint\":\"203.0.113.2:51820\",\"virtual_ip\":\"10.99.0.2\"}")" = 200 ]
  t2="$(first_ping_ms benchA 10.99.0.2)"
  echo $(( (t1 - t0) / 1000 )) >>"$work/up.txt"
  echo $(( t2 - t0 / 1000 )) >>"$work/ping.txt"
  cat "$work/last_rtt.txt" >>"$work/rtt.txt"
done
echo "/up answered:      median $(median <"$work/up.txt") ms  (min $(sort -n "$work/up.txt" | head -1), max $(sort -n "$work/up.txt" | tail -1); goal <= 300 ms)"
echo "first ping after:  median $(median <"$work/ping.txt") ms from the /up request, /add_peer and process start-ups included (min $(sort -n "$work/ping.txt" | head -1), max $(sort -n "$work/ping.txt" | tail -1))"
echo "first ping's own round trip (handshake included): median $(median <"$work/rtt.txt") ms"
[ "$(call benchA a /down)" = 200 ]; [ "$(call benchB b /down)" = 200 ]



# --- throughput -----------------------------------------------------------
iperf_mbits() {  # client namespace, server address
  ip netns exec benchB iperf3 -s -1 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  local out
  out="$(ip netns exec "$1" iperf3 -c "$2" -t "$seconds" -f m 2>&1)" || { echo "$out" >&2; kill $server 2>/dev/null; exit 1; }
  wait $server 2>/dev/null || true
  awk '/receiver/ {print $7}' <<<"$out"
}

plain_up() {  # mtu: wireguard-go under the interface names wgbA/wgbB, set up with wg
  local mtu="$1"
  printf '%s\n' "$privA" >"$work/privA"; printf '%s\n' "$privB" >"$work/privB"
  chmod 600 "$work/privA" "$work/privB"
  WG_PROCESS_FOREGROUND=1 ip netns exec benchA wireguard-go -f wgbA >/dev/null 2>&1 & plainA=$!
  WG_PROCESS_FOREGROUND=1 ip netns exec benchB wireguard-go -f wgbB >/dev/null 2>&1 & plainB=$!
  pids+=($plainA $plainB)
  for _ in $(seq 100); do [ -S /run/wireguard/wgbA.sock ] && [ -S /run/wireguard/wgbB.sock ] && break; sleep 0.05; done
  ip netns exec benchA wg set wgbA private-key "$work/privA" listen-port 51820 peer "$pubB" endpoint 203.0.113.2:51820 allowed-ips 10.99.0.2/32
  ip netns exec benchB wg set wgbB private-key "$work/privB" listen-port 51820 peer "$pubA" endpoint 203.0.113.1:51820 allowed-ips 10.99.0.1/32
  ip -n benchA address add 10.99.0.1/24 dev wgbA; ip -n benchA link set wgbA mtu "$mtu" up
  ip -n benchB address add 10.99.0.2/24 dev wgbB; ip -n benchB link set wgbB mtu "$mtu" up
  [ "${2:-}" = no-ping ] || first_ping_ms benchA 10.99.0.2 >/dev/null
}
plain_down() {
  kill "$plainA" "$plainB"; wait "$plainA" "$plainB" 2>/dev/null || true
  rm -f /run/wireguard/wgbA.sock /run/wireguard/wgbB.sock
}
ours_up() {
  [ "$(call benchA a /up "{\"virtual_ip\":\"10.99.0.1\",\"private_key\":\"$hexA\"}")" = 200 ]
  [ "$(call benchB b /up "{\"virtual_ip\":\"10.99.0.2\",\"private_key\":\"$hexB\"}")" = 200 ]
  [ "$(call benchA a /add_peer "{\"public_key\":\"$pubB\",\"endpoint\":\"203.0.113.2:51820\",\"virtual_ip\":\"10.99.0.2\"}")" = 200 ]
  [ "$(call benchB b /add_peer "{\"public_key\":\"$pubA\",\"endpoint\":\"203.0.113.1:51820\",\"virtual_ip\":\"10.99.0.1\"}")" = 200 ]
  first_ping_ms benchA 10.99.0.2 >/dev/null
}
ours_down() {
  [ "$(call benchA a /down)" = 200 ]; [ "$(call benchB b /down)" = 200 ]
}

# The same set-up by hand, for scale: plain wireguard-go started, configured with
# wg and given its address and MTU with ip, at both ends.
: >"$work/plain_setup.txt"
for _ in $(seq "$up_rounds"); do
  t0="$(now_us)"; plain_up 1360 no-ping; t1="$(now_us)"; plain_down
  echo $(( (t1 - t0) / 1000 )) >>"$work/plain_setup.txt"
done
echo "for scale, plain wireguard-go + wg + ip set-up of both ends, one after the other: median $(median <"$work/plain_setup.txt") ms"

echo "== iperf3 TCP through the tunnel ($rounds x ${seconds}s each, interleaved)"
: >"$work/ours.txt"; : >"$work/plain1360.txt"; : >"$work/plain1420.txt"
run_ours()   { ours_up;       ours="$(iperf_mbits benchA 10.99.0.2)"; ours_down;  echo "$ours" >>"$work/ours.txt"; }
run_plain1() { plain_up 1360; p1="$(iperf_mbits benchA 10.99.0.2)";   plain_down; echo "$p1" >>"$work/plain1360.txt"; }
run_plain2() { plain_up 1420; p2="$(iperf_mbits benchA 10.99.0.2)";   plain_down; echo "$p2" >>"$work/plain1420.txt"; }
for r in $(seq "$rounds"); do
  # The order turns every round, so that no contender always runs first.
  case $(( r % 3 )) in
    1) run_ours; run_plain1; run_plain2 ;;
    2) run_plain1; run_plain2; run_ours ;;
    0) run_plain2; run_ours; run_plain1 ;;
  esac
  echo "round $r: daemon (MTU 1360) $ours Mbit/s | plain wireguard-go MTU 1360 $p1 Mbit/s | plain MTU 1420 $p2 Mbit/s"
done
mo="$(median <"$work/ours.txt")"; m1="$(median <"$work/plain1360.txt")"; m2="$(median <"$work/plain1420.txt")"
echo "median: daemon $mo Mbit/s, plain wireguard-go (same MTU 1360) $m1 Mbit/s, plain at its default MTU 1420 $m2 Mbit/s"
awk -v o="$mo" -v p="$m1" -v q="$m2" 'BEGIN {
  printf "ratio daemon / plain (same MTU):  %.3f  (goal >= 0.95)\n", o / p
  printf "ratio daemon / plain (MTU 1420):  %.3f\n", o / q }'
