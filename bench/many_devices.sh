#!/usr/bin/env bash
# Many devices on one link: N `brackenfly-cli serve` processes, each in its own network
# namespace on one bridge (10.77.0.0/16, made by scripts/netns.sh and removed at the end, also
# after a failure or Ctrl+C). Not part of the test run.
#
#   bench/many_devices.sh [N] [BUILD_DIR]    (default N=20, build/normal; needs root)
#
# Prints one table row for N:
#   all_s     from the last start to the moment every program lists all N-1 others as
#             connected (the `peer` events of `serve --json`), or "never" within SETTLE_LIMIT;
#   first_s   the same from the first start;
#   cpu%      idle CPU per program (user+system from /proc/PID/stat) over IDLE_SECONDS once
#             settled (median / max);
#   rss_MB    resident memory per program at the end (median / max), and its peak (max VmHWM);
#   threads   threads per program at the end (median / max);
#   mdns/s    mDNS packets per second entering the bridge over the same idle window (counted by
#             an nft rule in the bridge's own namespace), and the same during the start-up;
#   tc/s      of those during the start-up, the queries with the TC bit (known answers that
#             go on in a later packet);
#   gone      peer_gone events per program (median / max): peers dropped from the list when
#             discovery reports them removed, which also closes their connections;
#   still     whether every program still lists all others as connected after the window;
#   drops     packets the kernel dropped from its per-CPU input queues (/proc/net/softnet_stat,
#             the whole machine) from the first start to the end: the veth pairs of one bridge
#             share them, so a burst of multicast, flooded to every port, can overflow them
#             (net.core.netdev_max_backlog) and take SYNs and answers with it; not 0 means
#             the link itself lost packets during the run;
#   sock_drops  mDNS packets the programs' own sockets dropped for a full receive buffer (the
#             drops column of /proc/net/udp and udp6 for port 5353, summed over the namespaces):
#             not 0 means answers reached the host and were lost before the program read them.
# One kernel stands in for N machines, and two of its tables are shared by every namespace
# where N machines would each have their own: the neighbour (ARP) table, 1,024 entries by
# default (gc_thresh3) against the N*(N-1) that N devices hold between them ("neighbor table
# overflow" in the kernel log, and dials that time out for want of an ARP entry), and the
# per-CPU input queue every veth shares (netdev_max_backlog). The benchmark raises both for its
# run and puts back the values it found at the end.
#
# When the programs never settle, the window starts at SETTLE_LIMIT and the connected counts
# per program (min / median / max) are printed instead. The load of the machine (load
# average, cores) is printed before and after: on a shared machine the figures move with it.
#
# Environment: SETTLE_LIMIT (s, default 120), IDLE_SECONDS (default 30), QUIET_AFTER (s the
# programs rest between settling and the window, default 5), KEEP_LOGS (a folder the programs'
# output is copied to at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
count=${1:-20}
build=${2:-build/normal}
cli="$root_dir/$build/src/cli/brackenfly-cli"
settle_limit=${SETTLE_LIMIT:-120}
idle_seconds=${IDLE_SECONDS:-30}
quiet_after=${QUIET_AFTER:-5}

[ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)" >&2; exit 2; }
[ -x "$cli" ] || { echo "no $cli: build it first" >&2; exit 2; }
[[ "$count" =~ ^[0-9]+$ ]] && ((count >= 2 && count <= 200)) || { echo "N: 2..200" >&2; exit 2; }

work=$(mktemp -d /var/tmp/bf-many.XXXXXX)
prefix="bfmany$$"
hub="$prefix-hub"
pids=()
kernel_settings=(net.ipv4.neigh.default.gc_thresh1 net.ipv4.neigh.default.gc_thresh2
  net.ipv4.neigh.default.gc_thresh3 net.core.netdev_max_backlog)
