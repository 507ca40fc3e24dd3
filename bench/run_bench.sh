#!/usr/bin/env bash
# Tunnel benchmarks on the lab topology, one run: every transport built (masque_h3, masque_h2, wg)
# in the lab client and again through the real tunnel service (daemon_h3, daemon_h2, daemon_wg:
# veskar-tunneld started over its control socket, its CPU and memory measured) and two baselines
# (the plain veth path; the wireguard-go client), each measured with iperf3 TCP upload (1 and 4
# streams) and download, iperf3 UDP from two senders at once (offered at the path's TCP rate,
# halved while much is lost) in 1252-byte datagrams, the largest that cross every path whole, and
# again in 1400-byte ones, which a 1280-byte tunnel carries as two fragments each (offered from
# the rate whole datagrams reached), ping RTT through the path, time from connect to connected
# (for the tunnel service also of a second start, on the tokens the first one banked, and how
# long traffic stops when the client's address moves on the same interface, see path_move_ms),
# client and relay CPU seconds per GB carried, datagrams the relay's UDP socket
# dropped, and client (or daemon) peak resident memory. With --runs N each path is measured N times and
# every figure is the median.
# Every tunnel carries packets of at most 1280 bytes (our tunnels' MTU, and wireguard-go's here),
# so all paths pay the same number of packets per byte.
# Prints one table with ratios to the baselines and writes the figures as JSON, with the
# machine's load average before and after (the figures mean little on a busy machine). Needs
# root and a built tree; everything it starts is removed at the end (lab/topology.sh).
# The WireGuard paths (ours and wireguard-go's client) go through our lab WireGuard relay: the
# wireguard-go relay drops much of what a fast client sends (its socket keeps the system's default
# receive buffer, which a network namespace cannot raise), so it measured itself, not the clients.
# TOPO_WG_RELAY=wireguard-go measures through wireguard-go instead.
#
#   bench/run_bench.sh [--seconds N] [--runs N] [--json FILE] [--only NAME,...]
#   (VESKAR_BIN: the lab programs, default build/lab)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "bench: needs root (network namespaces and TUN devices)" >&2
  exit 1
fi
for tool in iperf3 jq ping ip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

BIN=${VESKAR_BIN:-build/lab}
export VESKAR_BIN=$BIN
export TOPO_WG_RELAY=${TOPO_WG_RELAY:-own}
if [ "$TOPO_WG_RELAY" = own ] && [ ! -x "$BIN/veskar-lab-wgrelay" ]; then
  echo "bench: $BIN/veskar-lab-wgrelay is not built: the WireGuard paths go through wireguard-go" >&2
  TOPO_WG_RELAY=wireguard-go
fi
SECONDS_PER_RUN=5
RUNS=1
JSON_OUT=bench-results.json
ONLY=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) SECONDS_PER_RUN=$2; shift 2 ;;
    --json) JSON_OUT=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    *) echo "usage: bench/run_bench.sh [--seconds N] [--runs N] [--json FILE] [--only NAME,...]" >&2
      exit 2 ;;
  esac
done

# shellcheck source=lab/topology.sh
source lab/topology.sh

# Where ping and iperf3 go: the server namespace, behind the relay.
TARGET=$TOPO_SERVER_ADDR

wanted() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }

# Figures of one path, filled by measure_path: name -> "key=value ..." and the JSON objects.
declare -A FIG
ORDER=()
JSON_ROWS=()

# iperf3 from the client namespace; prints the receiver's bits per second and bytes.
iperf() {
  local out
  out=$(topo_ns_exec "$TOPO_CLIENT" iperf3 -c "$TARGET" -t "$SECONDS_PER_RUN" -J "$@" 2>/dev/null) ||
    true
  if ! jq -e '.end.sum_received.bits_per_second' <<<"$out" >/dev/null 2>&1; then
    echo "bench: iperf3 $*: $(jq -r '.error // "no result"' <<<"$out" 2>/dev/null)" >&2
    echo "0 0"
    return
  fi
  jq -r '.end.sum_received | "\(.bits_per_second) \(.bytes)"' <<<"$out"
}

# Average RTT in ms of 20 pings 50 ms apart.
ping_rtt() {
  topo_ns_exec "$TOPO_CLIENT" ping -q -c 20 -i 0.05 -W 2 "$TARGET" 2>/dev/null |
    awk -F/ '/^rtt/ { print $5 }'
}

# CPU seconds (user + system) of a process.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"
}

