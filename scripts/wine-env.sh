# shellcheck shell=bash
# Wine for the Windows build's tests, as the computers of a Chinese exam room see it: a 64-bit
# prefix of its own, the Chinese locale (ANSI code page 936), a CJK font, no window manager, on a
# virtual display of its own. Sourced, not run:
#
#   source scripts/wine-env.sh
#   wine_env_install                     # apt packages and the zh_CN.UTF-8 locale, when missing
#   wine_env_display                     # starts Xvfb on a free display, exports DISPLAY
#   wine_env_prefix build-windows/wine   # makes the prefix once, exports WINEPREFIX and the rest
#   wine_env_run prog.exe ARGS...        # runs a program in the Chinese locale
#   wine_env_screenshot FILE.png         # the whole virtual display
#   wine_env_stop                        # ends this prefix's wine processes and the Xvfb
#
# Only wine_env_run sets the Chinese locale, so that the calling script's own tools keep theirs.

WINE_ENV_LOCALE=zh_CN.UTF-8
WINE_ENV_XVFB_PID=""
# Bump when the prefix's settings below change: an existing prefix with another mark is made anew.
WINE_ENV_PREFIX_MARK="exam-wine-prefix 1"

wine_env_say() { echo "wine-env: $*"; }

wine_env_install() {
    local packages=(
        wine wine64 fonts-wine fonts-wqy-zenhei locales
        xvfb xauth x11-utils imagemagick
        # Wine opens these X extensions and font libraries at run time (its "Recommends").
        libxrender1 libxrandr2 libxi6 libxcursor1 libxinerama1 libxcomposite1 libxfixes3
        libxxf86vm1 libfreetype6 libfontconfig1
    )
    local missing=() p sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        wine_env_say "installing ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
    # Wine takes its code page from the C library's locale, which must exist for that.
    if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
        wine_env_say "generating the $WINE_ENV_LOCALE locale"
        if grep -q "^# *$WINE_ENV_LOCALE UTF-8" /etc/locale.gen; then
            $sudo sed -i "s/^# *$WINE_ENV_LOCALE UTF-8/$WINE_ENV_LOCALE UTF-8/" /etc/locale.gen
        elif ! grep -q "^$WINE_ENV_LOCALE UTF-8" /etc/locale.gen; then
            echo "$WINE_ENV_LOCALE UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
        fi
        $sudo locale-gen >/dev/null
    fi
}

# A virtual display of this shell's own: Xvfb picks a free display number and reports it.
wine_env_display() {
    local numberFile
    numberFile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numberFile" >/dev/null 2>&1 &
    WINE_ENV_XVFB_PID=$!
    local _
    for _ in $(seq 1 100); do
        [ -s "$numberFile" ] && break
        kill -0 "$WINE_ENV_XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -s "$numberFile" ]; then
        rm -f "$numberFile"
        wine_env_say "error: Xvfb did not start"
        return 1
    fi
    DISPLAY=":$(tr -d '\n' < "$numberFile")"
    export DISPLAY
    rm -f "$numberFile"
    wine_env_say "Xvfb $DISPLAY (pid $WINE_ENV_XVFB_PID)"
}

# The registry settings of the prefix, imported with regedit (UTF-16, as regedit 5 files are).
wine_env_registry() {
    local name
    # No window manager runs on the test display: unmanaged windows, which Wine draws and places
    # itself, as Windows would (and timers are not held up by waiting for a manager).
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n\r\n'
    # The Chinese faces that programs ask for by name, none of which Debian ships, are given the
    # CJK font that is installed, so that a request never lands on a font without the glyphs. Its
    # "Sharp" face has bitmaps for the small sizes of dialogs and message boxes (as SimSun has on
    # Windows); the outline face, drawn without anti-aliasing there (its GASP table says so),
    # loses strokes at 12 pixels.
    printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    for name in SimSun NSimSun SimHei "Microsoft YaHei" "Microsoft YaHei UI" KaiTi FangSong \
                宋体 新宋体 黑体 微软雅黑 楷体 仿宋; do
        printf '"%s"="WenQuanYi Zen Hei Sharp"\r\n' "$name"
    done
    printf '\r\n'
}

# Makes the prefix DIR (once; a prefix made by these same settings is kept) and exports what
# wine needs to use it.
wine_env_prefix() {
    local dir
    dir=$(realpath -m "$1")
    export WINEPREFIX=$dir WINEARCH=win64 WINEDEBUG=-all
    # No Mono or Gecko installer (and no question about them); no menu entries in the home folder.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    if [ -f "$dir/.exam-prefix" ] && [ "$(cat "$dir/.exam-prefix")" = "$WINE_ENV_PREFIX_MARK" ]; then
        wine_env_say "prefix $dir"
        return 0
    fi
    local started=$SECONDS
    wine_env_say "making the prefix $dir"
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    LC_ALL=$WINE_ENV_LOCALE wineboot -u >"$dir.log" 2>&1 || {
        wine_env_say "error: wineboot failed (log: $dir.log)"
        return 1
    }
    wine_env_registry | iconv -f UTF-8 -t UTF-16 > "$dir/exam-settings.reg"
    LC_ALL=$WINE_ENV_LOCALE wine regedit /S "$dir/exam-settings.reg" >>"$dir.log" 2>&1
    # Debian's Wine does not load its own fonts from /usr/share/wine/fonts: without Marlett the
    # caption buttons show letters ("r" for the close box) instead of their symbols.
    if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
        ln -sf /usr/share/wine/fonts/marlett.ttf "$dir/drive_c/windows/Fonts/marlett.ttf"
    fi
    wineserver -w
    echo "$WINE_ENV_PREFIX_MARK" > "$dir/.exam-prefix"
    wine_env_say "prefix made in $((SECONDS - started)) s"
}

wine_env_run() {
    LC_ALL=$WINE_ENV_LOCALE LANG=$WINE_ENV_LOCALE wine "$@"
}

# A Unix path as the program sees it under Wine (drive Z: is the Unix root).
wine_env_winpath() {
    local path
    path=$(realpath -m "$1")
    echo "Z:${path//\//\\}"
}

wine_env_screenshot() {
    import -display "$DISPLAY" -window root "$1"
}

wine_env_stop() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
    fi
    if [ -n "$WINE_ENV_XVFB_PID" ]; then
        kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true
        wait "$WINE_ENV_XVFB_PID" 2>/dev/null || true
        WINE_ENV_XVFB_PID=""
    fi
}