declare -A found_settings
for setting in "${kernel_settings[@]}"; do found_settings[$setting]=$(sysctl -n "$setting"); done
cleanup() {
  local pid i setting
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # An orderly exit takes the CLI at most about 2 s; whatever is left after 10 s is killed.
  for ((i = 0; i < 100; i++)); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1 && break; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash scripts/netns.sh down "$prefix" || true
  for setting in "${kernel_settings[@]}"; do
    sysctl -qw "$setting=${found_settings[$setting]}" || true
  done
  if [ -n "${KEEP_LOGS:-}" ]; then
    mkdir -p "$KEEP_LOGS" && cp "$work"/*.log "$work"/*.err "$KEEP_LOGS"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"; }
now() { echo "$EPOCHREALTIME"; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# median and max of the numbers on standard input, as "median / max"
spread() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f / %.2f", m, v[NR] }'
}

echo "many devices: N=$count, before: $(load)"
# Room for every device's neighbours, twice over, and never less than was set.
neighbours=$((2 * count * count + 1024))
for setting in gc_thresh1 gc_thresh2 gc_thresh3; do
  current=${found_settings[net.ipv4.neigh.default.$setting]}
  sysctl -qw "net.ipv4.neigh.default.$setting=$((current > neighbours ? current : neighbours))"
done
backlog=$((count * 100))
((${found_settings[net.core.netdev_max_backlog]} > backlog)) ||
  sysctl -qw "net.core.netdev_max_backlog=$backlog"
bash scripts/netns.sh up "$prefix" "$count"

# Every packet to port 5353 that enters the bridge, counted once (not once per port it is
# flooded to).
ip netns exec "$hub" nft -f - <<'EOF'
table bridge bf_count {
  chain pre {
    type filter hook prerouting priority 0; policy accept;
    udp dport 5353 counter
    udp dport 5353 @th,80,8 & 0x82 == 0x02 counter
  }
}
EOF
# Counter N of that chain: 1 every mDNS packet, 2 the queries with the TC bit set.
mdns_packets() {
  ip netns exec "$hub" nft list chain bridge bf_count pre |
    sed -n 's/.*packets \([0-9]*\).*/\1/p' | sed -n "${1:-1}p"
}

