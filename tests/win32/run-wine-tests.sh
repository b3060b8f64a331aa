#!/usr/bin/env bash
# The Windows build's tests under Wine: the same as scripts/windows.sh, which builds the
# dependencies, build-windows/ and dist/windows/ first.
#
#   bash tests/win32/run-wine-tests.sh [CTEST ARGS...]
set -euo pipefail
exec bash "$(dirname "$0")/../../scripts/windows.sh" "$@"
