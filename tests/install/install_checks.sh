#!/usr/bin/env bash
# Checks of what `cmake --install` and cpack produce, with the desktop's own
# validators. Usage: install_checks.sh CHECK ARGS...
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d /tmp/korvane-install-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The menu entry we install, and the autostart entry start at login writes,
# by the real code, for a program whose path needs every kind of quoting.
desktop_entries() {
  local entry=$1 probe=$2
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  local odd="$tmp/dir with space/100% \"q\" \$x \`y\` back\\slash"
  mkdir -p "$odd"
  cp "$probe" "$odd/korvane-ui"
  env -u XDG_CONFIG_DIRS HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" "$odd/korvane-ui" \
    || fail "start at login did not switch on"
  local written="$tmp/config/autostart/korvane-ui.desktop"
  [ -f "$written" ] || fail "no autostart entry at $written"
  cat "$written"
  desktop-file-validate "$written" || fail "desktop-file-validate $written"
}

metainfo() {
  appstreamcli validate --no-net --pedantic "$1" || fail "appstreamcli validate $1"
}

# Every file the desktop needs lands where it looks; the polkit action names
# the installed program.
tree() {
  local build=$1 root="$tmp/root"
  DESTDIR="$root" cmake --install "$build" >/dev/null
  local prefix
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  local top="$root$prefix" f
  for f in bin/korvane-ui share/korvane-ui/traykorvane.png share/applications/korvane-ui.desktop \
           share/metainfo/org.korvane.KorvaneUI.metainfo.xml share/man/man1/korvane-ui.1.gz \
           share/polkit-1/actions/org.korvane.ui.copy-authtoken.policy \
           share/doc/korvane-ui/copyright share/doc/korvane-ui/changelog.gz \
           share/icons/hicolor/scalable/apps/korvane-ui.svg share/icons/hicolor/symbolic/apps/korvane-ui-symbolic.svg; do
    [ -f "$top/$f" ] || fail "missing $prefix/$f"
  done
  for f in online offline sso; do
    for v in "" -symbolic; do
      xmllint --noout "$top/share/icons/hicolor/scalable/status/korvane-ui-$f$v.svg" || fail "bad SVG korvane-ui-$f$v"
    done
  done
  if grep -q 'fill="#' <(grep -h -o 'fill="#[0-9a-f]*"' "$top"/share/icons/hicolor/*/*/*-symbolic.svg | grep -v '#bebebe'); then
    fail "a symbolic icon uses a colour other than #bebebe"
  fi
  local size
  for size in 16 22 24 32 48 64 128 256; do
    file "$top/share/icons/hicolor/${size}x${size}/apps/korvane-ui.png" | grep -q "PNG image data, $size x $size" \
      || fail "icon ${size}x${size} is not a $size pixel PNG"
  done
  # The QR reader module sits where the installed program's run path looks.
  local libdir
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
  [ -f "$top/$libdir/korvane-ui/libkorvane-qr-reader.so" ] || fail "missing $prefix/$libdir/korvane-ui/libkorvane-qr-reader.so"
  readelf -d "$top/bin/korvane-ui" | grep -q "RUNPATH.*\$ORIGIN/../$libdir/korvane-ui" || fail "korvane-ui's run path misses $libdir/korvane-ui"
  [ ! -e "$top/bin/korvane-standin" ] || fail "the stand-in service is installed"
  desktop-file-validate "$top/share/applications/korvane-ui.desktop" || fail "installed desktop entry"
  # The metainfo's launchable must name the installed desktop entry.
  appstreamcli validate-tree --no-net "$top" || fail "appstreamcli validate-tree $top"
  local policy="$top/share/polkit-1/actions/org.korvane.ui.copy-authtoken.policy"
  xmllint --noout "$policy" || fail "policy is not well-formed XML"
  local dtd=/usr/share/polkit-1/policyconfig-1.dtd
  if [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$policy" || fail "policy does not match $dtd"
  else
    echo "no $dtd here: checked well-formedness only"
  fi
  local path
  path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
  [ "$path" = "$prefix/bin/korvane-ui" ] || fail "policy exec.path is '$path', not $prefix/bin/korvane-ui"
  echo "installed tree under $prefix: ok"
}

# The package from the existing build: no lintian errors; warnings shown.
deb() {
  local build=$1
  cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail cpack; }
  local pkg
  pkg=$(ls "$tmp"/out/korvane-ui_*.deb)
  dpkg-deb -I "$pkg"
  dpkg-deb -x "$pkg" "$tmp/x"
  [ -x "$tmp/x/usr/bin/korvane-ui" ] || fail "no /usr/bin/korvane-ui in the package"
  local path
  path=$(xmllint --xpath 'string(//annotate[@key="org.freedesktop.policykit.exec.path"])' \
         "$tmp/x/usr/share/polkit-1/actions/org.korvane.ui.copy-authtoken.policy")
  [ "$path" = /usr/bin/korvane-ui ] || fail "packaged policy exec.path is '$path'"
  dpkg-deb -f "$pkg" Depends | grep -q 'libgtk-3-0' || fail "Depends lacks the shared libraries"
  lintian --tag-display-limit 0 "$pkg" >"$tmp/lintian.log" 2>&1 || true
  grep -v 'running with root privileges' "$tmp/lintian.log" || true
  ! grep -q '^E: ' "$tmp/lintian.log" || fail "lintian reports errors"
  grep -q '^[EW]: \|^$' "$tmp/lintian.log" || echo "lintian: no errors or warnings"
}

case "${1:-}" in
  desktop-entries) desktop_entries "$2" "$3" ;;
  metainfo) metainfo "$2" ;;
  tree) tree "$2" ;;
  deb) deb "$2" ;;
  *) echo "usage: $0 desktop-entries|metainfo|tree|deb ARGS" >&2; exit 2 ;;
esac
