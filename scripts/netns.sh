#!/usr/bin/env bash
# Private network namespaces for discovery tests: multicast must never leave the machine,
# so anything that announces or browses runs inside namespaces made here.
#
#   netns.sh up PREFIX N       N namespaces PREFIX-n1..PREFIX-nN on one bridge, each with eth0
#                              at 10.77.0.I/16, lo up and a multicast route; the bridge lives
#                              in its own namespace PREFIX-hub, so nothing touches the host's
#   netns.sh name PREFIX I     prints the name of namespace I
#   netns.sh exec PREFIX I CMD...   runs CMD inside namespace I
#   netns.sh down PREFIX       deletes every namespace of PREFIX (safe to repeat)
#
# Needs root. PREFIX should be unique per test process (for example from its pid).
set -euo pipefail

[[ "${2:-}" =~ ^[A-Za-z0-9_]+$ ]] || { echo "PREFIX: letters, digits, _" >&2; exit 2; }

usage() {
  echo "usage: $0 up PREFIX N | exec PREFIX I CMD... | down PREFIX" >&2
  exit 2
}

down() {
  local prefix=$1 ns
  for ns in $(ip netns list | awk '{print $1}'); do
    if [[ "$ns" == "$prefix-hub" || ( "${ns#"$prefix"-n}" != "$ns" && "${ns#"$prefix"-n}" =~ ^[0-9]+$ ) ]]; then
      ip netns delete "$ns" 2>/dev/null || true
    fi
  done
}

up() {
  local prefix=$1 count=$2 hub="$1-hub" i ns
  [[ "$count" =~ ^[0-9]+$ ]] && ((count >= 1 && count <= 200)) || usage
  trap 'down "$prefix"' ERR
  ip netns add "$hub"
  ip -n "$hub" link set lo up
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  for ((i = 1; i <= count; i++)); do
    ns="$prefix-n$i"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Created inside the hub with its far end moved straight into the node: no interface
    # ever appears in the host's namespace.
    ip -n "$hub" link add "v$i" type veth peer name eth0 netns "$ns"
    ip -n "$hub" link set "v$i" master br0 up
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
    ip -n "$ns" addr add "10.77.0.$i/16" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
  done
  trap - ERR
}

[ $# -ge 2 ] || usage
case "$1" in
  up) [ $# -eq 3 ] || usage; up "$2" "$3" ;;
  name) [ $# -eq 3 ] || usage; echo "$2-n$3" ;;
  exec) [ $# -ge 4 ] || usage; ns="$2-n$3"; shift 3; exec ip netns exec "$ns" "$@" ;;
  down) [ $# -eq 2 ] || usage; down "$2" ;;
  *) usage ;;
esac