# Peak resident memory of a process in MB.
peak_rss_mb() {
  awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Datagrams dropped so far by full UDP receive buffers in the relay namespace.
relay_udp_drops() {
  topo_ns_exec "$TOPO_RELAY" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 }
    else { print $c["RcvbufErrors"]; exit } }' /proc/net/snmp
}

# Median of the numbers on stdin (empty when there are none).
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# UDP in datagrams of $1 bytes offered at $2 bits/s by two iperf3 senders at once (one sender
# tops out near 1.2 Gbit/s here even on the plain veth path); prints their receivers' bits per
# second and bytes, summed.
iperf_udp() {
  local half=$(($2 / 2)) pid
  iperf -u -l "$1" -b "$half" -p 5202 >"$TOPO_DIR/udp-second" &
  pid=$!
  iperf -u -l "$1" -b "$half" >"$TOPO_DIR/udp-first"
  wait "$pid" || true
  awk '{ b += $1; n += $2 } END { printf "%.0f %.0f\n", b, n }' "$TOPO_DIR/udp-first" \
    "$TOPO_DIR/udp-second"
}

# Best UDP arrival rate (bits/s) in datagrams of $1 bytes, offered first at $2 bits/s, then at half
# that while much of it is lost, at most $3 times. An overloaded path measures only how it drops
# the excess (and may lose iperf3's own result exchange). Adds the bytes carried to $total.
udp_best() {
  local len=$1 rate try got got_bytes best=0
  rate=$(awk -v v="$2" 'BEGIN { printf "%.0f", v }')
  for ((try = 0; try < $3; try++)); do
    read -r got got_bytes < <(iperf_udp "$len" "$rate")
    total=$((total + ${got_bytes%.*}))
    awk -v a="$got" -v b="$best" 'BEGIN { exit !(a > b) }' && best=$got
    awk -v a="$got" -v r="$rate" 'BEGIN { exit !(a >= 0.9 * r) }' && break
    rate=$((rate / 2))
  done
  UDP_BEST=$best
}

# One round of traffic through the current path; prints
# "tcp1 tcp4 down udp udp1400 rtt cpu rcpu drops"
# (Mbit/s, ms, s/GB, datagrams; "-" where a figure does not apply). $1: client pid, $2: relay pid.
measure_round() {
  local pid=$1 rpid=$2 cpu0="" cpu1 rcpu0="" rcpu1 drops0 tcp1 tcp4 down udp udp1400 bytes total=0 rtt
  local cpu_gb=- rcpu_gb=-
  [ -n "$pid" ] && cpu0=$(cpu_seconds "$pid")
  [ -n "$rpid" ] && rcpu0=$(cpu_seconds "$rpid")
  drops0=$(relay_udp_drops)
  read -r tcp1 bytes < <(iperf)
  total=$((total + ${bytes%.*}))
  read -r tcp4 bytes < <(iperf -P 4)
  total=$((total + ${bytes%.*}))
  read -r down bytes < <(iperf -R)
  total=$((total + ${bytes%.*}))
  udp_best 1252 "$tcp1" 3
  udp=$UDP_BEST
  # Fragments carry half as much per packet: offered from what whole datagrams reached.
  local from=$udp
  [ "${udp%.*}" -gt 0 ] || from=$tcp1
  udp_best 1400 "$from" 4
  udp1400=$UDP_BEST
  rtt=$(ping_rtt)
  per_gb() { awk -v a="$1" -v b="$2" -v t="$total" 'BEGIN { if (t > 0) printf "%.2f", (b - a) / (t / 1e9); else printf "-" }'; }
  if [ -n "$pid" ]; then
    cpu1=$(cpu_seconds "$pid")
    cpu_gb=$(per_gb "$cpu0" "$cpu1")
  fi
  if [ -n "$rpid" ]; then
    rcpu1=$(cpu_seconds "$rpid")
    rcpu_gb=$(per_gb "$rcpu0" "$rcpu1")
  fi
  awk -v a="$tcp1" -v b="$tcp4" -v c="$down" -v d="$udp" -v e="$udp1400" \
    'BEGIN { printf "%.0f %.0f %.0f %.0f %.0f ", a / 1e6, b / 1e6, c / 1e6, d / 1e6, e / 1e6 }'
  echo "${rtt:--} $cpu_gb $rcpu_gb $(($(relay_udp_drops) - drops0))"
}

