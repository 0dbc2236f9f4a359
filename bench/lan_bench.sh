#!/usr/bin/env bash
# The whole road, measured: members of one room on the namespace LAN of
# scripts/lib/lan.sh, their traffic carried by the server's relay, next to two
# bare daemons whose tunnels reach each other directly on the same underlay.
# Prints, in one run: time to LAN (from the UnirseAMundo call to the first
# ping answer) between a joining member and the host and between two clients,
# for fresh members and for a member that leaves and joins again; ping round
# trip p50/p99; iperf3 TCP throughput; each beside the direct tunnels' figure.
#
# Usage: bench/lan_bench.sh [path/to/build/bin]
#   BENCH_JOIN_ROUNDS    fresh members joining, one after the other (default 5)
#   BENCH_REJOIN_ROUNDS  leave-and-join-again rounds of the last one (default 3)
#   BENCH_PINGS          round-trip samples per path and round, 10 ms apart (default 150)
#   BENCH_SECONDS        length of one iperf3 run (default 3)
#   BENCH_ROUNDS         RTT and iperf3 rounds per path, interleaved, the order
#                        turning each round, so that load from elsewhere falls on both (default 5)
# Needs root, iproute2, nftables, wireguard-go, iperf3, curl, jq, ping. All
# traffic stays inside network namespaces of a private network namespace.
set -uo pipefail

if [ "${LAN_BENCH_INSIDE:-}" != 1 ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  bin=$(realpath "${1:-$here/../build/bin}")
  for p in velmoriad-server velmoriad-daemon velmoriad-app; do
    [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 1; }
  done
  # Namespaces, /run/netns and /run/wireguard private to this run, removed with it.
  exec unshare --net --mount --propagation private -- env LAN_BENCH_INSIDE=1 LAN_BIN="$bin" \
    sh -c 'ip link set lo up && mount -t tmpfs tmpfs /run && exec bash "$0"' "$0"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/lan.sh"
. "$root/bench/lan/measure.sh"

join_rounds=${BENCH_JOIN_ROUNDS:-5}
rejoin_rounds=${BENCH_REJOIN_ROUNDS:-3}
pings=${BENCH_PINGS:-150}
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-5}
wait_s=12  # longest wait for a first answer: past one 6 s client poll and a 5 s retry

