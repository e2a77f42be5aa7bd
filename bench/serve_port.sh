# Sourced by the benchmark scripts that start `brackenfly-cli serve --json`.

# Waits (bounded) for the serve process's "listening" line; prints the port.
wait_port() {
  local log=$1 i
  for i in $(seq 1 200); do
    local port
    port=$(sed -n 's/.*"event":"listening","port":\([0-9]*\).*/\1/p' "$log" | head -1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  echo "serve did not start" >&2
  return 1
}
