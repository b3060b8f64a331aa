#!/usr/bin/env bash
# The demonstration: installs what is missing, builds everything and runs one whole exam from the
# examinee's seat with real X input, then collects and checks the answer archive.
#   bash scripts/demo.sh [OUTDIR] [options of scripts/exam_demo.py]    (OUTDIR: demo-output)
#   bash scripts/demo.sh demo-output --interactive    you log in by hand on your own desktop
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build -j2

out="demo-output"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    out="$1"
    shift
fi
echo
echo "Running one exam: the exam room on loopback, examclient on a virtual screen (or on your"
echo "\$DISPLAY), logged in with real X input; about two minutes ..."
status=0
python3 scripts/exam_demo.py --out "$out" --build-dir build "$@" || status=$?
out="$(cd "$out" 2>/dev/null && pwd || echo "$out")"

cat <<MSG

Screenshots of each screen (login, confirmation with photo, notice, waiting console, countdown,
end): $out/screenshots/ (<step>.png the whole screen, <step>-window.png the window).
The collected answer archive: $out/collected/127.0.0.1.zip; the client's own log file:
$out/client-log/; the output of the client and the exam room: $out/logs/; the roster, rules,
paper and the examinee's exam folder: $out/work/.
MSG
if [ "$status" -ne 0 ]; then
    echo "The exam run FAILED (exit $status); see the summary above and $out/logs/."
fi
exit "$status"
