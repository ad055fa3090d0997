# Driving the launcher as a player does, for the end-to-end tests (player.sh) and the run
# script: a patch server on loopback, the launcher started in a game folder, its windows found
# and its buttons clicked with xdotool on the display in DISPLAY. No window manager is needed.
#
# Source it after setting:
#   bin     the folder with kestrel_e2e_positions (for the launcher's system) and close_request
#           (for this machine)
#   runner  "" for the Linux build, "wine" for the Windows build
#   work    a folder of the caller's for the server's configuration and the logs
# and defining fail MESSAGE (it must not return). It sets launcher_pid and nginx_pid. The
# functions work with and without errexit.

exe=""
[ "$runner" = wine ] && exe=.exe
launcher_pid=""
nginx_pid=""

# A program of the launcher's own system, through the runner. Windows console programs end
# their lines with CR LF.
run_tool() {
  local tool=$1
  shift
  $runner "$bin/$tool$exe" "$@" | tr -d '\r'
}

# A path as the launcher's system spells it.
system_path() {
  if [ "$runner" = wine ]; then winepath -w "$1" 2>/dev/null | tr -d '\r'; else echo "$1"; fi
}

# await SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
await() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && fail "waited ${limit}s for $what"
    sleep 0.1
  done
}

# start_patch_server ROOT PORT [RATE]: nginx serving ROOT on 127.0.0.1:PORT, its configuration
# and logs in $work/nginx; RATE (nginx's limit_rate, such as 40m) slows each response down to
# that many bytes a second. Returns once the server answers.
start_patch_server() {
  local root=$1 port=$2 rate=${3:-0}
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  default_type application/octet-stream;
  types { application/json json; image/png png; text/plain txt ini; }
  server {
    listen 127.0.0.1:$port;
    root $root;
    limit_rate $rate;
  }
}
EOF
  nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  local deadline=$((SECONDS + 20))
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    kill -0 "$nginx_pid" 2>/dev/null ||
      fail "nginx did not start (is port $port taken?): $(cat "$work/nginx/error.log")"
    [ "$SECONDS" -ge "$deadline" ] && fail "nginx does not answer on port $port"
    sleep 0.1
  done
}

stop_patch_server() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}

# start_launcher GAME_FOLDER LAUNCHER: the launcher started there, as a player starts it; what
# it writes goes to $work/launcher.log.
start_launcher() {
  (cd "$1" && exec $runner "$2") > "$work/launcher.log" 2>&1 &
  launcher_pid=$!
}

launcher_running() { [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; }

stop_launcher() {
  if launcher_running; then
    kill -9 "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  launcher_pid=""
}

# Waits for the launcher to end; fails unless its exit status is 0 and it reported no crash on
# its way out (under Wine a thread's fault is reported while the process may still end with 0).
# WHAT, when given, says which close it was.
expect_launcher_exit() {
  local status=0 what=${1:+$1: }
  await 60 "the launcher to exit" eval '! launcher_running'
  wait "$launcher_pid" || status=$?
  launcher_pid=""
  [ "$status" -eq 0 ] || fail "${what}the launcher exited with status $status"
  ! grep -qE "Unhandled|page fault|Segmentation fault|Aborted" "$work/launcher.log" ||
    fail "${what}the launcher reported a crash"
}

# The launcher's own window with that title on screen (the display may be shared).
visible_window() {
  xdotool search --all --onlyvisible --pid "$launcher_pid" --name "$1" 2>/dev/null | head -n 1
}

# find_window TITLE_PATTERN: true once a window of the launcher with that title is on screen,
# its id then in found_window.
found_window=""
find_window() {
  if ! launcher_running; then
    local status=0
    wait "$launcher_pid" || status=$?
    fail "the launcher ended early, exit status $status: $(cat "$work/launcher.log")"
  fi
  found_window=$(visible_window "$1")
  [ -n "$found_window" ]
}

# click WINDOW KIND BUTTON: the button's centre, from the launcher's own layout at the window's
# size (KIND: start or update).
declare -gA button_positions=()
click() {
  local window=$1 kind=$2 button=$3 WIDTH="" HEIGHT="" X="" Y="" scale key attempt
  eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(WIDTH|HEIGHT)=')"
  [ -n "$WIDTH" ] || fail "the window $window has gone"
  scale=$(awk -v w="$WIDTH" 'BEGIN { print w / 700 }')
  # The layout depends on the window's kind and size only: asked once for each. Under Wine a
  # program start now and then gives no output at all; such a start is tried again.
  key="$kind $WIDTH $HEIGHT"
  for attempt in 1 2 3; do
    [ -n "${button_positions[$key]:-}" ] && break
    button_positions[$key]=$(cd "$work" && run_tool kestrel_e2e_positions "$kind" "$WIDTH" "$HEIGHT" \
      "$scale" 2>"$work/positions.log")
    [ -n "${button_positions[$key]}" ] ||
      echo "kestrel_e2e_positions gave nothing (attempt $attempt): $(cat "$work/positions.log")" >&2
  done
  read -r X Y < <(awk -v b="$button" '$1 == b { print $2, $3 }' <<<"${button_positions[$key]}") || true
  [ -n "$Y" ] || fail "no position for the button $button in a $kind window of ${WIDTH}x$HEIGHT"
  # The pointer first leaves the spot: "mousemove --sync" waits for it to move, and when it is
  # already there (the same button in the same place as the last click) xdotool waits 15 s.
  xdotool mousemove --window "$window" 0 0 mousemove --sync --window "$window" "$X" "$Y" click 1
}

# press WINDOW KIND BUTTON SECONDS DESCRIPTION CHECK...: clicks until CHECK holds. A window that
# has only just appeared, or a button that is still disabled, may let a click pass; each click
# waits long enough for its effect that a second one is never a double.
press() {
  local window=$1 kind=$2 button=$3 limit=$4 what=$5
  shift 5
  local attempt deadline
  for attempt in 1 2 3; do
    click "$window" "$kind" "$button"
    deadline=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$deadline" ]; do
      "$@" && return 0
      sleep 0.1
    done
    echo "no effect yet from clicking $button ($attempt): clicking again"
  done
  fail "clicking $button: $what never happened"
}

start_window_gone() { [ -z "$(visible_window '^Kestrelmoor Launcher$')" ]; }

# Waits for the start window, clicks "Oyunu Başlat" and waits for the update window; their ids
# then in start_window and update_window.
open_update_window() {
  await 60 "the start window" find_window '^Kestrelmoor Launcher$'
  start_window=$found_window
  press "$start_window" start start 5 "the start window hiding" start_window_gone
  await 30 "the update window" find_window '^Kestrelmoor g'
  update_window=$found_window
}

# Asks the window to close, as a window manager does for the title bar's close control.
request_close() {
  "$bin/close_request" "$1" || fail "close_request failed"
}
