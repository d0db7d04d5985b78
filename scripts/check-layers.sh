#!/usr/bin/env bash
# The views, and the session services below them, never reach up into the composition root: only
# src/main.cpp and src/app itself include app/. Prints each offending include and fails when there is one.
#   scripts/check-layers.sh [src folder]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
folders=(shell settings pickers browse walls session)
found=0
for f in "${folders[@]}"; do
  [ -d "$src/$f" ] || continue
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]app/' "$src/$f"; then
    found=1
  fi
done
if [ "$found" -ne 0 ]; then
  echo "These files include app/, the composition root; move what they need below the views." >&2
  exit 1
fi
