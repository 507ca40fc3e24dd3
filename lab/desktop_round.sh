# shellcheck shell=bash
# The demo's desktop round, sourced by lab/demo.sh: a virtual X display with a window manager and
# a tray host in the client namespace, and the application's own window run as the demo's user in
# a fresh session, driven as a person would by veskar-walkthrough (sign up, primer, picker,
# connect, kill switch, usage card, disconnect from the tray menu), a screenshot per step. While
# the window has the tunnel up with the kill switch on, the round checks the traffic through it.
#
# DEMO_SHOTS (default $BUILD/demo-shots) is the folder the screenshots end up in.

DESKTOP_DISPLAY=""
DESKTOP_SHOTS_DIR=""

# desktop_keep_shots: the screenshots taken so far into DEMO_SHOTS, replacing an earlier run's.
desktop_keep_shots() {
  local shots=${DEMO_SHOTS:-$BUILD/demo-shots}
  rm -rf "$shots"
  mkdir -p "$shots"
  cp "$DEMO_PUB"/shots/*.png "$shots/" 2>/dev/null
  DESKTOP_SHOTS_DIR=$(cd "$shots" && pwd)
}

# desktop_cleanup: on the demo's way out, keeps the screenshots of a round that failed and removes
# what a stopped X server may leave in /tmp.
desktop_cleanup() {
  [ -n "$DESKTOP_DISPLAY" ] || return 0
  if [ -z "$DESKTOP_SHOTS_DIR" ] && [ -d "${DEMO_PUB:-/nonexistent}/shots" ]; then
    desktop_keep_shots
    echo "demo: the desktop round's screenshots so far: $DESKTOP_SHOTS_DIR" >&2
  fi
  rm -f "/tmp/.X$DESKTOP_DISPLAY-lock" "/tmp/.X11-unix/X$DESKTOP_DISPLAY"
}

# desktop_wait_checkpoint NAME PID SECONDS: waits until the walkthrough (PID) reaches NAME; dies
# with its log when it ends or the time runs out first.
desktop_wait_checkpoint() {
  local name=$1 pid=$2 limit=$3
  wait_until "$limit" bash -c "test -e '$DEMO_PUB/checkpoints/$name.ready' || ! kill -0 $pid"
  [ -e "$DEMO_PUB/checkpoints/$name.ready" ] && return 0
  indent <"$TOPO_DIR/walkthrough.txt"
  die "the walkthrough did not reach \"$name\": $(tail -n 5 "$TOPO_DIR/walkthrough.log" 2>/dev/null)"
}

desktop_round() {
  local display walk_pid status printed
  display=$((100 + RANDOM % 400))
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((100 + RANDOM % 400))
  done
  DESKTOP_DISPLAY=$display
  topo_spawn "$TOPO_CLIENT" xvfb Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null
  wait_until 10 test -S "/tmp/.X11-unix/X$display" || die "Xvfb did not start"
  topo_spawn "$TOPO_CLIENT" openbox env DISPLAY=":$display" openbox >/dev/null
  topo_spawn "$TOPO_CLIENT" trayer env DISPLAY=":$display" trayer --edge top --align right \
    --widthtype request --height 24 >/dev/null
  say "desktop on display :$display in $TOPO_CLIENT: Xvfb, openbox, trayer (the tray host)"

  open_session desktop DISPLAY=":$display" QT_QUICK_BACKEND=software
  mkdir -m 755 "$DEMO_PUB/shots" "$DEMO_PUB/checkpoints"
  chown "$DEMO_USER:nogroup" "$DEMO_PUB/shots" "$DEMO_PUB/checkpoints"
  say "the application's window as $DEMO_USER, driven step by step (veskar-walkthrough)"
  ip netns exec "$TOPO_CLIENT" "${AS_USER[@]}" timeout 300 \
    "$BUILD/app/walkthrough/veskar-walkthrough" --shots "$DEMO_PUB/shots" \
    --checkpoints "$DEMO_PUB/checkpoints" --location se-sto-001 \
    >"$TOPO_DIR/walkthrough.txt" 2>"$TOPO_DIR/walkthrough.log" &
  walk_pid=$!
  TOPO_PIDS+=("$walk_pid")

  desktop_wait_checkpoint connected "$walk_pid" 240
  indent <"$TOPO_DIR/walkthrough.txt"
  printed=$(wc -l <"$TOPO_DIR/walkthrough.txt")
  say "the window connected with the $(cat "$DEMO_PUB/checkpoints/connected.ready"): traffic through the tunnel"
  if grep -q "kill switch on" "$DEMO_PUB/checkpoints/connected.ready"; then
    in_client nft list table inet veskar_ks >/dev/null 2>&1 || die "the service loaded no kill switch"
    echo "kill switch rules loaded by the service (nft table inet veskar_ks)" | indent
  fi
  ping_both
  iperf_both
  : >"$DEMO_PUB/checkpoints/connected.done"

  desktop_wait_checkpoint disconnected "$walk_pid" 120
  wait_until 20 bash -c "! ip -n $TOPO_CLIENT -o addr show dev veskar0 2>/dev/null | grep -q 'scope global'" ||
    die "the tunnel stayed up after the tray's Disconnect"
  in_client nft list table inet veskar_ks >/dev/null 2>&1 && die "the kill switch's table is still there"
  : >"$DEMO_PUB/checkpoints/disconnected.done"
  status=0
  wait "$walk_pid" || status=$?
  say "the rest of the walk"
  tail -n +$((printed + 1)) "$TOPO_DIR/walkthrough.txt" | indent
  [ "$status" = 0 ] || die "the walkthrough failed: $(tail -n 5 "$TOPO_DIR/walkthrough.log")"
  echo "disconnected from the tray's menu: veskar0 has no addresses, no kill switch table" | indent
  desktop_keep_shots
}
