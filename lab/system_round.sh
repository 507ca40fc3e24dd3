#!/usr/bin/env bash
# The package on a booted Debian 12 system: a minimal Debian root (made once with debootstrap,
# cached outside the build tree), the project's .deb installed into it with apt, booted with
# systemd-nspawn inside the client namespace of the lab topology, and driven there as a person
# would: the unit runs from the package's own files, a user outside group veskar is refused by the
# package's polkit policy and admitted by an administrator's rule, a user signs up and connects, traffic flows
# over IPv4 and IPv6, the kill switch holds with the relays gone, across a restart of the service
# and across a reboot (nothing leaks while the system boots), and a purge leaves nothing behind.
# Needs root. Every wait is bounded; everything it made is removed on any exit.
#
#   client ns ($TOPO_CLIENT)                      relay ns                     server ns
#  +-------------------------------------+     +--------------------------+  +-----------------+
#  | systemd-nspawn --boot               |     | veskar-lab-account :8443 |  | ping target,    |
#  |   Debian 12 (overlay on the cached  |     |   (named account.lab)    |  | iperf3 server   |
#  |   root): systemd, D-Bus, polkit,    |     | veskar-lab-dns :53       |  | 10.98.2.2       |
#  |   ifupdown, veskar-tunneld from the |     | relays h3, h2 :443       |  | fd98:2::2       |
#  |   package, user "alice"             |     | lo 100.64.0.1: names     |  |                 |
#  |                                     |     |   behind the tunnel      |  |                 |
#  |  veth0 10.98.1.2/24 (ifupdown) -----+-----+- veth-c 10.98.1.1/24     |  |                 |
#  |  veskar0 (the tunnel)               |     |  veth-s 10.98.2.1 -------+--+- veth0          |
#  +-------------------------------------+     +--------------------------+  +-----------------+
#
# usage: system_round.sh BUILD_DIR [--root-only]   (--root-only: make or find the root, then stop)
# SYSTEM_VARIANTS (default "plain resolved"): plain keeps the resolver file, resolved installs and
# runs systemd-resolved first. VESKAR_CACHE_DIR (default ~/.cache/veskar) holds the cached root,
# keyed by what goes into it; SYSTEM_ROOT_MIRROR names the Debian archive (default: the one apt
# uses here). ROUND_KEEP=1 keeps the round's folder (logs, the container's upper layer).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "system round: needs root (debootstrap, systemd-nspawn, network namespaces)" >&2
  exit 1
fi
for tool in debootstrap systemd-nspawn nsenter dpkg-deb cpack; do
  command -v "$tool" >/dev/null || {
    echo "system round: needs $tool (scripts/bootstrap installs it)" >&2
    exit 1
  }
done
BUILD=$(cd "${1:-build}" && pwd)
export VESKAR_BIN=$BUILD/lab
# shellcheck source=lab/topology.sh
source lab/topology.sh

VARIANTS=${SYSTEM_VARIANTS:-plain resolved}
SUITE=bookworm
ROUND_STARTED=$(date +%s)
CACHE=${VESKAR_CACHE_DIR:-$HOME/.cache/veskar}
WORK=""
CT_PID=""
CT_LEADER=""
CT_ROOT=""
PINGER=""
HOST_BEFORE=""

