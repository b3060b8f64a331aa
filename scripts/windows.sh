#!/usr/bin/env bash
# The Windows build in one command, on Debian 12:
#   1. the mingw-w64 toolchain and the Windows libraries (scripts/windows-deps.sh: libjpeg-turbo,
#      libpng, minizip and libdeflate from Debian's source packages, cached between runs), Wine
#      and the Chinese locale (scripts/wine-env.sh);
#   2. the Linux examzip (build/), which the Windows archives are compared with;
#   3. build-windows/ (cmake/mingw-w64.cmake, statically linked) and its programs in
#      dist/windows/;
#   4. the portable test suite and the Windows platform's own tests under Wine, in the zh_CN
#      locale (ANSI code page 936), each Windows program started by tests/win32/wine-run.sh;
#   5. the demonstration exam with examclient.exe under Wine (scripts/windows-demo.sh): pictures
#      of every screen and the collected archive in windows-demo-output/.
#
#   bash scripts/windows.sh [CTEST ARGS...]
#
# Exit status 0 only when everything was built, every test passed and the demonstration was
# verified. Times (2 cores, shared):
# see the README's Windows section.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
say() { echo "windows: $*"; }
started=$SECONDS

bash scripts/windows-deps.sh
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_env_install
# The Linux tools the build and its drivers use (cmake, doctest, nlohmann-json, faketime).
bash scripts/setup.sh >/dev/null

say "the Linux examzip (build/)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 10 cmake --build build -j2 --target examzip >/dev/null

say "the Windows build (build-windows/)"
toolchain=()
# The toolchain is a configuration's first choice; an existing build folder keeps its own.
[ -f build-windows/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
cmake -S . -B build-windows -G Ninja "${toolchain[@]}" -DEXAM_PLATFORM=win32 \
      -DEXAM_LINUX_EXAMZIP="$root/build/tools/examzip" >/dev/null
nice -n 10 cmake --build build-windows -j2

mkdir -p dist/windows
cp build-windows/tools/examzip.exe build-windows/src/app/examclient.exe dist/windows/
say "dist/windows: $(cd dist/windows && ls -- *.exe | tr '\n' ' ')"
say "built in $((SECONDS - started)) s"

wine_env_prefix "$root/build-windows/wine" >/dev/null
trap 'wineserver -k 2>/dev/null || true' EXIT
tests_started=$SECONDS
status=0
# Wine starts a prefix's desktop process with the display of the first program of the prefix
# that needs a desktop (a message window will do), and the windows of every later program go
# there: the whole run shares one virtual display, from a fresh wineserver on, so that the window
# test's windows have a screen whichever test comes first.
wineserver -k 2>/dev/null || true
xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir build-windows --output-on-failure -j2 "$@" || status=$?
say "tests under Wine in $((SECONDS - tests_started)) s"
wineserver -k 2>/dev/null || true

demo_started=$SECONDS
say "the demonstration exam under Wine (windows-demo-output/)"
bash scripts/windows-demo.sh windows-demo-output || status=1
# Each screen of the Windows client beside the Linux client's, where the Linux end-to-end test
# (scripts/test.sh) has left its pictures: windows-demo-output/side-by-side/<step>.png.
linux_shots=build/tests/app/e2e-artefacts/screenshots
if [ -d "$linux_shots" ] && [ -d windows-demo-output/screenshots ] && command -v convert >/dev/null; then
    mkdir -p windows-demo-output/side-by-side
    for shot in windows-demo-output/screenshots/*-window.png; do
        step=$(basename "$shot" -window.png)
        [ -f "$linux_shots/$step-window.png" ] || continue
        convert "$linux_shots/$step-window.png" "$shot" +append \
                windows-demo-output/side-by-side/"$step".png
    done
    say "side by side, Linux left and Windows right: windows-demo-output/side-by-side/"
fi
say "demonstration in $((SECONDS - demo_started)) s, $((SECONDS - started)) s in all"
exit $status
