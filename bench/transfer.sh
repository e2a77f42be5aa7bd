#!/usr/bin/env bash
# Transfer and limits benchmark of two brackenfly-cli processes, with a plain TCP copy of the
# same file in the same run for comparison. Takes several minutes; not part of the test run.
#
#   bench/transfer.sh [BUILD_DIR]      (default build/normal; needs root for namespaces/tmpfs)
#   BENCH_CLI=/path/to/brackenfly-cli bench/transfer.sh     (a tool built elsewhere, as it is)
#
# Prints, for 1 GiB over 127.0.0.1 and across a veth pair between two namespaces, with HOME
# and the received folder on tmpfs and on the disk, three rows: `socat -u -b 131072` followed
# by `sync -d` of its received file (ours syncs at fileEnd too), ours encrypted (the default),
# and ours in the clear (`--no-encryption` on both ends); for each MB/s, CPU seconds of both
# ends per GiB, and the time and CPU ratios against the copy, each the median of 3 runs.
# Then the history renames per side
# during one 1 GiB transfer, files per second for 10,000 files of 4 KiB, and the limits table:
# peak RSS of a receiver under hostile peers (slowloris, 100,000 unanswered offers, 8 MiB
# control frames, many long texts, an 8 MB hello).
#
# Everything stays on this machine: loopback, or namespaces made by scripts/netns.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=${1:-build/normal}
cli=${BENCH_CLI:-"$root_dir/$build/src/cli/brackenfly-cli"}
runs=${BENCH_RUNS:-3}
size_mib=${BENCH_MIB:-1024}
# One cell of the table alone, e.g. BENCH_NETS=veth BENCH_PLACES=tmpfs BENCH_TABLE_ONLY=1.
nets=${BENCH_NETS:-lo veth}
places=${BENCH_PLACES:-tmpfs disk}

[ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces, tmpfs)" >&2; exit 2; }
[ -n "${BENCH_CLI:-}" ] || cmake --build "$build" -t brackenfly-cli -j2 >/dev/null
[ -x "$cli" ] || { echo "no $cli" >&2; exit 2; }

