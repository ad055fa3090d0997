#!/usr/bin/env bash
# The signing settings are checked when configuring: public keys that are none and a maximum age
# without a key are refused, naming the setting; two keys, as a CMake list, reach the generated
# settings separated by one blank.
#
# Usage: list_key_build_test.sh SOURCE_DIR PUBLIC_KEY_FILE OTHER_PUBLIC_KEY_FILE [CMAKE]
set -uo pipefail
source_dir=$1
key=$(sed -n 2p "$2")
other=$(sed -n 2p "$3")
cmake=${4:-cmake}
work=$(mktemp -d /tmp/kestrel-key-build.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "list_key_build_test: FAILED: $*" >&2; exit 1; }

configure() { "$cmake" -S "$source_dir" -B "$work/tree" -G Ninja -DKESTREL_BUILD_TESTS=OFF "$@"; }

refused() {  # refused SETTING ARGUMENTS...
  local setting=$1
  shift
  rm -rf "$work/tree"
  if configure "$@" >"$work/log" 2>&1; then fail "accepted: $*"; fi
  grep -q "$setting" "$work/log" || fail "the refusal of $* does not name $setting"
}
refused KESTREL_LIST_PUBLIC_KEY -DKESTREL_LIST_PUBLIC_KEY="${key:0:55}"
refused KESTREL_LIST_PUBLIC_KEY -DKESTREL_LIST_PUBLIC_KEY="RWZ${key:3}"
refused KESTREL_LIST_PUBLIC_KEY -DKESTREL_LIST_PUBLIC_KEY="$key x"
refused KESTREL_LIST_PUBLIC_KEY -DKESTREL_LIST_PUBLIC_KEY="untrusted comment: minisign public key"
refused KESTREL_LIST_MAX_AGE_DAYS -DKESTREL_LIST_MAX_AGE_DAYS=30
refused KESTREL_LIST_MAX_AGE_DAYS -DKESTREL_LIST_PUBLIC_KEY="$key" -DKESTREL_LIST_MAX_AGE_DAYS=-1

rm -rf "$work/tree"
configure -DKESTREL_LIST_PUBLIC_KEY="$key;$other" -DKESTREL_LIST_MAX_AGE_DAYS=14 \
  >"$work/log" 2>&1 || { tail -n 20 "$work/log" >&2; fail "two keys were refused"; }
generated=$work/tree/launcher/kestrel_settings/settings.cpp
grep -qF "listPublicKey[] = \"$key $other\";" "$generated" || fail "the keys were not generated as given"
grep -qF "listMaxAgeDays = 14;" "$generated" || fail "the maximum age was not generated"
echo "list_key_build_test: bad keys and ages refused, two keys generated"
