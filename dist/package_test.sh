#!/usr/bin/env bash
# Builds the Debian package from a build tree and inspects it: what it carries and with which
# modes, its control data and maintainer scripts (run against stand-ins of the system's tools, on a
# machine without systemd running), and the programs started from an unpacked copy.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/out/veskar_*.deb)
echo "built $(basename "$deb")"

# Files, owners and modes.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sed 's|\./|/|' >"$work/contents"
expect_file() {
  local mode=$1 path=$2
  grep -qx -- "$mode root/root $path" "$work/contents" ||
    fail "expected $mode root/root $path; found: $(grep -- " $path\$" "$work/contents" || echo nothing)"
}
for entry in \
  "-rwxr-xr-x /usr/sbin/veskar-tunneld" \
  "-rwxr-xr-x /usr/bin/veskar" \
  "-rwxr-xr-x /usr/libexec/veskar/veskar-install-update" \
  "-rw-r--r-- /usr/share/polkit-1/actions/com.veskar.update.policy" \
  "-rw-r--r-- /usr/lib/systemd/system/veskar-tunneld.service" \
  "-rw-r--r-- /usr/lib/sysusers.d/veskar.conf" \
  "-rw-r--r-- /usr/lib/tmpfiles.d/veskar.conf" \
  "-rw-r--r-- /usr/share/polkit-1/rules.d/49-veskar.rules" \
  "-rw-r--r-- /usr/share/applications/veskar.desktop" \
  "-rw-r--r-- /usr/share/icons/hicolor/scalable/apps/veskar.svg"; do
  expect_file "${entry%% *}" "${entry#* }"
done
for policy in "$(dirname "$0")"/*.policy; do
  [ -e "$policy" ] && expect_file -rw-r--r-- "/usr/share/polkit-1/actions/$(basename "$policy")"
done
# Nothing of the lab, the tests or the build tree, and nothing writable by others or set-id.
grep -E '/lab/|-lab-|_tests?\b|/build/|/usr/local' "$work/contents" &&
  fail "lab, test or build files in the package"
awk '$1 ~ /^-/ && ($1 ~ /w.$/ || $1 ~ /[sS]/)' "$work/contents" | grep . &&
  fail "a file writable by others or set-id"

# Control data.
dpkg-deb -f "$deb" Package | grep -qx veskar || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no shared-library dependencies: $(dpkg-deb -f "$deb" Depends)"
for needed in libqt6 qml6-module-qtquick-controls fonts-inter adduser; do
  dpkg-deb -f "$deb" Depends | grep -q "$needed" || fail "$needed is not a dependency"
done
dpkg-deb -f "$deb" Depends | grep -q qttest && fail "a test-only module is a dependency"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# The unit runs the packaged program; the sysusers and tmpfiles entries name the group.
dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/sbin/veskar-tunneld' "$work/root/usr/lib/systemd/system/veskar-tunneld.service" ||
  fail "the unit does not start /usr/sbin/veskar-tunneld"
grep -q '^g veskar' "$work/root/usr/lib/sysusers.d/veskar.conf" || fail "sysusers.d entry"
grep -q '^d /run/veskar .* root veskar' "$work/root/usr/lib/tmpfiles.d/veskar.conf" || fail "tmpfiles.d entry"
grep -qx 'Exec=veskar' "$work/root/usr/share/applications/veskar.desktop" || fail "desktop entry"
# pkexec runs the install step under its own action, which asks for an administrator.
policy=$work/root/usr/share/polkit-1/actions/com.veskar.update.policy
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/veskar/veskar-install-update</annotate>' \
  "$policy" || fail "the update policy does not name /usr/libexec/veskar/veskar-install-update"
grep -q '<allow_active>auth_admin_keep</allow_active>' "$policy" || fail "the update policy's default"
grep -qE '^d /var/lib/veskar/updates +0700 root root' "$work/root/usr/lib/tmpfiles.d/veskar.conf" ||
  fail "tmpfiles.d entry of the install step's folder"

# The maintainer scripts against stand-ins that record their calls, with nothing else on the path.
# Without systemd running (/run/systemd/system absent, as in containers) nothing may be enabled or
# started.
stubs="$work/stubs"
mkdir -p "$stubs"
for tool in systemd-sysusers systemd-tmpfiles systemctl addgroup getent; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ "%s" != getent ]\n' "$tool" "$work" "$tool" \
    >"$stubs/$tool"
  chmod 755 "$stubs/$tool"
done
run_script() {
  : >"$work/calls"
  PATH="$stubs" /bin/sh "$work/control/$1" "$2" || fail "$1 $2 failed"
}
if [ ! -d /run/systemd/system ]; then
  run_script postinst configure
  grep -qx 'systemd-sysusers veskar.conf' "$work/calls" || fail "postinst made no group: $(cat "$work/calls")"
  grep -qx 'systemd-tmpfiles --create veskar.conf' "$work/calls" || fail "postinst made no folders"
  grep -q systemctl "$work/calls" && fail "postinst called systemctl without systemd running"
  rm "$stubs/systemd-sysusers"
  run_script postinst configure
  grep -qx 'addgroup --system veskar' "$work/calls" || fail "postinst without sysusers made no group"
  run_script prerm remove
  [ -s "$work/calls" ] && fail "prerm acted without systemd running: $(cat "$work/calls")"
  run_script postrm remove
  [ -s "$work/calls" ] && fail "postrm acted without systemd running: $(cat "$work/calls")"
else
  echo "systemd runs here: the scripts' no-systemd paths are not exercised"
fi

# The programs start from the unpacked copy and find every library they need.
for program in usr/sbin/veskar-tunneld usr/bin/veskar usr/libexec/veskar/veskar-install-update; do
  if ldd "$work/root/$program" | grep -q 'not found'; then
    fail "$program misses libraries: $(ldd "$work/root/$program" | grep 'not found')"
  fi
  # Either it answers --help with its usage, or it runs on (a window, offscreen) until stopped.
  out=$(QT_QPA_PLATFORM=offscreen HOME="$work" timeout 5 "$work/root/$program" --help 2>&1) &&
    status=0 || status=$?
  if [ "$status" != 124 ]; then
    grep -qi '^usage: ' <<<"$out" || fail "$program --help printed no usage (status $status): $out"
    [ "$status" -le 2 ] || fail "$program --help ended with status $status"
  fi
done

if [ "$failures" != 0 ]; then
  echo "$failures failures; package contents:" >&2
  cat "$work/contents" >&2
  exit 1
fi
echo "package checks passed"
