#!/usr/bin/env bash
# The end-to-end demo on the real tunnel service and the application's own models: the lab
# topology, the lab account service and relays, veskar-tunneld in the client namespace, and the
# application (veskar-lab-driver, veskar toggle) run as an unprivileged member of group veskar with
# its own keyring. Every wait is bounded; everything it made is removed on any exit. Needs root.
#
# DEMO_ROUNDS (default "desktop headless") picks the rounds: desktop drives the real window on a
# virtual display (lab/desktop_round.sh), headless the models through the lab driver. IPERF_SECONDS
# (default 3) is the length of each iperf3 run; DEMO_WG=0 leaves the WireGuard round out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "demo: needs root (network namespaces, TUN devices, a throw-away user)" >&2
  exit 1
fi
BUILD=${VESKAR_BUILD:-build}
export VESKAR_BIN=$BUILD/lab
# shellcheck source=lab/topology.sh
source lab/topology.sh
# shellcheck source=lab/desktop_round.sh
source lab/desktop_round.sh

IPERF_SECONDS=${IPERF_SECONDS:-3}
DEMO_ROUNDS=${DEMO_ROUNDS:-desktop headless}
DEMO_STARTED=$(date +%s)
GROUP=veskar
GROUP_LOCK=/tmp/veskar-test-group-$GROUP.lock
DEMO_USER=""
AS_USER=()
DEMO_PUB=""
DAEMON_PID=""
WG_IFNAME=""

say() { echo "== $*"; }
indent() { sed 's/^/   /'; }
die() {
  echo "demo: $*" >&2
  local log
  for log in app tunneld walkthrough; do
    log="${TOPO_DIR:-/nonexistent}/$log.log"
    [ -s "$log" ] && { echo "demo: last lines of $(basename "$log"):" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}

# retried CMD...: tests running beside the demo may hold the account database's lock for a moment.
retried() {
  local _
  for _ in $(seq 20); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@"
}

# wait_until SECONDS CMD...: runs CMD every 0.2 s until it succeeds; false after SECONDS.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

demo_down() {
  local status=$?
  set +e
  # The application disconnects first, so the service lifts its kill switch and routes itself.
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    as_user timeout 20 "$BUILD/app/veskar-lab-driver" disconnect >/dev/null 2>&1
    kill -TERM "$DAEMON_PID" 2>/dev/null
    wait_until 25 bash -c "! kill -0 $DAEMON_PID"
  fi
  topo_down
  desktop_cleanup
  [ -n "$DEMO_USER" ] && retried userdel "$DEMO_USER" >/dev/null 2>&1
  [ -n "$DEMO_PUB" ] && rm -rf "$DEMO_PUB"
  # The group is shared with tests running side by side through the lock file beside it; it goes
  # only if it was made here (or by a test) and nobody else uses it.
  if [ -n "${GROUP_FD:-}" ]; then
    if flock -xn "$GROUP_FD" && [ "$(head -c1 "$GROUP_LOCK" 2>/dev/null)" = 1 ]; then
      retried groupdel "$GROUP" >/dev/null 2>&1 && : >"$GROUP_LOCK"
    fi
    exec {GROUP_FD}>&-
  fi
  exit "$status"
}

# as_user CMD...: runs CMD in the client namespace as the demo's user, with its own configuration,
# keyring session and the service's socket and shared container.
as_user() { ip netns exec "$TOPO_CLIENT" "${AS_USER[@]}" "$@"; }

# The application's own log lines go to app.log; its failures show at the end of the demo.
driver() { as_user timeout 90 "$BUILD/app/veskar-lab-driver" "$@" 2>>"$TOPO_DIR/app.log"; }

in_client() { ip netns exec "$TOPO_CLIENT" "$@"; }

ping_both() {
  local target
  for target in "$TOPO_SERVER_ADDR" "$TOPO_SERVER_ADDR6"; do
    in_client ping -c 3 -i 0.3 -W 2 "$target" | grep -E 'packets transmitted' |
      sed "s/^/ping $target: /" | indent || die "ping $target through the tunnel failed"
  done
}

iperf_both() {
  local target out
  for target in "$TOPO_SERVER_ADDR" "$TOPO_SERVER_ADDR6"; do
    # The iperf3 server takes one test at a time and may still be closing the previous one.
    for _ in 1 2 3 4 5; do
      if out=$(in_client timeout $((IPERF_SECONDS + 15)) iperf3 -c "$target" -t "$IPERF_SECONDS" \
        -f m 2>&1); then
        break
      fi
      sleep 1
    done
    echo "$out" | grep -E 'receiver$' | awk -v t="$target" '{ split($3, span, "-");
      printf "iperf3 %s: %s %s (%s %s in %s s)\n", t, $7, $8, $5, $6, span[2] }' | indent
    grep -q 'receiver$' <<<"$out" || die "iperf3 to $target through the tunnel failed: $out"
  done
}

