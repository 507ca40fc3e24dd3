#!/usr/bin/env bash
# The end-to-end demo: brings up the lab topology, mints access tokens from a throw-away lab
# issuer, starts the relays, runs the lab client (the tunnel core on a real TUN device) in the
# client namespace, connects, pings the server namespace through the tunnel, runs a short iperf3,
# prints what was used and measured, and tears everything down. Needs root.
#
# DEMO_TRANSPORTS (default "h2 h3") names the relays to race, e.g. DEMO_TRANSPORTS="h2 h3 wg".
# Unless HTTP/2 won the race, a round over HTTP/2 alone follows (DEMO_H2_ROUND=0 leaves it out);
# unless "wg" is among them, a round then connects over WireGuard alone, to a wireguard-go relay
# (DEMO_WG=0 leaves it out).
# Transports join the race with a demo_setup_<name> function that starts their relay in
# $TOPO_RELAY and appends their endpoint to DEMO_ENDPOINTS (and any client options to
# DEMO_CLIENT_ARGS); list the name in DEMO_TRANSPORTS.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "demo: needs root (network namespaces and TUN devices)" >&2
  exit 1
fi
BIN=${VESKAR_BIN:-build/lab}
export VESKAR_BIN=$BIN
# shellcheck source=lab/topology.sh
source lab/topology.sh

DEMO_TRANSPORTS=(${DEMO_TRANSPORTS:-h2 h3})
DEMO_ENDPOINTS=()
DEMO_CLIENT_ARGS=()
IPERF_SECONDS=${IPERF_SECONDS:-3}

demo_setup_h2() {
  topo_start_h2_relay "$TOPO_DIR/issuer-keys.json"
  DEMO_ENDPOINTS+=(--endpoint "masqueH2,relay.lab,443,$TOPO_RELAY_ADDR")
  DEMO_CLIENT_ARGS+=(--ca "$TOPO_CA")
  echo "   HTTP/2 relay on $TOPO_RELAY_ADDR:443 (CONNECT-IP, lab CA)"
}

demo_setup_h3() {
  topo_start_h3_relay "$TOPO_DIR/issuer-keys.json"
  DEMO_ENDPOINTS+=(--endpoint "masqueH3,relay.lab,443,$TOPO_RELAY_ADDR")
  DEMO_CLIENT_ARGS+=(--ca "$TOPO_CA3")
  echo "   HTTP/3 relay on $TOPO_RELAY_ADDR:443/udp (CONNECT-IP, lab CA)"
}

demo_setup_wg() {
  topo_start_wg_relay
  DEMO_ENDPOINTS+=(--endpoint "wg,relay.lab,51820,$TOPO_RELAY_ADDR")
  DEMO_CLIENT_ARGS+=(--wg-public-key "$TOPO_WG_PUBLIC_KEY" --wg-key-file "$TOPO_WG_DEVICE_KEY"
    --wg-address "$TOPO_WG_DEVICE_ADDR")
  echo "   WireGuard relay (wireguard-go) on $TOPO_RELAY_ADDR:51820/udp"
}

topo_up
echo "== lab topology: client $TOPO_CLIENT, relay $TOPO_RELAY, server $TOPO_SERVER"

"$BIN/veskar-lab-tokens" --issuer-keys-out "$TOPO_DIR/issuer-keys.json" \
  --tokens-out "$TOPO_DIR/tokens.txt" --count 8
echo "== minted $(wc -l <"$TOPO_DIR/tokens.txt") access tokens from the lab issuer"

echo "== relays"
for t in "${DEMO_TRANSPORTS[@]}"; do "demo_setup_$t"; done

topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s -B "$TOPO_SERVER_ADDR" >/dev/null

# demo_round LABEL CLIENT_ARGS...: a lab client connects with the given endpoints, ping and
# iperf3 run through its tunnel, then the client is stopped.
demo_round() {
  local label=$1 pid
  shift
  echo "== client ($label): connecting"
  rm -f "$TOPO_DIR/client.state"
  topo_spawn "$TOPO_CLIENT" "client-$label" "$BIN/veskar-lab-client" "$@" \
    --tokens "$TOPO_DIR/tokens.txt" --state-file "$TOPO_DIR/client.state" >/dev/null
  pid=${TOPO_PIDS[-1]}
  topo_wait_file "$TOPO_DIR/client.state" 40
  sed 's/^/   /' "$TOPO_DIR/client.state"
  if ! grep -q '^state=connected' "$TOPO_DIR/client.state"; then
    echo "demo: the client did not connect; its log:" >&2
    cat "$TOPO_DIR/client-$label.log" >&2
    exit 1
  fi
  echo "== $label won by $(sed -n 's/^transport=//p' "$TOPO_DIR/client.state")"

  echo "== ping $TOPO_SERVER_ADDR through the tunnel"
  topo_ns_exec "$TOPO_CLIENT" ping -c 3 -W 2 "$TOPO_SERVER_ADDR" | sed 's/^/   /'

  echo "== iperf3 ${IPERF_SECONDS}s through the tunnel"
  # The iperf3 server takes one test at a time and may still be closing the previous round's.
  local try out
  for try in 1 2 3 4 5; do
    if out=$(topo_ns_exec "$TOPO_CLIENT" iperf3 -c "$TOPO_SERVER_ADDR" -t "$IPERF_SECONDS" -f m 2>&1); then
      break
    fi
    sleep 1
  done
  echo "$out" | grep -E 'sender|receiver|error' | sed 's/^/   /' || true
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

demo_round race "${DEMO_ENDPOINTS[@]}" "${DEMO_CLIENT_ARGS[@]}"

# HTTP/3's attempt starts before HTTP/2's, so HTTP/2 rarely wins a race against it: unless it did,
# it gets a round of its own against the same relay (DEMO_H2_ROUND=0 leaves it out).
if [ "${DEMO_H2_ROUND:-1}" = 1 ] && [ -n "${TOPO_CA:-}" ] &&
  [ "$(sed -n 's/^transport=//p' "$TOPO_DIR/client.state")" != masqueH2 ]; then
  demo_round h2 --endpoint "masqueH2,relay.lab,443,$TOPO_RELAY_ADDR" --ca "$TOPO_CA"
fi

# WireGuard gets a round of its own unless it took part in the race: it would win any race it
# is in (its attempt starts first) and hide the others.
if [ "${DEMO_WG:-1}" = 1 ] && [[ " ${DEMO_TRANSPORTS[*]} " != *" wg "* ]]; then
  echo "== relays"
  DEMO_ENDPOINTS=()
  DEMO_CLIENT_ARGS=()
  demo_setup_wg
  demo_round wg "${DEMO_ENDPOINTS[@]}" "${DEMO_CLIENT_ARGS[@]}"
fi

echo "== done; tearing down"
