#!/usr/bin/env bash
# Checks that Windows programs import only DLLs that every Windows computer has (the C runtime
# included): linked statically, they need neither the compiler's runtime (libstdc++, libgcc,
# libwinpthread) nor a library's DLL.
#
#   tests/win32/check-imports.sh PROGRAM.exe...
#
# Prints each program's imports; exit status 1 when one imports anything else.
set -euo pipefail
system='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|ws2_32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|winmm|imm32|version|shlwapi|uxtheme|ntdll)\.dll$'
status=0
for exe in "$@"; do
    imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    echo "$(basename "$exe") imports: $(echo "$imports" | tr '\n' ' ')"
    foreign=$(echo "$imports" | grep -viE "$system" || true)
    if [ -n "$foreign" ]; then
        echo "$(basename "$exe") imports DLLs that a Windows computer does not have: $(echo "$foreign" | tr '\n' ' ')"
        status=1
    fi
done
exit $status
