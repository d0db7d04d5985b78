#!/usr/bin/env bash
# own-display-test.sh <own-display.sh>
#
# The launcher of the test programs that run on an X server of their own leaves no server behind,
# however its command ends: when the command returns, when xvfb-run is killed before it can end its
# server, and when the launcher itself is asked to end while the command runs (the command ends too);
# and its server never turns away a client that connects just as the last one went.
set -u
launcher=$1
work=$(mktemp -d) || exit 1
left=() # processes of a failed case, ended at the end
failures=0

finish() {
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

running() {
  local stat
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != [ZX] ]]
}

# What the command writes first: its display, the pid of that display's X server and its own pid.
says='echo "$DISPLAY $(tr -dc 0-9 < /tmp/.X${DISPLAY#:}-lock) $$" > "$0"'

# Checks what a case left: the status the launcher returned and that the server (and the command) ended.
check() {
  local name=$1 status=$2 expected=$3 file=$4 display server command
  [[ $status == "$expected" ]] || fail "$name: the launcher returned $status, not $expected"
  if ! read -r display server command 2>/dev/null < "$file" || [[ -z $server ]]; then
    fail "$name: the command never ran on a display"
    return
  fi
  if running "$server"; then
    fail "$name: the X server of $display (pid $server) still runs after the launcher returned"
    left+=("$server")
  fi
  if running "$command"; then
    fail "$name: the command (pid $command) still runs after the launcher returned"
    left+=("$command")
  fi
}

# The command returns: its status, and its server has ended by the time the launcher returns.
bash "$launcher" sh -c "$says; exit 3" "$work/returns"
check "a command that returns" $? 3 "$work/returns"

# xvfb-run is killed (the command's parent): nothing of it ends the server.
bash "$launcher" sh -c "$says; kill -KILL \$PPID" "$work/killed" 2>/dev/null
check "xvfb-run killed" $? 137 "$work/killed"

# The launcher is asked to end while the command runs: the command ends, then its server.
bash "$launcher" sh -c "$says; while :; do sleep 1; done" "$work/stopped" &
launched=$!
for _ in $(seq 1 600); do
  [[ -s $work/stopped ]] && break
  sleep 0.1
done
kill -TERM "$launched"
wait "$launched"
check "the launcher asked to end" $? 143 "$work/stopped"

# A client that connects as soon as the last one has gone is served: the server does not reset then.
connects='
import ctypes, sys
xcb = ctypes.CDLL("libxcb.so.1")
xcb.xcb_connect.restype = ctypes.c_void_p
xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
turned_away = 0
for _ in range(100):
    connection = xcb.xcb_connect(None, None)
    turned_away += xcb.xcb_connection_has_error(connection) != 0
    xcb.xcb_disconnect(connection)
sys.exit(min(turned_away, 100))
'
if command -v python3 >/dev/null; then
  bash "$launcher" python3 -c "$connects"
  status=$?
  ((status == 0)) || fail "a client connecting as the last one went: turned away $status times of 100"
fi

if ((failures > 0)); then
  exit 1
fi
echo "own-display launcher: every case left no X server behind"