work=$(mktemp -d /var/tmp/bf-bench.XXXXXX)
tmpfs="$work/tmpfs"
prefix="bfbench$$"
mkdir -p "$tmpfs" "$work/disk"
mount -t tmpfs -o size=4g bfbench "$tmpfs"
cleanup() {
  local pids
  pids=$(jobs -p)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  bash scripts/netns.sh down "$prefix" || true
  umount "$tmpfs" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bash scripts/netns.sh up "$prefix" 2
ns_send=$(bash scripts/netns.sh name "$prefix" 1)
ns_recv=$(bash scripts/netns.sh name "$prefix" 2)
for ns in "$ns_send" "$ns_recv"; do ip -n "$ns" link set lo up; done

source_file="$work/disk/source.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$source_file"
bytes=$(stat -c %s "$source_file")

# in NET: where a side runs. "lo" runs both here over 127.0.0.1; "veth" runs the sender in
# one namespace and the receiver in the other.
run_in() {
  local side=$1
  shift
  if [ "$net" = veth ]; then
    if [ "$side" = send ]; then ip netns exec "$ns_send" "$@"; else ip netns exec "$ns_recv" "$@"; fi
  else
    "$@"
  fi
}
receiver_address() { if [ "$net" = veth ]; then echo 10.77.0.2; else echo 127.0.0.1; fi; }

now() { date +%s.%N; }
cpu_of() { awk '{print $1 + $2}' "$1"; }  # /usr/bin/time -f "%U %S"

# shellcheck source=bench/serve_port.sh
source bench/serve_port.sh

# One transfer of ours, MODE "encrypted" or "plain"; prints "seconds cpu_seconds".
ours_once() {
  local base=$1 mode=$2
  local extra=()
  [ "$mode" = plain ] && extra=(--no-encryption)
  rm -rf "$base/recv" "$base/send"
  mkdir -p "$base/recv" "$base/send"
  run_in recv env HOME="$base/recv" /usr/bin/time -f "%U %S" -o "$base/recv.cpu" \
    "$cli" serve --no-discovery --json --accept all --exit-after 1 --timeout 600 "${extra[@]}" \
    >"$base/serve.log" 2>&1 &
  local serve=$!
  local port
  port=$(wait_port "$base/serve.log")
  local start end
  start=$(now)
  run_in send env HOME="$base/send" /usr/bin/time -f "%U %S" -o "$base/send.cpu" \
    "$cli" send "$source_file" --connect "$(receiver_address):$port" --no-discovery \
    --timeout 600 "${extra[@]}" >"$base/send.log" 2>&1 || {
    echo "$mode send failed (status $?):" >&2
    tail -n 3 "$base/send.log" "$base/serve.log" >&2
    return 1
  }
  wait "$serve" || { echo "$mode serve failed (status $?)" >&2; return 1; }
  end=$(now)
  cmp -s "$source_file" "$base/recv/Downloads/Brackenfly/source.bin" || echo "MISMATCH" >&2
  # A row that measured the other path would be worse than none.
  local encrypted=no
  grep -q '"encrypted":true' "$base/serve.log" && encrypted=yes
  if [ "$mode" = encrypted ] && [ "$encrypted" = no ]; then echo "NOT ENCRYPTED" >&2; fi
  if [ "$mode" = plain ] && [ "$encrypted" = yes ]; then echo "ENCRYPTED IN PLAIN ROW" >&2; fi
  echo "$(echo "$end - $start" | bc -l) $(echo "$(cpu_of "$base/send.cpu") + $(cpu_of "$base/recv.cpu")" | bc -l)"
}

# One plain copy; prints "seconds cpu_seconds".
copy_once() {
  local base=$1 port=$((20000 + RANDOM % 20000))
  rm -rf "$base/copy"
  mkdir -p "$base/copy"
  local dest="$base/copy/source.bin"
  run_in recv /usr/bin/time -f "%U %S" -o "$base/copy-recv.cpu" \
    socat -u -b 131072 "TCP-LISTEN:$port,reuseaddr" "OPEN:$dest,creat,trunc" &
  local receiver=$!
  # Bounded wait for the listener: under load a fixed pause can be too short, and a refused
  # sender ends the whole run.
  local i
  for i in $(seq 1 200); do
    [ -n "$(run_in recv ss -Hltn "sport = :$port")" ] && break
    sleep 0.05
  done
  local start end
  start=$(now)
  run_in send /usr/bin/time -f "%U %S" -o "$base/copy-send.cpu" \
    socat -u -b 131072 "OPEN:$source_file" "TCP:$(receiver_address):$port"
  wait "$receiver"
  sync -d "$dest"
  end=$(now)
  echo "$(echo "$end - $start" | bc -l) $(echo "$(cpu_of "$base/copy-send.cpu") + $(cpu_of "$base/copy-recv.cpu")" | bc -l)"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "$size_mib MiB transfer, median of $runs (MB/s = 10^6 bytes/s; CPU = user+system of both ends per GiB)"
echo "time and cpu ratios are against the copy in the same cell; targets for the encrypted row:"
echo "time ratio <= 1.053 (at least 0.95 of the copy's speed), cpu ratio <= 1.30"
printf '%-6s %-6s %-10s %9s %11s %9s %10s\n' net home path MB/s time_ratio cpu/GiB cpu_ratio
gib=$(echo "$bytes / 1073741824" | bc -l)
for net in $nets; do
  for place in $places; do
    if [ "$place" = tmpfs ]; then base="$tmpfs/$net"; else base="$work/disk/$net"; fi
    mkdir -p "$base"
    : >"$base/encrypted.times" && : >"$base/copy.times" && : >"$base/plain.times"
    for _ in $(seq 1 "$runs"); do
      # Each received file goes before the next one is written, so every writer gets memory
      # the system has just freed: on a virtual machine, memory the guest has not touched yet
      # costs the first writer far more (the plain copy ran up to twice as slow behind ours).
      ours_once "$base" encrypted >>"$base/encrypted.times"
      rm -rf "$base/recv"
      copy_once "$base" >>"$base/copy.times"
      rm -rf "$base/copy"
      ours_once "$base" plain >>"$base/plain.times"
      rm -rf "$base/recv"
    done
    copy_s=$(cut -d' ' -f1 "$base/copy.times" | median)
    copy_c=$(cut -d' ' -f2 "$base/copy.times" | median)
    for path in copy encrypted plain; do
      s=$(cut -d' ' -f1 "$base/$path.times" | median)
      c=$(cut -d' ' -f2 "$base/$path.times" | median)
      printf '%-6s %-6s %-10s %9.0f %11.3f %9.2f %10.2f\n' "$net" "$place" "$path" \
        "$(echo "$bytes / $s / 1000000" | bc -l)" "$(echo "$s / $copy_s" | bc -l)" \
        "$(echo "$c / $gib" | bc -l)" "$(echo "$c / $copy_c" | bc -l)"
    done
  done
done

if [ -n "${BENCH_TABLE_ONLY:-}" ]; then exit 0; fi

# History renames per side during one transfer (a separate run: strace slows it down).
net=lo
base="$work/disk/renames"
mkdir -p "$base/recv" "$base/send"
strace -f -qq -e trace=rename,renameat,renameat2 -o "$base/recv.trace" \
  env HOME="$base/recv" "$cli" serve --no-discovery --json --accept all --exit-after 1 \
  --timeout 600 >"$base/serve.log" 2>&1 &
serve=$!
port=$(wait_port "$base/serve.log")
strace -f -qq -e trace=rename,renameat,renameat2 -o "$base/send.trace" \
  env HOME="$base/send" "$cli" send "$source_file" --connect "127.0.0.1:$port" \
  --no-discovery --timeout 600 >/dev/null 2>&1
wait "$serve"
echo
echo "history renames during one $size_mib MiB transfer: sender $(grep -c transfer_history "$base/send.trace" || true), receiver $(grep -c transfer_history "$base/recv.trace" || true)"
rm -rf "$base"

# Many small files.
base="$work/disk/many"
mkdir -p "$base/files" "$base/recv" "$base/send"
head -c $((4096 * 10000)) /dev/urandom | split -b 4096 -a 5 -d --additional-suffix=.bin - "$base/files/f"
env HOME="$base/recv" "$cli" serve --no-discovery --json --accept all --exit-after 10000 \
  --timeout 600 >"$base/serve.log" 2>&1 &
serve=$!
port=$(wait_port "$base/serve.log")
start=$(now)
set +e
env HOME="$base/send" "$cli" send "$base"/files/*.bin --connect "127.0.0.1:$port" \
  --no-discovery --timeout 600 >/dev/null 2>"$base/send.err"
send_status=$?
wait "$serve"
serve_status=$?
set -e
end=$(now)
received=$(find "$base/recv/Downloads/Brackenfly" -type f | wc -l)
printf '\n10,000 files of 4 KiB: %.0f files/s, send status %d, serve status %d, %d received\n' \
  "$(echo "10000 / ($end - $start)" | bc -l)" "$send_status" "$serve_status" "$received"
rm -rf "$base"

# Limits: peak RSS of a receiver while hostile peers do their worst.
hostile() {
  local what=$1 name=$2
  local base="$work/disk/hostile"
  rm -rf "$base"
  mkdir -p "$base"
  env HOME="$base" "$cli" serve --no-discovery --json --timeout 600 >"$base/serve.log" 2>&1 &
  local serve=$!
  local port
  port=$(wait_port "$base/serve.log")
  local start end
  start=$(now)
  python3 - "$port" "$what" <<'PY'
import json, socket, struct, sys, time
port = int(sys.argv[1]); what = sys.argv[2]

def frame(payload):
    return struct.pack(">I", len(payload)) + payload

def control(obj):
    return frame(b"\x01" + json.dumps(obj, separators=(",", ":")).encode())

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    return s

def drain_until_closed(s, seconds):
    s.settimeout(seconds)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass

# Closing a socket with unread bytes (our hello) sends a reset, and the receiver then drops
# whatever it has not read yet: end the sending side only, and read until it closes.
def finish(s):
    s.shutdown(socket.SHUT_WR)
    drain_until_closed(s, 120)

if what == "slowloris":
    socks = []
    for i in range(100):
        try:
            s = connect(); s.sendall(struct.pack(">I", 8388608) + b"\x01"); socks.append(s)
        except OSError:
            pass
    end = time.time() + 12
    while time.time() < end:
        for s in socks:
            try: s.send(b" ")
            except OSError: pass
        time.sleep(2)
elif what == "offers":
    s = connect()
    s.sendall(control({"type": "hello", "peerId": "Bench-1", "peerName": "Bench"}))
    batch = []
    for i in range(100000):
        batch.append(control({"type": "fileOffer", "transferId": "t%d" % i, "name": "f%d.bin" % i,
                              "size": 4096, "mimeType": "application/octet-stream"}))
        if len(batch) == 1000:
            s.sendall(b"".join(batch)); batch = []
    s.sendall(b"".join(batch))
    s.sendall(control({"type": "textMessage", "messageId": "done", "text": "done"}))
    finish(s)
elif what == "control8m":
    body = b"\x01[" + b"0," * 4194302 + b"0]"
    socks = [connect() for _ in range(4)]
    for s in socks:
        s.sendall(frame(body[:8388608]))
    time.sleep(3)
elif what == "texts":
    s = connect()
    s.sendall(control({"type": "hello", "peerId": "Bench-1", "peerName": "Bench"}))
    for i in range(1000):
        s.sendall(control({"type": "textMessage", "messageId": "m%d" % i, "text": "字" * 10000}))
    s.sendall(control({"type": "textMessage", "messageId": "done", "text": "done"}))
    finish(s)
elif what == "hello8m":
    s = connect()
    s.sendall(control({"type": "hello", "peerId": "x" * 8000000, "peerName": "Bench"}))
    drain_until_closed(s, 10)
PY
  # The marker text shows when everything before it on that connection was read.
  local i
  for i in $(seq 1 1200); do
    grep -q '"messageId":"done"' "$base/serve.log" && break
    case "$what" in slowloris | control8m | hello8m) break ;; esac
    sleep 0.05
  done
  end=$(now)
  local peak
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$serve/status")
  kill -TERM "$serve"
  wait "$serve" || true
  printf '%-34s %8.1f s %8.1f MB\n' "$name" "$(echo "$end - $start" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
}
echo
echo "limits: peak RSS of the receiver (VmHWM)"
hostile slowloris "slowloris: 100 conns x 8 MiB trickle"
hostile offers "100,000 unanswered offers"
hostile control8m "4 conns x 8 MiB control frames"
hostile texts "1,000 texts of 10,000 chars"
hostile hello8m "hello with an 8 MB peerId"
