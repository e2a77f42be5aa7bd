#!/usr/bin/env bash
# Connection places under a crowd: one `brackenfly-cli serve`, a crowd of connections, and a
# real peer from another address that connects once the crowd is in. Not part of the test run.
#
#   bench/slot_flood.sh [BUILD_DIR]      (default build/normal)
#
# Prints, for each crowd, the receiver's peak RSS (VmHWM) and the real peer's time from connect
# to our hello, beside the same peer's time to hello with no crowd at all (the baseline, same
# run), each the median of BENCH_RUNS runs (default 3):
#   - 64 connections from one address that greet and then trickle (inside a frame);
#   - 64 silent connections from one address;
#   - 512 greeted connections from 512 addresses (the table's room for devices), for the
#     memory a connection costs.
#
# Everything stays on this machine: every 127.0.0.0/8 address is loopback, so each source
# address stands for a host.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/normal}
cli="$PWD/$build/src/cli/brackenfly-cli"
runs=${BENCH_RUNS:-3}

cmake --build "$build" -t brackenfly-cli -j2 >/dev/null
[ -x "$cli" ] || { echo "no $cli" >&2; exit 2; }
work=$(mktemp -d /var/tmp/bf-slot-bench.XXXXXX)
serve=
cleanup() {
  [ -n "$serve" ] && kill -KILL "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/serve_port.sh
source bench/serve_port.sh

# One run: prints "<ms to hello> <peak RSS in KiB>".
run_once() {
  local crowd=$1
  rm -rf "$work/home"
  mkdir -p "$work/home"
  env HOME="$work/home" "$cli" serve --no-discovery --json >"$work/serve.log" 2>&1 &
  serve=$!
  local port
  port=$(wait_port "$work/serve.log")
  local ms
  ms=$(python3 - "$port" "$crowd" <<'PY'
import json, resource, select, socket, struct, sys, time
port = int(sys.argv[1]); crowd = sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def control(obj):
    payload = b"\x01" + json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload

def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s

# Reads one frame (our hello); None when the connection ends or nothing comes in time.
def read_frame(s, seconds):
    s.settimeout(seconds)
    data = b""
    try:
        while len(data) < 4:
            got = s.recv(4 - len(data))
            if not got: return None
            data += got
        length = struct.unpack(">I", data)[0]
        body = b""
        while len(body) < length:
            got = s.recv(length - len(body))
            if not got: return None
            body += got
        return body
    except OSError:
        return None

held = []
def add(source, greet, trickle, index):
    try:
        s = connect(source)
    except OSError:
        return
    if greet:
        if read_frame(s, 5) is None:
            s.close(); return
        s.sendall(control({"type": "hello", "peerId": "Crowd-%d" % index, "peerName": "Crowd"}))
    if trickle:
        s.sendall(b"\x00\x00\x10")
    held.append(s)

if crowd == "greeted":
    for i in range(64): add("127.0.0.2", True, True, i)
elif crowd == "silent":
    for i in range(64): add("127.0.0.2", False, False, i)
elif crowd == "devices":
    for i in range(512): add("127.0.%d.%d" % (10 + i // 200, 1 + i % 200), True, False, i)

start = time.monotonic()
peer = connect("127.0.0.3")
hello = read_frame(peer, 30)
elapsed = (time.monotonic() - start) * 1000
print("%.1f" % elapsed if hello is not None else "never")
PY
)
  local peak
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$serve/status")
  kill -TERM "$serve"
  wait "$serve" || true
  serve=
  echo "$ms $peak"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

row() {
  local crowd=$1 name=$2 i
  : >"$work/ms"
  : >"$work/rss"
  for i in $(seq 1 "$runs"); do
    read -r ms peak < <(run_once "$crowd")
    echo "$ms" >>"$work/ms"
    echo "$peak" >>"$work/rss"
  done
  printf '%-44s %10s ms %8.1f MB\n' "$name" "$(median <"$work/ms")" \
    "$(echo "$(median <"$work/rss") / 1024" | bc -l)"
}

echo "slot flood: the real peer's time to our hello, and the receiver's peak RSS (VmHWM)"
row none "no crowd (baseline)"
row greeted "64 conns from one address, greeted, trickle"
row silent "64 silent conns from one address"
row devices "512 greeted conns from 512 addresses"
