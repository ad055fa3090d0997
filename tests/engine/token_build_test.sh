#!/usr/bin/env bash
# The build never shows the launch token: configuring with a token of this test's own, neither
# the configure output nor the compile commands hold it (a token on a compile command line would
# be printed by every failing compile), while the generated settings source does. A wrong token
# is refused without being echoed. The token is never printed here either: only where it was
# found.
#
# Usage: token_build_test.sh SOURCE_DIR [CMAKE]
set -uo pipefail
source_dir=$1
cmake=${2:-cmake}
work=$(mktemp -d /tmp/kestrel-token-build.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

fail() { echo "token_build_test: FAILED: $*" >&2; exit 1; }

# Where the token occurs in a file: line numbers only.
lines_with() { grep -nF -- "$1" "$2" | cut -d: -f1 | tr '\n' ' '; }

token=$(LC_ALL=C tr -dc 'A-Za-z0-9' < /dev/urandom | head -c 22)
[ ${#token} -eq 22 ] || fail "could not make a token"

"$cmake" -S "$source_dir" -B "$work/tree" -G Ninja -DKESTREL_BUILD_TESTS=OFF \
  -DKESTREL_LAUNCH_TOKEN="$token" >"$work/configure.log" 2>&1 \
  || { tail -n 20 "$work/configure.log" >&2; fail "configuring with a valid token failed"; }
generated=$work/tree/launcher/kestrel_settings/launch_token.cpp
grep -qF -- "$token" "$generated" || fail "the generated settings source does not carry the token"
found=$(lines_with "$token" "$work/configure.log")
[ -z "$found" ] || fail "the configure output shows the token (lines $found)"
found=$(lines_with "$token" "$work/tree/compile_commands.json")
[ -z "$found" ] || fail "a compile command holds the token (lines $found)"

# One character short: refused, and the message does not echo it.
short=${token:0:21}
if "$cmake" -S "$source_dir" -B "$work/wrong" -G Ninja -DKESTREL_BUILD_TESTS=OFF \
    -DKESTREL_LAUNCH_TOKEN="$short" >"$work/wrong.log" 2>&1; then
  fail "a token of 21 characters was accepted"
fi
grep -q "KESTREL_LAUNCH_TOKEN" "$work/wrong.log" || fail "the refusal does not name KESTREL_LAUNCH_TOKEN"
found=$(lines_with "$short" "$work/wrong.log")
[ -z "$found" ] || fail "the refusal shows the token (lines $found)"
echo "token_build_test: the token appears in neither output nor compile commands"
