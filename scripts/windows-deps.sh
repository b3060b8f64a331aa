#!/usr/bin/env bash
# Installs the mingw-w64 toolchain and builds the libraries of the Windows build as static
# libraries for x86_64-w64-mingw32: libjpeg-turbo, libpng, minizip and libdeflate, each from
# Debian's own source package of the version the Linux build uses (zlib comes ready-made from
# libz-mingw-w64-dev). Run as root on Debian 12; everything comes from Debian's archive.
#
#   bash scripts/windows-deps.sh          install what is missing, build what is not cached
#
# The libraries go into a cache outside the tree, one folder per set of versions (and per version
# of this script and of the toolchain file), so that fresh clones and CI runs on the same machine
# reuse them; a second run with the same versions only checks and prints. build-windows/deps is
# left as a link to the folder in use, which is where cmake/mingw-w64.cmake looks.
#   EXAM_WINDOWS_DEPS_CACHE   cache root (default ${XDG_CACHE_HOME:-~/.cache}/examclient-windows-deps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
say() { echo "windows-deps: $*"; }
die() { echo "windows-deps: error: $*" >&2; exit 1; }

triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
sysroot=/usr/$triplet

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# ---- packages ---------------------------------------------------------------------------------
# The toolchain and the build tools of the four libraries (nasm: libjpeg-turbo's SIMD code;
# autoconf, automake, libtool: libpng and minizip are built with their autotools, as Debian does;
# dpkg-dev: apt-get source). The Linux -dev packages name the versions to build.
packages=(
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    libz-mingw-w64-dev
    cmake ninja-build make pkg-config nasm autoconf automake libtool dpkg-dev
    libjpeg62-turbo-dev libpng-dev libminizip-dev libdeflate-dev
)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
    say "toolchain and build tools present"
fi

