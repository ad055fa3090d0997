#!/usr/bin/env bash
# The launcher as a player uses it, driven with xdotool on the display in DISPLAY (no window
# manager needed):
#  1. A game folder holding what an installation brings (Kestrel.exe, main.png) and an outdated
#     data file; the patch server publishes the whole game. Start the launcher there, click
#     "Oyunu Başlat": the start window goes, the update window comes, every file arrives and
#     matches. Click "Oyna": the client starts in the game folder with exactly "./Kestrel.exe"
#     and the token. End the client: the launcher exits with status 0.
#  2. Start it again, click through to a running client, then ask the update window to close
#     as a window manager does: the client is terminated and the launcher exits with status 0.
#
# Usage: player.sh BIN_DIR LAUNCHER PORT TOKEN [wine]
#   BIN_DIR holds kestrel_fake_client, kestrel-publish, kestrel_e2e_positions (all for the
#   launcher's system) and close_request (for this machine). LAUNCHER is built for the patch
#   server 127.0.0.1:PORT and the launch token TOKEN, a test value.
set -uo pipefail

bin=$(cd "$1" && pwd)
launcher=$2
port=$3
token=$4
runner=${5:-}

work=""
say() { echo "player: $*"; }
fail() {
  echo "player: FAILED: $*" >&2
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

work=$(mktemp -d /tmp/kestrel-e2e.XXXXXX) || fail "no temporary folder"
source "$(dirname "$0")/driver.sh"
cleanup() {
  stop_launcher
  # A fake client exits by itself once its record folder is gone.
  rm -rf "$work/records"
  stop_patch_server
  rm -rf "$work"
}
trap cleanup EXIT

# --- the patch server -------------------------------------------------------------------------

published=$work/server/patch/launcher/game
mkdir -p "$published/data/maps" "$work/records" "$work/game"
cp "$bin/kestrel_fake_client$exe" "$published/Kestrel.exe"
convert -size 700x500 gradient:'#2f4858'-'#b86f52' "$published/main.png"
head -c 300000 /dev/urandom > "$published/data/world.pak"
head -c 5000 /dev/urandom > "$published/data/maps/moor.map"
printf 'Kestrelmoor: hoş geldin, yolcu!\n' > "$published/readme.txt"
run_tool kestrel-publish "$(system_path "$published")" \
  "http://127.0.0.1:$port/patch/launcher/game" > "$work/server/patch/launcher/filelist.json" ||
  fail "kestrel-publish failed"

start_patch_server "$work/server" "$port"

# --- the player's game folder -----------------------------------------------------------------

game=$work/game
cp "$published/Kestrel.exe" "$published/main.png" "$game/"
mkdir -p "$game/data"
printf 'an older world\n' > "$game/data/world.pak"

# The fake client records how it was started into the records folder and waits there for
# "<pid>.exit" (tests/support/fake_client.cpp).
export KESTREL_FAKE_CLIENT_RECORDS
KESTREL_FAKE_CLIENT_RECORDS=$(system_path "$work/records")

# The fake clients started from the game folder that still run, zombies excluded: processes in
# the game folder whose command line starts with ./Kestrel.exe (under Wine too, where the Unix
# command line is the Windows one and the Unix working folder follows the Windows one).
clients_running() {
  local process
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/cwd" 2>/dev/null)" = "$game" ] || continue
    [ "$(tr '\0' '\n' < "$process/cmdline" 2>/dev/null | head -n 1)" = ./Kestrel.exe ] &&
      echo "${process#/proc/}"
  done
}

records() { ls "$work/records" | grep -c '\.client$'; }
client_count_is() { [ "$(records)" -eq "$1" ]; }
newest_client() { ls -t "$work/records" | grep '\.client$' | head -n 1 | sed 's/\.client$//'; }

files_match() {
  local f
  for f in Kestrel.exe main.png data/world.pak data/maps/moor.map readme.txt; do
    cmp -s "$published/$f" "$game/$f" || return 1
  done
}

# Checks the newest client's record: how it was started and where.
check_client_record() {
  local record=$work/records/$1.client want_folder
  want_folder=$(system_path "$game")
  local expected
  expected=$(printf '%s\n' "folder=$want_folder" "commandLine=./Kestrel.exe $token" \
    "arg=./Kestrel.exe" "arg=$token" "stdin=null" "stdout=null" "stderr=null")
  local got
  got=$(tr -d '\r' < "$record")
  [ "$got" = "$expected" ] || fail "the client was started otherwise:
--- expected
$expected
--- got
$got"
  say "the client runs in the game folder as ./Kestrel.exe with the token"
}

# --- 1: update, play, end the client ----------------------------------------------------------

say "1: update, play and end the client"
start_launcher "$game" "$launcher"
open_update_window
say "Oyunu Başlat: the start window is hidden and the update window shown"
await 60 "every file to arrive and match the published one" files_match
say "every file arrived and matches"
press "$update_window" update play 10 "a client starting" client_count_is 1
client=$(newest_client)
check_client_record "$client"
launcher_running || fail "the launcher ended while its client runs"
touch "$work/records/$client.exit"
expect_launcher_exit
say "the client ended and the launcher exited with status 0"
client_count_is 1 || fail "more than one client was started"

# --- 2: close the update window while a client runs -------------------------------------------

say "2: close the update window while a client runs"
rm -f "$work/records/"*
start_launcher "$game" "$launcher"
open_update_window
say "Oyunu Başlat: the start window is hidden and the update window shown"
press "$update_window" update play 10 "a client starting" client_count_is 1
client=$(newest_client)
check_client_record "$client"
[ -n "$(clients_running)" ] || fail "the running client cannot be seen among the processes"
request_close "$update_window"
expect_launcher_exit
say "the update window closed and the launcher exited with status 0"
await 20 "the client to be terminated" eval '[ -z "$(clients_running)" ]'
say "the client was terminated"
