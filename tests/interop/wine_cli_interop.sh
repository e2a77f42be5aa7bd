#!/usr/bin/env bash
# The Linux brackenfly-cli and brackenfly-cli.exe under Wine exchange a text and a 20 MB file
# in both directions over 127.0.0.1, discovery off, encrypted (both have keys), and once more
# in the clear with --no-encryption on both: the files arrive byte for byte, the text arrives
# whole, the receiver saw the connection encrypted or not as asked, and both sides' transfer
# histories hold the finished transfers.
#   wine_cli_interop.sh LINUX_CLI WINDOWS_CLI_EXE
# Wine settings (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) come from the environment.
set -euo pipefail
linux_cli=$1
windows_cli=$2
work=$(mktemp -d /tmp/bf-wine-interop.XXXXXX)
server_pid=

cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# run SIDE HOME ARGS...: one tool with its own home folder. The Windows tool gets the folder
# in Windows notation (Z:\tmp\...), as a Windows user's HOME would be.
run() {
  local side=$1 home=$2
  shift 2
  if [ "$side" = windows ]; then
    COMPUTERNAME=wine-side timeout 180 wine "$windows_cli" "$@" --home "$(winepath -w "$home")"
  else
    HOME=$home HOSTNAME=linux-side timeout 180 "$linux_cli" "$@"
  fi
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# exchange SENDER RECEIVER [plain]: the receiver serves, the sender sends a text, then the file.
exchange() {
  local sender=$1 receiver=$2 mode=${3:-encrypted}
  local dir="$work/$sender-to-$receiver-$mode"
  local extra=()
  if [ "$mode" = plain ]; then extra=(--no-encryption); fi
  mkdir -p "$dir/send" "$dir/serve"
  local text="你好 from $sender, 1 ≤ 2"
  local payload="$dir/payload 数据.bin"
  head -c $((20 * 1024 * 1024)) /dev/urandom >"$payload"

  run "$receiver" "$dir/serve" serve --no-discovery --json --accept all --exit-after 1 "${extra[@]}" \
    >"$dir/serve.out" 2>"$dir/serve.err" &
  server_pid=$!
  local port=
  for _ in $(seq 1 120); do
    port=$(python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("event") == "listening":
        print(event["port"])
        break
' "$dir/serve.out")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || fail "$receiver serve ended: $(cat "$dir/serve.err")"
    sleep 0.5
  done
  [ -n "$port" ] || fail "$receiver serve never listened"

  local sent_path=$payload
  if [ "$sender" = windows ]; then sent_path=$(winepath -w "$payload"); fi
  run "$sender" "$dir/send" text "$text" --connect "127.0.0.1:$port" --no-discovery "${extra[@]}" \
    --timeout 60 >"$dir/text.out" 2>&1 || fail "$sender text: $(cat "$dir/text.out")"
  run "$sender" "$dir/send" send "$sent_path" --connect "127.0.0.1:$port" --no-discovery "${extra[@]}" \
    --timeout 120 >"$dir/send.out" 2>&1 || fail "$sender send: $(cat "$dir/send.out")"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "$receiver serve exited $status: $(cat "$dir/serve.err")"

  cmp "$payload" "$dir/serve/Downloads/Brackenfly/payload 数据.bin" ||
    fail "$sender -> $receiver: the file differs"
  python3 - "$dir" "$text" "$mode" <<'PY' || fail "$sender -> $receiver: text, encryption or history"
import json, sys
folder, text, mode = sys.argv[1], sys.argv[2], sys.argv[3]
events = []
for line in open(f"{folder}/serve.out", encoding="utf-8"):
    try:
        events.append(json.loads(line))
    except ValueError:
        pass
assert any(e.get("event") == "text" and e.get("text") == text for e in events), events
greeted = [e for e in events if e.get("event") == "peer" and e.get("status") == "connected"]
assert greeted and all(e.get("encrypted") == (mode == "encrypted") for e in greeted), greeted
for side, direction in (("send", "SENDING"), ("serve", "RECEIVING")):
    with open(f"{folder}/{side}/.config/brackenfly/transfer_history.json", encoding="utf-8") as f:
        history = json.load(f)
    assert isinstance(history, list), history
    done = [r for r in history if r.get("direction") == direction and r.get("state") == "COMPLETED"
            and r.get("name") == "payload 数据.bin"]
    assert len(done) == 1, (side, history)
    assert done[0]["progress"] == 1.0, done[0]
PY
  echo "$sender -> $receiver ($mode): text and 20 MB file delivered"
}

exchange linux windows
exchange windows linux
exchange linux windows plain
