#!/usr/bin/env bash
# Formats every C and C++ source of the tree in place with the style in
# .clang-format. Pinned to clang-format 14: other releases lay out some
# constructs differently, and the check would then flag untouched files.
#   scripts/format.sh           format the tree
#   scripts/format.sh --check   change nothing; list the files that are not
#                               formatted and fail when there are any
set -euo pipefail
cd "$(dirname "$0")/.."

mode=format
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

formatter=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && [[ "$("$candidate" --version)" == *"version 14."* ]]; then
    formatter=$(command -v "$candidate")
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "format: clang-format 14 not found (Debian package clang-format-14; scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# The tracked sources; outside a git checkout, every source but build trees.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp'
  else
    find . \( -path './build*' -o -path './.git' \) -prune -o -type f \
      \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -printf '%P\0'
  fi
}

jobs=$(nproc)
if [ "$mode" = format ]; then
  list_sources | xargs -0 -r -n 16 -P "$jobs" "$formatter" -i --style=file
  exit 0
fi

# Formats a copy of the sources and compares it with them: a file that
# clang-format fails on fails the check instead of passing unseen.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/was" "$work/now"
list_sources | tar -cf "$work/sources.tar" --null -T - .clang-format
tar -xf "$work/sources.tar" -C "$work/was"
tar -xf "$work/sources.tar" -C "$work/now"
if ! (cd "$work/now" && find . -type f ! -name .clang-format -print0 |
      xargs -0 -r -n 64 -P "$jobs" "$formatter" -i --style=file); then
  echo "format: clang-format failed on the sources above" >&2
  exit 2
fi
# diff answers 1 when files differ, 2 when it could not compare.
differences=$(cd "$work" && diff -rq was now) || [ $? -eq 1 ]
unformatted=$(sed -n 's|^Files was/\(.*\) and now/.* differ$|\1|p' <<<"$differences" | sort)
if [ -n "$unformatted" ]; then
  echo "format: these files are not formatted as .clang-format asks (run scripts/format.sh):"
  sed 's/^/  /' <<<"$unformatted"
  exit 1
fi
echo "format: every source is formatted"
