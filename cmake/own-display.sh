#!/usr/bin/env bash
# own-display.sh [-s "<server arguments>"] <command> [arguments...]
#
# Runs a command on an X server of its own (xvfb-run -a) and returns its status only once that server
# has ended, however the command ends. xvfb-run leaves its server ending in the background; a program
# started meanwhile on a server just made for it could reach the ending one instead (both answer at the
# same display's abstract socket until the old one is gone) and be turned away. And xvfb-run ends its
# server only from its own exit: killed, or with a clean-up step failing before it gets there, it leaves
# the server running for good. So the server is ended here too: asked to end, then killed if it does
# not. Asked to end itself (TERM, INT, HUP), the script ends the command first, then its server.
#
# The server never resets: an X server resets each time its last client goes, and a client that
# connects meanwhile is turned away ("could not connect to display"): a check that the display answers,
# or a helper that came and went, would turn away the program started next.
set -u
server_args="-screen 0 1280x1024x24" # xvfb-run's own
if [[ ${1:-} == -s ]]; then
  server_args=$2
  shift 2
fi
command=${1:-}
shown=$(mktemp) || exit 1
runner=
display=
command_pid=
server_pid=

# Whether a process runs (a zombie has ended).
running() {
  local stat
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) } # the state follows the command's name, which may hold anything
  [[ -n $stat && ${stat:0:1} != [ZX] ]]
}

# Waits up to $2 tenths of a second for process $1 to end; false when it still runs.
ended_within() {
  local tenth
  for ((tenth = 0; tenth < $2; ++tenth)); do
    running "$1" || return 0
    sleep 0.1
  done
  ! running "$1"
}

# The command's display, its process id and its server's, once it has written them (the server's is
# read from the display's lock file as the command starts: the server takes the lock off as it ends,
# before it has ended).
learn_command() {
  [[ -n $command_pid ]] || read -r display command_pid server_pid < <(cat "$shown" 2>/dev/null; echo)
}

# Ends the server of the command's display, when that process still is an X server on that display.
end_server() {
  learn_command
  [[ $display == :* && -n $server_pid ]] || return 0
  local number=${display#:} server=$server_pid cmdline
  cmdline=$(tr '\0' ' ' 2>/dev/null < "/proc/$server/cmdline")
  if [[ -z $cmdline ]]; then
    # A process in the middle of ending has given its command line up already: waited for, not signalled.
    running "$server" && ended_within "$server" 50
    return 0
  fi
  grep -Eq "(^|/)X[^ ]* :${number}( |$)" <<< "$cmdline" || return 0
  ended_within "$server" 20 && return 0 # xvfb-run's own clean-up has asked it to end
  kill -TERM "$server" 2>/dev/null
  ended_within "$server" 50 && return 0
  echo "own-display.sh: the X server of $display (pid $server) did not end when asked: killed" >&2
  kill -KILL "$server" 2>/dev/null
  ended_within "$server" 50
}

# Ends the command, when it still runs (the process of that id still runs the command): asked, then
# killed.
end_command() {
  learn_command
  [[ -n $command_pid ]] && running "$command_pid" || return 0
  [[ $(tr '\0' '\n' 2>/dev/null < "/proc/$command_pid/cmdline" | head -n 1) == "$command" ]] || return 0
  kill -TERM "$command_pid" 2>/dev/null
  ended_within "$command_pid" 50 || kill -KILL "$command_pid" 2>/dev/null
}

# Once xvfb-run has gone: a command it left (it was killed) ends, then the server.
finish() {
  end_command
  end_server
  rm -f "$shown"
  exit "$1"
}

stop() {
  trap '' TERM INT HUP
  end_command
  if [[ -n $runner ]]; then
    ended_within "$runner" 50 || kill -KILL "$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
  fi
  finish "$1"
}
trap 'stop 143' TERM
trap 'stop 130' INT
trap 'stop 129' HUP

# In the background, so that a signal is handled at once rather than once xvfb-run has returned.
xvfb-run -a -s "$server_args -noreset" bash -c 'printf "%s %s %s" "$DISPLAY" "$$" "$(tr -dc 0-9 < "/tmp/.X${DISPLAY#:}-lock")" > "$0"; exec "$@"' "$shown" "$@" &
runner=$!
wait "$runner"
finish $?
