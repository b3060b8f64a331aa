#!/usr/bin/env bash
# harden-exam-pc.sh: closes, on an examinee's computer (Debian, Xorg), the ways around the exam
# client's input lock that no grab of the keyboard can stop, as `examclient --check` reports them:
#   - Ctrl+Alt+F1...F12 (another virtual terminal) and Ctrl+Alt+Backspace (the X server's end):
#     DontVTSwitch and DontZap in an X server configuration file of its own;
#   - the keymap's server keys and grab-breaking keys: the same file gives every keyboard the XKB
#     options srvrkeys:none and never grab:break_actions (the other options of
#     /etc/default/keyboard are copied, since this setting replaces them for the X server);
#   - the kernel's SysRq keys: kernel.sysrq = 0 in a sysctl file of its own, applied at once.
# It writes these two files and nothing else; every file carries a header that names this script.
#
#   harden-exam-pc.sh [--root DIR]          write the files (as root); a second run changes nothing
#   harden-exam-pc.sh [--root DIR] --undo   remove what it wrote, and set kernel.sysrq back
#
# --root DIR acts on DIR as if it were "/" (a throw-away copy for a try or a test): the files go
# under DIR, /etc/default/keyboard and /proc/sys/kernel/sysrq are read under DIR, and nothing is
# applied to the running system. Exit status: 0 done (or nothing to do), 1 refused (a file of the
# same name that this script did not write, no root), 2 usage.
# The examclient package installs it as /usr/sbin/examclient-harden.
set -euo pipefail

# The files it writes name it as harden-exam-pc.sh, whatever it is called as, so that it knows its
# own files under either name; its messages use the name it was called by.
me=harden-exam-pc.sh
self="${0##*/}"
mark="# Written by $me of the exam client (examclient)."
xorg_file=/etc/X11/xorg.conf.d/90-examclient-harden.conf
sysctl_file=/etc/sysctl.d/90-examclient-sysrq.conf

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

root=""
undo=false
while [ $# -gt 0 ]; do
    case "$1" in
        --root)
            [ $# -ge 2 ] || { echo "$self: --root needs a folder" >&2; exit 2; }
            root="$2"
            shift 2
            ;;
        --undo) undo=true; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "$self: unknown option \"$1\" ($self --help lists them)" >&2; exit 2 ;;
    esac
done

if [ -n "$root" ]; then
    [ -d "$root" ] || { echo "$self: --root $root is not a folder" >&2; exit 2; }
    root="$(cd "$root" && pwd)"
    [ "$root" = / ] && root=""
fi
if [ -z "$root" ] && [ "$(id -u)" -ne 0 ]; then
    echo "$self: run it as root (or with --root DIR to try it on a copy)" >&2
    exit 1
fi
if [ -n "$root" ]; then
    echo "$self: acting on the folder $root as the root of the system; nothing is applied"
fi

changes=0
say() { echo "$self: $*"; }

# A file is ours when its first line is the mark.
ours() { [ -f "$root$1" ] && [ "$(head -n 1 "$root$1")" = "$mark" ]; }

# The lines that a file of ours keeps about what it found when it was first written.
remembered() { ours "$1" && grep -E "^# $me (made the folder|found) " "$root$1" || true; }

# The folders above a path that do not exist yet, outermost first.
missing_folders() {
    local folder="${1%/*}" list=""
    while [ -n "$folder" ] && [ ! -d "$root$folder" ]; do
        list="$folder${list:+ $list}"
        folder="${folder%/*}"
    done
    echo "$list"
}

sysrq_now() {
    if [ -r "$root/proc/sys/kernel/sysrq" ]; then tr -d ' \n' < "$root/proc/sys/kernel/sysrq"; fi
}

# The XKB options for the X server: those of /etc/default/keyboard without grab-breaking keys,
# server keys and the Terminate action, then srvrkeys:none.
xkb_options() {
    local kept="" option value=""
    if [ -r "$root/etc/default/keyboard" ]; then
        value="$(sed -n 's/^[[:space:]]*XKBOPTIONS[[:space:]]*=[[:space:]]*//p' "$root/etc/default/keyboard" |
                 tail -n 1 | tr -d "\"'")"
    fi
    local IFS=,
    for option in $value; do
        option="$(echo "$option" | tr -d '[:space:]')"
        case "$option" in
            ""|grab:*|srvrkeys:*|terminate:*) ;;
            *) kept="$kept$option," ;;
        esac
    done
    echo "${kept}srvrkeys:none"
}

header() {
    cat <<EOF
$mark
# It closes a way around the exam's input lock that no grab stops. \`$me --undo\`
# (\`examclient-harden --undo\` where the package installed it) removes this file again (and
# everything else the script wrote); do not edit it, the script rewrites it.
EOF
}

# The header's lines about what the script found when it first wrote the file: kept from the
# file when it is there, else found now (the folders to be made, the kernel's SysRq setting).
memory() {
    local path="$1" folder now
    if ours "$path"; then
        remembered "$path"
        return
    fi
    for folder in $(missing_folders "$path"); do
        echo "# $me made the folder $folder for this file."
    done
    now="$(sysrq_now)"
    if [ "$path" = "$sysctl_file" ] && [ -n "$now" ] && [ "$now" != 0 ]; then
        echo "# $me found kernel.sysrq = $now; --undo sets it back."
    fi
}

