#!/usr/bin/env bash
# Makes the Debian package of the build tree $1 and checks it as a user's machine would see it:
# unpacked into a scratch root, its desktop entry and AppStream file valid, lintian without errors,
# and the unpacked app started on the display (DISPLAY) until its window shows.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
app_pid=
stop_processes() {
  # The app ends by this signal: its status is not the test's.
  if [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; then
    wait "$app_pid" 2>/dev/null || true
  fi
  # The app may have started the download service from beside itself: stop that one (found by its
  # executable, which lives only in this scratch root), and only that one.
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$scratch/root/usr/bin/orvane-downloadd" ] || continue
    pid="${exe#/proc/}"
    kill "${pid%/exe}" 2>/dev/null || true
  done
}
trap 'stop_processes; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not make the package"
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb="${debs[0]}"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/orvane-player usr/bin/orvane-downloadd \
    usr/share/applications/orvane-player.desktop usr/share/metainfo/com.orvane.player.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/orvane-player.svg usr/share/icons/hicolor/16x16/apps/orvane-player.png \
    usr/share/icons/hicolor/256x256/apps/orvane-player.png usr/share/doc/orvane-player/copyright \
    usr/share/doc/orvane-player/changelog.gz; do
  [ -s "$root/$file" ] || fail "the package lacks /$file"
done
# The PNG icons are the size their folder names (width and height from the PNG header).
for size in 16 48 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/orvane-player.png"
  dims="$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')"
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
# The dev build never ships.
[ ! -e "$root/usr/bin/orvane-player-dev" ] || fail "the package holds the development build"

desktop-file-validate "$root/usr/share/applications/orvane-player.desktop" || fail "desktop-file-validate"
grep -qx "MimeType=x-scheme-handler/orvane-offline-player;" "$root/usr/share/applications/orvane-player.desktop" ||
  fail "the desktop entry does not declare the sign-in address scheme"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.orvane.player.metainfo.xml" || fail "appstreamcli validate"

# The download service starts at log-in (systemd user unit, else the XDG autostart entry) from
# where the package puts it, and the entry under /etc is the administrator's to edit.
unit="$root/usr/lib/systemd/user/orvane-downloadd.service"
autostart="$root/etc/xdg/autostart/orvane-downloadd.desktop"
[ -s "$unit" ] || fail "the package lacks the log-in unit"
[ -s "$autostart" ] || fail "the package lacks the autostart entry"
grep -q "^ExecStart=/usr/bin/orvane-downloadd serve " "$unit" || fail "the unit does not start /usr/bin/orvane-downloadd: $(grep ExecStart "$unit")"
grep -q "^Exec=/usr/bin/orvane-downloadd serve " "$autostart" || fail "the autostart entry does not start /usr/bin/orvane-downloadd"
desktop-file-validate "$autostart" || fail "desktop-file-validate (autostart entry)"
dpkg-deb -I "$deb" conffiles | grep -qx "/etc/xdg/autostart/orvane-downloadd.desktop" || fail "the autostart entry is no conffile"

# Depends: the libraries computed from the binaries, and the QML modules nothing computes.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for name in libc6 libqt6quick6 libmpv2 qml6-module-qtquick-controls qt6-qpa-plugins; do
  grep -q "\\b$name\\b" <<<"$depends" || fail "Depends lacks $name"
done

# lintian: no errors (warnings such as a missing manual page are reported, not fatal).
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian found errors"

# The unpacked app starts and shows its window, in folders of its own.
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/home/.local/share" \
  XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
  "$root/usr/bin/orvane-player" >"$scratch/app.log" 2>&1 &
app_pid=$!
# xdotool waits until a window of the app is mapped; the machine may be slow and shared.
if ! window="$(timeout 120 xdotool search --sync --onlyvisible --pid "$app_pid" | head -1)" || [ -z "$window" ]; then
  cat "$scratch/app.log" >&2
  kill -0 "$app_pid" 2>/dev/null || fail "the unpacked app exited before showing a window"
  fail "no window of the unpacked app within 120 s"
fi
echo "the unpacked app shows its window \"$(xdotool getwindowname "$window")\""
