#!/usr/bin/env bash
# The Windows executable as built: its name, the GUI subsystem (no console), and its resources
# read from the file itself: the icon group "NEW_ICON" listing one image of 63 × 63 pixels at 32
# bits a pixel, that image, the manifest (asInvoker; Windows Vista, 7, 8, 8.1 and 10), and no
# version-information block.
# Usage: resources_test.sh EXECUTABLE
set -uo pipefail
exe=$1

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
for tool in wrestool x86_64-w64-mingw32-objdump od; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done

# Little-endian unsigned numbers from a file: u FILE OFFSET SIZE
u() { od -An -t "u$3" -j "$2" -N "$3" --endian=little "$1" | tr -d ' '; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check "named KestrelmoorLauncher.exe" test "$(basename "$exe")" = KestrelmoorLauncher.exe
x86_64-w64-mingw32-objdump -p "$exe" > "$work/headers"
check "a GUI-subsystem program (no console)" grep -qE '^Subsystem\s+00000002\s+\(Windows GUI\)' "$work/headers"

wrestool -l "$exe" > "$work/list"
# Resource types: 3 icon image, 14 icon group, 24 manifest, 16 version information.
count() { grep -c -- "--type=$1 " "$work/list"; }
check "one icon group, named NEW_ICON" test "$(count 14)" = 1 -a \
  "$(grep -c -- "--type=14 --name='NEW_ICON'" "$work/list")" = 1
check "one icon image" test "$(count 3)" = 1
check "one manifest" test "$(count 24)" = 1
check "no version-information block" test "$(count 16)" = 0

# The group's directory (GRPICONDIR): count at 4; its entry at 6 gives width and height bytes,
# and bits a pixel at 12.
wrestool -x --raw --type=14 --name=NEW_ICON "$exe" > "$work/group"
check "the group lists one image" test "$(u "$work/group" 4 2)" = 1
check "the image is listed as 63 × 63" test "$(u "$work/group" 6 1)x$(u "$work/group" 7 1)" = 63x63
check "the image is listed at 32 bits a pixel" test "$(u "$work/group" 12 2)" = 32

# The image itself: a DIB whose height counts the colour rows and the mask rows.
wrestool -x --raw --type=3 "$exe" > "$work/image"
check "the image is 63 × 63" test "$(u "$work/image" 4 4)x$(u "$work/image" 8 4)" = 63x126
check "the image has 32 bits a pixel" test "$(u "$work/image" 14 2)" = 32

wrestool -x --raw --type=24 "$exe" | tr -d '\r' > "$work/manifest"
check "the manifest asks for asInvoker" grep -q 'requestedExecutionLevel level="asInvoker"' "$work/manifest"
for os in "e2011457-1546-43c5-a5fe-008deee3d3f0 Vista" "35138b9a-5d96-4fbd-8e2d-a2440225f93a 7" \
  "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 8" "1f676c76-80e1-4239-95bb-83d0f6d0da78 8.1" \
  "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a 10"; do
  check "the manifest declares Windows ${os#* }" grep -q "<supportedOS Id=\"{${os%% *}}\"/>" "$work/manifest"
done
check "the manifest declares nothing else" test "$(grep -c '<supportedOS' "$work/manifest")" = 5

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