# A round through one location: connect, traffic, counters.
round() {
  local location=$1 label=$2
  say "connect to $location ($label) as $DEMO_USER"
  driver connect --location "$location" | indent || die "the application could not connect"
  ping_both
  [ "${3:-}" = with-iperf ] && iperf_both
  say "usage counters the tunnel service reports"
  driver usage | indent || die "no usage counters"
  say "disconnect"
  driver disconnect | indent || die "disconnect failed"
}

# open_session NAME [VAR=VALUE...]: a fresh desktop session of the demo's user with a home of its
# own ($DEMO_PUB/NAME: the application's configuration for the lab, a private session bus and an
# unlocked keyring); as_user then runs in it, with the extra variables.
open_session() {
  local name=$1
  shift
  DEMO_HOME=$DEMO_PUB/$name
  mkdir -p "$DEMO_HOME/.config/veskar" "$DEMO_HOME/.local/share"
  mkdir -m 700 "$DEMO_HOME/run"
  cp "$TOPO_ACCOUNT_CA" "$DEMO_HOME/account-ca.pem"
  cat >"$DEMO_HOME/.config/veskar/veskar.json" <<EOF
{"VESKARAPIBaseURL": "$TOPO_ACCOUNT_URL",
 "VESKARDirectoryPublicKey": "$TOPO_DIRECTORY_KEY",
 "VESKARAccountExtraCAFile": "$DEMO_HOME/account-ca.pem"}
EOF
  chown -R "$DEMO_USER:nogroup" "$DEMO_HOME"
  chmod 700 "$DEMO_HOME"
  AS_USER=(setpriv --reuid="$DEMO_USER" --regid=nogroup --init-groups
    env -i PATH=/usr/bin:/bin HOME="$DEMO_HOME" XDG_CONFIG_HOME="$DEMO_HOME/.config"
    XDG_DATA_HOME="$DEMO_HOME/.local/share" XDG_RUNTIME_DIR="$DEMO_HOME/run"
    DBUS_SESSION_BUS_ADDRESS="unix:path=$DEMO_HOME/run/bus"
    VESKAR_CONTROL_SOCKET="$DEMO_PUB/run/control.sock" VESKAR_CONTAINER_ROOT="$DEMO_PUB/group" "$@")

  # The desktop session's Secret Service, where the application keeps the account and device keys.
  head -c 24 /dev/urandom | base64 | tr -d '\n' >"$TOPO_DIR/keyring-password"
  topo_spawn "$TOPO_CLIENT" "$name-bus" "${AS_USER[@]}" dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$DEMO_HOME/run/bus" >/dev/null
  wait_until 10 test -S "$DEMO_HOME/run/bus" || die "the session bus did not start"
  # Started here rather than by topo_spawn: a background command's input is its own redirection.
  ip netns exec "$TOPO_CLIENT" "${AS_USER[@]}" gnome-keyring-daemon --foreground --unlock \
    --components=secrets <"$TOPO_DIR/keyring-password" >"$TOPO_DIR/$name-keyring.log" 2>&1 &
  TOPO_PIDS+=($!)
  wait_until 10 as_user dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets ||
    die "gnome-keyring-daemon did not take the Secret Service name"
  say "keyring for $DEMO_USER unlocked (gnome-keyring on a private session bus)"
}

