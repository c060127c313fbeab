#!/bin/sh
# Runs a test binary as the unprivileged user nobody, with a home directory of
# its own. Skips (77) when not started as root.
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: not root, cannot switch to nobody (the suite already ran unprivileged)"
  exit 77
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "SKIP: setpriv not installed"
  exit 77
fi
home=$(mktemp -d /tmp/korvane-nobody-XXXXXX) || exit 1
chown nobody:nogroup "$home"
HOME="$home" setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
status=$?
rm -rf "$home"
exit $status
