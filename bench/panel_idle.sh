#!/usr/bin/env bash
# The panel program's start-up and idle cost: time from start to its first mapped frame,
# CPU use while it sits idle, resident memory after start and after the idle period, and the
# binary's size. It runs on a virtual X server inside a private network namespace (it starts
# discovery), both removed at the end.
# usage: bench/panel_idle.sh PROGRAM [IDLE_SECONDS]   (root; Xvfb and x11-utils installed)
set -euo pipefail
program=$(realpath "$1")
idle=${2:-60}
ns=bf-bench-panel-$$
work=$(mktemp -d)
xvfb_pid=
panel_pid=
# Asks a process to end, and ends it after five seconds if it has not.
stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
cleanup() {
  stop "$panel_pid"
  stop "$xvfb_pid"
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1920x1080x24 \
  3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(head -1 "$work/display")
mkdir -p "$work/home"

ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
DISPLAY=$display HOME=$work/home XDG_CONFIG_HOME=$work/home/.config NO_AT_BRIDGE=1 \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent ip netns exec "$ns" "$program" \
  >/dev/null 2>&1 &
panel_pid=$!
mapped=
for _ in $(seq 2000); do
  if ip netns exec "$ns" xwininfo -display "$display" -name Brackenfly 2>/dev/null |
    grep -q IsViewable; then
    mapped=$(ms)
    break
  fi
  sleep 0.005
done
[ -n "$mapped" ] || { echo "the window was never mapped" >&2; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$panel_pid/stat"; }
hz=$(getconf CLK_TCK)
# CPU time says more than the wall clock on a machine that others share.
first_frame_ticks=$(ticks)
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$panel_pid/status"; }
sleep 1
rss_start=$(rss_mb)
before=$(ticks)
sleep "$idle"
after=$(ticks)
rss_end=$(rss_mb)

echo "start to first frame (window mapped): $((mapped - start)) ms, of which CPU" \
  "$((first_frame_ticks * 1000 / hz)) ms"
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" \
  'BEGIN {printf "idle CPU over %d s: %.2f %%\n", s, 100 * t / hz / s}'
echo "RSS 1 s after start: $rss_start MB; after the idle period: $rss_end MB"
echo "binary size: $(stat -c %s "$program") bytes ($(du -h "$program" | cut -f1))"
