#!/usr/bin/env bash
# The Windows tool chain's smoke test: builds tests/win32/smoke with cmake/mingw-w64.cmake against
# the libraries of scripts/windows-deps.sh, checks that the program imports system DLLs only, and
# runs it under Wine in the Chinese locale on a virtual display, with a screenshot of its window
# and of its message box.
#
#   bash tests/win32/run-smoke.sh [OUTDIR]     (default build-windows/smoke-output)
#
# OUTDIR gets the program's output (smoke.log), the screenshots and its work folder. Exit 0 only
# when every check passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$(realpath -m "${1:-build-windows/smoke-output}")
say() { echo "win32-smoke: $*"; }
failed=0
fail() { say "FAIL $*"; failed=$((failed + 1)); }
pass() { say "ok $*"; }

bash scripts/windows-deps.sh

# ---- build -------------------------------------------------------------------------------------
build="build-windows/smoke"
started=$SECONDS
cmake -S tests/win32/smoke -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
nice -n 10 cmake --build "$build" -j2 >/dev/null
exe=$build/Win32Smoke.exe
say "built $exe in $((SECONDS - started)) s, $(stat -c %s "$exe") bytes"

if bash tests/win32/check-imports.sh "$exe"; then
    pass "imports only system DLLs"
else
    fail "imports DLLs that a Windows computer does not have"
fi

# ---- run under Wine ----------------------------------------------------------------------------
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_env_install
wine_env_display
trap wine_env_stop EXIT
wine_env_prefix build-windows/wine

rm -rf "$out"
mkdir -p "$out/work"
log=$out/smoke.log
: >"$log"
started=$SECONDS
wine_env_run "$exe" "$(wine_env_winpath "$out/work")" >"$log" 2>"$out/wine.log" &
pid=$!
# Each "shown NAME" is answered with a screenshot and NAME.done in the work folder.
taken=0
deadline=$((SECONDS + 120))
while kill -0 $pid 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    name=$(sed -n 's/^shown //p' "$log" | sed -n "$((taken + 1))p" | tr -d '\r')
    if [ -n "$name" ]; then
        sleep 0.5   # the first paint of what was just shown
        wine_env_screenshot "$out/$name.png"
        touch "$out/work/$name.done"
        taken=$((taken + 1))
    else
        sleep 0.1
    fi
done
if kill -0 $pid 2>/dev/null; then
    fail "the program did not end within 120 s"
    wine_env_stop
fi
status=0
wait $pid || status=$?
say "ran under Wine in $((SECONDS - started)) s, exit status $status"
sed 's/^/    /' "$log"

if [ $status -eq 0 ]; then pass "exit status 0"; else fail "exit status $status"; fi
if grep -q '^FAIL' "$log"; then fail "the program reported failed checks"; fi
for name in window messagebox; do
    shot=$out/$name.png
    if [ ! -f "$shot" ]; then
        fail "no screenshot of the $name"
        continue
    fi
    # A blank display has one colour; a window with text has many.
    colours=$(convert "$shot" -format %k info:)
    if [ "$colours" -gt 8 ]; then
        pass "screenshot $shot ($colours colours)"
    else
        fail "screenshot $shot is blank ($colours colours)"
    fi
done

# What the program wrote, seen from Linux: Chinese names as UTF-8, an archive others can read.
if [ -f "$out/work/考试资料/答案一.txt" ]; then
    pass "Chinese folder and file names on disk in UTF-8"
else
    fail "the folder 考试资料 with 答案一.txt is not on disk: $(ls "$out/work")"
fi
if unzip -tq "$out/work/考试资料/试卷.zip" >/dev/null 2>&1; then
    pass "the archive written through minizip passes unzip -t"
else
    fail "the archive written through minizip does not pass unzip -t"
fi

if [ $failed -eq 0 ]; then
    say "passed (output in $out)"
else
    say "$failed failed (output in $out)"
    exit 1
fi