# ---- versions and the cache folder -------------------------------------------------------------
# source package <- the Linux build's -dev package
libs=(libjpeg-turbo:libjpeg62-turbo-dev libpng1.6:libpng-dev minizip:libminizip-dev libdeflate:libdeflate-dev)
declare -A want
for entry in "${libs[@]}"; do
    src=${entry%%:*} dev=${entry#*:}
    read -r s v < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$dev")
    [ "$s" = "$src" ] || die "$dev is built from $s, expected $src"
    want[$src]=$v
done
toolchain_versions=$(dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm)
key_text=$(
    for entry in "${libs[@]}"; do echo "${entry%%:*} ${want[${entry%%:*}]}"; done
    echo "$toolchain_versions"
    cat scripts/windows-deps.sh cmake/mingw-w64.cmake cmake/mingw-w64-static.cmake
)
hash=$(printf '%s' "$key_text" | sha256sum | cut -c1-10)
noepoch() { echo "${1#*:}"; }
name="jpeg$(noepoch "${want[libjpeg-turbo]}")_png$(noepoch "${want[libpng1.6]}")"
name+="_minizip$(noepoch "${want[minizip]}")_deflate$(noepoch "${want[libdeflate]}")_$hash"
cache=${EXAM_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/examclient-windows-deps}
prefix=$cache/$name

link_prefix() {
    mkdir -p "$root/build-windows"
    ln -sfn "$prefix" "$root/build-windows/deps"
    say "prefix $prefix (linked as build-windows/deps)"
}

if [ -f "$prefix/.complete" ]; then
    say "up to date: $(tr '\n' ' ' < "$prefix/VERSIONS")"
    link_prefix
    exit 0
fi

# One build at a time per cache: a second run waits here and then finds the finished folder.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
    say "another run is building in $cache; waiting"
    flock 9
fi
if [ -f "$prefix/.complete" ]; then
    say "built by the other run"
    link_prefix
    exit 0
fi
started=$(date +%s)
# Holding the lock, any folder without its completion mark is what an interrupted run left.
for old in "$cache"/*/; do
    [ -d "$old" ] || continue   # an empty cache: the pattern itself
    if [ ! -f "$old/.complete" ]; then
        say "removing the unfinished ${old%/}"
        rm -rf "$old"
    fi
done
work=$cache/work-$hash
rm -rf "$prefix" "$work"
mkdir -p "$prefix" "$work"
say "building into $prefix"

# ---- source packages ---------------------------------------------------------------------------
# apt knows a source package only through a deb-src entry. When one is missing, add deb-src
# entries for exactly the Debian archives (and suites) that the machine already installs from.
srclist=/etc/apt/sources.list.d/examclient-deb-src.sources
source_versions() { apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'; }
need_sources=0
for src in "${!want[@]}"; do
    source_versions "$src" | grep -qxF "${want[$src]}" || need_sources=1
done
if [ $need_sources = 1 ] && [ ! -f "$srclist" ]; then
    say "adding deb-src entries for the Debian archives in use ($srclist)"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
            'Created-By: Packages' 'Origin: Debian' | sort -u |
        while read -r uri suite component; do
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$component"
            [ -f "$keyring" ] && printf 'Signed-By: %s\n' "$keyring"
            printf '\n'
        done > "$work/deb-src.sources"
    [ -s "$work/deb-src.sources" ] || die "no Debian archive in apt's sources"
    $SUDO install -m 644 "$work/deb-src.sources" "$srclist"
    $SUDO apt-get update -qq
fi

# Fetches source package $1, preferably version $2, into $work and unpacks it (with Debian's
# patches applied) as $work/$1. Prints the version fetched. An archive keeps only the newest
# revision of each suite, so the exact version of an installed package can be gone from it (or
# its source files missing from a mirror): then the newest revision of the same upstream version
# that can be fetched is used, and the difference is said loudly.
fetch_source() {
    local src=$1 version=$2 upstream candidates v
    upstream=$(noepoch "$version"); upstream=${upstream%-*}
    candidates=$(
        echo "$version"
        source_versions "$src" | while read -r v; do
            local u; u=$(noepoch "$v"); u=${u%-*}
            [ "$u" = "$upstream" ] && [ "$v" != "$version" ] && echo "$v"
        done | sort -u | sort -r -V
    )
    for v in $candidates; do
        rm -rf "$work/dl-$src"; mkdir -p "$work/dl-$src"
        if (cd "$work/dl-$src" && apt-get source -qq --download-only "$src=$v") \
                >>"$work/$src.log" 2>&1; then
            dpkg-source -x "$work/dl-$src"/*.dsc "$work/$src" >>"$work/$src.log" 2>&1 ||
                die "unpacking $src $v failed: see $work/$src.log"
            echo "$v"
            return
        fi
        echo "windows-deps: note: the source of $src $v cannot be fetched" >&2
    done
    die "no source of $src $upstream can be fetched (see $work/$src.log)"
}

declare -A built
for entry in "${libs[@]}"; do
    src=${entry%%:*}
    built[$src]=$(fetch_source "$src" "${want[$src]}")
    if [ "${built[$src]}" = "${want[$src]}" ]; then
        say "source $src ${built[$src]}"
    else
        say "source $src ${built[$src]} (the Linux build has ${want[$src]}, whose source the archive no longer serves; same upstream version)"
    fi
done

# ---- builds ------------------------------------------------------------------------------------
# -O2 as Debian's own builds; no -fstack-protector (Debian's hardening default), which would need
# libssp in every program linked against these libraries.
export CFLAGS="-O2"
# configure scripts must never see the build machine's pkg-config files.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$sysroot/lib/pkgconfig"
export PKG_CONFIG_PATH=""
jobs=2

run_logged() {   # name, command...: runs the command with its output in the package's log
    local log=$work/$1.log; shift
    if ! nice -n 10 "$@" >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        die "failed: $* (log: $log)"
    fi
}

build_start=$(date +%s)
say "building libjpeg-turbo (CMake, SIMD with nasm)"
run_logged libjpeg-turbo cmake -S "$work/libjpeg-turbo" -B "$work/build-jpeg" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DEXAM_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_SIMD=ON \
    -DREQUIRE_SIMD=ON
run_logged libjpeg-turbo cmake --build "$work/build-jpeg" -j$jobs
run_logged libjpeg-turbo cmake --install "$work/build-jpeg"

autotools_build() {   # source package: libpng1.6 and minizip
    local src=$1
    # Debian's patches change Makefile.am, and Debian regenerates the build system (dh_autoreconf).
    (cd "$work/$src" && run_logged "$src" autoreconf -fi)
    (cd "$work/$src" && run_logged "$src" ./configure --host=$triplet CC=$cc \
        --prefix="$prefix" --disable-shared --enable-static)
    run_logged "$src" make -C "$work/$src" -j$jobs
    run_logged "$src" make -C "$work/$src" install
}
say "building libpng (autotools)"
autotools_build libpng1.6
say "building minizip (autotools)"
autotools_build minizip

# libdeflate's own Makefile names the static library libdeflatestatic.lib for mingw, which its
# libdeflate.pc (-ldeflate) does not find, and the linker would take the DLL's import library
# libdeflate.lib for -ldeflate instead: build it under the usual name, without the DLL.
say "building libdeflate (its Makefile, static library as libdeflate.a)"
run_logged libdeflate make -C "$work/libdeflate" -j$jobs CC=$cc AR=$triplet-ar \
    STATIC_LIB_SUFFIX=.a DISABLE_SHARED=1 PREFIX="$prefix" install

# Only headers, static libraries and their pkg-config and CMake files are wanted.
rm -rf "${prefix:?}/bin" "${prefix:?}/share"
find "$prefix/lib" -name '*.la' -delete
for lib in libjpeg.a libpng16.a libminizip.a libdeflate.a; do
    [ -f "$prefix/lib/$lib" ] || die "$lib was not installed"
done
if find "$prefix" -iname '*.dll' -o -iname '*.dll.a' | grep -q .; then
    die "a DLL or import library was installed into $prefix"
fi

{
    for entry in "${libs[@]}"; do
        src=${entry%%:*}
        if [ "${built[$src]}" = "${want[$src]}" ]; then
            echo "$src ${built[$src]}"
        else
            echo "$src ${built[$src]} (Linux build: ${want[$src]})"
        fi
    done
} > "$prefix/VERSIONS"
echo "$toolchain_versions" > "$prefix/TOOLCHAIN"
touch "$prefix/.complete"
rm -rf "$work"
now=$(date +%s)
say "built in $((now - build_start)) s ($((now - started)) s with the sources): $(tr '\n' ' ' < "$prefix/VERSIONS")"
link_prefix
