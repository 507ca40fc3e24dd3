#!/usr/bin/env bash
# iperf3 throughput through our MASQUE tunnels in one namespace topology, one run each: over
# HTTP/3 (QUIC), over HTTP/2 (TLS over TCP), and over the plain veth as the baseline; prints the
# throughputs and the ratios against the plain veth for both directions. Needs root.
#
#   client namespace                              relay namespace
#   +------------------------------------+  veth  +--------------------------------------+
#   | ctun3: HTTP/3 client (10.97.0.x)   |        | rtun3 10.97.0.1/24  HTTP/3 relay UDP  |
#   | ctun2: HTTP/2 client (10.99.0.x)   |        | rtun2 10.99.0.1/24  HTTP/2 relay TCP  |
#   | 10.77.0.2/24 ----------------------+--------+- 10.77.0.1/24 :8443, iperf3 -s        |
#   +------------------------------------+        +--------------------------------------+
#
#   bench/masque_iperf.sh [build-dir]        (VESKAR_BENCH_SECONDS: seconds per iperf3 run, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${VESKAR_BENCH_SECONDS:-10}
for tool in relay masqueclient tokens; do
  [ -x "$build/lab/veskar-lab-$tool" ] || { echo "build $build/lab/veskar-lab-$tool first" >&2; exit 1; }
done

id=$(printf '%05x' $(($$ & 0xfffff)))
rns=mqbr$id cns=mqbc$id
work=$(mktemp -d)
pids=()

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$cns" "$rns"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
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
"$build/lab/veskar-lab-tokens" --issuer-keys-out "$work/issuer.json" --tokens-out "$work/tokens" \
  --count 2 >/dev/null
sed -n 1p "$work/tokens" >"$work/token3"
sed -n 2p "$work/tokens" >"$work/token2"

# relay KIND PORT-FLAG TUN POOL: a relay with its own TUN device and address pool.
relay() {
  local kind=$1 tun=$2 pool=$3 flag=""
  [ "$kind" = h3 ] && flag=--h3
  in_r ip tuntap add "$tun" mode tun
  in_r ip addr add "${pool%.0}.1/24" dev "$tun"
  in_r ip link set "$tun" up
  in_r "$build/lab/veskar-lab-relay" $flag --listen 10.77.0.1:8443 --ip 10.77.0.1 \
    --ca-out "$work/ca-$kind.pem" --issuer-keys "$work/issuer.json" --tun "$tun" \
    --pool4 "$pool" --ready-file "$work/ready-$kind" >"$work/relay-$kind.log" 2>&1 &
  pids+=($!)
  wait_for "[ -s $work/ready-$kind ]" 100
}

# client KIND TUN: our client on its own TUN device, addressed as the relay assigned.
client() {
  local kind=$1 tun=$2 address
  in_c "$build/lab/veskar-lab-masqueclient" --transport "$kind" --tun "$tun" --host 10.77.0.1 \
    --port 8443 --ca "$work/ca-$kind.pem" --token-file "$work/token${kind#h}" \
    >"$work/client-$kind.log" 2>&1 &
  pids+=($!)
  wait_for "grep -q connected $work/client-$kind.log" 100 || { cat "$work/client-$kind.log" >&2; exit 1; }
  address=$(awk '/connected/ { print $2 }' "$work/client-$kind.log")
  in_c ip addr add "$address" dev "$tun"
  in_c ip link set "$tun" mtu 1280 up
  in_c ip route add "${address%.*}.0/24" dev "$tun" src "${address%/*}"
}

# Prints the receiver's throughput in Mbit/s of one iperf3 run to ADDRESS (extra flags in $2).
iperf() {
  in_r iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
  wait_for "in_r ss -ltn | grep -q $1:5201" 100
  in_c iperf3 -c "$1" -t "$seconds" -f m $2 | awk '/receiver/ { print $7 }'
}

measure() {  # address
  in_c ping -c 1 -W 5 "$1" >/dev/null
  echo "$(iperf "$1" "") $(iperf "$1" "-R")"
}

relay h3 rtun3 10.97.0.0
relay h2 rtun2 10.99.0.0
client h3 ctun3
client h2 ctun2
read -r plain_up plain_down < <(measure 10.77.0.1)
read -r h3_up h3_down < <(measure 10.97.0.1)
read -r h2_up h2_down < <(measure 10.99.0.1)

printf '%-20s %12s %12s %14s %14s\n' "" "upload" "download" "up / veth" "down / veth"
row() {
  awk -v n="$1" -v u="$2" -v d="$3" -v pu="$plain_up" -v pd="$plain_down" \
    'BEGIN { printf "%-20s %7.0f Mb/s %7.0f Mb/s %14.3f %14.3f\n", n, u, d, u / pu, d / pd }'
}
row "plain veth" "$plain_up" "$plain_down"
row "masque over HTTP/3" "$h3_up" "$h3_down"
row "masque over HTTP/2" "$h2_up" "$h2_down"
awk -v a="$h3_up" -v b="$h2_up" -v c="$h3_down" -v d="$h2_down" \
  'BEGIN { printf "%-20s %12.3f %12.3f\n", "HTTP/3 / HTTP/2", a / b, c / d }'