work=$(mktemp -d /tmp/velmoriad-lanbench.XXXXXX)
lan_init "$work"
failed=0
on_exit() {
  if [ "$failed" = 1 ]; then
    for f in "$work"/*/*.log; do echo "---- $f"; tail -n 20 "$f"; done >&2
  fi
  echo "ending the LAN's processes (any that did not end cleanly is named below)"
  bench_stop_all
  lan_down
  rm -rf "$work"
}
trap on_exit EXIT
die() { echo "lan_bench: $*" >&2; failed=1; exit 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "machine: $(nproc) cores, load average $(load) (figures are only comparable on a quiet machine)"
echo "== building the LAN: server with relay at $LAN_SERVER_IP, host A, client C, bare daemons D1 and D2"
lan_up
lan_start_server || die "the server did not start"
lan_start_member a 11 && lan_start_member c 13 || die "members did not start"
bench_start_daemon d1 31 && bench_start_daemon d2 32 || die "bare daemons did not start"

created=$(lan_call a CrearMundo '["Ana"]')
code=$(jq -r '.codigo // empty' <<<"$created")
vip_a=$(jq -r '.virtual_ip // empty' <<<"$created")
[ -n "$code" ] && [ -n "$vip_a" ] || die "creating the room failed: $created"
vip_c=$(lan_call c UnirseAMundo "[\"$code\",\"Cris\"]" | jq -r '.virtual_ip // empty')
[ -n "$vip_c" ] || die "C could not join"
lan_wait_for 15 lan_ping c "$vip_a" || die "C does not reach A through the relay"
echo "room $code: A=$vip_a C=$vip_c"

# --- time to LAN through the relay -------------------------------------------
# answered_ms T0 FILE: milliseconds from T0 to the answer time in FILE, or "none".
answered_ms() { if [ -s "$2" ]; then ms_between "$1" "$(cat "$2")"; else echo none; fi; }
keep() { [ "$2" = none ] || echo "$2" >>"$work/$1.txt"; }

# measure_join NAME DISPLAY_NAME OCTET KIND: NAME joins the room; four pingers
# (joiner->host, host->joiner, client->joiner, joiner->client) note their first
# answer. The host and the client can only start once the call has told the
# joiner's address; their times still count from the start of the call.
measure_join() {
  local j=$1 t0 t1 res vip p=()
  relay_counters_reset a:11 c:13 "$j:$3"
  first_answer "$j" "$vip_a" "$wait_s" >"$work/j2a" & p+=($!)
  first_answer "$j" "$vip_c" "$wait_s" >"$work/j2c" & p+=($!)
  t0=$(now_s)
  res=$(lan_call "$j" UnirseAMundo "[\"$code\",\"$2\"]")
  t1=$(now_s)
  vip=$(jq -r '.virtual_ip // empty' <<<"$res")
  [ -n "$vip" ] || { kill "${p[@]}" 2>/dev/null; die "$2 could not join: $res"; }
  first_answer a "$vip" "$wait_s" >"$work/a2j" & p+=($!)
  first_answer c "$vip" "$wait_s" >"$work/c2j" & p+=($!)
  wait "${p[@]}"
  local j2a a2j c2j j2c
  j2a=$(answered_ms "$t0" "$work/j2a"); a2j=$(answered_ms "$t0" "$work/a2j")
  c2j=$(answered_ms "$t0" "$work/c2j"); j2c=$(answered_ms "$t0" "$work/j2c")
  keep "$4.call" "$(ms_between "$t0" "$t1")"
  keep "$4.j2a" "$j2a"; keep "$4.a2j" "$a2j"; keep "$4.c2j" "$c2j"; keep "$4.j2c" "$j2c"
  printf '  %-7s %-12s call %4s ms | joiner->host %5s | host->joiner %5s | client->joiner %5s | joiner->client %5s ms\n' \
    "$2" "$vip" "$(ms_between "$t0" "$t1")" "$j2a" "$a2j" "$c2j" "$j2c"
  printf '          handshake messages at the relay: initiations joiner/host/client %s/%s/%s, responses %s/%s/%s\n' \
    "$(relay_count "$j" 1)" "$(relay_count a 1)" "$(relay_count c 1)" \
    "$(relay_count "$j" 2)" "$(relay_count a 2)" "$(relay_count c 2)"
}

echo "== time to LAN through the relay: $join_rounds fresh members join (new key pair each), one after the other"
echo "   (handshake messages counted at the relay: an initiation without a response from the other side was dropped" \
  "there, because that side did not know the sender yet or its tunnel was not up)"
last=""
for r in $(seq "$join_rounds"); do
  j=j$r
  lan_start_member "$j" $((20 + r)) || die "member $j did not start"
  # As the page does after start-up; it waits for the public address, so that
  # the join below is not timed against the program's start-up.
  lan_call "$j" ObtenerInfo '[]' >/dev/null
  # Rounds follow each other at a steady pace, so each would meet C's 6 s
  # poll at about the same point; a growing pause spreads the joins over it.
  sleep "$(awk -v r="$r" -v n="$join_rounds" 'BEGIN { printf "%.2f", ((r - 1) * 6 / n) }')"
  measure_join "$j" "J$r" $((20 + r)) fresh
  # Each leaves before the next joins; the last stays for the rejoin rounds.
  if [ "$r" -lt "$join_rounds" ]; then
    lan_call "$j" Desconectar '[]' >/dev/null
    lan_stop_member "$j"
  fi
  last=$j
done

echo "== time to LAN through the relay: $last leaves and joins again $rejoin_rounds times (same program, same key pair)"
for r in $(seq "$rejoin_rounds"); do
  lan_call "$last" Desconectar '[]' >/dev/null
  # Past the host's next poll, so the host has seen the member go.
  sleep 1.5
  measure_join "$last" "J${last#j}" $((20 + ${last#j})) rejoin
done

echo "== time to LAN without the relay: D2 brings its tunnel up to D1 directly ($join_rounds times)"
k1=$(wg genkey); p1=$(wg pubkey <<<"$k1")
k2=$(wg genkey); p2=$(wg pubkey <<<"$k2")
direct_up d1 10.99.0.1 "$k1" && direct_add_peer d1 "$p2" "$LAN_NET.32:51820" 10.99.0.2 ||
  die "D1's tunnel did not come up"
for r in $(seq "$join_rounds"); do
  daemon_call d2 /down >/dev/null
  t0=$(now_s)
  direct_up d2 10.99.0.2 "$k2" && direct_add_peer d2 "$p1" "$LAN_NET.31:51820" 10.99.0.1 ||
    die "D2's tunnel did not come up"
  first_answer d2 10.99.0.1 "$wait_s" >"$work/d2d1"
  t=$(answered_ms "$t0" "$work/d2d1")
  keep direct "$t"
  echo "  round $r: from the /up request to the first answer $t ms"
done

# --- round trip and throughput -----------------------------------------------
echo "== ping round trip, $rounds x $pings pings per path, interleaved: C->A through the relay, D2->D1 directly"
: >"$work/rtt.relay"; : >"$work/rtt.direct"; : >"$work/dup.relay"; : >"$work/dup.direct"
for r in $(seq "$rounds"); do
  rtt_samples c "$vip_a" 3 >/dev/null; rtt_samples d2 10.99.0.1 3 >/dev/null  # sessions warm
  if [ $((r % 2)) = 1 ]; then
    rtt_samples c "$vip_a" "$pings" "$work/dup.relay" >>"$work/rtt.relay"
    rtt_samples d2 10.99.0.1 "$pings" "$work/dup.direct" >>"$work/rtt.direct"
  else
    rtt_samples d2 10.99.0.1 "$pings" "$work/dup.direct" >>"$work/rtt.direct"
    rtt_samples c "$vip_a" "$pings" "$work/dup.relay" >>"$work/rtt.relay"
  fi
done
dups() { awk '{ n += $1 } END { print n + 0 }' "$work/dup.$1"; }
echo "  answers: relay $(wc -l <"$work/rtt.relay"), direct $(wc -l <"$work/rtt.direct") of $((rounds * pings)) each;" \
  "duplicated answers: relay $(dups relay), direct $(dups direct)"

echo "== iperf3 TCP, $rounds x ${seconds}s per path, interleaved: C->A through the relay, D2->D1 directly"
: >"$work/tcp.relay"; : >"$work/tcp.direct"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then order="relay direct"; else order="direct relay"; fi
  line="  round $r:"
  for path in $order; do
    if [ "$path" = relay ]; then m=$(iperf_mbits a "$vip_a" c "$seconds"); else m=$(iperf_mbits d1 10.99.0.1 d2 "$seconds"); fi
    [ -n "$m" ] || die "iperf3 through the $path path gave no result"
    echo "$m" >>"$work/tcp.$path"
    line="$line $path $m Mbit/s"
  done
  echo "$line"
done

# --- summary -------------------------------------------------------------------
med() { if [ -s "$work/$1.txt" ]; then median <"$work/$1.txt"; else echo none; fi; }
count() { if [ -s "$work/$1.txt" ]; then wc -l <"$work/$1.txt"; else echo 0; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 == a && b + 0 == b && b > 0) printf "%.3f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {
  if (v + 0 != v) { print "not measured"; exit }
  ok = (op == "<") ? v < g : v >= g; print ok ? "met" : "MISSED" }'; }

j2a=$(med fresh.j2a); a2j=$(med fresh.a2j); c2j=$(med fresh.c2j); j2c=$(med fresh.j2c)
rj2a=$(med rejoin.j2a); ra2j=$(med rejoin.a2j); rc2j=$(med rejoin.c2j)
direct=$(med direct)
host_ms=$(awk -v a="$j2a" -v b="$a2j" 'BEGIN { if (a + 0 == a && b + 0 == b) print (a > b ? a : b); else print "none" }')
rp50=$(percentile 50 <"$work/rtt.relay"); rp99=$(percentile 99 <"$work/rtt.relay")
dp50=$(percentile 50 <"$work/rtt.direct"); dp99=$(percentile 99 <"$work/rtt.direct")
added=$(awk -v a="$rp50" -v b="$dp50" 'BEGIN { if (a + 0 == a && b + 0 == b) printf "%.3f", a - b; else print "n/a" }')
tr=$(median <"$work/tcp.relay"); td=$(median <"$work/tcp.direct")
tratio=$(ratio "$tr" "$td")

echo
echo "== summary (medians; relay | direct | relay/direct)"
printf '%-44s %8s\n' "UnirseAMundo call alone, fresh (ms)" "$(med fresh.call)"
printf '%-44s %8s | %8s | %s\n' "time to LAN, joiner->host, fresh (ms)" "$j2a" "$direct" "$(ratio "$j2a" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, host->joiner, fresh (ms)" "$a2j" "$direct" "$(ratio "$a2j" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, client->joiner, fresh (ms)" "$c2j" "$direct" "$(ratio "$c2j" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, joiner->client, fresh (ms)" "$j2c" "$direct" "$(ratio "$j2c" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, joiner->host, rejoin (ms)" "$rj2a" "$direct" "$(ratio "$rj2a" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, host->joiner, rejoin (ms)" "$ra2j" "$direct" "$(ratio "$ra2j" "$direct")"
printf '%-44s %8s | %8s | %s\n' "time to LAN, client->joiner, rejoin (ms)" "$rc2j" "$direct" "$(ratio "$rc2j" "$direct")"
printf '%-44s %8s | %8s | %s\n' "ping round trip p50 (ms)" "$rp50" "$dp50" "$(ratio "$rp50" "$dp50")"
printf '%-44s %8s | %8s | %s\n' "ping round trip p99 (ms)" "$rp99" "$dp99" "$(ratio "$rp99" "$dp99")"
printf '%-44s %8s | %8s | %s\n' "iperf3 TCP (Mbit/s)" "$tr" "$td" "$tratio"
echo "answered: fresh joiner->host $(count fresh.j2a)/$join_rounds, host->joiner $(count fresh.a2j)/$join_rounds," \
  "client->joiner $(count fresh.c2j)/$join_rounds; rejoin joiner->host $(count rejoin.j2a)/$rejoin_rounds (a missing answer is left out of its median)"
echo
echo "goals:"
echo "  time to LAN host<->joiner < 1500 ms (slower direction, fresh: $host_ms ms): $(verdict "$host_ms" '<' 1500)"
echo "  relay throughput >= 0.9 of direct ($tratio): $(verdict "$tratio" '>=' 0.9)"
echo "  relay adds < 0.2 ms to p50 round trip (+$added ms): $(verdict "$added" '<' 0.2)"
echo "  client<->client time to LAN is bounded by the clients' 6 s poll (fresh, client->joiner: $c2j ms)"
echo "load average at the end: $(load)"