# measure_path NAME PID CONNECT_MS [RELAY_PID]: runs the traffic ($RUNS rounds) and records the
# median of each figure; PID is the client process (empty for the plain path), RELAY_PID the
# relay's (empty for the plain path).
measure_path() {
  local name=$1 pid=$2 connect_ms=$3 rpid=${4:-} rounds=() round i col rss=""
  local -A med
  topo_ns_exec "$TOPO_CLIENT" ping -q -c 1 -W 5 "$TARGET" >/dev/null || {
    echo "bench: $name: no ping reply through the path" >&2
    return 1
  }
  for ((i = 0; i < RUNS; i++)); do
    round=$(measure_round "$pid" "$rpid")
    rounds+=("$round")
    [ "$RUNS" -gt 1 ] && echo "   $name round $((i + 1)): $round"
  done
  i=1
  for col in tcp1 tcp4 down udp udp1400 rtt cpu rcpu drops; do
    med[$col]=$(printf '%s\n' "${rounds[@]}" | awk -v i="$i" '$i != "-" { print $i }' | median)
    i=$((i + 1))
  done
  [ -n "$pid" ] && rss=$(peak_rss_mb "$pid")
  FIG[$name]="tcp1=${med[tcp1]} tcp4=${med[tcp4]} down=${med[down]} udp=${med[udp]}"
  FIG[$name]+=" udp1400=${med[udp1400]} rtt=${med[rtt]}"
  FIG[$name]+=" connect=$connect_ms cpu=${med[cpu]} rcpu=${med[rcpu]} drops=${med[drops]} rss=$rss"
  ORDER+=("$name")
  echo "   $name: TCP $(fig "$name" tcp1) / 4x $(fig "$name" tcp4) / down $(fig "$name" down) Mbit/s," \
    "UDP $(fig "$name" udp) (1400-byte $(fig "$name" udp1400)) Mbit/s, RTT $(fig "$name" rtt) ms, connect ${connect_ms:-n/a} ms," \
    "CPU ${med[cpu]:-n/a} s/GB (relay ${med[rcpu]:-n/a}), relay UDP drops ${med[drops]}," \
    "peak RSS ${rss:-n/a} MB"
}

# One figure of a path, or empty.
fig() {
  local kv
  for kv in ${FIG[$1]:-}; do
    [ "${kv%%=*}" = "$2" ] && { echo "${kv#*=}"; return; }
  done
  return 0  # a figure the path has none of (the second start of a lab client) is blank
}

# Milliseconds between the client's "state racing" and "state connected" lines (stamped as they
# were read), or empty when it never connected.
connect_ms_of() {
  awk '/lab-client: state racing/ && !s { s = $1 }
       /lab-client: state connected/ && s { printf "%.1f", ($1 - s) * 1000; exit }' "$1"
}

# start_lab_client NAME ARGS...: runs the lab client in the client namespace with its state lines
# time-stamped; sets CLIENT_PID and waits until it settles.
start_lab_client() {
  local name=$1
  shift
  ip netns exec "$TOPO_CLIENT" "$BIN/veskar-lab-client" "$@" \
    --state-file "$TOPO_DIR/$name.state" \
    > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done \
      >"$TOPO_DIR/$name.out") 2>"$TOPO_DIR/$name.err" &
  CLIENT_PID=$!
  TOPO_PIDS+=("$CLIENT_PID")
  topo_wait_file "$TOPO_DIR/$name.state" 40
  if ! grep -q '^state=connected' "$TOPO_DIR/$name.state"; then
    echo "bench: $name did not connect:" >&2
    cat "$TOPO_DIR/$name.state" "$TOPO_DIR/$name.err" >&2
    return 1
  fi
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# bench_client NAME ARGS...: the lab client (the tunnel core on a TUN) over one transport.
bench_client() {
  local name=$1
  shift
  echo "== $name"
  if ! start_lab_client "$name" "$@"; then
    SKIPPED+=("$name: the lab client did not connect")
  elif ! measure_path "$name" "$CLIENT_PID" "$(connect_ms_of "$TOPO_DIR/$name.out")" \
    "$RELAY_PID"; then
    SKIPPED+=("$name: no traffic through the tunnel")
  fi
  stop_pid "$CLIENT_PID"
}