# Connected peers each program lists now: the latest `peer` event of each id, less the ids
# that are gone. Prints one count per program, in program order.
connected_counts() {
  local i
  for ((i = 1; i <= count; i++)); do
    awk '
      /"event":"peer_gone"/ { match($0, /"id":"[^"]*"/); delete status[substr($0, RSTART, RLENGTH)]; next }
      /"event":"peer"/ {
        match($0, /"id":"[^"]*"/); id = substr($0, RSTART, RLENGTH)
        status[id] = ($0 ~ /"status":"connected"/)
      }
      END { n = 0; for (id in status) n += status[id]; print n }' "$work/$i.log"
  done
}
all_connected() { [ "$(connected_counts | awk -v want=$((count - 1)) '$1 < want' | wc -l)" -eq 0 ]; }

softnet_drops() {
  local total=0 column
  for column in $(awk '{ print $2 }' /proc/net/softnet_stat); do total=$((total + 16#$column)); done
  echo "$total"
}
# Summed at the end only: a socket's count lives as long as the socket, and the programs
# open theirs at start.
socket_drops() {
  local i total=0 n
  for ((i = 1; i <= count; i++)); do
    n=$(ip netns exec "$prefix-n$i" cat /proc/net/udp /proc/net/udp6 2>/dev/null |
      awk '$2 ~ /:14E9$/ { d += $NF } END { print d + 0 }')
    total=$((total + n))
  done
  echo "$total"
}
drops_start=$(softnet_drops)
first_start=$(now)
mdns_start=$(mdns_packets)
truncated_start=$(mdns_packets 2)
for ((i = 1; i <= count; i++)); do
  mkdir -p "$work/home$i"
  ip netns exec "$prefix-n$i" "$cli" serve --json --home "$work/home$i" \
    >"$work/$i.log" 2>"$work/$i.err" &
  pids+=("$!")
done
last_start=$(now)

settled=""
while :; do
  if all_connected; then
    settled=$(now)
    break
  fi
  (($(awk -v a="$last_start" -v b="$(now)" -v l="$settle_limit" 'BEGIN { print (b - a >= l) }'))) && break
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "a program ended early; see its log in $work" >&2; exit 1; }
  done
  sleep 0.5
done
settle_end=$(now)
mdns_settle=$(mdns_packets)
truncated_settle=$(mdns_packets 2)
truncated_rate=$(awk -v p=$((truncated_settle - truncated_start)) -v a="$first_start" \
  -v b="$settle_end" 'BEGIN { printf "%.1f", p / (b - a) }')
startup_rate=$(awk -v p=$((mdns_settle - mdns_start)) -v a="$first_start" -v b="$settle_end" \
  'BEGIN { printf "%.1f", p / (b - a) }')

if [ -z "$settled" ]; then
  echo "not all connected within $settle_limit s of the last start; connected peers per program" \
    "(min / median / max of $((count - 1))): $(connected_counts | sort -n | awk '{ v[NR] = $1 }
    END { printf "%d / %d / %d", v[1], v[int((NR + 1) / 2)], v[NR] }')"
fi

# Idle window.
sleep "$quiet_after"
clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
declare -A before
for pid in "${pids[@]}"; do before[$pid]=$(cpu_ticks "$pid"); done
mdns_before=$(mdns_packets)
window_start=$(now)
sleep "$idle_seconds"
window_end=$(now)
mdns_after=$(mdns_packets)
window=$(awk -v a="$window_start" -v b="$window_end" 'BEGIN { print b - a }')
cpu=$(for pid in "${pids[@]}"; do
  awk -v t0="${before[$pid]}" -v t1="$(cpu_ticks "$pid")" -v hz="$clock_ticks" -v w="$window" \
    'BEGIN { printf "%.3f\n", (t1 - t0) / hz / w * 100 }'
done | spread)
rss=$(for pid in "${pids[@]}"; do awk '/^VmRSS/ { print $2 / 1024 }' "/proc/$pid/status"; done | spread)
peak=$(for pid in "${pids[@]}"; do awk '/^VmHWM/ { print $2 / 1024 }' "/proc/$pid/status"; done |
  sort -g | tail -1)
threads=$(for pid in "${pids[@]}"; do awk '/^Threads/ { print $2 }' "/proc/$pid/status"; done | spread)
idle_rate=$(awk -v p=$((mdns_after - mdns_before)) -v w="$window" 'BEGIN { printf "%.1f", p / w }')
if all_connected; then still=yes; else still=no; fi
drops=$(($(softnet_drops) - drops_start))
sock_drops=$(socket_drops)
gone=$(for ((i = 1; i <= count; i++)); do grep -c '"event":"peer_gone"' "$work/$i.log" || true; done |
  spread)

if [ -n "$settled" ]; then
  all_s=$(seconds "$last_start" "$settled")
  first_s=$(seconds "$first_start" "$settled")
else
  all_s=never
  first_s=never
fi
echo "after: $(load)"
printf '%5s %7s %7s %13s %13s %7s %13s %6s %12s %5s %13s %5s %6s %10s\n' N all_s first_s cpu% \
  rss_MB peak_MB threads mdns/s start_mdns/s tc/s gone still drops sock_drops
printf '%5s %7s %7s %13s %13s %7.1f %13s %6s %12s %5s %13s %5s %6s %10s\n' "$count" "$all_s" \
  "$first_s" "$cpu" "$rss" "$peak" "$threads" "$idle_rate" "$startup_rate" "$truncated_rate" \
  "$gone" "$still" "$drops" "$sock_drops"
errors=$(cat "$work"/*.err | sort | uniq -c | sort -rn | head -5)
[ -z "$errors" ] || { echo "standard error of the programs (most frequent lines):"; echo "$errors"; }