say() { echo "== $*"; }
note() { echo "   $*"; }
die() {
  echo "system round: $*" >&2
  if [ -n "$CT_LEADER" ] && [ -d "/proc/$CT_LEADER" ]; then
    echo "system round: the container's journal (last lines):" >&2
    in_ct journalctl --no-pager -n 40 -o short-monotonic -u veskar-tunneld >&2 || true
  fi
  local log
  for log in "$WORK"/*.log; do
    [ -s "$log" ] && { echo "system round: last lines of $(basename "$log"):" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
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

# --- The cached Debian root ----------------------------------------------------------------------

# The Debian archive apt uses on this machine (its first Debian source), else Debian's own.
mirror() {
  if [ -n "${SYSTEM_ROOT_MIRROR:-}" ]; then
    echo "$SYSTEM_ROOT_MIRROR"
    return
  fi
  local uri
  uri=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
    /etc/apt/sources.list.d/*.list 2>/dev/null | grep -oE 'https?://[^ ]*/debian/?' | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# What the root holds besides the base system: systemd, D-Bus and polkit, Debian's ifupdown for
# the network, the tools the round runs inside, the package's dependencies and recommendations
# (so that installing it later needs no network), and systemd-resolved's packages, downloaded only.
ROOT_PACKAGES="systemd systemd-sysv dbus polkitd ifupdown iproute2 iputils-ping iperf3 procps"

# root_key DEB: a hash of everything that goes into the root.
root_key() {
  {
    echo "$SUITE $(mirror) $ROOT_PACKAGES"
    dpkg-deb -f "$1" Depends Recommends
    sed -n '/^# --- The cached Debian root/,/^# --- End of the cached root/p' "$0"
  } | sha256sum | cut -c1-16
}

# make_root DEB DEST: debootstraps a root into a folder beside DEST and renames it into place.
make_root() {
  local deb=$1 dest=$2 tmp mirror_uri security depends
  tmp=$(mktemp -d "$dest.new.XXXXXX")
  mirror_uri=$(mirror)
  security=${mirror_uri%/debian*}/debian-security
  say "making the Debian root (cold: debootstrap $SUITE from $mirror_uri, then the package's dependencies)"
  debootstrap --variant=minbase "$SUITE" "$tmp/root" \
    "$mirror_uri" >"$tmp/debootstrap.log" 2>&1 || {
    tail -n 20 "$tmp/debootstrap.log" >&2
    rm -rf "$tmp"
    return 1
  }
  cat >"$tmp/root/etc/apt/sources.list" <<EOF
deb $mirror_uri $SUITE main
deb $mirror_uri $SUITE-updates main
deb $security $SUITE-security main
EOF
  depends="$(dpkg-deb -f "$deb" Depends), $(dpkg-deb -f "$deb" Recommends)"
  if ! systemd-nspawn --quiet --directory="$tmp/root" --register=no --keep-unit \
    --resolv-conf=copy-host --timezone=off --pipe /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -ec "
      apt-get update -q
      apt-get install -y -q --no-install-recommends $ROOT_PACKAGES
      apt-get satisfy -y -q '$depends'
      apt-get install -y -q --download-only systemd-resolved
    " >"$tmp/apt.log" 2>&1; then
    tail -n 20 "$tmp/apt.log" >&2
    rm -rf "$tmp"
    return 1
  fi
  # The machine's own settings: a name, ifupdown's address on the lab link, the lab's name server.
  echo veskar-round >"$tmp/root/etc/hostname"
  cat >"$tmp/root/etc/network/interfaces" <<EOF
auto lo
iface lo inet loopback

auto veth0
iface veth0 inet static
  address $TOPO_CLIENT_ADDR/24
  gateway $TOPO_RELAY_ADDR
EOF
  rm -f "$tmp/root/etc/resolv.conf"
  echo "nameserver $TOPO_RELAY_ADDR" >"$tmp/root/etc/resolv.conf"
  mkdir -p "$tmp/root/etc/systemd/resolved.conf.d"
  printf '[Resolve]\nDNS=%s\n' "$TOPO_RELAY_ADDR" >"$tmp/root/etc/systemd/resolved.conf.d/lab.conf"
  # A login-less root: the round works through nsenter.
  : >"$tmp/root/etc/machine-id"
  mv "$tmp/root" "$dest"
  rm -rf "$tmp"
}
# --- End of the cached root ----------------------------------------------------------------------

# cached_root DEB: prints the cached root's folder, making it first when it is missing. A lock
# keeps two rounds from making it at once; it appears whole or not at all (renamed into place).
cached_root() {
  local deb=$1 dest
  mkdir -p "$CACHE"
  dest="$CACHE/system-root-$(root_key "$deb")"
  exec {ROOT_LOCK}>"$CACHE/system-root.lock"
  flock -w 1800 "$ROOT_LOCK" || die "the cached root's lock was held for half an hour"
  if [ ! -d "$dest" ]; then
    rm -rf "$dest".new.*
    make_root "$deb" "$dest" >&2 || die "the Debian root could not be made"
    # Older roots of this cache are of no use any more.
    find "$CACHE" -maxdepth 1 -name 'system-root-*' ! -name "$(basename "$dest")" \
      -exec rm -rf {} + 2>/dev/null || true
  fi
  exec {ROOT_LOCK}>&-
  echo "$dest"
}

# --- The container -------------------------------------------------------------------------------

# in_ct CMD...: runs CMD inside the booted container (all its namespaces), as root.
in_ct() { nsenter --target "$CT_LEADER" --all /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# as_alice CMD...: runs CMD inside as the round's user, in the session set up by open_session.
as_alice() {
  in_ct setpriv --reuid=alice --regid=alice --init-groups /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/alice XDG_RUNTIME_DIR=/home/alice/run \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/home/alice/run/bus "$@"
}

driver() { as_alice timeout 90 veskar-lab-driver "$@" 2>>"$WORK/app.log"; }

# as_bob CMD...: runs CMD inside as bob, a user outside group veskar with no session.
as_bob() {
  in_ct setpriv --reuid=bob --regid=bob --init-groups /usr/bin/env -i PATH=/usr/bin:/bin \
    HOME=/home/bob timeout 30 "$@"
}

# approval_round: bob asks the installed service, which asks the real polkitd. Without a session at
# the computer the package's policy says no; an administrator's rule for the action says yes, which
# polkitd gives only when the subject the service sends (pid, start time, uid) names a live process.
approval_round() {
  say "[$variant] bob, outside group veskar, runs veskar toggle: polkit decides"
  in_ct useradd --create-home --shell /bin/bash bob
  local said rule=$CT_ROOT/etc/polkit-1/rules.d/10-veskar-round.rules
  said=$(as_bob veskar toggle --connected=true 2>&1) && die "bob's toggle succeeded without approval"
  grep -q "not allowed to control the VESKAR service" <<<"$said" || die "bob was told: $said"
  if in_ct journalctl -q -u veskar-tunneld | grep "polkit: "; then
    die "the service could not ask polkit"
  fi
  note "refused by the package's policy (no session at the computer): $said"
  mkdir -p "$(dirname "$rule")"
  cat >"$rule" <<'RULE'
polkit.addRule(function(action, subject) {
  if (action.id == "com.veskar.tunnel.control" && subject.user == "bob") return polkit.Result.YES;
});
RULE
  # polkitd reads its rules again when their folder changes; turning off with nothing on succeeds.
  wait_until 20 as_bob veskar toggle --connected=false || die "the rule did not admit bob"
  said=$(as_bob veskar toggle --connected=true 2>&1) && die "bob's toggle succeeded with no location chosen"
  grep -q "No location is chosen" <<<"$said" || die "with the rule, bob was told: $said"
  in_ct journalctl -q -u veskar-tunneld | grep -q "uid $(in_ct id -u bob) admitted by polkit" ||
    die "the service did not log bob's admission"
  note "admitted once a rule allows com.veskar.tunnel.control; with no location, bob is told: $said"
  rm -f "$rule"
  in_ct userdel --remove bob >/dev/null 2>&1 || true
}

# boot: starts the container on the overlay and waits until systemd reports the boot done.
boot() {
  systemd-nspawn --boot --directory="$CT_ROOT" --machine="veskar-round-${TOPO_CLIENT#vkc-}" \
    --network-namespace-path="/run/netns/$TOPO_CLIENT" --bind=/dev/net/tun \
    --capability=CAP_NET_ADMIN --register=no --keep-unit --resolv-conf=off --timezone=off \
    --link-journal=no --console=passive \
    --bind-ro="$BUILD/app/veskar-lab-driver:/usr/local/bin/veskar-lab-driver" \
    >>"$WORK/nspawn.log" 2>&1 &
  CT_PID=$!
  CT_LEADER=""
  local i child
  for ((i = 0; i < 150; i++)); do
    for child in $(cat "/proc/$CT_PID/task/$CT_PID/children" 2>/dev/null); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && CT_LEADER=$child
    done
    [ -n "$CT_LEADER" ] && break
    sleep 0.2
  done
  [ -n "$CT_LEADER" ] || die "the container did not start"
  local state=""
  for ((i = 0; i < 300; i++)); do
    state=$(in_ct systemctl is-system-running 2>/dev/null) || true
    case $state in running | degraded) break ;; esac
    sleep 0.3
  done
  case $state in
    running) ;;
    degraded) note "boot done, degraded: $(in_ct systemctl --failed --plain --no-legend | awk '{print $1}' | xargs)" ;;
    *) die "the container did not finish booting (systemd says: ${state:-nothing})" ;;
  esac
}

