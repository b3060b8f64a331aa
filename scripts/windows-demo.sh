#!/usr/bin/env bash
# The demonstration exam with the Windows client: scripts/exam_demo.py drives examclient.exe under
# Wine (the zh_CN locale, ANSI code page 936) on a virtual display with real X input, against
# examroom on loopback, with a picture of every screen and the collected archive checked.
#
#   bash scripts/windows-demo.sh [OUTDIR]     (default windows-demo-output; after scripts/windows.sh)
#
# Under Wine the sockets of a Windows program are made by the wineserver, so the wineserver must
# live where examroom listens: as root the demonstration runs in a network namespace of its own
# (the machine's fixed ports stay free for other runs) with a Wine prefix of its own, whose
# wineserver is started inside the namespace and ended with it. Exit status as exam_demo.py's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-windows-demo-output}
client=$root/build-windows/src/app/examclient.exe
if [ ! -f "$client" ]; then
    echo "windows-demo: no $client: build it first (bash scripts/windows.sh)" >&2
    exit 1
fi
export EXAM_DEMO_WINEPREFIX=$root/build-windows/wine-demo
demo=(python3 scripts/exam_demo.py --out "$out" --xvfb --wine --client "$client")
# Inside: the prefix's wineserver (left from an earlier run) ended, the prefix made when missing,
# the demonstration, the wineserver ended again.
inner='
set -euo pipefail
if [ "$1" = namespace ]; then
    ip link set lo up
    # An X socket folder of its own: the Xvfb started in here would otherwise find display 0
    # free (the abstract socket belongs to the namespace) and take over the file of another
    # program'"'"'s display 0 (see tests/support/isolated-ports.sh).
    mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 exam-x11 /tmp/.X11-unix
fi
shift
source scripts/wine-env.sh
wine_env_prefix "$EXAM_DEMO_WINEPREFIX" >/dev/null
wineserver -k 2>/dev/null || true
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status'
if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount bash -c "$inner" demo namespace "${demo[@]}"
fi
echo "windows-demo: no network namespace here (not root): the fixed ports are the machine's" >&2
exec bash -c "$inner" demo shared "${demo[@]}"
