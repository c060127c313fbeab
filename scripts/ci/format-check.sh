#!/usr/bin/env bash
# Part of the plain CI stage: fails with the list of C and C++ sources that
# scripts/format.sh would change.
set -euo pipefail
exec bash "$(dirname "$0")/../format.sh" --check
