#!/usr/bin/env bash
# End-to-end: members on one LAN through the relay. Builds the namespace LAN of
# scripts/lib/lan.sh, drives each member's headless desktop program like the
# page would, and checks what the users would see: pings across the LAN, room
# member lists and the reasons their sessions end.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/lan.sh"

passed=0
failed=0
check() {  # check DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   $what"
  else
    failed=$((failed + 1)); echo "FAIL $what"
  fi
}
refute() { ! "$@"; }

work=$(mktemp -d /tmp/velmoriad-e2e.XXXXXX)
lan_init "$work"
on_exit() {
  lan_down
  if [ "$failed" -gt 0 ]; then
    for f in "$work"/*/*.log; do echo "---- $f"; tail -n 40 "$f"; done
  fi
  rm -rf "$work"
}
trap on_exit EXIT

jfield() { jq -r "$1"; }
vip_of() { lan_call "$1" ObtenerEstadoSesion '[]' | jfield '.virtual_ip // empty'; }
# The reason of the last "sala:cerrada" a member's page received.
closed_reason() { grep -A1 '^event: sala:cerrada' "$work/$1/events.log" | grep '^data: ' | tail -1 | cut -c7- | jfield '.motivo'; }
closed_with() { [ "$(closed_reason "$1")" = "$2" ]; }
# Names in the last member list a member's page received.
members_seen() { grep '^data: .*"miembros"' "$work/$1/events.log" | tail -1 | cut -c7- | jfield '[.miembros[].nombre] | sort | join(",")'; }
sees() { [ "$(members_seen "$1")" = "$2" ]; }
pubkey_of_named() {  # pubkey_of_named VIEWER NAME
  grep '^data: .*"miembros"' "$work/$1/events.log" | tail -1 | cut -c7- |
    jfield ".miembros[] | select(.nombre == \"$2\") | .pubkey"
}
tunnel_gone() { ! ip -n "$(lan_ns "$1")" link show Velmoriad-LAN >/dev/null 2>&1; }
reaches() { lan_wait_for "${3:-20}" lan_ping "$1" "$2"; }
unreachable() { ! lan_ping "$1" "$2" 3; }

echo "# building the LAN"
lan_up
lan_start_server || { echo "server did not start"; exit 1; }
lan_start_member a 11 && lan_start_member b 12 && lan_start_member c 13 && lan_start_member d 14 ||
  { echo "members did not start"; exit 1; }

echo "# A creates, B joins"
created=$(lan_call a CrearMundo '["Ana"]')
code=$(echo "$created" | jfield '.codigo')
check "A creates a room" [ "$(echo "$created" | jfield '.ok')" = true ]
joined=$(lan_call b UnirseAMundo "[\" ${code,,} \",\"Beto\"]")
check "B joins by the code as typed (blanks, lower case)" [ "$(echo "$joined" | jfield '.codigo')" = "$code" ]
vip_a=$(vip_of a)
vip_b=$(vip_of b)
check "A and B have distinct virtual addresses in 10.99.0.0/24" \
  bash -c "[[ '$vip_a' == 10.99.0.* && '$vip_b' == 10.99.0.* && '$vip_a' != '$vip_b' ]]"
check "A reaches B across the LAN" reaches a "$vip_b"
check "B reaches A across the LAN" reaches b "$vip_a"

echo "# C joins and sees both"
lan_call c UnirseAMundo "[\"$code\",\"Cris\"]" >/dev/null
vip_c=$(vip_of c)
check "C's page lists all three members" lan_wait_for 15 sees c "Ana,Beto,Cris"
check "A's page lists all three members" lan_wait_for 5 sees a "Ana,Beto,Cris"
check "C reaches B" reaches c "$vip_b"

echo "# another room is another LAN"
lan_call d CrearMundo '["Dani"]' >/dev/null
check "D, host of another room, cannot reach this room's members" unreachable d "$vip_b"

echo "# the host expels B"
key_b=$(pubkey_of_named a Beto)
expelled=$(lan_call a ExpulsarCliente "[\"$key_b\"]")
check "A's expulsion succeeds" [ "$(echo "$expelled" | jfield '.ok')" = true ]
check "B's session ends with kicked" lan_wait_for 15 closed_with b kicked
check "B's tunnel is down" tunnel_gone b
check "A no longer reaches B" unreachable a "$vip_b"
check "A's page no longer lists B" lan_wait_for 5 sees a "Ana,Cris"

echo "# the host leaves"
lan_call a Desconectar '[]' >/dev/null
check "C's session ends with room_closed" lan_wait_for 15 closed_with c room_closed
no_close_event() { ! grep -q '^event: sala:cerrada' "$work/$1/events.log"; }
check "A's own leave sends A's page no closing event" no_close_event a
check "A's tunnel is down" tunnel_gone a

echo "# the server restarts"
created=$(lan_call a CrearMundo '["Ana"]')
code=$(echo "$created" | jfield '.codigo')
lan_call c UnirseAMundo "[\"$code\",\"Cris\"]" >/dev/null
check "C is in A's new room" lan_wait_for 15 sees c "Ana,Cris"
lan_stop_server
lan_start_server
check "the host's session ends with room_gone_server" lan_wait_for 15 closed_with a room_gone_server
check "the client's session ends with room_closed" lan_wait_for 15 closed_with c room_closed
check "D's session also ends" lan_wait_for 15 closed_with d room_gone_server

echo "# clean-up"
lan_stop_all
no_leftovers() { [ -z "$(lan_leftover_pids)" ]; }
check "no process (daemon, wireguard-go, program) is left in the namespaces" lan_wait_for 5 no_leftovers
lan_remove_namespaces
check "no namespace of this test is left" refute bash -c "ip netns list | grep -q '^$LAN_PREFIX-'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
