#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run Korvane UI.
# Packages already present are skipped, so a prepared machine needs no network.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libplist-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libgtk-3-dev libx11-dev libayatana-appindicator3-dev
  xvfb xauth dbus dbus-x11 libglib2.0-bin
  python3 python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 python3-pyatspi gir1.2-atspi-2.0 at-spi2-core python3-xlib
  xdotool imagemagick x11-utils xclip iproute2 procps curl
  libqrencode-dev libzxing-dev libpng-dev libgdk-pixbuf-2.0-dev zbar-tools qrencode iputils-ping
  clang libclang-rt-14-dev clang-format-14
  librsvg2-bin desktop-file-utils appstream libxml2-utils lintian dpkg-dev fakeroot file polkitd
  libsodium-dev libsqlite3-dev sqlite3 weston wl-clipboard xfce4-panel xfwm4 xfconf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
