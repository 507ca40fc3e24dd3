# shellcheck shell=bash
# The demo's desktop round, sourced by lab/demo.sh: a virtual X display with a window manager and
# a tray host in the client namespace, and the application's own window run as the demo's user in
# a fresh session, driven as a person would by veskar-walkthrough (sign up, primer, picker,
# connect, kill switch, usage card, disconnect from the tray menu), a screenshot per step. While
# the window has the tunnel up with the kill switch on, the round checks the traffic through it.
#
# DEMO_SHOTS (default $BUILD/demo-shots) is the folder the screenshots end up in.
#
# The round's update feed: a lab feed server in the client namespace with the lab's feed key and a
# CA of its own, naming the running release at first (the window answers "up to date"); at the
# walkthrough's "release" checkpoint it publishes a newer package, which the window offers,
# downloads and verifies. The request the window would hand the privileged install step through
# pkexec comes to the round at the checkpoint "install": the round runs the lab's build of the step
# (the lab key) as root on it, with a package-manager stand-in that keeps a copy of what it is
# handed (the demo installs nothing on the machine).

DESKTOP_DISPLAY=""
DESKTOP_SHOTS_DIR=""
FEED_DIR=""
FEED_PID=""
FEED_URL=""
FEED_KEYS=""
FEED_NEW_RELEASE=""

# feed_package VERSION: the lab's package "veskar" of that version in the feed's folder (a few
# random bytes as its payload); prints its path.
feed_package() {
  local version=$1 root=$FEED_DIR/deb-$1 out=$FEED_DIR/pub/veskar_$1_all.deb
  if [ ! -e "$out" ]; then
    mkdir -p "$root/DEBIAN" "$root/usr/share/veskar-lab"
    printf 'Package: veskar\nVersion: %s\nArchitecture: all\nMaintainer: Lab <lab@veskar.invalid>\nDescription: the demo release\n' \
      "$version" >"$root/DEBIAN/control"
    head -c 65536 /dev/urandom >"$root/usr/share/veskar-lab/payload"
    dpkg-deb --root-owner-group -Zgzip --build "$root" "$out" >/dev/null || die "dpkg-deb made no package"
  fi
  echo "$out"
}

# feed_publish SERIAL VERSION BUILD [VERSION BUILD]: signs a feed of those releases (each a lab
# package) and has the server serve it.
feed_publish() {
  local serial=$1 args=() version build artifact
  shift
  while [ $# -ge 2 ]; do
    version=$1 build=$2
    shift 2
    artifact=$(feed_package "$version")
    args+=(--release "$version" "$build" "$FEED_URL/$(basename "$artifact")" "$artifact")
  done
  "$BUILD/lab/veskar-lab-updates" sign --seed "$FEED_DIR/seed" --serial "$serial" \
    --out "$FEED_DIR/pub/feed.json" "${args[@]}" || die "could not sign the lab feed"
  kill -HUP "$FEED_PID"
}

# feed_start: the feed server, serving the running release (nothing newer).
feed_start() {
  local version build
  FEED_DIR=$TOPO_DIR/feed
  mkdir -m 700 "$FEED_DIR" "$FEED_DIR/pub"
  FEED_KEYS=$("$BUILD/lab/veskar-lab-updates" keygen --lab --seed-out "$FEED_DIR/seed") ||
    die "could not make the lab feed's key"
  FEED_PID=$(topo_spawn "$TOPO_CLIENT" feed "$BUILD/lab/veskar-lab-updates" serve \
    --dir "$FEED_DIR/pub" --ca-out "$DEMO_PUB/feed-ca.pem")
  topo_wait_file "$TOPO_DIR/feed.log" 10 || die "the lab feed server did not start"
  FEED_URL=$(head -n 1 "$TOPO_DIR/feed.log")
  # The window's own release: the project's version and the packaged build.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
  build=$(sed -n 's/.*kBuild = "\([0-9]*\)".*/\1/p' platform/sysext/packaged_version.cpp)
  [ -n "$version" ] && [ -n "$build" ] || die "cannot tell the running release"
  FEED_NEW_RELEASE="${version%.*}.$((${version##*.} + 1)) $((build + 1))"
  feed_publish 1 "$version" "$build"
  say "lab update feed at $FEED_URL/feed.json (the lab's key, its own CA), naming the running $version ($build)"
}

# install_step: runs the lab's build of the privileged install step as root on the request the
# window handed over, with a package-manager stand-in that keeps a copy of the package; answers
# the window with the step's exit status and message.
install_step() {
  local step_dir=$TOPO_DIR/update-step status=0
  mkdir -p -m 700 "$step_dir" "$step_dir/handed"
  cat >"$step_dir/apt-get" <<EOF_STANDIN
#!/bin/sh
# The demo's package manager: keeps what it is handed ("install --yes FILE").
cp "\$3" '$step_dir/handed/package.deb'
EOF_STANDIN
  chmod 755 "$step_dir/apt-get"
  VESKAR_UPDATE_STEP_INSTALLER=$step_dir/apt-get VESKAR_UPDATE_STEP_FOLDER=$step_dir/state \
    "$BUILD/lab/veskar-lab-install-update" <"$DEMO_PUB/checkpoints/install-request" \
    >"$step_dir/step.out" 2>"$step_dir/step.err" || status=$?
  printf '%s\n%s\n' "$status" "$(tail -n 1 "$step_dir/step.err")" >"$DEMO_PUB/checkpoints/install.done"
  echo "install step (root): exit $status, $(tail -n 1 "$step_dir/step.err")" | indent
}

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
  feed_start

  open_session desktop DISPLAY=":$display" QT_QUICK_BACKEND=software
  mkdir -m 755 "$DEMO_PUB/shots" "$DEMO_PUB/checkpoints"
  chown "$DEMO_USER:nogroup" "$DEMO_PUB/shots" "$DEMO_PUB/checkpoints"
  say "the application's window as $DEMO_USER, driven step by step (veskar-walkthrough)"
  ip netns exec "$TOPO_CLIENT" "${AS_USER[@]}" timeout 300 \
    "$BUILD/app/walkthrough/veskar-walkthrough" --shots "$DEMO_PUB/shots" \
    --checkpoints "$DEMO_PUB/checkpoints" --location se-sto-001 \
    --update-feed "$FEED_URL/feed.json" --update-keys "$FEED_KEYS" \
    --update-ca "$DEMO_PUB/feed-ca.pem" \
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

  desktop_wait_checkpoint release "$walk_pid" 60
  local newer
  read -r -a newer <<<"$FEED_NEW_RELEASE"
  feed_publish 2 "${newer[@]}"
  echo "a newer release published: ${newer[0]} (${newer[1]}), feed serial 2" | indent
  : >"$DEMO_PUB/checkpoints/release.done"
  desktop_wait_checkpoint install "$walk_pid" 120
  install_step
  status=0
  wait "$walk_pid" || status=$?
  say "the rest of the walk"
  tail -n +$((printed + 1)) "$TOPO_DIR/walkthrough.txt" | indent
  [ "$status" = 0 ] || die "the walkthrough failed: $(tail -n 5 "$TOPO_DIR/walkthrough.log")"
  echo "disconnected from the tray's menu: veskar0 has no addresses, no kill switch table" | indent
  cmp -s "$TOPO_DIR/update-step/handed/package.deb" "$FEED_DIR/pub/veskar_${newer[0]}_all.deb" ||
    die "the install step handed the package manager no copy of the published release"
  echo "the package the install step handed on is the published one, byte for byte" | indent
  desktop_keep_shots
}
