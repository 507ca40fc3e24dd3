# shellcheck shell=bash
# Lab network topology for the demo, end-to-end runs and benchmarks. Source it, call topo_up,
# and everything it made is removed when the calling shell exits (any exit path); TOPO_KEEP=1
# keeps its folder (logs, keys) to look at afterwards.
#
#   client ns ($TOPO_CLIENT)          relay ns ($TOPO_RELAY)               server ns ($TOPO_SERVER)
#  +---------------------------+    +-----------------------------+      +------------------------+
#  | veskar0: tun of the client|    | rtun0: tun of the relay     |      |                        |
#  |   (addresses from relay)  |    |   10.99.0.1/24 (client pool)|      |  ping target,          |
#  | veth0 10.98.1.2/24 -------+----+- veth-c 10.98.1.1/24        |      |  iperf3 server         |
#  |                           |    |   relays listen here        |      |                        |
#  |                           |    |  veth-s 10.98.2.1/24 -------+------+- veth0 10.98.2.2/24    |
#  +---------------------------+    +-----------------------------+      |  10.99.0.0/24 via      |
#                                      ip_forward=1                      |    10.98.2.1           |
#                                                                        +------------------------+
#
# IPv6 alongside: the relay's server side fd98:2::1/64, the server fd98:2::2/64, and each relay a
# client pool of its own (h2 fd99::/64, h3 fd97::/64, WireGuard fd96::/64) routed back the same way.
#
# The client reaches the relay on 10.98.1.1 only; the server 10.98.2.2 is reachable from the
# client through a tunnel (or, for a baseline, through topo_route_plain).
#
# Other transports plug in with topo_spawn (a process in a namespace, ended at teardown) and add
# addresses with topo_ns_exec; topo_start_wg_relay does so for a WireGuard relay.

TOPO_RELAY_ADDR=10.98.1.1
TOPO_CLIENT_ADDR=10.98.1.2
TOPO_SERVER_ADDR=10.98.2.2
TOPO_RELAY_SERVER_SIDE=10.98.2.1
TOPO_POOL4=10.99.0.0
TOPO_RELAY_TUN_ADDR=10.99.0.1/24
TOPO_RELAY_TUN=rtun0
TOPO_SERVER_ADDR6=fd98:2::2
TOPO_RELAY_SERVER_SIDE6=fd98:2::1
TOPO_POOL6=fd99::
TOPO_RELAY_TUN_ADDR6=fd99::1/64

TOPO_PIDS=()

_topo_id() { printf '%04x%04x' $(($$ & 0xffff)) $((RANDOM & 0xffff)); }

# topo_ns_exec NS CMD...: runs a command inside a namespace.
topo_ns_exec() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# topo_spawn NS NAME CMD...: starts CMD in the background inside NS; it is ended at teardown.
# Its output goes to $TOPO_DIR/NAME.log.
topo_spawn() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$TOPO_DIR/$name.log" 2>&1 &
  TOPO_PIDS+=($!)
  echo $!
}

# topo_wait_file FILE [SECONDS]: waits until FILE exists and is not empty.
topo_wait_file() {
  local file=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    [ -s "$file" ] && return 0
    sleep 0.1
  done
  echo "topology: timed out waiting for $file" >&2
  return 1
}

topo_down() {
  local pid ns
  for pid in "${TOPO_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${TOPO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  TOPO_PIDS=()
  for ns in "${TOPO_CLIENT:-}" "${TOPO_RELAY:-}" "${TOPO_SERVER:-}"; do
    [ -n "$ns" ] || continue
    # Whatever still runs in the namespace would keep it alive.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  TOPO_CLIENT="" TOPO_RELAY="" TOPO_SERVER=""
  [ -n "${TOPO_DIR:-}" ] && [ -z "${TOPO_KEEP:-}" ] && rm -rf "$TOPO_DIR"
  TOPO_DIR=""
}

