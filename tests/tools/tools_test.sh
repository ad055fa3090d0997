#!/usr/bin/env bash
# kestrel-publish and kestrel-sync as a publisher uses them: publish a folder, serve it,
# install it into an empty folder, repair it, and check the outputs and exit statuses.
# Usage: tools_test.sh BIN_DIR [RUNNER]   (RUNNER: "wine" for the Windows build)
set -uo pipefail
bin=$(cd "$1" && pwd)
runner=${2:-}
exe=""
[ -n "$runner" ] && exe=.exe

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

publish() { $runner "$bin/kestrel-publish$exe" "$@"; }
# Windows tools end their lines with CR LF, as console programs there do.
sync() {
  local status
  $runner "$bin/kestrel-sync$exe" "$@" | tr -d '\r'
  status=${PIPESTATUS[0]}
  return "$status"
}

# A game folder with a subfolder, a name that needs percent-encoding and Turkish letters.
game=$work/srv/game
mkdir -p "$game/data/sub dir"
printf 'client' > "$game/Kestrel.exe"
head -c 300000 /dev/urandom > "$game/data/sub dir/büyük dosya.pak"
printf 'ayarlar' > "$game/data/ayar #1.ini"

port=$((20000 + RANDOM % 20000))
(cd "$work/srv" && exec python3 -m http.server "$port" --bind 127.0.0.1 >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
base=http://127.0.0.1:$port/game

publish "$game" "$base" -o "$game/filelist.json"
check "publish exits 0" test $? -eq 0
check "publish leaves its own output out" bash -c "! grep -q '\"filelist.json\"' '$game/filelist.json'"
check "publish percent-encodes the URL" grep -q "\"url\": \"$base/data/ayar%20%231.ini\"" "$game/filelist.json"
check "publish lists the path with /" grep -q '"path": "data/sub dir/büyük dosya.pak"' "$game/filelist.json"
publish "$game" "$base" > "$work/stdout.json"
check "publish writes to standard output without -o" grep -q '"path": "Kestrel.exe"' "$work/stdout.json"

target=$work/install
mkdir -p "$target"
sync --list "$base/filelist.json" --dir "$target" > "$work/first.txt"
check "sync installs the folder (exit 0)" test $? -eq 0
check "sync prints each step" grep -qx "İndiriliyor: data/sub dir/büyük dosya.pak" "$work/first.txt"
check "sync ends with the outcome line" test "$(tail -n 1 "$work/first.txt")" = "Güncel! Oyuna hazırsın."
for f in Kestrel.exe "data/sub dir/büyük dosya.pak" "data/ayar #1.ini"; do
  check "installed byte for byte: $f" cmp -s "$game/$f" "$target/$f"
done

printf 'damaged' > "$target/data/ayar #1.ini"
sync --list "$base/filelist.json" --dir "$target" > "$work/repair.txt"
check "sync repairs a damaged file" cmp -s "$game/data/ayar #1.ini" "$target/data/ayar #1.ini"
check "a current file is reported current" grep -qx "Güncel: Kestrel.exe" "$work/repair.txt"

(cd "$target" && sync --list "http://127.0.0.1:$port/nothing/filelist.json") > "$work/fail.txt"
check "a failed pass exits 1" test $? -eq 1
check "a failed pass ends with Hata:" grep -q "^Hata: filelist JSON hatası: " "$work/fail.txt"

sync --no-such-flag > /dev/null 2> "$work/usage.txt"
check "bad usage exits 2" test $? -eq 2
check "bad usage prints the usage" grep -q "usage: kestrel-sync" "$work/usage.txt"
publish only-one-argument > /dev/null 2>&1
check "publish: bad usage exits 2" test $? -eq 2

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
