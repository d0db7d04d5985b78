#!/usr/bin/env bash
# own-display.sh [-s "<server arguments>"] <command> [arguments...]
#
# Runs a command on an X server of its own (xvfb-run -a) and returns its status only once that server
# has ended. xvfb-run leaves its server ending in the background; a program started meanwhile on a
# server just made for it could reach the ending one instead (both answer at the same display's
# abstract socket until the old one is gone) and be turned away.
set -u
server_args=()
if [[ ${1:-} == -s ]]; then
  server_args=(-s "$2")
  shift 2
fi
shown=$(mktemp) || exit 1
xvfb-run -a "${server_args[@]}" bash -c 'printf %s "$DISPLAY" > "$0"; exec "$@"' "$shown" "$@"
status=$?
display=$(cat "$shown")
rm -f "$shown"
if [[ $display == :* ]]; then
  # At most 10 s: a server that cannot end leaves its lock behind, and the next run takes another number.
  for _ in $(seq 1 200); do
    [[ -e /tmp/.X${display#:}-lock ]] || break
    sleep 0.05
  done
fi
exit "$status"
