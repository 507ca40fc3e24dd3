#!/usr/bin/env bash
# iperf3 throughput through WireGuard in one namespace topology, one run each against the same
# wireguard-go relay: the tunnel core with our transport (veskar-lab-client), our transport alone
# under a plain TUN pump (veskar-lab-wgclient), then wireguard-go as the client; prints the
# throughputs and their ratios to wireguard-go for both directions. Needs root.
#
#   client namespace                           relay namespace
#   +-------------------------------+  veth   +--------------------------------+
#   | ours: TUN wgbk/wgbc 10.99.0.2  |         | wireguard-go wgbr 10.99.0.1/24 |
#   |  or wireguard-go wgbg          |         |   UDP 51820, iperf3 -s         |
#   |  10.77.0.2/24 --------------------------- 10.77.0.1/24                   |
#   +-------------------------------+         +--------------------------------+
#
#   bench/wg_iperf.sh [build-dir]        (VESKAR_BENCH_SECONDS: seconds per iperf3 run, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${VESKAR_BENCH_SECONDS:-10}
client_bin="$build/lab/veskar-lab-wgclient"
core_bin="$build/lab/veskar-lab-client"
for bin in "$client_bin" "$core_bin"; do
  [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
done

id=$(printf '%05x' $(($$ & 0xfffff)))
rns=wgbr$id cns=wgbc$id
rif=wgbr$id cif=wgbc$id gif=wgbg$id kif=wgbk$id
keys=$(mktemp -d)
client_pid=""

cleanup() {
  if [ -n "$client_pid" ]; then kill "$client_pid" 2>/dev/null || true; fi
  ip -n "$rns" link del "$rif" 2>/dev/null || true
  ip -n "$cns" link del "$gif" 2>/dev/null || true
  for ns in "$cns" "$rns"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$keys"
}
trap cleanup EXIT

in_r() { ip netns exec "$rns" "$@"; }
in_c() { ip netns exec "$cns" "$@"; }

wait_for() {  # command, tries of 0.1 s
  local i
  for i in $(seq "$2"); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  return 1
}

ip netns add "$rns"
ip netns add "$cns"
ip -n "$rns" link set lo up
ip -n "$cns" link set lo up
ip -n "$cns" link add vc$id type veth peer name vr$id netns "$rns"
ip -n "$cns" addr add 10.77.0.2/24 dev vc$id && ip -n "$cns" link set vc$id up
ip -n "$rns" addr add 10.77.0.1/24 dev vr$id && ip -n "$rns" link set vr$id up

umask 077
wg genkey >"$keys/relay"
wg genkey >"$keys/client"
relay_pub=$(wg pubkey <"$keys/relay")
client_pub=$(wg pubkey <"$keys/client")

in_r env WG_PROCESS_FOREGROUND=1 wireguard-go "$rif" >/dev/null 2>&1 &
wait_for "in_r wg show $rif" 100
in_r wg set "$rif" listen-port 51820 private-key "$keys/relay" peer "$client_pub" \
  allowed-ips 10.99.0.2/32
in_r ip addr add 10.99.0.1/24 dev "$rif"
in_r ip link set "$rif" up

# Prints the receiver's throughput in Mbit/s of one iperf3 run (extra flags in $1).
iperf() {
  in_r iperf3 -s -1 -B 10.99.0.1 >/dev/null 2>&1 &
  wait_for "in_r ss -ltn | grep -q 10.99.0.1:5201" 100
  in_c iperf3 -c 10.99.0.1 -t "$seconds" -f m $1 | awk '/receiver/ { print $7 }'
}

measure() {  # interface [configured]
  if [ -z "${2:-}" ]; then
    in_c ip addr add 10.99.0.2/24 dev "$1"
    in_c ip link set "$1" mtu 1280 up
  fi
  # Any reply will do: the first packets may race the addresses settling.
  in_c ping -c 5 -i 0.2 -W 2 10.99.0.1 >/dev/null || { echo "no ping through $1" >&2; exit 1; }
  up=$(iperf "")
  down=$(iperf "-R")
  echo "$1 $up $down"
}

stop_client() {
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  client_pid=""
}

# The tunnel core with our transport; it applies the device's address and routes itself.
in_c "$core_bin" --tun "$kif" --endpoint "wg,relay.lab,51820,10.77.0.1" \
  --wg-public-key "$relay_pub" --wg-key-file "$keys/client" --wg-address 10.99.0.2/32 \
  --state-file "$keys/core.state" >"$keys/core.log" 2>&1 &
client_pid=$!
wait_for "grep -q state=connected $keys/core.state" 300
read -r _ core_up core_down < <(measure "$kif" configured)
stop_client

# Our transport under the lab's plain TUN pump.
in_c "$client_bin" --tun "$cif" --host 10.77.0.1 --port 51820 --relay-key "$relay_pub" \
  --key-file "$keys/client" >"$keys/client.log" 2>&1 &
client_pid=$!
wait_for "grep -q connected $keys/client.log" 100
read -r _ ours_up ours_down < <(measure "$cif")
stop_client

# wireguard-go on the client side too.
in_c env WG_PROCESS_FOREGROUND=1 wireguard-go "$gif" >"$keys/go.log" 2>&1 &
wait_for "in_c wg show $gif" 100 || { cat "$keys/go.log" >&2; exit 1; }
in_c wg set "$gif" private-key "$keys/client" peer "$relay_pub" endpoint 10.77.0.1:51820 \
  allowed-ips 10.99.0.1/32
read -r _ go_up go_down < <(measure "$gif")

printf '%-28s %12s %12s\n' "" "upload" "download"
printf '%-28s %7s Mb/s %7s Mb/s\n' "tunnel core + WgTransport" "$core_up" "$core_down" \
  "WgTransport + lab pump" "$ours_up" "$ours_down" "wireguard-go" "$go_up" "$go_down"
awk -v a="$core_up" -v b="$go_up" -v c="$core_down" -v d="$go_down" \
  'BEGIN { printf "%-28s %12.2f %12.2f\n", "ratio core / wireguard-go", a / b, c / d }'
awk -v a="$ours_up" -v b="$go_up" -v c="$ours_down" -v d="$go_down" \
  'BEGIN { printf "%-28s %12.2f %12.2f\n", "ratio pump / wireguard-go", a / b, c / d }'