trap demo_down EXIT
trap 'exit 130' INT TERM
topo_up
trap demo_down EXIT
# The relay namespace is the client's router, as at home.
ip -n "$TOPO_CLIENT" route add default via "$TOPO_RELAY_ADDR"
say "lab topology: client $TOPO_CLIENT, relay $TOPO_RELAY, server $TOPO_SERVER (IPv4 + IPv6)"

# The directory the account service signs: one location racing HTTP/3 against HTTP/2, one over
# HTTP/2 only, one over WireGuard (wireguard-go; its key is made now, its peer once the device is
# registered).
(
  umask 077
  wg genkey >"$TOPO_DIR/wg-relay.key"
)
WG_RELAY_PUBLIC=$(wg pubkey <"$TOPO_DIR/wg-relay.key")
cat >"$TOPO_DIR/relays.json" <<EOF
[
 {"id":"se-sto-001","country":"se","city":"sto","hosting":"dedicated_ram_only","weight":5,
  "endpoints":[{"transport":"masque_h3","host":"relay.lab","port":443,"addrs":["$TOPO_RELAY_ADDR"]},
               {"transport":"masque_h2","host":"relay.lab","port":443,"addrs":["$TOPO_RELAY_ADDR"]}]},
 {"id":"de-fra-002","country":"de","city":"fra","hosting":"dedicated_ram_only","weight":5,
  "endpoints":[{"transport":"masque_h2","host":"relay.lab","port":443,"addrs":["$TOPO_RELAY_ADDR"]}]},
 {"id":"nl-ams-003","country":"nl","city":"ams","hosting":"dedicated_ram_only","weight":5,
  "endpoints":[{"transport":"wg","host":"relay.lab","port":51820,"addrs":["$TOPO_RELAY_ADDR"],
                "wg_public_key":"$WG_RELAY_PUBLIC"}]}
]
EOF

topo_start_account_service "$TOPO_DIR/relays.json" || die "the account service did not start"
say "lab account service at $TOPO_ACCOUNT_URL (throw-away CA, signed directory, token issuer)"
topo_start_h3_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/3 relay did not start"
topo_start_h2_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/2 relay did not start"
say "relays on $TOPO_RELAY_ADDR: MASQUE over HTTP/3 (udp/443) and HTTP/2 (tcp/443), trusting the service's token issuer"
topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s >/dev/null

# The application's user: a member of group veskar, with a home of its own.
exec {GROUP_FD}<>"$GROUP_LOCK"
# Shared at once when the group exists: an exclusive lock would wait out every test using it.
flock -s "$GROUP_FD"
if ! getent group "$GROUP" >/dev/null; then
  flock -x "$GROUP_FD"
  if ! getent group "$GROUP" >/dev/null; then
    retried groupadd --system "$GROUP" && printf 1 >"$GROUP_LOCK"
  fi
  flock -s "$GROUP_FD"
fi
NEW_USER="vskdemo$((RANDOM % 10000))"
while id -u "$NEW_USER" >/dev/null 2>&1; do NEW_USER="vskdemo$((RANDOM % 10000))"; done
retried useradd --system --no-create-home --shell /usr/sbin/nologin --gid nogroup \
  --groups "$GROUP" "$NEW_USER" || die "could not add the user $NEW_USER"
DEMO_USER=$NEW_USER
DEMO_PUB=$(mktemp -d /tmp/veskar-demo.XXXXXX)
chmod 755 "$DEMO_PUB"
mkdir -p "$DEMO_PUB/run"

