#!/usr/bin/env bash
# Throughput of the HTTP/2 MASQUE tunnel against the plain path it runs over: iperf3 TCP from the
# client namespace to the server namespace, first routed plainly through the relay namespace,
# then through the tunnel (lab client and lab relay), in one run; prints both and their ratio.
# Needs root and a built tree (VESKAR_BIN, default build/lab).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "bench: needs root (network namespaces and TUN devices)" >&2
  exit 1
fi
BIN=${VESKAR_BIN:-build/lab}
export VESKAR_BIN=$BIN
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
# shellcheck source=lab/topology.sh
source lab/topology.sh

# Receiver throughput in Mbit/s of one iperf3 run from the client namespace.
measure() {
  local try out
  # The iperf3 server takes one test at a time and may still be closing the previous one.
  for try in 1 2 3 4 5; do
    if out=$(topo_ns_exec "$TOPO_CLIENT" iperf3 -c "$TOPO_SERVER_ADDR" -t "$SECONDS_PER_RUN" -f m); then
      echo "$out" | awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }'
      return 0
    fi
    sleep 1
  done
  echo "bench: iperf3 failed" >&2
  return 1
}

topo_up
topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s -B "$TOPO_SERVER_ADDR" >/dev/null
sleep 0.5

topo_route_plain on
plain=$(measure)
topo_route_plain off

"$BIN/veskar-lab-tokens" --issuer-keys-out "$TOPO_DIR/issuer-keys.json" \
  --tokens-out "$TOPO_DIR/tokens.txt" --count 4
topo_start_h2_relay "$TOPO_DIR/issuer-keys.json"
topo_spawn "$TOPO_CLIENT" client "$BIN/veskar-lab-client" \
  --endpoint "masqueH2,relay.lab,443,$TOPO_RELAY_ADDR" --ca "$TOPO_CA" \
  --tokens "$TOPO_DIR/tokens.txt" --state-file "$TOPO_DIR/client.state" >/dev/null
topo_wait_file "$TOPO_DIR/client.state" 40
grep -q '^state=connected' "$TOPO_DIR/client.state" || {
  cat "$TOPO_DIR/client.log" >&2
  exit 1
}
tunnel=$(measure)

echo "plain veth path:     ${plain} Mbit/s"
echo "HTTP/2 MASQUE tunnel: ${tunnel} Mbit/s"
awk -v t="$tunnel" -v p="$plain" 'BEGIN { printf "ratio tunnel/plain:  %.3f\n", t / p }'