# halt_container poweroff|reboot: asks systemd inside, waits for nspawn to end (bounded).
halt_container() {
  [ -n "$CT_PID" ] || return 0
  in_ct systemctl "$1" >/dev/null 2>&1 || true
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$CT_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$CT_PID" 2>/dev/null; then
    kill -KILL "$CT_PID" 2>/dev/null || true
  fi
  wait "$CT_PID" 2>/dev/null || true
  CT_PID="" CT_LEADER=""
}

# reset_client_namespace: what a reboot takes from the machine's kernel: the firewall, policy
# rules, routes and addresses; the lab link goes down until the booting system brings it up.
reset_client_namespace() {
  topo_ns_exec "$TOPO_CLIENT" nft flush ruleset
  local family table
  for family in -4 -6; do
    ip -n "$TOPO_CLIENT" "$family" rule flush
    ip -n "$TOPO_CLIENT" "$family" rule add priority 32766 lookup main
    [ "$family" = -4 ] && ip -n "$TOPO_CLIENT" -4 rule add priority 32767 lookup default
    for table in main 51820 51821; do
      ip -n "$TOPO_CLIENT" "$family" route flush table "$table" 2>/dev/null || true
    done
  done
  ip -n "$TOPO_CLIENT" addr flush dev veth0
  ip -n "$TOPO_CLIENT" link set veth0 down
  ip -n "$TOPO_CLIENT" link del veskar0 2>/dev/null || true
  ip -n "$TOPO_CLIENT" link set lo up
}