# topo_up: builds the three namespaces, their links, the relay's TUN and the routes.
topo_up() {
  local id
  id=$(_topo_id)
  TOPO_CLIENT="vkc-$id"
  TOPO_RELAY="vkr-$id"
  TOPO_SERVER="vks-$id"
  TOPO_DIR=$(mktemp -d "/tmp/veskar-lab-$id.XXXXXX")
  chmod 700 "$TOPO_DIR"
  trap topo_down EXIT
  trap 'exit 130' INT TERM

  ip netns add "$TOPO_CLIENT"
  ip netns add "$TOPO_RELAY"
  ip netns add "$TOPO_SERVER"
  local ns
  for ns in "$TOPO_CLIENT" "$TOPO_RELAY" "$TOPO_SERVER"; do
    ip -n "$ns" link set lo up
  done

  # Veth pairs are made inside the namespaces, so their names never meet the host's.
  ip -n "$TOPO_CLIENT" link add veth0 type veth peer name veth-c netns "$TOPO_RELAY"
  ip -n "$TOPO_SERVER" link add veth0 type veth peer name veth-s netns "$TOPO_RELAY"
  ip -n "$TOPO_CLIENT" addr add "$TOPO_CLIENT_ADDR/24" dev veth0
  ip -n "$TOPO_RELAY" addr add "$TOPO_RELAY_ADDR/24" dev veth-c
  ip -n "$TOPO_RELAY" addr add "$TOPO_RELAY_SERVER_SIDE/24" dev veth-s
  ip -n "$TOPO_SERVER" addr add "$TOPO_SERVER_ADDR/24" dev veth0
  ip -n "$TOPO_CLIENT" link set veth0 up
  ip -n "$TOPO_RELAY" link set veth-c up
  ip -n "$TOPO_RELAY" link set veth-s up
  ip -n "$TOPO_SERVER" link set veth0 up

  topo_ns_exec "$TOPO_RELAY" sysctl -qw net.ipv4.ip_forward=1
  topo_ns_exec "$TOPO_RELAY" sysctl -qw net.ipv4.conf.all.rp_filter=0
  topo_ns_exec "$TOPO_RELAY" sysctl -qw net.ipv6.conf.all.forwarding=1
  ip -n "$TOPO_RELAY" addr add "$TOPO_RELAY_SERVER_SIDE6/64" dev veth-s nodad
  ip -n "$TOPO_SERVER" addr add "$TOPO_SERVER_ADDR6/64" dev veth0 nodad

  ip -n "$TOPO_RELAY" tuntap add dev "$TOPO_RELAY_TUN" mode tun
  ip -n "$TOPO_RELAY" addr add "$TOPO_RELAY_TUN_ADDR" dev "$TOPO_RELAY_TUN"
  ip -n "$TOPO_RELAY" addr add "$TOPO_RELAY_TUN_ADDR6" dev "$TOPO_RELAY_TUN" nodad
  ip -n "$TOPO_RELAY" link set "$TOPO_RELAY_TUN" up mtu 1500
  ip -n "$TOPO_SERVER" route add "$TOPO_POOL4/24" via "$TOPO_RELAY_SERVER_SIDE"
  ip -n "$TOPO_SERVER" -6 route add "$TOPO_POOL6/64" via "$TOPO_RELAY_SERVER_SIDE6"
}

# topo_add_relay_tun NAME CIDR POOL [CIDR6 POOL6]: one more TUN in the relay namespace (each
# relay process needs its own) with the relay's address CIDR (and CIDR6), and the server's routes
# back to POOL (and POOL6) through it.
topo_add_relay_tun() {
  local name=$1 cidr=$2 pool=$3 cidr6=${4:-} pool6=${5:-}
  ip -n "$TOPO_RELAY" tuntap add dev "$name" mode tun
  ip -n "$TOPO_RELAY" addr add "$cidr" dev "$name"
  [ -z "$cidr6" ] || ip -n "$TOPO_RELAY" addr add "$cidr6" dev "$name" nodad
  ip -n "$TOPO_RELAY" link set "$name" up mtu 1500
  ip -n "$TOPO_SERVER" route add "$pool" via "$TOPO_RELAY_SERVER_SIDE"
  [ -z "$pool6" ] || ip -n "$TOPO_SERVER" -6 route add "$pool6" via "$TOPO_RELAY_SERVER_SIDE6"
}

# topo_route_plain on|off: the baseline path client -> relay ns -> server without any tunnel.
topo_route_plain() {
  if [ "$1" = on ]; then
    ip -n "$TOPO_CLIENT" route replace 10.98.2.0/24 via "$TOPO_RELAY_ADDR"
    ip -n "$TOPO_SERVER" route replace 10.98.1.0/24 via "$TOPO_RELAY_SERVER_SIDE"
  else
    ip -n "$TOPO_CLIENT" route del 10.98.2.0/24 2>/dev/null || true
    ip -n "$TOPO_SERVER" route del 10.98.1.0/24 2>/dev/null || true
  fi
}

