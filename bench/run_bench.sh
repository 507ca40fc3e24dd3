#!/usr/bin/env bash
# Tunnel benchmarks on the lab topology, one run: every transport built (masque_h3, masque_h2, wg)
# and two baselines (the plain veth path; wireguard-go on both ends), each measured with iperf3
# TCP (1 and 4 streams), iperf3 UDP at 1400-byte datagrams (offered at the path's TCP rate),
# ping RTT through the path, time from connect to connected, client CPU seconds per GB carried
# and client peak resident memory.
# Prints one table with ratios to the baselines and writes the figures as JSON. Needs root and a
# built tree; everything it starts is removed at the end (lab/topology.sh).
#
#   bench/run_bench.sh [--seconds N] [--json FILE] [--only NAME,...]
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
SECONDS_PER_RUN=5
JSON_OUT=bench-results.json
ONLY=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) SECONDS_PER_RUN=$2; shift 2 ;;
    --json) JSON_OUT=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    *) echo "usage: bench/run_bench.sh [--seconds N] [--json FILE] [--only NAME,...]" >&2; exit 2 ;;
  esac
done

# shellcheck source=lab/topology.sh
source lab/topology.sh

# Client-side WireGuard addresses (relay end .1, client end .2) and port.
WG_NET=10.99.1
WG_PORT=51820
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

# measure_path NAME PID CONNECT_MS: runs the traffic and records the figures; PID is the client
# process (empty for the plain path).
measure_path() {
  local name=$1 pid=$2 connect_ms=$3 cpu0 cpu1 tcp1 tcp4 udp bytes total=0 rtt cpu_gb="" rss=""
  topo_ns_exec "$TOPO_CLIENT" ping -q -c 1 -W 5 "$TARGET" >/dev/null || {
    echo "bench: $name: no ping reply through the path" >&2
    return 1
  }
  [ -n "$pid" ] && cpu0=$(cpu_seconds "$pid")
  read -r tcp1 bytes < <(iperf)
  total=$((total + ${bytes%.*}))
  read -r tcp4 bytes < <(iperf -P 4)
  total=$((total + ${bytes%.*}))
  # UDP offered at the rate TCP reached on this path: what arrives of a load the path can carry
  # (an unlimited sender only measures how the path drops its excess).
  read -r udp bytes < <(iperf -u -l 1400 -b "$(awk -v v="$tcp1" 'BEGIN { printf "%.0f", v }')")
  total=$((total + ${bytes%.*}))
  rtt=$(ping_rtt)
  if [ -n "$pid" ]; then
    cpu1=$(cpu_seconds "$pid")
    cpu_gb=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$total" 'BEGIN { if (t > 0) printf "%.2f", (b - a) / (t / 1e9) }')
    rss=$(peak_rss_mb "$pid")
  fi
  tcp1=$(awk -v v="$tcp1" 'BEGIN { printf "%.0f", v / 1e6 }')
  tcp4=$(awk -v v="$tcp4" 'BEGIN { printf "%.0f", v / 1e6 }')
  udp=$(awk -v v="$udp" 'BEGIN { printf "%.0f", v / 1e6 }')
  FIG[$name]="tcp1=$tcp1 tcp4=$tcp4 udp=$udp rtt=${rtt:-} connect=$connect_ms cpu=$cpu_gb rss=$rss"
  ORDER+=("$name")
  echo "   $name: TCP $tcp1 / 4x $tcp4 Mbit/s, UDP $udp Mbit/s, RTT ${rtt:-?} ms," \
    "connect ${connect_ms:-n/a} ms, CPU ${cpu_gb:-n/a} s/GB, peak RSS ${rss:-n/a} MB"
}

