#!/usr/bin/env bash
# Pelmar's one entry point for a fresh Debian 12 machine.
#   ./dev.sh test    install what is missing, build everything, run every test
#   ./dev.sh run     install what is missing, build everything, start Pelmar
#   ./dev.sh bench   build and run the benchmarks (figures only, no pass or fail)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PRESET="${PELMAR_PRESET:-default}"
BUILD_DIR="$ROOT/build/$PRESET"
JOBS="${PELMAR_JOBS:-$(nproc)}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local wanted missing=()
  mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$ROOT/tools/debian-packages.txt")
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "dev.sh: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

build() {
  cmake --preset "$PRESET" -S "$ROOT" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "$JOBS"
}

state_dir() {
  echo "${XDG_STATE_HOME:-$HOME/.local/state}/pelmar"
}

cmd="${1:-}"
case "$cmd" in
  test)
    install_packages
    build
    cd "$BUILD_DIR"
    ctest --output-on-failure --parallel "$JOBS" --timeout 300 --no-tests=error
    ;;
  run)
    install_packages
    build
    # The whole program once the application module is built; until then the sync host on its own.
    if [ -x "$BUILD_DIR/bin/pelmar" ] && [ -f "$BUILD_DIR/bin/data/app.so" ]; then
      exec "$BUILD_DIR/bin/pelmar" "${@:2}"
    fi
    state="$(state_dir)"
    mkdir -p "$state"
    exec "$BUILD_DIR/bin/pelmar_sync_host" --runtime-dir "$state/runtime" --database "$state/pelmar-index.sqlite3"
    ;;
  bench)
    install_packages
    build
    for b in "$BUILD_DIR"/bench/*_bench; do
      [ -x "$b" ] && "$b"
    done
    ;;
  *)
    echo "usage: ./dev.sh test | run | bench" >&2
    exit 2
    ;;
esac