# topo_start_h2_relay ISSUER_KEYS_FILE: runs veskar-lab-relay in the relay namespace on
# $TOPO_RELAY_ADDR:443 with the relay TUN, assigning addresses from both pools; sets TOPO_CA (the
# CA certificate clients trust) and TOPO_H2_PID. Its CA lives in $TOPO_DIR/h2-state, so calling
# it again after the relay was stopped brings back a relay that clients still trust.
topo_start_h2_relay() {
  local keys=$1 bin=${VESKAR_BIN:-build/lab}
  TOPO_CA="$TOPO_DIR/ca.pem"
  rm -f "$TOPO_DIR/h2-relay.ready"
  topo_spawn "$TOPO_RELAY" h2-relay "$bin/veskar-lab-relay" --listen "$TOPO_RELAY_ADDR:443" \
    --name relay.lab --ip "$TOPO_RELAY_ADDR" --ca-out "$TOPO_CA" --state-dir "$TOPO_DIR/h2-state" \
    --issuer-keys "$keys" --tun "$TOPO_RELAY_TUN" --pool4 "$TOPO_POOL4" --pool6 "$TOPO_POOL6" \
    --ready-file "$TOPO_DIR/h2-relay.ready" >/dev/null
  TOPO_H2_PID=${TOPO_PIDS[-1]}
  topo_wait_file "$TOPO_DIR/h2-relay.ready"
}

# topo_start_h3_relay ISSUER_KEYS_FILE: the HTTP/3 relay on UDP $TOPO_RELAY_ADDR:443 with a TUN
# and client pools of its own (10.97.0.0/24, fd97::/64); sets TOPO_CA3 and TOPO_H3_PID. Like the
# HTTP/2 relay it keeps its CA in a state folder and may be started again after a stop.
topo_start_h3_relay() {
  local keys=$1 bin=${VESKAR_BIN:-build/lab}
  TOPO_CA3="$TOPO_DIR/ca3.pem"
  ip -n "$TOPO_RELAY" link show rtun3 >/dev/null 2>&1 ||
    topo_add_relay_tun rtun3 10.97.0.1/24 10.97.0.0/24 fd97::1/64 fd97::/64
  rm -f "$TOPO_DIR/h3-relay.ready"
  topo_spawn "$TOPO_RELAY" h3-relay "$bin/veskar-lab-relay" --h3 --listen "$TOPO_RELAY_ADDR:443" \
    --name relay.lab --ip "$TOPO_RELAY_ADDR" --ca-out "$TOPO_CA3" --state-dir "$TOPO_DIR/h3-state" \
    --issuer-keys "$keys" --tun rtun3 --pool4 10.97.0.0 --pool6 fd97:: \
    --ready-file "$TOPO_DIR/h3-relay.ready" >/dev/null
  TOPO_H3_PID=${TOPO_PIDS[-1]}
  topo_wait_file "$TOPO_DIR/h3-relay.ready"
}

# topo_start_account_service [RELAYS_FILE]: veskar-lab-account in the relay namespace on
# https://$TOPO_RELAY_ADDR:8443/ with its state in $TOPO_DIR/account-state (kept across a stop and
# a new start), publishing the relays of RELAYS_FILE (a JSON array in the directory's form) in
# its signed directory. Sets TOPO_ACCOUNT_URL, TOPO_ACCOUNT_CA (its CA certificate),
# TOPO_DIRECTORY_KEY (the directory public key), TOPO_ACCOUNT_KEYS (its issuer keys: pass this
# file to the relays so that tokens from the service open them) and TOPO_ACCOUNT_PID.
topo_start_account_service() {
  local relays=${1:-} bin=${VESKAR_BIN:-build/lab} args=()
  [ -n "$relays" ] && args+=(--relays "$relays")
  TOPO_ACCOUNT_CA="$TOPO_DIR/account-ca.pem"
  TOPO_ACCOUNT_KEYS="$TOPO_DIR/account-issuer-keys.json"
  rm -f "$TOPO_DIR/account.ready"
  topo_spawn "$TOPO_RELAY" account "$bin/veskar-lab-account" --state "$TOPO_DIR/account-state" \
    --listen "$TOPO_RELAY_ADDR:8443" --name account.lab --ca-out "$TOPO_ACCOUNT_CA" \
    --issuer-keys-out "$TOPO_ACCOUNT_KEYS" --ready-file "$TOPO_DIR/account.ready" \
    "${args[@]}" >/dev/null
  TOPO_ACCOUNT_PID=${TOPO_PIDS[-1]}
  topo_wait_file "$TOPO_DIR/account.ready"
  TOPO_ACCOUNT_URL=$(sed -n 's/^VESKARAPIBaseURL=//p' "$TOPO_DIR/account.ready")
  TOPO_DIRECTORY_KEY=$(sed -n 's/^VESKARDirectoryPublicKey=//p' "$TOPO_DIR/account.ready")
}

