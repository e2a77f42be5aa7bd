#!/usr/bin/env bash
# Discovery between the Linux brackenfly-cli and brackenfly-cli.exe under Wine, each in its
# own network namespace on one private bridge (scripts/netns.sh): each lists the other, and
# a file goes each way, once with the Windows tool dialling (its id sorts first) and once
# with the Linux tool dialling. The files arrive byte for byte.
#   wine_discovery.sh LINUX_CLI WINDOWS_CLI_EXE
# Under Wine the wineserver makes every socket of a Windows program, so a wineserver of a
# private prefix is started inside the Windows side's namespace, kept for the whole run and
# ended there before the namespaces go; every Wine tool (winepath too) runs in that namespace,
# so none can start a server of the prefix anywhere else. Exits 77 (skipped) without root,
# Wine or iproute2.
set -euo pipefail
linux_cli=$1
windows_cli=$2
here=$(cd "$(dirname "$0")" && pwd)
netns="$here/../../scripts/netns.sh"

if [ "$(id -u)" -ne 0 ]; then echo "skipped: network namespaces need root"; exit 77; fi
for tool in wine wineserver winepath ip timeout python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

started=$SECONDS
work=$(mktemp -d /tmp/bf-wine-discovery.XXXXXX)
links="bfwd$$"
wineserver_started=0
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"

cleanup() {
  if ((wineserver_started)); then
    timeout 30 bash "$netns" exec "$links" 1 wineserver -k 2>/dev/null || true
    timeout 10 bash "$netns" exec "$links" 1 wineserver -w 2>/dev/null || true
  fi
  bash "$netns" down "$links" || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

bash "$netns" up "$links" 2
# Windows in namespace 1 (10.77.0.1), Linux in namespace 2 (10.77.0.2).
# The server needs its prefix folder to exist; without -f it returns once it listens, so no
# Wine program after it starts a server of its own. A server started by a Wine program ends
# seconds after the last program, and the next tool would start one wherever it runs: a
# winepath run from here would put the Windows side's sockets in the host's namespace.
mkdir -p "$WINEPREFIX"
bash "$netns" exec "$links" 1 wineserver -p </dev/null >"$work/wineserver.log" 2>&1 ||
  fail "the wineserver did not start: $(cat "$work/wineserver.log")"
wineserver_started=1
# The prefix is made on first use: once here, not inside the first measured run.
timeout 300 bash "$netns" exec "$links" 1 wine wineboot -i </dev/null >/dev/null 2>&1 ||
  fail "the Wine prefix could not be made"

# make_home HOME SUFFIX: a home folder whose identity suffix is fixed, so the ids are known.
make_home() {
  mkdir -p "$1/.config/brackenfly"
  printf '%s' "$2" >"$1/.config/brackenfly/peer_identity.txt"
}

# windows_path PATH: PATH as the Windows tool names it.
windows_path() {
  bash "$netns" exec "$links" 1 winepath -w "$1"
}

# run SIDE HOME DEVICE ARGS...: one tool, discovery on, in its side's namespace.
run() {
  local side=$1 home=$2 device=$3
  shift 3
  if [ "$side" = windows ]; then
    COMPUTERNAME=$device timeout 120 bash "$netns" exec "$links" 1 \
      wine "$windows_cli" "$@" --home "$(windows_path "$home")"
  else
    HOME=$home HOSTNAME=$device timeout 120 bash "$netns" exec "$links" 2 "$linux_cli" "$@"
  fi
}

# listed OUTPUT SUFFIX: the id ending in -SUFFIX that a `peers --json` output names. Wine
# gives the Windows tool the host's name whatever COMPUTERNAME says, so only the suffix is
# known beforehand.
listed() {
  python3 - "$1" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        id = json.loads(line).get("id") or ""
    except (ValueError, AttributeError):
        continue
    if id.endswith("-" + sys.argv[2]):
        print(id)
        sys.exit(0)
sys.exit(1)
PY
}
dialled=

# round SENDER RECEIVER SENDER_DEVICE RECEIVER_DEVICE: the receiver serves; the sender lists
# it, then sends it a file by its id. The smaller id dials.
round() {
  local sender=$1 receiver=$2 sender_device=$3 receiver_device=$4
  local dir="$work/$sender-to-$receiver"
  local receiver_id=
  make_home "$dir/serve" 2222
  make_home "$dir/send" 1111
  local payload="$dir/payload 数据.bin"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$payload"
  local sent_path=$payload
  if [ "$sender" = windows ]; then sent_path=$(windows_path "$payload"); fi

  run "$receiver" "$dir/serve" "$receiver_device" serve --json --accept all --exit-after 1 \
    >"$dir/serve.out" 2>"$dir/serve.err" &
  local server=$!
  # Found within the wait, or the listing is tried again while the server starts.
  for _ in 1 2 3; do
    run "$sender" "$dir/send" "$sender_device" peers --wait 8 --json >"$dir/peers.out" 2>&1 || true
    if receiver_id=$(listed "$dir/peers.out" 2222); then break; fi
    kill -0 "$server" 2>/dev/null || break
  done
  [ -n "$receiver_id" ] || fail "$sender never listed its peer: $(cat "$dir/peers.out")
$receiver said: $(cat "$dir/serve.out" "$dir/serve.err")"
  run "$sender" "$dir/send" "$sender_device" send "$sent_path" --to "$receiver_id" --json \
    --timeout 60 >"$dir/send.out" 2>&1 ||
    fail "$sender send: $(cat "$dir/send.out")
$receiver said: $(cat "$dir/serve.out" "$dir/serve.err")"
  local status=0
  wait "$server" || status=$?
  [ "$status" -eq 0 ] || fail "$receiver serve exited $status: $(cat "$dir/serve.out" "$dir/serve.err")"
  cmp "$payload" "$dir/serve/Downloads/Brackenfly/payload 数据.bin" ||
    fail "$sender -> $receiver: the file differs"
  # A refused multicast join or send is said on the status line.
  if grep -q '设备发现' "$dir/serve.out" "$dir/send.out"; then
    fail "$sender -> $receiver: $(grep -h '设备发现' "$dir/serve.out" "$dir/send.out")"
  fi
  # The smaller id dials; the other side only waits.
  if grep -q '"status":"connecting"' "$dir/serve.out"; then dialled+=" $receiver"; fi
  if grep -q '"status":"connecting"' "$dir/send.out"; then dialled+=" $sender"; fi
  echo "$sender -> $receiver ($receiver_id): found and file delivered; dialled:$dialled"
}

# servers_outside: the pids of this prefix's wineservers that run outside namespace 1 (a
# Windows program served by one sends its multicast on the host's network).
servers_outside() {
  local inside pid
  inside=$(bash "$netns" exec "$links" 1 readlink /proc/self/ns/net)
  for pid in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    [ "$(readlink "/proc/$pid/ns/net")" = "$inside" ] || echo "$pid"
  done
}

# The Linux tool's id sorts after the Windows one's in the first round and before it in the
# second (host names start with a letter or digit): each side dials once.
round linux windows zzzlinux wine
round windows linux wine 0linux
outside=$(servers_outside)
[ -z "$outside" ] || fail "a wineserver of the prefix ran outside the namespace: $outside"
[[ "$dialled" == *windows* && "$dialled" == *linux* ]] || fail "not each side dialled:$dialled"
echo "took $((SECONDS - started)) s"