# One figure of a path, or empty.
fig() {
  local kv
  for kv in ${FIG[$1]:-}; do
    [ "${kv%%=*}" = "$2" ] && { echo "${kv#*=}"; return; }
  done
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

# wireguard-go in a namespace on interface IF with KEY, listening on PORT (0: any).
start_wireguard_go() {
  local ns=$1 ifname=$2 key=$3 port=$4 i
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "$ifname" \
    >"$TOPO_DIR/$ifname.log" 2>&1 &
  WG_PID=$!
  TOPO_PIDS+=("$WG_PID")
  for ((i = 0; i < 100; i++)); do
    ip netns exec "$ns" wg show "$ifname" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$ns" wg set "$ifname" private-key "$key" listen-port "$port"
}

bench_plain() {
  echo "== plain veth path"
  topo_route_plain on
  measure_path veth "" ""
  topo_route_plain off
}

bench_masque() {
  local name=$1 kind=$2 relay_args=$3 relay_pid
  echo "== $name"
  TOPO_CA="$TOPO_DIR/$name-ca.pem"
  relay_pid=$(topo_spawn "$TOPO_RELAY" "$name-relay" "$BIN/veskar-lab-relay" $relay_args \
    --listen "$TOPO_RELAY_ADDR:443" --name relay.lab --ip "$TOPO_RELAY_ADDR" --ca-out "$TOPO_CA" \
    --issuer-keys "$TOPO_DIR/issuer-keys.json" --tun "$TOPO_RELAY_TUN" --pool4 "$TOPO_POOL4" \
    --ready-file "$TOPO_DIR/$name-relay.ready")
  topo_wait_file "$TOPO_DIR/$name-relay.ready"
  start_lab_client "$name" --endpoint "$kind,relay.lab,443,$TOPO_RELAY_ADDR" --ca "$TOPO_CA" \
    --tokens "$TOPO_DIR/tokens.txt"
  measure_path "$name" "$CLIENT_PID" "$(connect_ms_of "$TOPO_DIR/$name.out")"
  stop_pid "$CLIENT_PID"
  stop_pid "$relay_pid"
}

# The relay end of WireGuard: wireguard-go in the relay namespace, forwarding to the server.
wg_relay_up() {
  umask 077
  wg genkey >"$TOPO_DIR/wg-relay.key"
  wg genkey >"$TOPO_DIR/wg-client.key"
  WG_RELAY_PUB=$(wg pubkey <"$TOPO_DIR/wg-relay.key")
  WG_CLIENT_PUB=$(wg pubkey <"$TOPO_DIR/wg-client.key")
  WG_RELAY_IF=wgr${TOPO_RELAY#vkr-}
  start_wireguard_go "$TOPO_RELAY" "$WG_RELAY_IF" "$TOPO_DIR/wg-relay.key" "$WG_PORT"
  topo_ns_exec "$TOPO_RELAY" wg set "$WG_RELAY_IF" peer "$WG_CLIENT_PUB" allowed-ips "$WG_NET.2/32"
  ip -n "$TOPO_RELAY" addr add "$WG_NET.1/24" dev "$WG_RELAY_IF"
  ip -n "$TOPO_RELAY" link set "$WG_RELAY_IF" up mtu 1420
  ip -n "$TOPO_SERVER" route replace "$WG_NET.0/24" via "$TOPO_RELAY_SERVER_SIDE"
}

bench_wg() {
  echo "== wg (ours, wireguard-go relay)"
  start_lab_client wg --endpoint "wg,$TOPO_RELAY_ADDR,$WG_PORT" --wg-public-key "$WG_RELAY_PUB" \
    --wg-key-file "$TOPO_DIR/wg-client.key" --wg-address "$WG_NET.2/32"
  measure_path wg "$CLIENT_PID" "$(connect_ms_of "$TOPO_DIR/wg.out")"
  stop_pid "$CLIENT_PID"
}

# Our WireGuard transport without the core, for trees whose lab client takes no WireGuard key:
# veskar-lab-wgclient pumps a TUN through WgTransport; connect time runs from its start.
bench_wg_transport_only() {
  echo "== wg (our transport via veskar-lab-wgclient, wireguard-go relay)"
  local tun=vkw${TOPO_CLIENT#vkc-} t0 i
  t0=$EPOCHREALTIME
  ip netns exec "$TOPO_CLIENT" "$BIN/veskar-lab-wgclient" --tun "$tun" --host "$TOPO_RELAY_ADDR" \
    --port "$WG_PORT" --relay-key "$WG_RELAY_PUB" --key-file "$TOPO_DIR/wg-client.key" \
    > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done \
      >"$TOPO_DIR/wg.out") 2>"$TOPO_DIR/wg.err" &
  CLIENT_PID=$!
  TOPO_PIDS+=("$CLIENT_PID")
  for ((i = 0; i < 200; i++)); do
    grep -q connected "$TOPO_DIR/wg.out" 2>/dev/null && break
    sleep 0.05
  done
  grep -q connected "$TOPO_DIR/wg.out" || { cat "$TOPO_DIR/wg.err" >&2; return 1; }
  ip -n "$TOPO_CLIENT" addr add "$WG_NET.2/32" dev "$tun"
  ip -n "$TOPO_CLIENT" link set "$tun" up mtu 1280
  ip -n "$TOPO_CLIENT" route replace "$TARGET/32" dev "$tun"
  measure_path wg "$CLIENT_PID" \
    "$(awk -v t0="$t0" '/connected/ { printf "%.1f", ($1 - t0) * 1000; exit }' "$TOPO_DIR/wg.out")"
  stop_pid "$CLIENT_PID"
  ip -n "$TOPO_CLIENT" route del "$TARGET/32" 2>/dev/null || true
  NOTES+=("wg: measured with veskar-lab-wgclient (transport and TUN pump, no core); connect from process start")
}

bench_wireguard_go() {
  echo "== wireguard-go on both ends"
  local ifname=wgc${TOPO_CLIENT#vkc-} t0 t1 ms
  start_wireguard_go "$TOPO_CLIENT" "$ifname" "$TOPO_DIR/wg-client.key" 0
  ip -n "$TOPO_CLIENT" addr add "$WG_NET.2/32" dev "$ifname"
  ip -n "$TOPO_CLIENT" link set "$ifname" up mtu 1420
  ip -n "$TOPO_CLIENT" route replace "$TARGET/32" dev "$ifname"
  # Connect time: from configuring the peer to the first answered ping through it.
  t0=$EPOCHREALTIME
  topo_ns_exec "$TOPO_CLIENT" wg set "$ifname" peer "$WG_RELAY_PUB" \
    endpoint "$TOPO_RELAY_ADDR:$WG_PORT" allowed-ips "$TARGET/32"
  for ((i = 0; i < 500; i++)); do
    topo_ns_exec "$TOPO_CLIENT" ping -q -c 1 -W 0.2 "$TARGET" >/dev/null 2>&1 && break
  done
  t1=$EPOCHREALTIME
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  measure_path wireguard-go "$WG_PID" "$ms"
  stop_pid "$WG_PID"
  ip -n "$TOPO_CLIENT" route del "$TARGET/32" 2>/dev/null || true
}

have_client() { [ -x "$BIN/veskar-lab-client" ]; }
client_has() { have_client && { "$BIN/veskar-lab-client" --help 2>&1 || true; } | grep -q -- "$1"; }

topo_up
echo "== lab topology: client $TOPO_CLIENT, relay $TOPO_RELAY, server $TOPO_SERVER;" \
  "${SECONDS_PER_RUN}s per iperf3 run"
topo_spawn "$TOPO_SERVER" iperf3 iperf3 -s -B "$TARGET" >/dev/null
for ((i = 0; i < 50; i++)); do
  topo_ns_exec "$TOPO_SERVER" ss -ltn | grep -q ":5201" && break
  sleep 0.1
done
"$BIN/veskar-lab-tokens" --issuer-keys-out "$TOPO_DIR/issuer-keys.json" \
  --tokens-out "$TOPO_DIR/tokens.txt" --count 8 >/dev/null

SKIPPED=()
NOTES=()
wanted veth && bench_plain
if wanted masque_h3; then
  if have_client; then bench_masque masque_h3 masqueH3 --h3; else SKIPPED+=("masque_h3: no lab client"); fi
fi
if wanted masque_h2; then
  if have_client; then bench_masque masque_h2 masqueH2 ""; else SKIPPED+=("masque_h2: no lab client"); fi
fi
if wanted wg || wanted wireguard-go; then
  if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
    wg_relay_up
    if wanted wg; then
      if client_has --wg-key-file; then
        bench_wg
      elif [ -x "$BIN/veskar-lab-wgclient" ]; then
        bench_wg_transport_only
      else
        SKIPPED+=("wg: no WireGuard lab client")
      fi
    fi
    wanted wireguard-go && bench_wireguard_go
  else
    SKIPPED+=("wg, wireguard-go: wireguard-go or wg missing")
  fi
fi

# The table: figures, then each transport's ratios to the baselines (throughput: higher is
# better; RTT, connect, CPU and memory: lower is better).
echo
printf '%-14s %9s %9s %9s %8s %10s %9s %9s\n' path "TCP Mb/s" "TCPx4" "UDP Mb/s" "RTT ms" \
  "connect ms" "CPU s/GB" "RSS MB"
for name in "${ORDER[@]}"; do
  printf '%-14s %9s %9s %9s %8s %10s %9s %9s\n' "$name" "$(fig "$name" tcp1)" "$(fig "$name" tcp4)" \
    "$(fig "$name" udp)" "$(fig "$name" rtt)" "$(fig "$name" connect)" "$(fig "$name" cpu)" \
    "$(fig "$name" rss)"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }
echo
printf '%-28s %9s %9s %9s %8s %10s %9s %9s\n' ratio "TCP" "TCPx4" "UDP" "RTT" "connect" "CPU/GB" "RSS"
for name in masque_h3 masque_h2 wg; do
  [ -n "${FIG[$name]:-}" ] || continue
  for base in veth wireguard-go wg; do
    [ "$base" != "$name" ] && [ -n "${FIG[$base]:-}" ] || continue
    [ "$base" = wg ] && [ "$name" = wg ] && continue
    row=()
    for k in tcp1 tcp4 udp rtt connect cpu rss; do row+=("$(ratio "$(fig "$name" "$k")" "$(fig "$base" "$k")")"); done
    printf '%-28s %9s %9s %9s %8s %10s %9s %9s\n' "$name / $base" "${row[@]}"
  done
done
for s in "${SKIPPED[@]}"; do echo "not measured: $s"; done
for s in "${NOTES[@]}"; do echo "note: $s"; done

# JSON: the figures per path and the run's settings.
{
  printf '{"seconds_per_run": %s, "paths": {' "$SECONDS_PER_RUN"
  sep=""
  for name in "${ORDER[@]}"; do
    printf '%s"%s": {' "$sep" "$name"
    s2=""
    for k in tcp1 tcp4 udp rtt connect cpu rss; do
      v=$(fig "$name" "$k")
      printf '%s"%s": %s' "$s2" "$k" "${v:-null}"
      s2=", "
    done
    printf '}'
    sep=", "
  done
  printf '}, "not_measured": ['
  sep=""
  for s in "${SKIPPED[@]}"; do printf '%s"%s"' "$sep" "$s"; sep=", "; done
  printf '], "notes": ['
  sep=""
  for s in "${NOTES[@]}"; do printf '%s"%s"' "$sep" "$s"; sep=", "; done
  printf ']}\n'
} | jq --indent 2 '.paths |= with_entries(.value |= {tcp_mbps: .tcp1, tcp4_mbps: .tcp4,
    udp1400_mbps: .udp, rtt_ms: .rtt, connect_ms: .connect, cpu_s_per_gb: .cpu,
    peak_rss_mb: .rss})' >"$JSON_OUT"
echo "figures written to $JSON_OUT"