xorg_contents() {
    header
    memory "$xorg_file"
    cat <<EOF
#
# The X server ignores the keys that switch to another virtual terminal (Ctrl+Alt+F1...F12) and
# the one that ends it (Ctrl+Alt+Backspace), whatever keymap a session loads. Read when the X
# server starts.
Section "ServerFlags"
    Option "DontVTSwitch" "true"
    Option "DontZap" "true"
EndSection

# Every keyboard's keymap without server keys and without grab-breaking keys
# (grab:break_actions); the other options of /etc/default/keyboard are kept.
Section "InputClass"
    Identifier "examclient: no server keys, no grab breaking"
    MatchIsKeyboard "on"
    Option "XkbOptions" "$(xkb_options)"
EndSection
EOF
}

sysctl_contents() {
    header
    memory "$sysctl_file"
    cat <<EOF
#
# The kernel's SysRq keys (Alt+SysRq+...) act below every grab: off.
kernel.sysrq = 0
EOF
}

# Writes a file unless it already holds exactly these contents.
install_file() {
    local path="$1" what="$2" contents="$3" folder temporary
    if [ -f "$root$path" ] && [ "$(cat "$root$path")" = "$contents" ]; then
        say "$root$path is already in place"
        return
    fi
    local verb=wrote
    ours "$path" && verb=updated
    for folder in $(missing_folders "$path"); do
        mkdir -m 755 "$root$folder"
        say "made the folder $root$folder"
    done
    temporary="$(mktemp "$root${path%/*}/.${path##*/}.XXXXXX")"
    printf '%s\n' "$contents" > "$temporary"
    chmod 644 "$temporary"
    mv -f "$temporary" "$root$path"
    say "$verb $root$path ($what)"
    changes=$((changes + 1))
}

apply_sysrq() {
    local now
    now="$(sysrq_now)"
    if [ -z "$now" ]; then
        say "the kernel has no SysRq keys (no /proc/sys/kernel/sysrq): nothing to apply"
    elif [ "$now" = 0 ]; then
        say "kernel.sysrq is 0 already"
    elif [ -n "$root" ]; then
        say "kernel.sysrq is $now; not applied (--root)"
    else
        sysctl --quiet --load="$sysctl_file"
        say "applied $sysctl_file now: kernel.sysrq was $now, is $(sysrq_now)"
        changes=$((changes + 1))
    fi
}

harden() {
    local path
    for path in "$xorg_file" "$sysctl_file"; do
        if [ -e "$root$path" ] && ! ours "$path"; then
            echo "$self: $root$path exists and was not written by $me; nothing changed." \
                 "Move it away (or merge it by hand) and run $self again." >&2
            exit 1
        fi
    done
    install_file "$xorg_file" "DontVTSwitch, DontZap; keyboards: XkbOptions \"$(xkb_options)\"" \
                 "$(xorg_contents)"
    install_file "$sysctl_file" "kernel.sysrq = 0" "$(sysctl_contents)"
    apply_sysrq
    if [ "$changes" -eq 0 ]; then
        say "nothing changed: everything was already in place"
    else
        say "made $changes change(s). The X server reads its file when it starts: restart the" \
            "display manager (or the computer), then run examclient --check in the examinee's session."
    fi
}

# Removes a file of ours, then the folders it made for it when they are empty, then sets back
# what it changed in the running kernel.
remove_file() {
    local path="$1" memory folder folders="" earlier
    if [ ! -e "$root$path" ]; then
        return
    fi
    if ! ours "$path"; then
        say "$root$path was not written by $me: left as it is"
        return
    fi
    memory="$(remembered "$path")"
    rm -f "$root$path"
    say "removed $root$path"
    changes=$((changes + 1))
    for folder in $(echo "$memory" | sed -n "s/^# $me made the folder \(.*\) for this file\.$/\1/p"); do
        folders="$folder $folders"
    done
    for folder in $folders; do
        if rmdir "$root$folder" 2>/dev/null; then
            say "removed the folder $root$folder"
        else
            say "left the folder $root$folder: it is not empty"
        fi
    done
    earlier="$(echo "$memory" | sed -n "s/^# $me found kernel.sysrq = \([0-9x]*\);.*/\1/p")"
    if [ -n "$earlier" ] && [ "$(sysrq_now)" = 0 ]; then
        if [ -n "$root" ]; then
            say "kernel.sysrq was $earlier before; not set back (--root)"
        else
            sysctl --quiet --write "kernel.sysrq=$earlier"
            say "set kernel.sysrq back to $earlier"
        fi
    fi
}

if $undo; then
    # The reverse order of writing, so that a folder made for the first file is empty by then.
    remove_file "$sysctl_file"
    remove_file "$xorg_file"
    if [ "$changes" -eq 0 ]; then
        say "nothing to undo: none of its files is there"
    else
        say "undone. The X server goes back to its own settings when it starts again."
    fi
else
    harden
fi
