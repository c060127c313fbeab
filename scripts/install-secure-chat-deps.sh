#!/usr/bin/env bash
# Installs what korvane-ui's secure chat needs at run time on Debian 12.
#
# The chat window's notice for an undelivered message names this script: run
# it on both machines, so that each can start the chat window (its shared
# libraries) and probe its contacts' reachability (the system ping).
# Packages already present are left alone, so running it again changes
# nothing; apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  libgtk-3-0                  # the windows
  libqrencode4 libpng16-16    # writing contact cards as QR images
  libgdk-pixbuf-2.0-0 libzxing2  # reading QR images
  iputils-ping                # the contacts' reachability probe runs ping
  # Also linked by the same executable, so the chat cannot start without them.
  libplist3 libayatana-appindicator3-1 libdbusmenu-glib4
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install-secure-chat-deps: this script needs Debian's apt-get and dpkg" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-secure-chat-deps: all ${#packages[@]} packages present, nothing installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-secure-chat-deps: installing ${missing[*]} needs root; run this script as root (sudo is not installed)" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "install-secure-chat-deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"

still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
if [ ${#still[@]} -ne 0 ]; then
  echo "install-secure-chat-deps: still missing: ${still[*]}" >&2
  exit 1
fi
echo "install-secure-chat-deps: installed ${missing[*]}"
