#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, configures and builds Quillmoor, then either starts it
# (`run`) or runs the whole test suite (`test`).
#   ./scripts/setup.sh run | test | build
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-run}"
build_dir="${QM_BUILD_DIR:-build}"

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libxcb1-dev qt6-websockets-dev qt6-svg-dev libqt6opengl6-dev libgl-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libnfs-dev libnfs-utils libfuse3-dev fuse3
  ffmpeg libmpg123-dev espeak-ng python3-numpy zip unzip xvfb xauth dbus-daemon dbus-bin at-spi2-core python3-pyatspi
  locales
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs="${QM_JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Starting the program needs only the program and the library engine with its FUSE mounter (found in
# the build tree); the tests and benchmarks are built for `test` and `build`.
targets=()
[ "$mode" = run ] && targets=(--target quillmoor dmnfs dmnfs-mount)
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"

case "$mode" in
  run)
    exec "$build_dir/src/quillmoor"
    ;;
  test)
    cd "$build_dir"
    # The GL view tests skip without a display on a developer's machine; here they must run.
    export QM_REQUIRE_GL=1
    # Widget tests run offscreen; the few that need OpenGL run under a virtual X server, one that does not
    # reset as its last client goes (a client connecting then would be turned away).
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
      exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j "$jobs"
    fi
    exec ctest --output-on-failure -j "$jobs"
    ;;
  build) ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
