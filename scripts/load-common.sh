# What scripts/quit-under-load and scripts/soak share: the build, a display, a sandbox with the
# patch server's files, the game folder and a neighbour folder, and the checks on them. Source
# it after setting root and runner ("" or wine), and optionally build.

say() { echo "$(basename "$0"): $*"; }
fail() {
  echo "$(basename "$0"): FAILED: $*" >&2
  [ -s "${work:-}/launcher.log" ] && { echo "--- launcher.log" >&2; tail -n 30 "$work/launcher.log" >&2; }
  exit 1
}

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v n="$(now)" 'BEGIN { printf "%.2f", n - s }'; }
# A moment between 0 and LIMIT seconds, to the hundredth.
random_moment() { awk -v l="$1" -v r="$RANDOM" 'BEGIN { printf "%.2f", l * r / 32767 }'; }
sleep_until() {
  local wait
  wait=$(awk -v s="$1" -v m="$2" -v n="$(now)" 'BEGIN { w = s + m - n; printf "%.2f", (w > 0 ? w : 0) }')
  sleep "$wait"
}

# The build tree and its programs; sets bin, launcher, port, monitor_seconds.
prepare_build() {
  local preset=linux name=kestrelmoor-launcher-load
  [ "$runner" = wine ] && { preset=windows; name=KestrelmoorLauncherLoad.exe; }
  build=${build:-$root/build/$preset}
  if [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset "$preset" -B "$build" >/dev/null) || fail "configuring $build failed"
  fi
  cmake --build "$build" --target kestrel_load_programs >"$build/load-programs.log" 2>&1 ||
    { tail -n 30 "$build/load-programs.log" >&2; fail "building the load programs in $build failed"; }
  bin=$build/bin
  launcher=$bin/$name
  port=$(sed -n 's/^KESTREL_LOAD_PORT:STRING=//p' "$build/CMakeCache.txt")
  monitor_seconds=$(sed -n 's/^KESTREL_LOAD_MONITOR_SECONDS:STRING=//p' "$build/CMakeCache.txt")
  [ -x "$launcher" ] && [ -n "$port" ] || fail "no load launcher in $build"
  # The port is fixed in the launcher: one long run at a time per build tree.
  ! curl -s -o /dev/null "http://127.0.0.1:$port/" ||
    fail "port $port is taken: is another long run going on with this build tree?"
  if [ "$runner" = wine ]; then
    export WINEPREFIX=${KESTREL_WINEPREFIX:-${KESTREL_DEPS_DIR:-/var/cache/kestrel-deps}/wine}
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  fi
}

start_display() {
  [ -n "${DISPLAY:-}" ] && return
  local displayfile
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$displayfile" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n 1 "$displayfile")
  rm -f "$displayfile"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
}

# The sandbox: server/ (what the patch server publishes), game/ (the game folder), neighbour/
# (files beside it), records/ (the fake client's), nginx/ and the logs (launcher, positions, xvfb).
make_work_folder() {
  work=$(mktemp -d "/tmp/$1.XXXXXX") || fail "no temporary folder"
  game=$work/game
  published=$work/server/patch/launcher/game
  mkdir -p "$game" "$published/data" "$work/neighbour" "$work/records"
  echo "not the launcher's" > "$work/neighbour/notes.txt"
  trap cleanup EXIT
}

source "$root/tests/e2e/driver.sh"

cleanup() {
  stop_launcher
  rm -rf "$work/records"  # fake clients end once their record folder is gone
  stop_patch_server
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}

# publish_game MEGABYTES: the fake client as Kestrel.exe, a picture, two large files of
# MEGABYTES each and a few small ones; the game folder starts with the first two.
publish_game() {
  cp "$bin/kestrel_fake_client$exe" "$published/Kestrel.exe"
  convert -size 700x500 gradient:'#2f4858'-'#b86f52' "$published/main.png"
  head -c "$(($1 * 1000000))" /dev/urandom > "$published/data/big1.pak"
  head -c "$(($1 * 1000000))" /dev/urandom > "$published/data/big2.pak"
  head -c 5000 /dev/urandom > "$published/data/small.map"
  printf 'Kestrelmoor\n' > "$published/readme.txt"
  run_tool kestrel-publish "$(system_path "$published")" "http://127.0.0.1:$port/patch/launcher/game" \
    > "$work/server/patch/launcher/filelist.json" || fail "kestrel-publish failed"
  cp "$published/Kestrel.exe" "$published/main.png" "$game/"
  export KESTREL_FAKE_CLIENT_RECORDS
  KESTREL_FAKE_CLIENT_RECORDS=$(system_path "$work/records")
  outside_before=$(outside_state)
}

files_match() {
  local f
  for f in Kestrel.exe main.png data/big1.pak data/big2.pak data/small.map readme.txt; do
    cmp -s "$published/$f" "$game/$f" || return 1
  done
}

# Everything in the sandbox outside the game folder that the launcher could touch: name, size,
# modification time and inode of each file and folder.
outside_state() {
  (cd "$work" && find . -mindepth 1 \( -path ./game -o -path ./nginx -o -path ./records \
    -o -path ./launcher.log -o -path ./positions.log -o -path ./xvfb.log \) -prune \
    -o -printf '%p %s %T@ %i\n' | sort)
}

check_outside_untouched() {
  [ "$(outside_state)" = "$outside_before" ] || {
    diff <(echo "$outside_before") <(outside_state) >&2
    fail "$1: something outside the game folder changed"
  }
}
