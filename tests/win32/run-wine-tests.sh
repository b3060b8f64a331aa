#!/usr/bin/env bash
# The Windows build's tests under Wine, in the Chinese locale (ANSI code page 936):
#   - the dependencies for mingw-w64 (scripts/windows-deps.sh), Wine (scripts/wine-env.sh),
#     and the Linux build's examzip (build/), which the archives are compared with;
#   - build-windows/ configured with cmake/mingw-w64.cmake (EXAM_PLATFORM=win32) and built;
#   - its CTest suite, each Windows program run by wine-run.sh: Win32PlatformTest (code page
#     936, config.ini through the profile reader, share modes, the durable replace, the log,
#     the clock, sockets, BlockInput), InputLockWineTest (the binding with a substitute
#     user32.dll), ExamZipWineTest (examzip.exe against the Linux examzip), Win32ImportsTest.
#
#   bash tests/win32/run-wine-tests.sh [CTEST ARGS...]
#
# Exit status 0 only when every test passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
say() { echo "win32-tests: $*"; }

bash scripts/setup.sh
bash scripts/windows-deps.sh

say "the Linux examzip (build/)"
cmake -S . -B build -G Ninja >/dev/null
nice -n 10 cmake --build build -j2 --target examzip >/dev/null

say "the Windows build (build-windows/)"
toolchain=()
# The toolchain is a configuration's first choice; an existing build folder keeps its own.
[ -f build-windows/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
cmake -S . -B build-windows -G Ninja "${toolchain[@]}" \
      -DEXAM_PLATFORM=win32 -DEXAM_LINUX_EXAMZIP="$root/build/tools/examzip" >/dev/null
nice -n 10 cmake --build build-windows -j2

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
wine_env_install
wine_env_prefix build-windows/wine
trap 'wineserver -k 2>/dev/null || true' EXIT

ctest --test-dir build-windows --output-on-failure "$@"
