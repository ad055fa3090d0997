#!/usr/bin/env bash
# Every Windows program must run on a bare Windows: it may import only the system's own DLLs,
# never a compiler runtime or a library DLL (libstdc++, libgcc, winpthread, zlib1, libcurl...).
# Usage: system_dlls_test.sh BIN_DIR OBJDUMP
set -uo pipefail
bin=$1
objdump=$2
allowed='^(advapi32|bcrypt|comdlg32|crypt32|gdi32|imm32|kernel32|msvcrt|ole32|oleaut32|opengl32|secur32|shell32|shlwapi|user32|uxtheme|dwmapi|winmm|ws2_32|version|normaliz|iphlpapi|ntdll|userenv)\.dll$'
failures=0
for exe in "$bin"/*.exe; do
  while read -r dll; do
    if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -qE "$allowed"; then
      echo "FAIL $(basename "$exe") imports $dll"
      failures=$((failures + 1))
    fi
  done < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
echo "$failures foreign import(s)"
[ "$failures" -eq 0 ]