# wireguard-go on the client side too, with the device key and address of the wg relay's peer.
bench_wireguard_go() {
  echo "== wireguard-go client (relay: $TOPO_WG_RELAY)"
  local ifname=wgc${TOPO_CLIENT#vkc-} t0 t1 ms i pid
  ip netns exec "$TOPO_CLIENT" env WG_PROCESS_FOREGROUND=1 wireguard-go "$ifname" \
    >"$TOPO_DIR/$ifname.log" 2>&1 &
  pid=$!
  TOPO_PIDS+=("$pid")
  for ((i = 0; i < 100; i++)); do
    topo_ns_exec "$TOPO_CLIENT" wg show "$ifname" >/dev/null 2>&1 && break
    sleep 0.1
  done
  topo_ns_exec "$TOPO_CLIENT" wg set "$ifname" private-key "$TOPO_WG_DEVICE_KEY"
  ip -n "$TOPO_CLIENT" addr add "$TOPO_WG_DEVICE_ADDR" dev "$ifname"
  # Our tunnels' MTU: wireguard-go's own 1420 would carry fewer, larger packets per byte.
  ip -n "$TOPO_CLIENT" link set "$ifname" up mtu 1280
  ip -n "$TOPO_CLIENT" route replace "$TARGET/32" dev "$ifname"
  # Connect time: from configuring the peer to the first answered ping through it.
  t0=$EPOCHREALTIME
  topo_ns_exec "$TOPO_CLIENT" wg set "$ifname" peer "$TOPO_WG_PUBLIC_KEY" \
    endpoint "$TOPO_RELAY_ADDR:51820" allowed-ips "$TARGET/32"
  for ((i = 0; i < 500; i++)); do
    topo_ns_exec "$TOPO_CLIENT" ping -q -c 1 -W 0.2 "$TARGET" >/dev/null 2>&1 && break
  done
  t1=$EPOCHREALTIME
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  measure_path wireguard-go "$pid" "$ms" "$RELAY_PID"
  stop_pid "$pid"
  ip -n "$TOPO_CLIENT" route del "$TARGET/32" 2>/dev/null || true
}

bench_plain() {
  echo "== plain veth path"
  topo_route_plain on
  measure_path veth "" ""
  topo_route_plain off
}

have_client() { [ -x "$BIN/veskar-lab-client" ]; }

# The real tunnel service: veskar-tunneld hosting the packet tunnel provider, driven over its
# control socket as the application drives it, with tokens from the lab account service.
DAEMON_BIN=${VESKAR_DAEMON_BIN:-$BIN/../extension/veskar-tunneld}
have_daemon() { [ -x "$DAEMON_BIN" ] && [ -x "$BIN/veskar-lab-tunnelctl" ] && [ -x "$BIN/veskar-lab-account" ]; }

# daemon_relays_file: the relays of the lab in the saved profile's form (every relay that runs).
daemon_relays_file() {
  local out="$TOPO_DIR/daemon-relays.json"
  jq -n --arg relay "$TOPO_RELAY_ADDR" --arg wgkey "${TOPO_WG_PUBLIC_KEY:-}" '[
    {relayId: "lab-h3", endpoints: [{transport: "masque_h3", host: "relay.lab", port: 443, addrs: [$relay]}]},
    {relayId: "lab-h2", endpoints: [{transport: "masque_h2", host: "relay.lab", port: 443, addrs: [$relay]}]}
  ] + (if $wgkey == "" then [] else [
    {relayId: "lab-wg", endpoints: [{transport: "wg", host: $relay, port: 51820, addrs: [$relay],
      wgPublicKey: $wgkey}]}] end)' >"$out"
  echo "$out"
}

# daemon_state DIR: a state folder for veskar-tunneld: trust in the lab CAs, and in its keychain
# a device credential of a fresh lab account (and the WireGuard device of the wg relay's peer).
daemon_state() {
  local dir=$1 api=$TOPO_ACCOUNT_URL number device_pub credential args=()
  mkdir -p "$dir/state"
  chmod 700 "$dir" "$dir/state"
  cat "${TOPO_CA:-/dev/null}" "${TOPO_CA3:-/dev/null}" "$TOPO_ACCOUNT_CA" >"$dir/trust.pem"
  jq -n --arg ca "$dir/trust.pem" '{VESKARExtraTrustedCA: $ca}' >"$dir/state/info.json"
  local curl=(topo_ns_exec "$TOPO_CLIENT" curl -sf --cacert "$TOPO_ACCOUNT_CA" -H "Accept: application/json")
  number=$("${curl[@]}" -X POST "${api%/}/v1/accounts" | jq -r .account_number)
  if [ -n "${TOPO_WG_DEVICE_KEY:-}" ]; then
    device_pub=$(wg pubkey <"$TOPO_WG_DEVICE_KEY")
  else
    device_pub=$(head -c 32 /dev/urandom | base64)
  fi
  credential=$("${curl[@]}" -X POST -H "Authorization: Bearer $number" \
    -H "Content-Type: application/json" -d "{\"wg_public_key\":\"$device_pub\"}" \
    "${api%/}/v1/devices" | jq -r .device_credential)
  (umask 077 && printf '%s' "$credential" >"$dir/credential")
  if [ -n "${TOPO_WG_DEVICE_KEY:-}" ]; then
    (umask 077 && jq -n --arg key "$(cat "$TOPO_WG_DEVICE_KEY")" \
      '{privateKey: $key, ipv4Addresses: ["10.96.0.2/32"], ipv6Addresses: ["fd96::2/128"],
        dnsServers: [], mtu: 1280}' >"$dir/wg-device.json")
    args+=(--wg-device-file "$dir/wg-device.json")
  fi
  "$BIN/veskar-lab-tunnelctl" keychain --state-dir "$dir/state" \
    --credential-file "$dir/credential" "${args[@]}"
  rm -f "$dir/credential" "$dir/wg-device.json"
}