# The tunnel service, as root in the client namespace, with its own state, socket and resolver
# file (the machine's stays as it is); it trusts the lab's CAs through its root-owned information
# file.
mkdir -m 700 "$TOPO_DIR/state"
cat "$TOPO_CA3" "$TOPO_CA" "$TOPO_ACCOUNT_CA" >"$TOPO_DIR/state/lab-ca.pem"
printf '{"VESKARExtraTrustedCA": "%s"}\n' "$TOPO_DIR/state/lab-ca.pem" >"$TOPO_DIR/state/info.json"
topo_spawn "$TOPO_CLIENT" tunneld "$BUILD/extension/veskar-tunneld" \
  --socket "$DEMO_PUB/run/control.sock" --state-dir "$TOPO_DIR/state" \
  --container-root "$DEMO_PUB/group" --resolver-file "$TOPO_DIR/resolv.conf" >/dev/null
DAEMON_PID=${TOPO_PIDS[-1]}
wait_until 15 test -S "$DEMO_PUB/run/control.sock" || die "veskar-tunneld did not start"
say "veskar-tunneld (pid $DAEMON_PID) answers on $DEMO_PUB/run/control.sock ($(stat -c "%U:%G %a" "$DEMO_PUB/run/control.sock"))"

# The application's models driven by the lab driver and `veskar toggle`, round after round.
headless_round() {
  open_session home
  say "sign up: a new account, this device registered, the signed directory fetched and verified"
  driver sign-up | tee "$TOPO_DIR/sign-up.txt" | indent || die "sign-up failed"

  round se-sto-001 "HTTP/3 and HTTP/2 race" with-iperf

  say "veskar toggle --connected=true, then --connected=false (the same service, the stored profile)"
  as_user timeout 60 "$BUILD/app/veskar" toggle --connected=true 2>>"$TOPO_DIR/app.log" ||
    die "veskar toggle --connected=true failed"
  wait_until 30 in_client ping -c 1 -W 1 "$TOPO_SERVER_ADDR" || die "no traffic after toggle on"
  echo "toggle on: exit 0, $TOPO_SERVER_ADDR answers through the tunnel again" | indent
  as_user timeout 60 "$BUILD/app/veskar" toggle --connected=false 2>>"$TOPO_DIR/app.log" ||
    die "veskar toggle --connected=false failed"
  wait_until 20 bash -c "! ip -n $TOPO_CLIENT -o addr show dev veskar0 2>/dev/null | grep -q 'scope global'" ||
    die "the tunnel stayed up after toggle off"
  echo "toggle off: exit 0, the tunnel is down (veskar0 has no addresses)" | indent

  round de-fra-002 "HTTP/2 only"

  if [ "${DEMO_WG:-1}" = 1 ]; then
    # The wireguard-go relay learns the device the account service registered.
    DEVICE_KEY=$(sed -n 's/.*WireGuard key \([^ ]*\).*/\1/p' "$TOPO_DIR/sign-up.txt")
    DEVICE_ADDRS=$(sed -n 's/^ *addresses *\(.*\)  (WireGuard)$/\1/p' "$TOPO_DIR/sign-up.txt")
    if [ -z "$DEVICE_KEY" ] || [ -z "$DEVICE_ADDRS" ]; then die "sign-up printed no device key or addresses"; fi
    WG_IFNAME="vkw${TOPO_CLIENT#vkc-}"
    topo_spawn "$TOPO_RELAY" wg-relay env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_IFNAME" >/dev/null
    wait_until 10 ip netns exec "$TOPO_RELAY" wg show "$WG_IFNAME" || die "wireguard-go did not start"
    ip netns exec "$TOPO_RELAY" wg set "$WG_IFNAME" listen-port 51820 \
      private-key "$TOPO_DIR/wg-relay.key" peer "$DEVICE_KEY" \
      allowed-ips "$(echo "$DEVICE_ADDRS" | tr -s ' ' ',')"
    ip -n "$TOPO_RELAY" addr add 10.64.0.1/16 dev "$WG_IFNAME"
    ip -n "$TOPO_RELAY" addr add fd00:64::1/64 dev "$WG_IFNAME" nodad
    ip -n "$TOPO_RELAY" link set "$WG_IFNAME" up
    ip -n "$TOPO_SERVER" route add 10.64.0.0/16 via "$TOPO_RELAY_SERVER_SIDE"
    ip -n "$TOPO_SERVER" -6 route add fd00:64::/64 via "$TOPO_RELAY_SERVER_SIDE6"
    say "wireguard-go relay on $TOPO_RELAY_ADDR:51820/udp, peer: this device"
    round nl-ams-003 "WireGuard" with-iperf
  fi

  # The kill switch: with the relays gone nothing may leave the client namespace outside the tunnel.
  # A counter in the client namespace sees every packet out of its physical link except those to the
  # relay's address (the service's own reconnect attempts).
  say "kill switch on: connect to se-sto-001, then stop both relays"
  driver connect --location se-sto-001 --kill-switch on | indent || die "could not connect with the kill switch on"
  in_client nft list table inet veskar_ks >/dev/null 2>&1 || die "the service loaded no kill switch"
  echo "kill switch rules loaded by the service (nft table inet veskar_ks)" | indent
  in_client nft -f - <<EOF
table inet veskar_demo {
  counter outside {}
  counter relay {}
  chain leak {
    type filter hook postrouting priority 300; policy accept;
    oifname "veth0" ip daddr $TOPO_RELAY_ADDR counter name relay
    oifname "veth0" meta nfproto ipv4 ip daddr != $TOPO_RELAY_ADDR counter name outside
    oifname "veth0" meta nfproto ipv6 meta l4proto != ipv6-icmp counter name outside
    oifname "veth0" icmpv6 type echo-request counter name outside
  }
}
EOF
  kill "$TOPO_H3_PID" "$TOPO_H2_PID" 2>/dev/null || true
  wait "$TOPO_H3_PID" "$TOPO_H2_PID" 2>/dev/null || true
  sleep 2
  in_client nft reset counters table inet veskar_demo >/dev/null
  in_client ping -c 3 -i 0.3 -W 1 "$TOPO_SERVER_ADDR" >/dev/null 2>&1 && die "the server answered with the relays down"
  in_client ping -c 3 -i 0.3 -W 1 "$TOPO_SERVER_ADDR6" >/dev/null 2>&1 && die "the server answered over IPv6 with the relays down"
  in_client timeout 5 iperf3 -c "$TOPO_SERVER_ADDR" -t 1 >/dev/null 2>&1 && die "iperf3 reached the server with the relays down"
  counted() { in_client nft list counter inet veskar_demo "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
  LEAKED=$(counted outside)
  echo "relays stopped: ping (IPv4, IPv6) and iperf3 to the server fail" | indent
  echo "packets out of veth0: ${LEAKED:-?} outside the tunnel, $(counted relay) to the relay (the service trying to reconnect)" | indent
  [ "${LEAKED:-1}" = 0 ] || die "$LEAKED packets left the client namespace outside the tunnel"
  say "relays back: the service reconnects by itself"
  topo_start_h3_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/3 relay did not start again"
  topo_start_h2_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/2 relay did not start again"
  BACK_AT=$(date +%s)
  wait_until 90 in_client ping -c 1 -W 1 "$TOPO_SERVER_ADDR" || die "the tunnel did not come back"
  echo "$TOPO_SERVER_ADDR answers through the tunnel again $(($(date +%s) - BACK_AT)) s after the relays returned" | indent
  say "disconnect"
  driver disconnect | indent || die "disconnect failed"
  in_client nft list table inet veskar_ks >/dev/null 2>&1 && die "the kill switch's table is still there"
  echo "kill switch lifted (no nft table veskar_ks)" | indent
}

for wanted in $DEMO_ROUNDS; do
  case $wanted in
    desktop) desktop_round ;;
    headless) headless_round ;;
    *) die "no round $wanted (DEMO_ROUNDS: desktop, headless)" ;;
  esac
done

[ -n "${DESKTOP_SHOTS_DIR:-}" ] && say "the desktop round's screenshots: $DESKTOP_SHOTS_DIR"
say "demo passed in $(($(date +%s) - DEMO_STARTED)) s; removing the service, relays, namespaces, user and files"