# open_session: alice's session bus and her unlocked keyring (the Secret Service), as units of the
# container's systemd, so that they end with it.
open_session() {
  local home=$CT_ROOT/home/alice
  rm -rf "${home:?}/run/"*  # what the last boot left
  in_ct systemd-run --quiet --uid=alice --gid=alice --unit=alice-bus \
    dbus-daemon --session --nofork --nopidfile --address=unix:path=/home/alice/run/bus ||
    die "the session bus did not start"
  wait_until 10 test -S "$home/run/bus" || die "no session bus"
  install -m 600 -o "$(stat -c %u "$home")" "$WORK/keyring-password" "$home/run/keyring-password"
  in_ct systemd-run --quiet --uid=alice --gid=alice --unit=alice-keyring \
    -E DBUS_SESSION_BUS_ADDRESS=unix:path=/home/alice/run/bus -E XDG_RUNTIME_DIR=/home/alice/run \
    -E HOME=/home/alice /bin/sh -c 'exec gnome-keyring-daemon --foreground --unlock \
      --components=secrets </home/alice/run/keyring-password' ||
    die "gnome-keyring-daemon did not start"
  wait_until 10 as_alice dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets ||
    die "gnome-keyring-daemon did not take the Secret Service name"
}

# --- Traffic checks ------------------------------------------------------------------------------

ping_both() {
  local target
  for target in "$TOPO_SERVER_ADDR" "$TOPO_SERVER_ADDR6"; do
    in_ct ping -c 2 -i 0.3 -W 2 "$target" | grep -E 'packets transmitted' | sed "s/^/ping $target: /" |
      sed 's/^/   /' || die "ping $target through the tunnel failed"
  done
}

iperf_both() {
  local target out
  for target in "$TOPO_SERVER_ADDR" "$TOPO_SERVER_ADDR6"; do
    for _ in 1 2 3; do
      out=$(in_ct timeout 15 iperf3 -c "$target" -t 1 -f m 2>&1) && break
      sleep 1
    done
    echo "$out" | grep -E 'receiver$' | awk -v t="$target" '{ printf "   iperf3 %s: %s %s\n", t, $7, $8 }'
    grep -q 'receiver$' <<<"$out" || die "iperf3 to $target through the tunnel failed: $out"
  done
}