# topo_start_wg_relay: wireguard-go on UDP $TOPO_RELAY_ADDR:51820 with a client pool of its own
# (10.96.0.0/24), configured with wg for one device whose key pair it makes. Its interface name is
# unique per run: wireguard-go's control sockets share one directory across namespaces. Sets
# TOPO_WG_PUBLIC_KEY (the relay's key), TOPO_WG_DEVICE_KEY (file holding the device's private
# key), TOPO_WG_DEVICE_ADDR and TOPO_WG_DEVICE_ADDR6. Ending wireguard-go at teardown removes its
# interface. With TOPO_WG_RELAY=own the relay is ours instead (veskar-lab-wgrelay from
# $VESKAR_BIN, default build/lab): the same keys, port and addresses, and socket buffers large
# enough that the relay does not drop what a fast client sends.
topo_start_wg_relay() {
  local ifname="vkw${TOPO_CLIENT#vkc-}" i
  (
    umask 077
    wg genkey >"$TOPO_DIR/wg-relay.key"
    wg genkey >"$TOPO_DIR/wg-device.key"
  )
  TOPO_WG_PUBLIC_KEY=$(wg pubkey <"$TOPO_DIR/wg-relay.key")
  TOPO_WG_DEVICE_KEY="$TOPO_DIR/wg-device.key"
  TOPO_WG_DEVICE_ADDR=10.96.0.2/32
  TOPO_WG_DEVICE_ADDR6=fd96::2/128
  if [ "${TOPO_WG_RELAY:-wireguard-go}" = own ]; then
    topo_spawn "$TOPO_RELAY" wg-relay "${VESKAR_BIN:-build/lab}/veskar-lab-wgrelay" --tun "$ifname" \
      --port 51820 --key-file "$TOPO_DIR/wg-relay.key" \
      --peer-key "$(wg pubkey <"$TOPO_WG_DEVICE_KEY")" >/dev/null
    for ((i = 0; i < 100; i++)); do
      grep -q ready "$TOPO_DIR/wg-relay.log" 2>/dev/null && break
      sleep 0.1
    done
    ip -n "$TOPO_RELAY" link set "$ifname" mtu 1420
  else
    topo_start_wireguard_go_relay "$ifname"
  fi
  ip -n "$TOPO_RELAY" addr add 10.96.0.1/24 dev "$ifname"
  ip -n "$TOPO_RELAY" addr add fd96::1/64 dev "$ifname" nodad
  ip -n "$TOPO_RELAY" link set "$ifname" up
  ip -n "$TOPO_SERVER" route add 10.96.0.0/24 via "$TOPO_RELAY_SERVER_SIDE"
  ip -n "$TOPO_SERVER" -6 route add fd96::/64 via "$TOPO_RELAY_SERVER_SIDE6"
}

# topo_start_wireguard_go_relay IFNAME: the wireguard-go relay of topo_start_wg_relay, keyed.
topo_start_wireguard_go_relay() {
  local ifname=$1 i
  topo_spawn "$TOPO_RELAY" wg-relay env WG_PROCESS_FOREGROUND=1 wireguard-go "$ifname" >/dev/null
  for ((i = 0; i < 100; i++)); do
    topo_ns_exec "$TOPO_RELAY" wg show "$ifname" >/dev/null 2>&1 && break
    sleep 0.1
  done
  topo_ns_exec "$TOPO_RELAY" wg set "$ifname" listen-port 51820 \
    private-key "$TOPO_DIR/wg-relay.key" \
    peer "$(wg pubkey <"$TOPO_WG_DEVICE_KEY")" \
    allowed-ips "$TOPO_WG_DEVICE_ADDR,$TOPO_WG_DEVICE_ADDR6"
}
