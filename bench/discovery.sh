#!/usr/bin/env bash
# Discovery figures of two brackenfly-cli processes on a private link (two namespaces on one
# bridge, made by scripts/netns.sh and removed at the end). Takes about three minutes; not
# part of the test run.
#
#   bench/discovery.sh [BUILD_DIR]     (default build/normal; needs root for namespaces)
#
# Prints:
#   - discovery: from the start of a process to its "connected" event for the peer that
#     already runs on the link, ROUNDS times (default 10), and the median;
#   - drop: from SIGTERM (an orderly exit, which says goodbye) and from SIGKILL (nothing said)
#     of one side to the other side's "peer_gone" event, DROP_ROUNDS times each (default 3);
#   - idle: packets one connected, idle installation sends in IDLE_SECONDS (default 60),
#     mDNS and TCP apart, counted by an nft rule inside its own namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=${1:-build/normal}
cli="$root_dir/$build/src/cli/brackenfly-cli"
rounds=${ROUNDS:-10}
drops=${DROP_ROUNDS:-3}
idle_seconds=${IDLE_SECONDS:-60}

[ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)" >&2; exit 2; }
[ -x "$cli" ] || { echo "no $cli: build it first" >&2; exit 2; }

work=$(mktemp -d /var/tmp/bf-discovery.XXXXXX)
prefix="bfdisc$$"
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  bash scripts/netns.sh down "$prefix" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bash scripts/netns.sh up "$prefix" 2
ns_a=$(bash scripts/netns.sh name "$prefix" 1)
ns_b=$(bash scripts/netns.sh name "$prefix" 2)

# serve SIDE NAMESPACE: starts `serve --json` with its own home, each output line stamped
# with the time it was read; sets SERVE_PID (the tool itself, not the stamping loop).
serve() {
  local side=$1 ns=$2
  mkdir -p "$work/$side"
  : >"$work/$side.log"
  ip netns exec "$ns" "$cli" serve --json --home "$work/$side" > >(
    while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >>"$work/$side.log"
  ) 2>>"$work/$side.err" &
  SERVE_PID=$!
}

# line_after SIDE MARK PATTERN [SECONDS]: waits (bounded, default 30 s) for a line of SIDE's
# log past line MARK that matches PATTERN, and prints its stamp; fails if none comes.
line_after() {
  local log="$work/$1.log" mark=$2 pattern=$3 limit=${4:-30} i stamp
  for ((i = 0; i < limit * 50; i++)); do
    stamp=$(tail -n +"$((mark + 1))" "$log" | grep -m1 -E -- "$pattern" | cut -d' ' -f1 || true)
    [ -n "$stamp" ] && { echo "$stamp"; return 0; }
    sleep 0.02
  done
  return 1
}
# wait_line SIDE PATTERN: the same from the log's start; a timeout ends the run.
wait_line() {
  line_after "$1" 0 "$2" || { echo "timed out waiting for $2 in $1's log" >&2; return 1; }
}

stop() { kill -"$2" "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# B runs throughout; A comes and goes.
serve b "$ns_b"
b_pid=$SERVE_PID
wait_line b '"event":"listening"' >/dev/null
sleep 2  # B's probing and first announcements are done before A starts
b_id=""

echo "discovery: start to connected, $rounds rounds"
times=()
for ((round = 1; round <= rounds; round++)); do
  start=$EPOCHREALTIME
  serve a "$ns_a"
  a_pid=$SERVE_PID
  if [ -z "$b_id" ]; then  # B is the only peer A can hear
    wait_line a '"event":"peer"' >/dev/null
    b_id=$(grep -m1 '"event":"peer"' "$work/a.log" | sed 's/.*"id":"\([^"]*\)".*/\1/')
  fi
  connected=$(wait_line a "\"id\":\"$b_id\".*\"status\":\"connected\"")
  times+=("$(seconds "$start" "$connected")")
  echo "  round $round: ${times[-1]} s"
  mark=$(wc -l <"$work/b.log")
  stop "$a_pid" TERM
  # B has let A go before the next round starts.
  line_after b "$mark" '"event":"peer_gone"' 5 >/dev/null || true
  : >"$work/a.log"
done
printf '  median %s s (range %s to %s)\n' "$(printf '%s\n' "${times[@]}" | median)" \
  "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" "$(printf '%s\n' "${times[@]}" | sort -n | tail -1)"

# drop_after SIGNAL: A connects, gets SIGNAL, and B's peer_gone is timed.
drop_after() {
  local signal=$1 mark sent gone
  serve a "$ns_a"
  local a_pid=$SERVE_PID
  wait_line a "\"id\":\"$b_id\".*\"status\":\"connected\"" >/dev/null
  sleep 1
  mark=$(wc -l <"$work/b.log")
  sent=$EPOCHREALTIME
  stop "$a_pid" "$signal"
  gone=$(line_after b "$mark" '"event":"peer_gone"' 60 || true)
  : >"$work/a.log"
  if [ -z "$gone" ]; then echo "not dropped within 60 s"; else seconds "$sent" "$gone"; fi
}
for ((round = 1; round <= drops; round++)); do
  echo "drop after an orderly exit (SIGTERM): $(drop_after TERM) s"
  echo "drop after SIGKILL: $(drop_after KILL) s"
done

# Idle: A connected to B, both idle; count what A sends.
serve a "$ns_a"
a_pid=$SERVE_PID
wait_line a "\"id\":\"$b_id\".*\"status\":\"connected\"" >/dev/null
sleep 5
ip netns exec "$ns_a" nft -f - <<'EOF'
table inet bf_count {
  chain out {
    type filter hook output priority 0; policy accept;
    udp dport 5353 counter
    meta l4proto tcp counter
  }
}
EOF
sleep "$idle_seconds"
counts=$(ip netns exec "$ns_a" nft list chain inet bf_count out | sed -n 's/.*packets \([0-9]*\).*/\1/p')
mdns=$(echo "$counts" | sed -n 1p)
tcp=$(echo "$counts" | sed -n 2p)
echo "idle for $idle_seconds s, connected: $mdns mDNS packets and $tcp TCP packets sent"
stop "$a_pid" TERM
stop "$b_pid" TERM
