#!/usr/bin/env bash
# Builds the Debian packages examclient and examroom into dist/ and checks them with lintian.
#   bash scripts/package.sh
# Works on a fresh Debian 12 machine as root (or with sudo): it installs with apt what the build
# needs (dpkg-dev, debhelper, dh-python, lintian and the build dependencies of debian/control),
# builds with dpkg-buildpackage in a copy of the sources, so that the checkout stays as it is, and
# fails when lintian reports an error or a warning that debian/*.lintian-overrides does not
# override with its reason. dist/ gets the two packages; dist/build/ the debugging symbols
# (examclient-dbgsym), the .buildinfo and the .changes.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$(pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_install() {
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

tools=(dpkg-dev debhelper dh-python lintian)
missing=()
for p in "${tools[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
updated=false
if [ ${#missing[@]} -gt 0 ]; then
    echo "package: installing ${missing[*]}"
    $SUDO apt-get update -qq
    updated=true
    apt_install "${missing[@]}"
fi
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    echo "package: installing the build dependencies of debian/control"
    $updated || $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -qq ./
fi

work="$(mktemp -d /tmp/examclient-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The sources as git has them (tracked files and new ones that are not ignored), or the whole
# folder without build output when it is no git checkout.
mkdir "$work/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard \
        | (cd "$source_dir" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$work/src"
else
    tar -cf - --exclude='./build*' --exclude=./dist --exclude=./demo-output . | tar -xf - -C "$work/src"
fi

echo "package: building in $work/src"
(
    cd "$work/src"
    # The distribution's tools only, whatever else this shell's PATH holds (another Python, say).
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin
    export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=2}"
    nice -n 10 dpkg-buildpackage -b -us -uc
) > "$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"
    echo "package: dpkg-buildpackage FAILED; the whole log is above (last 60 lines)" >&2
    exit 1
}

changes="$(ls "$work"/examclient_*.changes)"
echo "package: lintian $(basename "$changes")"
lintian_status=0
lintian --fail-on error,warning --display-info --show-overrides "$changes" || lintian_status=$?

mkdir -p dist/build
rm -f dist/*.deb dist/build/*
mv "$work"/examclient_*.deb "$work"/examroom_*.deb dist/
mv "$work"/*-dbgsym_*.deb "$work"/*.buildinfo "$work"/*.changes dist/build/
cp "$work/build.log" dist/build/
echo
echo "package: dist/:"
ls -l dist/*.deb
if [ "$lintian_status" -ne 0 ]; then
    echo "package: lintian found errors or warnings that are not overridden (exit $lintian_status)" >&2
    exit "$lintian_status"
fi
echo "package: lintian: no error, no warning that is not overridden"
