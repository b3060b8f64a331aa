#!/usr/bin/env bash
# Runs one Windows program under Wine as the tests want it: the Chinese locale (ANSI code page
# 936), the test prefix. CTest's emulator for the Windows build's tests, and the Python drivers'
# way to start a Windows program.
#
#   tests/win32/wine-run.sh PROGRAM.exe ARGS...
#
# WINEPREFIX chooses the prefix (run-wine-tests.sh exports it); without it, build-windows/wine
# beside this checkout, made when missing. Only a program that shows windows needs a display
# (its test starts it under xvfb-run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The caller's DLL overrides (a test's substitute DLL) come after the prefix's own.
caller_overrides=${WINEDLLOVERRIDES:-}
# shellcheck source=scripts/wine-env.sh
source "$here/../../scripts/wine-env.sh"
if [ -z "${WINEPREFIX:-}" ]; then
    wine_env_prefix "$here/../../build-windows/wine" >&2
else
    wine_env_prefix "$WINEPREFIX" >/dev/null
fi
if [ -n "$caller_overrides" ]; then WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$caller_overrides"; fi
exec env LC_ALL=$WINE_ENV_LOCALE LANG=$WINE_ENV_LOCALE wine "$@"