# The leak counter: every packet out of the lab link to anything beyond the attached network (the
# relay's own address included: the service reaches it on marked sockets), bar link-local and
# multicast traffic, which "local networks allowed" lets through (systemd-resolved's LLMNR, IPv6's
# neighbour and router messages).
leak_counter() {
  topo_ns_exec "$TOPO_CLIENT" nft -f - <<EOF
table inet veskar_round
delete table inet veskar_round
table inet veskar_round {
  counter outside {}
  chain leak {
    type filter hook postrouting priority 300; policy accept;
    oifname "veth0" meta nfproto ipv4 ip daddr != { 10.98.1.0/24, 224.0.0.0/4, 255.255.255.255 } counter name outside
    oifname "veth0" meta nfproto ipv6 ip6 daddr != { fe80::/10, ff00::/8 } counter name outside
  }
}
EOF
}
leaked() {
  topo_ns_exec "$TOPO_CLIENT" nft list counter inet veskar_round outside | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
# A program that keeps trying the server outside any tunnel's reach from the namespace itself.
start_pinger() {
  topo_ns_exec "$TOPO_CLIENT" bash -c "while :; do ping -c 1 -W 1 $TOPO_SERVER_ADDR; sleep 0.2; done" \
    >/dev/null 2>&1 &
  PINGER=$!
}
stop_pinger() {
  [ -n "$PINGER" ] && { kill "$PINGER" 2>/dev/null; wait "$PINGER" 2>/dev/null; } || true
  PINGER=""
}

# The client namespace's tunnel-related state as text; empty when nothing of the service is left.
service_traces() {
  {
    topo_ns_exec "$TOPO_CLIENT" nft list tables | grep -E 'veskar_(ks|split)' || true
    ip -n "$TOPO_CLIENT" -4 rule show | grep -E '5182[01]|suppress_prefixlength|fwmark' || true
    ip -n "$TOPO_CLIENT" -6 rule show | grep -E '5182[01]|suppress_prefixlength|fwmark' || true
    ip -n "$TOPO_CLIENT" route show table 51820 2>/dev/null || true
    ip -n "$TOPO_CLIENT" -6 route show table 51820 2>/dev/null || true
    ip -n "$TOPO_CLIENT" route show table 51821 2>/dev/null || true
    ip -n "$TOPO_CLIENT" link show veskar0 2>/dev/null || true
  } | sed '/^$/d'
}

# The resolver file as a hash: where it points (systemd-resolved rewrites its own file's contents)
# or what it says, and anything of ours beside it.
resolver_state() {
  in_ct sh -c 'if [ -L /etc/resolv.conf ]; then readlink /etc/resolv.conf; else cat /etc/resolv.conf; fi
    ls /etc/resolv.conf.veskar-* 2>/dev/null || true' | md5sum
}

# --- One variant ---------------------------------------------------------------------------------

round_down() {
  local status=$?
  set +e
  [ -n "$WORK" ] || return "$status"
  stop_pinger
  halt_container poweroff
  if [ -n "$WORK" ] && mountpoint -q "$WORK/root"; then umount "$WORK/root"; fi
  topo_down
  if [ -n "$WORK" ]; then
    if [ -n "${ROUND_KEEP:-}" ]; then echo "system round: kept $WORK" >&2; else rm -rf "$WORK"; fi
  fi
  WORK=""
  return "$status"
}

run_variant() {
  local variant=$1 root=$2 deb=$3 started before
  started=$(date +%s)
  WORK=$(mktemp -d "/tmp/veskar-round-$variant.XXXXXX")
  topo_up
  trap 'round_down; rm -rf "$DEB_DIR"' EXIT
  # The lab's peers: the account service named account.lab by the lab's name server, the relays
  # trusting its token issuer, an iperf3 server.
  cat >"$TOPO_DIR/relays.json" <<EOF
[
 {"id":"se-sto-001","country":"se","city":"sto","hosting":"dedicated_ram_only","weight":5,
  "endpoints":[{"transport":"masque_h3","host":"relay.lab","port":443,"addrs":["$TOPO_RELAY_ADDR"]},
               {"transport":"masque_h2","host":"relay.lab","port":443,"addrs":["$TOPO_RELAY_ADDR"]}]}
]
EOF
  topo_start_account_service "$TOPO_DIR/relays.json" || die "the account service did not start"
  topo_start_h3_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/3 relay did not start"
  topo_start_h2_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/2 relay did not start"
  topo_spawn "$TOPO_RELAY" dns "$VESKAR_BIN/veskar-lab-dns" --listen "$TOPO_RELAY_ADDR" \
    --record "account.lab=$TOPO_RELAY_ADDR" --ready-file "$TOPO_DIR/dns.ready" >/dev/null
  topo_wait_file "$TOPO_DIR/dns.ready" || die "the lab's name server did not start"
  # The same names behind the tunnel, at the resolvers the tunnel gives its device.
  ip -n "$TOPO_RELAY" addr add 100.64.0.1/32 dev lo
  topo_spawn "$TOPO_RELAY" dns-tunnel "$VESKAR_BIN/veskar-lab-dns" --listen 100.64.0.1 \
    --record "account.lab=$TOPO_RELAY_ADDR" --ready-file "$TOPO_DIR/dns-tunnel.ready" >/dev/null
  topo_wait_file "$TOPO_DIR/dns-tunnel.ready" || die "the tunnel's name server did not start"
  topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s >/dev/null
  topo_route_plain on  # the server's way back to the client's own address (the leak check's pings)
  ip -n "$TOPO_CLIENT" route del 10.98.2.0/24 2>/dev/null || true
  ip -n "$TOPO_CLIENT" addr flush dev veth0
  ip -n "$TOPO_CLIENT" link set veth0 down

  # The container: an overlay on the cached root, the package copied in as if downloaded.
  mkdir -p "$WORK/upper" "$WORK/overlay-work" "$WORK/root"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$WORK/upper,workdir=$WORK/overlay-work" \
    "$WORK/root"
  CT_ROOT=$WORK/root
  cp "$deb" "$CT_ROOT/root/"
  say "[$variant] boot Debian 12 in $TOPO_CLIENT (systemd-nspawn --boot)"
  boot
  note "systemd $(in_ct systemctl --version | head -n 1 | awk '{print $2}') booted; network: $(in_ct ip -4 -o addr show dev veth0 | awk '{print $4}')"
  if [ "$variant" = resolved ]; then
    in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-download systemd-resolved \
      >"$WORK/resolved-install.log" 2>&1 || die "systemd-resolved did not install"
    # Installed on a running system, it may start before the bus has loaded its policy and then
    # run without its bus name (Debian 12); a restart takes the name, as a reboot would.
    in_ct systemctl restart systemd-resolved
    wait_until 20 in_ct busctl --quiet call org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus GetNameOwner s org.freedesktop.resolve1 ||
      die "systemd-resolved does not run on the bus"
    note "systemd-resolved installed and running; /etc/resolv.conf -> $(in_ct readlink /etc/resolv.conf)"
  fi
  before=$(resolver_state)

  say "[$variant] apt install ./$(basename "$deb")"
  in_ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/$(basename "$deb")" \
    >"$WORK/install.log" 2>&1 || die "apt could not install the package"
  wait_until 20 in_ct systemctl is-active veskar-tunneld || die "veskar-tunneld is not running after the install"
  [ "$(in_ct systemctl is-enabled veskar-tunneld)" = enabled ] || die "the unit is not enabled"
  local main exe
  main=$(in_ct systemctl show -p MainPID --value veskar-tunneld)
  exe=$(in_ct readlink "/proc/$main/exe")
  [ "$exe" = /usr/sbin/veskar-tunneld ] || die "the service runs $exe"
  in_ct getent group veskar >/dev/null || die "no group veskar"
  note "unit enabled and active from $(in_ct systemctl show -p FragmentPath --value veskar-tunneld), running $exe"
  note "group veskar ($(in_ct getent group veskar | cut -d: -f3)), $(in_ct stat -c '%n %U:%G %a' /run/veskar/control.sock)"

  # The administrator trusts the lab's CAs for the service, as a root-owned information file.
  cat "$TOPO_CA3" "$TOPO_CA" "$TOPO_ACCOUNT_CA" >"$CT_ROOT/var/lib/veskar/lab-ca.pem"
  echo '{"VESKARExtraTrustedCA": "/var/lib/veskar/lab-ca.pem"}' >"$CT_ROOT/var/lib/veskar/info.json"
  in_ct systemctl restart veskar-tunneld || die "the service did not restart with the lab's CAs"

  if [ "$variant" = plain ]; then approval_round; fi

  say "[$variant] a user, alice, in group veskar, with a keyring on her session bus"
  in_ct useradd --create-home --shell /bin/bash --groups veskar alice
  local home=$CT_ROOT/home/alice url
  url="https://account.lab:${TOPO_ACCOUNT_URL##*:}"
  install -d -m 700 "$home/run" "$home/.config" "$home/.config/veskar"
  cp "$TOPO_ACCOUNT_CA" "$home/account-ca.pem"
  cat >"$home/.config/veskar/veskar.json" <<EOF
{"VESKARAPIBaseURL": "$url",
 "VESKARDirectoryPublicKey": "$TOPO_DIRECTORY_KEY",
 "VESKARAccountExtraCAFile": "/home/alice/account-ca.pem"}
EOF
  chown -R --reference="$home" "$home/run" "$home/.config" "$home/account-ca.pem"
  head -c 24 /dev/urandom | base64 | tr -d '\n' >"$WORK/keyring-password"
  open_session

  say "[$variant] sign up at $url and connect to se-sto-001"
  driver sign-up | sed 's/^ */   /' || die "sign-up failed"
  driver connect --location se-sto-001 --kill-switch off | sed 's/^ */   /' || die "could not connect"
  ping_both
  iperf_both
  in_ct getent hosts account.lab >/dev/null || die "account.lab does not resolve through the tunnel"
  if [ "$variant" = resolved ]; then
    note "resolvers: $(in_ct resolvectl dns veskar0 | sed 's/.*: //') on veskar0 (systemd-resolved); /etc/resolv.conf untouched"
    [ "$(resolver_state)" = "$before" ] || die "the resolver file changed with systemd-resolved running"
  else
    note "resolvers: $(in_ct grep -h nameserver /etc/resolv.conf | awk '{print $2}' | xargs) in /etc/resolv.conf, the original beside it: $(in_ct ls /etc/ | grep resolv.conf.veskar)"
  fi

  say "[$variant] disconnect; kill switch on, connect, then the relays stop"
  driver disconnect | sed 's/^ */   /' || die "disconnect failed"
  driver connect --location se-sto-001 --kill-switch on | sed 's/^ */   /' || die "could not connect with the kill switch on"
  topo_ns_exec "$TOPO_CLIENT" nft list table inet veskar_ks >/dev/null || die "no kill switch table"
  leak_counter
  kill "$TOPO_H3_PID" "$TOPO_H2_PID" 2>/dev/null || true
  wait "$TOPO_H3_PID" "$TOPO_H2_PID" 2>/dev/null || true
  sleep 1
  topo_ns_exec "$TOPO_CLIENT" nft reset counters table inet veskar_round >/dev/null
  in_ct ping -c 2 -i 0.3 -W 1 "$TOPO_SERVER_ADDR" >/dev/null 2>&1 && die "the server answered with the relays down"
  in_ct ping -c 2 -i 0.3 -W 1 "$TOPO_SERVER_ADDR6" >/dev/null 2>&1 && die "the server answered over IPv6 with the relays down"
  [ "$(leaked)" = 0 ] || die "$(leaked) packets left outside the tunnel with the relays down"
  note "relays down: pings fail, 0 packets outside the tunnel"
  topo_start_h3_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/3 relay did not start again"
  topo_start_h2_relay "$TOPO_ACCOUNT_KEYS" || die "the HTTP/2 relay did not start again"
  wait_until 60 in_ct ping -c 1 -W 1 "$TOPO_SERVER_ADDR" || die "the tunnel did not come back"
  note "relays back: the tunnel came back by itself"

  say "[$variant] systemctl restart veskar-tunneld while connected"
  topo_ns_exec "$TOPO_CLIENT" nft reset counters table inet veskar_round >/dev/null
  start_pinger
  in_ct systemctl restart veskar-tunneld || die "the restart failed"
  wait_until 60 in_ct ping -c 1 -W 1 "$TOPO_SERVER_ADDR" || die "the tunnel did not come back after the restart"
  stop_pinger
  [ "$(leaked)" = 0 ] || die "$(leaked) packets left outside the tunnel during the restart"
  note "the service came back with the profile and connected again; 0 packets outside the tunnel"

  say "[$variant] reboot with the kill switch on"
  halt_container reboot
  reset_client_namespace
  leak_counter
  start_pinger
  boot
  wait_until 60 in_ct ping -c 1 -W 1 "$TOPO_SERVER_ADDR" || die "the tunnel did not come back after the reboot"
  open_session
  stop_pinger
  [ "$(leaked)" = 0 ] || die "$(leaked) packets left outside the tunnel while the system booted"
  note "booted with the kill switch in place before the network came up, connected again; 0 packets outside the tunnel"
  ping_both

  if [ "$variant" = plain ]; then
    say "[$variant] disconnect, then apt purge veskar"
    driver disconnect | sed 's/^ */   /' || die "disconnect failed"
    topo_ns_exec "$TOPO_CLIENT" nft list table inet veskar_ks >/dev/null 2>&1 && die "the kill switch stayed after disconnecting"
  else
    say "[$variant] apt purge veskar while connected with the kill switch on"
  fi
  in_ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q veskar >"$WORK/purge.log" 2>&1 ||
    die "apt purge failed"
  local traces
  traces=$(service_traces)
  [ -z "$traces" ] || die "left behind after the purge: $traces"
  in_ct test -e /usr/lib/systemd/system/veskar-tunneld.service && die "the unit file stayed"
  in_ct systemctl list-unit-files --plain --no-legend | grep -q veskar && die "systemd still has the unit file"
  in_ct systemctl is-active --quiet veskar-tunneld && die "the service still runs"
  in_ct test -e /var/lib/veskar && die "/var/lib/veskar stayed"
  [ "$(resolver_state)" = "$before" ] || die "the resolver file differs from before the install"
  in_ct ping -c 1 -W 2 "$TOPO_RELAY_ADDR" >/dev/null || die "no plain network after the purge"
  note "no unit, table, rule, route, device or resolver change left; the plain network works"

  round_down
  [ -z "$(ip netns list | grep -E "^($TOPO_CLIENT|$TOPO_RELAY|$TOPO_SERVER)( |$)" || true)" ] || die "namespaces left"
  say "[$variant] passed in $(($(date +%s) - started)) s"
}

# What the round must leave as it found it on the host.
host_state() {
  {
    nft list ruleset 2>/dev/null
    cat /etc/resolv.conf
    grep veskar-round /proc/mounts || true
  } | md5sum
}

say "the package"
DEB_DIR=$(mktemp -d /tmp/veskar-round-deb.XXXXXX)
trap 'round_down; rm -rf "$DEB_DIR"' EXIT
(cd "$DEB_DIR" && cpack --config "$BUILD/CPackConfig.cmake" -B "$DEB_DIR" >"$DEB_DIR/cpack.log" 2>&1) ||
  { cat "$DEB_DIR/cpack.log" >&2; exit 1; }
DEB=$(ls "$DEB_DIR"/veskar_*.deb)
note "$(basename "$DEB") built by cpack"
[ -x "$VESKAR_BIN/veskar-lab-dns" ] && [ -x "$BUILD/app/veskar-lab-driver" ] ||
  { echo "system round: build the lab programs first" >&2; exit 1; }
root_started=$(date +%s)
ROOT=$(cached_root "$DEB")
note "Debian root: $ROOT ($(($(date +%s) - root_started)) s)"
if [ "${2:-}" = --root-only ]; then
  rm -rf "$DEB_DIR"
  trap - EXIT
  exit 0
fi
HOST_BEFORE=$(host_state)
for variant in $VARIANTS; do
  case $variant in
    plain | resolved) run_variant "$variant" "$ROOT" "$DEB" ;;
    *) die "no variant $variant (SYSTEM_VARIANTS: plain, resolved)" ;;
  esac
done
[ "$(host_state)" = "$HOST_BEFORE" ] || die "the host differs from before the round"
rm -rf "$DEB_DIR"
trap - EXIT
say "system round passed in $(($(date +%s) - ROUND_STARTED)) s; the host is as it was"