# path_move_ms: a TCP download through the tunnel (iperf3 -R: the intervals count what arrived, in
# 100 ms steps) with pings through the tunnel every 20 ms beside it while, 2 s into it, the
# client's address moves to another one on the same interface (a new address first, then the old
# one gone, as on another network behind the same device). Prints two figures in milliseconds
# from the move: until traffic flows through the tunnel again (the first answered ping after the
# longest run of lost ones that ends after the move; 0 when none was lost), and until the running
# download flows again (the end of the last 100 ms interval after the move that carried nothing).
# Each is "-" when it did not flow again before the download ended: a transport that reconnects
# with a new inner address ends the download's connection, new ones flow. The address is moved
# back afterwards.
path_move_ms() {
  local out=$TOPO_DIR/path-move.json pings=$TOPO_DIR/path-move.ping moved=10.98.1.3
  local pid ping_pid t0 t1 server i at
  topo_ns_exec "$TOPO_CLIENT" sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1
  # A server of its own for this one download: one whose connection did not survive the move
  # would keep a shared server busy for the paths measured after it.
  server=$(topo_spawn "$TOPO_SERVER" iperf3-move iperf3 -s -1 -p 5203 -B "$TARGET")
  for ((i = 0; i < 50; i++)); do
    topo_ns_exec "$TOPO_SERVER" ss -ltn | grep -q ":5203" && break
    sleep 0.1
  done
  t0=$EPOCHREALTIME
  # Nor may the download itself wait forever for such a connection.
  topo_ns_exec "$TOPO_CLIENT" timeout 20 iperf3 -c "$TARGET" -p 5203 -R -t 6 -i 0.1 -J >"$out" \
    2>/dev/null &
  pid=$!
  # Late answers count: a full queue delays them, it does not lose the path.
  topo_ns_exec "$TOPO_CLIENT" ping -D -n -i 0.02 -W 5 -w 7 "$TARGET" >"$pings" 2>/dev/null &
  ping_pid=$!
  sleep 2
  t1=$EPOCHREALTIME
  ip -n "$TOPO_CLIENT" addr add "$moved/24" dev veth0
  ip -n "$TOPO_CLIENT" addr del "$TOPO_CLIENT_ADDR/24" dev veth0
  wait "$pid" || true
  wait "$ping_pid" || true
  kill "$server" 2>/dev/null || true
  ip -n "$TOPO_CLIENT" addr add "$TOPO_CLIENT_ADDR/24" dev veth0
  ip -n "$TOPO_CLIENT" addr del "$moved/24" dev veth0
  # Pings: each answer's send time (its arrival less its round trip), by sequence number.
  awk -v t1="$t1" '
    /icmp_seq=/ {
      ts = substr($1, 2, length($1) - 2) + 0
      for (i = 2; i <= NF; i++) {
        if ($i ~ /^icmp_seq=/) seq = substr($i, 10) + 0
        if ($i ~ /^time=/) rtt = substr($i, 6) / 1000
      }
      if (!(seq in sent)) sent[seq] = ts - rtt
      if (seq > last) last = seq
    }
    END {
      prev = 0; longest = 0; resumed = ""; after = 0
      for (s = 1; s <= last; s++) {
        if (!(s in sent)) continue
        if (sent[s] > t1) after = 1
        if (s - prev > 1 && sent[s] > t1 && s - prev - 1 > longest) {
          longest = s - prev - 1; resumed = sent[s]
        }
        prev = s
      }
      if (!after) print "-"
      else if (resumed == "") print 0
      else printf "%d\n", (resumed - t1) * 1000
    }' "$pings"
  # iperf3's intervals count from its own start, a few ms after t0: the figure errs low by that.
  at=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  jq -r --argjson at "$at" '
    [.intervals[]?.sum | select(.end > $at)] as $after
    | if ($after | length) == 0 or $after[-1].bytes == 0 then "-"
      else ([$after[] | select(.bytes == 0) | .end] | max // $at) as $stall
        | (($stall - $at) * 1000 | floor | tostring) end' "$out" 2>/dev/null || echo -
}

# bench_daemon NAME RELAY_ID: a fresh veskar-tunneld in the client namespace, the tunnel started
# over the control socket; connect time from the start request to the connected status (the
# first start asks the account service for tokens, the one after the traffic starts on banked
# ones); CPU and peak resident memory are the daemon's.
bench_daemon() {
  local name=$1 relay_id=$2 dir="$TOPO_DIR/$1" pid ms i again
  echo "== $name"
  daemon_state "$dir"
  mkdir -p "$dir/group"
  ip netns exec "$TOPO_CLIENT" "$DAEMON_BIN" --socket "$dir/control.sock" \
    --state-dir "$dir/state" --container-root "$dir/group" --resolver-file "$dir/resolv.conf" \
    >"$dir/daemon.log" 2>&1 &
  pid=$!
  TOPO_PIDS+=("$pid")
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/control.sock" ] && break
    sleep 0.1
  done
  local start=(topo_ns_exec "$TOPO_CLIENT" "$BIN/veskar-lab-tunnelctl" start
    --socket "$dir/control.sock" --relays "$(daemon_relays_file)" --relay-id "$relay_id"
    --issuer-keys "$TOPO_ACCOUNT_KEYS" --api-url "$TOPO_ACCOUNT_URL")
  local stop=(topo_ns_exec "$TOPO_CLIENT" "$BIN/veskar-lab-tunnelctl" stop
    --socket "$dir/control.sock")
  if ! ms=$("${start[@]}" 2>>"$dir/daemon.log"); then
    SKIPPED+=("$name: the daemon did not connect (see its log)")
    tail -n 20 "$dir/daemon.log" >&2
  elif ! measure_path "$name" "$pid" "${ms#connected_ms=}" "$RELAY_PID"; then
    SKIPPED+=("$name: no traffic through the tunnel")
  else
    # The next start of the same service takes the tokens the first session banked at its stop
    # and asks the account service for none: the connect a returning user sees.
    "${stop[@]}" || true
    if again=$("${start[@]}" 2>>"$dir/daemon.log"); then
      FIG[$name]+=" reconnect=${again#connected_ms=}"
      echo "   $name: connect again (banked tokens) ${again#connected_ms=} ms"
      local moved kept
      { read -r moved && read -r kept; } < <(path_move_ms)
      FIG[$name]+=" move=${moved:--} movedl=${kept:--}"
      echo "   $name: address moved on the same interface during a download: traffic again after" \
        "${moved:--} ms, the download itself after ${kept:--} ms (- = not before it ended)"
    fi
  fi
  "${stop[@]}" || true
  stop_pid "$pid"
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
RELAY_PID=""
topo_up
echo "== lab topology: client $TOPO_CLIENT, relay $TOPO_RELAY, server $TOPO_SERVER;" \
  "${SECONDS_PER_RUN}s per iperf3 run, $RUNS round(s) per path; load average $LOAD_BEFORE"
topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s -B "$TARGET" >/dev/null
topo_spawn "$TOPO_SERVER" iperf3-second iperf3 -s -p 5202 -B "$TARGET" >/dev/null
for ((i = 0; i < 50; i++)); do
  topo_ns_exec "$TOPO_SERVER" ss -ltn | grep -q ":5201" &&
    topo_ns_exec "$TOPO_SERVER" ss -ltn | grep -q ":5202" && break
  sleep 0.1
done
"$BIN/veskar-lab-tokens" --issuer-keys-out "$TOPO_DIR/issuer-keys.json" \
  --tokens-out "$TOPO_DIR/tokens.txt" --count 8 >/dev/null

SKIPPED=()
wanted veth && bench_plain
KEYS="$TOPO_DIR/issuer-keys.json"
DAEMON=""
if wanted daemon_h3 || wanted daemon_h2 || wanted daemon_wg; then
  if have_daemon; then
    # Tokens of the account service open the relays too, beside the lab client's.
    topo_start_account_service
    jq -s add "$KEYS" "$TOPO_ACCOUNT_KEYS" >"$TOPO_DIR/all-issuer-keys.json"
    KEYS="$TOPO_DIR/all-issuer-keys.json"
    DAEMON=1
  else
    SKIPPED+=("daemon_h3, daemon_h2, daemon_wg: $DAEMON_BIN or the lab programs are not built")
  fi
fi
want_daemon() { [ -n "$DAEMON" ] && wanted "$1"; }
if wanted masque_h3 || want_daemon daemon_h3; then
  topo_start_h3_relay "$KEYS"
  RELAY_PID=${TOPO_PIDS[-1]}
  if wanted masque_h3 && have_client; then
    bench_client masque_h3 --endpoint "masqueH3,relay.lab,443,$TOPO_RELAY_ADDR" --ca "$TOPO_CA3" \
      --tokens "$TOPO_DIR/tokens.txt"
  fi
  want_daemon daemon_h3 && bench_daemon daemon_h3 lab-h3
fi
if wanted masque_h2 || want_daemon daemon_h2; then
  topo_start_h2_relay "$KEYS"
  RELAY_PID=${TOPO_PIDS[-1]}
  if wanted masque_h2 && have_client; then
    bench_client masque_h2 --endpoint "masqueH2,relay.lab,443,$TOPO_RELAY_ADDR" --ca "$TOPO_CA" \
      --tokens "$TOPO_DIR/tokens.txt"
  fi
  want_daemon daemon_h2 && bench_daemon daemon_h2 lab-h2
fi
have_client || SKIPPED+=("masque_h3, masque_h2, wg: $BIN/veskar-lab-client is not built")
if wanted wg || wanted wireguard-go || want_daemon daemon_wg; then
  if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
    topo_start_wg_relay
    RELAY_PID=${TOPO_PIDS[-1]}
    if wanted wg && have_client; then
      bench_client wg --endpoint "wg,$TOPO_RELAY_ADDR,51820" \
        --wg-public-key "$TOPO_WG_PUBLIC_KEY" --wg-key-file "$TOPO_WG_DEVICE_KEY" \
        --wg-address "$TOPO_WG_DEVICE_ADDR"
    fi
    want_daemon daemon_wg && bench_daemon daemon_wg lab-wg
    wanted wireguard-go && bench_wireguard_go
  else
    SKIPPED+=("wg, daemon_wg, wireguard-go: wireguard-go or wg is not installed")
  fi
fi

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# The table: figures, then each transport's ratios to the baselines (throughput: higher is
# better; RTT, connect, CPU and memory: lower is better).
echo
echo "load average: $LOAD_BEFORE before, $LOAD_AFTER after; median of $RUNS round(s)"
COLS=(tcp1 tcp4 down udp udp1400 rtt connect reconnect move movedl cpu rcpu drops rss)
printf '%-14s %8s %8s %8s %8s %8s %7s %8s %8s %8s %8s %8s %8s %8s %7s\n' path "TCP Mb/s" "TCPx4" \
  "TCP down" "UDP Mb/s" "UDP 1400" "RTT ms" "connect" "again" "move ms" "move dl" "CPU s/GB" \
  "relay" "drops" "RSS MB"
for name in "${ORDER[@]}"; do
  row=()
  for k in "${COLS[@]}"; do row+=("$(fig "$name" "$k")"); done
  printf '%-14s %8s %8s %8s %8s %8s %7s %8s %8s %8s %8s %8s %8s %8s %7s\n' "$name" "${row[@]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }
echo
printf '%-28s %8s %8s %8s %8s %8s %7s %8s %8s %8s\n' ratio "TCP" "TCPx4" "down" "UDP" "UDP 1400" \
  "RTT" "connect" "CPU/GB" "RSS"
# The lab client on the same relay as each service path.
declare -A LAB_OF=([daemon_h3]=masque_h3 [daemon_h2]=masque_h2 [daemon_wg]=wg)
for name in masque_h3 masque_h2 wg daemon_h3 daemon_h2 daemon_wg; do
  [ -n "${FIG[$name]:-}" ] || continue
  bases=(veth wireguard-go wg)
  lab=${LAB_OF[$name]:-}
  [ -n "$lab" ] && [ "$lab" != wg ] && bases+=("$lab")
  for base in "${bases[@]}"; do
    [ "$base" != "$name" ] && [ -n "${FIG[$base]:-}" ] || continue
    [ "$base" = wg ] && [ "$name" = wg ] && continue
    row=()
    for k in tcp1 tcp4 down udp udp1400 rtt connect cpu rss; do row+=("$(ratio "$(fig "$name" "$k")" "$(fig "$base" "$k")")"); done
    printf '%-28s %8s %8s %8s %8s %8s %7s %8s %8s %8s\n' "$name / $base" "${row[@]}"
  done
done
echo
for name in "${ORDER[@]}"; do
  [ "$name" = veth ] && continue
  d=$(ratio "$(fig "$name" down)" "$(fig "$name" tcp1)")
  [ "$d" = - ] || printf '%-28s %8s\n' "$name download / upload" "$d"
done
for s in "${SKIPPED[@]}"; do echo "not measured: $s"; done

# JSON: the figures per path, each transport's ratios to the others, and the run's settings.
{
  printf '{"seconds_per_run": %s, "runs": %s, "load_average": {"before": "%s", "after": "%s"}, "paths": {' \
    "$SECONDS_PER_RUN" "$RUNS" "$LOAD_BEFORE" "$LOAD_AFTER"
  sep=""
  for name in "${ORDER[@]}"; do
    printf '%s"%s": {' "$sep" "$name"
    s2=""
    for k in "${COLS[@]}"; do
      v=$(fig "$name" "$k")
      [ "$v" = - ] && v=""
      printf '%s"%s": %s' "$s2" "$k" "${v:-null}"
      s2=", "
    done
    printf '}'
    sep=", "
  done
  printf '}, "not_measured": ['
  sep=""
  for s in "${SKIPPED[@]}"; do printf '%s"%s"' "$sep" "$s"; sep=", "; done
  printf ']}\n'
} | jq --indent 2 '.paths |= with_entries(.value |= {tcp_mbps: .tcp1, tcp4_mbps: .tcp4,
    tcp_download_mbps: .down, udp_mbps: .udp, udp1400_mbps: .udp1400, rtt_ms: .rtt, connect_ms: .connect,
    connect_again_ms: .reconnect, path_move_ms: .move, path_move_download_ms: .movedl,
    cpu_s_per_gb: .cpu, relay_cpu_s_per_gb: .rcpu, relay_udp_drops: .drops,
    peak_rss_mb: .rss})' | jq --indent 2 -f bench/ratios.jq >"$JSON_OUT"
