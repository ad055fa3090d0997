#!/usr/bin/env bash
# A launcher built with a public key, against a signed publish served by nginx, driven as a
# player would (xdotool on the display in DISPLAY):
#  1. kestrel-publish --objects --sign lays the game out as content-addressed objects beside a
#     signed list. The launcher, started in a game folder that holds only what an installation
#     brings, fetches the signature first, then the list, then the objects: every file arrives.
#  2. Someone on the network path serves a list of their own (another Kestrel.exe) beside the
#     publisher's signature: the launcher asks for no object, changes no file, and Play starts
#     nothing.
#  3. The same with the publisher's previous, older signed list: refused the same way.
#
# Usage: signed_player.sh BIN_DIR LAUNCHER PORT SECRET_KEY [wine]
#   BIN_DIR as for player.sh; LAUNCHER is built for the patch server 127.0.0.1:PORT and the public
#   key of the minisign SECRET_KEY (no password), a test key.
set -uo pipefail

bin=$(cd "$1" && pwd)
launcher=$2
port=$3
secret_key=$4
runner=${5:-}

work=""
say() { echo "signed player: $*"; }
fail() {
  echo "signed player: FAILED: $*" >&2
  local log
  for log in "$work/launcher.log" "$work/nginx/access.log" "$work/nginx/error.log"; do
    [ -s "$log" ] && { echo "--- ${log#"$work"/}" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
[ -n "${DISPLAY:-}" ] || fail "no display: run the end-to-end tests on Xvfb"
for tool in xdotool nginx curl convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

work=$(mktemp -d /tmp/kestrel-e2e-signed.XXXXXX) || fail "no temporary folder"
source "$(dirname "$0")/driver.sh"
cleanup() {
  stop_launcher
  rm -rf "$work/records"
  stop_patch_server
  rm -rf "$work"
}
trap cleanup EXIT

# --- the publisher ----------------------------------------------------------------------------

source_game=$work/source
served=$work/server/patch/launcher
mkdir -p "$source_game/data" "$served" "$work/records" "$work/game" "$work/state"
cp "$bin/kestrel_fake_client$exe" "$source_game/Kestrel.exe"
convert -size 700x500 gradient:'#2f4858'-'#b86f52' "$source_game/main.png"
head -c 300000 /dev/urandom > "$source_game/data/world.pak"
printf 'Kestrelmoor: hoş geldin, yolcu!\n' > "$source_game/readme.txt"
publish() {
  run_tool kestrel-publish "$(system_path "$source_game")" \
    "http://127.0.0.1:$port/patch/launcher" -o "$(system_path "$served/filelist.json")" \
    --objects --sign "$(system_path "$secret_key")" || fail "kestrel-publish failed"
}
publish
[ -s "$served/filelist.json.minisig" ] || fail "no signature was written"
cp "$served/filelist.json" "$work/older.json"
cp "$served/filelist.json.minisig" "$work/older.json.minisig"
sleep 1.1  # the next signature's timestamp is a second later
printf 'Kestrelmoor: hoş geldin, yolcu! Yeni sürüm.\n' > "$source_game/readme.txt"
publish

start_patch_server "$work/server" "$port"

# --- the player -------------------------------------------------------------------------------

game=$work/game
cp "$source_game/Kestrel.exe" "$source_game/main.png" "$game/"
mkdir -p "$game/data"
printf 'an older world\n' > "$game/data/world.pak"
export KESTREL_FAKE_CLIENT_RECORDS KESTREL_STATE_DIR
KESTREL_FAKE_CLIENT_RECORDS=$(system_path "$work/records")
KESTREL_STATE_DIR=$(system_path "$work/state")

files_match() {
  local f
  for f in Kestrel.exe main.png data/world.pak readme.txt; do
    cmp -s "$source_game/$f" "$game/$f" || return 1
  done
}
requests() { awk '$7 != "/" { print $7 }' "$work/nginx/access.log"; }  # the server's own start check asks for /
clients() { ls "$work/records" | grep -c '\.client$'; }

# --- 1: a signed publish ----------------------------------------------------------------------

say "1: a signed publish"
start_launcher "$game" "$launcher"
open_update_window
await 60 "every file to arrive and match the published one" files_match
say "every file arrived and matches"
first_two=$(requests | head -n 2 | tr '\n' ' ')
[ "$first_two" = "/patch/launcher/filelist.json.minisig /patch/launcher/filelist.json " ] ||
  fail "the signature is not fetched first: $first_two"
requests | grep -q '^/patch/launcher/objects/' || fail "no object was fetched"
grep -q "$(sed -n 's/^trusted comment: timestamp:\([0-9]*\).*/\1/p' "$served/filelist.json.minisig")" \
  "$work/state/accepted-lists.json" 2>/dev/null || fail "the list's timestamp was not kept"
say "the signature came first, then the list, then the objects; its timestamp is kept"
request_close "$update_window"
expect_launcher_exit

# --- 2 and 3: lists the key did not sign, or an older one -------------------------------------

# Starts the launcher, opens the update window, waits until the list was fetched and a little
# longer, and checks that nothing was fetched or changed and that Play starts nothing.
expect_refused() {
  local what=$1 before after
  before=$(cd "$game" && find . -type f -exec sha256sum {} + | sort)
  : > "$work/nginx/access.log"
  start_launcher "$game" "$launcher"
  open_update_window
  await 30 "the list to be fetched" eval 'requests | grep -qx /patch/launcher/filelist.json'
  sleep 3
  ! requests | grep -q '^/patch/launcher/objects/' || fail "$what: an object was fetched"
  after=$(cd "$game" && find . -type f -exec sha256sum {} + | sort)
  [ "$before" = "$after" ] || fail "$what: the game folder changed"
  click "$update_window" update play
  sleep 2
  [ "$(clients)" -eq 0 ] || fail "$what: Play started a client"
  import -window root "$work/refused.png" 2>/dev/null || true
  request_close "$update_window"
  expect_launcher_exit "$what"
  say "$what: refused, nothing fetched or changed, Play started nothing"
}

say "2: a list of someone else's beside the publisher's signature"
cp "$served/filelist.json" "$work/published.json"
sed 's#"url": "[^"]*objects/\([0-9a-f][0-9a-f]\)/[0-9a-f]*",#"url": "http://127.0.0.1:'"$port"'/patch/launcher/evil.exe",#' \
  "$work/published.json" > "$served/filelist.json"
cp "$source_game/main.png" "$served/evil.exe"
cmp -s "$served/filelist.json" "$work/published.json" && fail "the attacker's list is the same"
expect_refused "someone else's list"

say "3: the publisher's own older list"
cp "$work/older.json" "$served/filelist.json"
cp "$work/older.json.minisig" "$served/filelist.json.minisig"
expect_refused "an older signed list"