echo "figures written to $JSON_OUT"

# Split-tunnelling proxy (its own namespaces): aggregate TCP throughput of 1, 4 and 16 listed
# programs' flows relayed over the physical interface and a relayed round trip, each against the
# proxy off; the first flow of a large packaged program with the tunnel service's caches cold and
# warm against the proxy off (medians); and the longest round trip of a running flow while that
# program's first flow is admitted, against a quiet window as long, the program started without a
# flow and its source check outside the proxy (medians of several windows). Figures go beside the
# main ones, in <json>-split-proxy.json.
bench_split_proxy() {
  local prog=${VESKAR_BENCH_BIN:-build/bench}/bench_split_proxy out=${JSON_OUT%.json}-split-proxy.json
  if [ ! -x "$prog" ]; then
    echo "not measured: split_proxy ($prog is not built)"
    return
  fi
  local figures
  figures=$("$prog" --seconds "$SECONDS_PER_RUN") || { echo "not measured: split_proxy (failed)"; return; }
  echo "$figures" | jq --indent 2 . >"$out"
  echo "$figures" | jq -r '
    "split proxy (load \(.load_average)):",
    (.throughput | to_entries[] | select(.key | startswith("flows_")) |
      "  bypassed TCP, \(.key | ltrimstr("flows_")) flows: \(.value.proxy_on_mbps) Mbit/s vs \(.value.proxy_off_mbps) with the proxy off (ratio \(.value.ratio)); CPU s per Gbit \(.value.proxy_on_cpu_s_per_gbit) (lanes \(.value.proxy_on_lanes_cpu_s_per_gbit)) vs \(.value.proxy_off_cpu_s_per_gbit), idle cores \(.value.proxy_on_idle_cores) vs \(.value.proxy_off_idle_cores)"),
    "  16 flows over 1 flow through the proxy: \(.throughput.scaling_16_over_1)",
    "  round trip: +\(.round_trip.added_us) us (\(.round_trip.proxy_on_us) vs \(.round_trip.proxy_off_us))",
    "  first flow of a \(.first_flow.program_mb) MB packaged program: cold \(.first_flow.cold_ms) ms, warm \(.first_flow.warm_ms) ms, proxy off \(.first_flow.proxy_off_ms) ms (package index read in \(.first_flow.package_index_ms) ms)",
    "  running flow, longest round trip (median of \(.running_flow.admissions) windows each): \(.running_flow.longest_round_trip_during_cold_admission_ms) ms during a cold admission, \(.running_flow.longest_round_trip_during_warm_admission_ms) ms during a warm one, \(.running_flow.longest_round_trip_quiet_ms) ms in a quiet window as long as a cold admission, \(.running_flow.longest_round_trip_during_start_without_flow_ms) ms while the program starts without a flow, \(.running_flow.longest_round_trip_during_check_without_flow_ms) ms while its source is checked with fresh caches outside the proxy"'
  echo "figures written to $out"
}
if wanted split_proxy; then bench_split_proxy; fi
