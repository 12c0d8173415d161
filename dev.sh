#!/usr/bin/env bash
# Pelmar's one entry point for a fresh Debian 12 machine.
#   ./dev.sh test    install what is missing, build everything, run every test
#   ./dev.sh run     install what is missing, build everything, start Pelmar
#   ./dev.sh bench   build the benchmarks too and run them (figures only, no pass or fail)
#
# Each phase prints one line with the time it took, and a line of progress every 30 seconds while it
# runs; its full output goes to a log in build/<preset>/logs/ and is shown only when the phase fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PRESET="${PELMAR_PRESET:-default}"
BUILD_DIR="$ROOT/build/$PRESET"
LOG_DIR="$BUILD_DIR/logs"
JOBS="${PELMAR_JOBS:-$(nproc)}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# "1m 05s" or "42s"
elapsed_since() {
  local seconds=$((SECONDS - $1))
  if [ "$seconds" -ge 60 ]; then
    printf '%dm %02ds' $((seconds / 60)) $((seconds % 60))
  else
    printf '%ds' "$seconds"
  fi
}

# How far a phase has come, from its log: the build's step counter, or the packages set up so far.
progress_of() {
  local log="$1" step total set_up
  step="$(grep -aoE '^\[[0-9]+/[0-9]+\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[]')" || true
  if [ -n "$step" ]; then
    printf 'step %s of %s' "${step%/*}" "${step#*/}"
    return
  fi
  total="$(grep -aoE '[0-9]+ newly installed' "$log" 2>/dev/null | grep -oE '^[0-9]+')" || true
  if [ -n "$total" ]; then
    set_up="$(grep -ac '^Setting up ' "$log" 2>/dev/null)" || true
    printf '%s of %s packages unpacked, %s set up' "$(grep -ac '^Unpacking ' "$log" 2>/dev/null)" "$total" "$set_up"
    return
  fi
  printf '%s' "$(tail -n 1 "$log" 2>/dev/null | cut -c1-80)"
}

# phase <log name> <description> <command...>: runs the command with its output in the log and prints
# one line, with a line of progress every 30 seconds while it runs. On failure the part of the log that
# explains it is printed and the script stops.
phase() {
  local log="$LOG_DIR/$1.log" what="$2" started=$SECONDS ticker status=0
  shift 2
  mkdir -p "$LOG_DIR"
  : >"$log"
  printf 'dev.sh: %s...\n' "$what"
  # The ticker ends with the phase, or within 30 s of this script when it is stopped.
  (
    while sleep 30 && kill -0 $$ 2>/dev/null; do
      printf 'dev.sh:   %s: %s after %s\n' "$what" "$(progress_of "$log")" "$(elapsed_since "$started")"
    done
  ) &
  ticker=$!
  "$@" >"$log" 2>&1 || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [ "$status" -eq 0 ]; then
    printf 'dev.sh: %s: done in %s\n' "$what" "$(elapsed_since "$started")"
    return 0
  fi
  printf 'dev.sh: %s: FAILED after %s (full log: %s)\n' "$what" "$(elapsed_since "$started")" "${log#"$ROOT"/}"
  # A failed build is explained by its first failing step onwards; anything else by its last lines.
  if grep -q '^FAILED: ' "$log"; then
    sed -n '/^FAILED: /,$p' "$log" | head -n 200
  else
    tail -n 200 "$log"
  fi
  exit 1
}

apt_install() {
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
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
  phase install "installing ${#missing[@]} Debian packages" apt_install "${missing[@]}"
}

# build [cmake option...]: configures with the options (the benchmarks are built only by `bench`) and
# builds everything that is then on.
build() {
  phase configure "configuring ($PRESET)" cmake --preset "$PRESET" -S "$ROOT" "$@"
  phase build "building with $JOBS jobs" cmake --build "$BUILD_DIR" --parallel "$JOBS"
}

# The reason of every skipped test of the last run, from CTest's full record of it: the lines between
# GoogleTest's "Skipped" and its "[  SKIPPED ]".
skip_reasons() {
  local record="$BUILD_DIR/Testing/Temporary/LastTest.log"
  [ -f "$record" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); reason = ""; taking = 0; next }
    /: Skipped$/ { taking = 1; next }
    /^\[  SKIPPED \] / { if (taking) printf "dev.sh: skipped %s: %s\n", test, reason; taking = 0; next }
    taking && NF { reason = reason (reason == "" ? "" : " ") $0 }
  ' "$record"
}

# Runs the preset's tests, so that the sanitizer build gets its sanitizer options and suppressions.
# Failures, skips with their reasons and the summary reach the terminal; every line is in logs/test.log.
run_tests() {
  local log="$LOG_DIR/test.log" started=$SECONDS status=0
  mkdir -p "$LOG_DIR"
  echo "dev.sh: testing with $JOBS jobs (every line in ${log#"$ROOT"/})"
  (cd "$ROOT" && ctest --preset "$PRESET" --parallel "$JOBS") 2>&1 | tee "$log" |
    { grep --line-buffered -Ev '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' || true; } ||
    status=$?
  skip_reasons | tee -a "$log"
  echo "dev.sh: tests took $(elapsed_since "$started")"
  return "$status"
}

# Pelmar needs a display: a desktop session, or a virtual one (Xvfb, which dev.sh installs).
require_display() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    return 0
  fi
  cat >&2 <<'TEXT'
dev.sh: Pelmar opens a window, and there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set).
dev.sh: Run it in a desktop session, or on a virtual display:
dev.sh:   xvfb-run -a ./dev.sh run
dev.sh: To look at the window on the virtual display, give it a number and a screen size:
dev.sh:   xvfb-run -n 99 -s "-screen 0 1280x800x24 -ac" ./dev.sh run
dev.sh: and take a picture of it from a second terminal:
dev.sh:   DISPLAY=:99 import -window root pelmar.png
TEXT
  exit 1
}

state_dir() {
  echo "${XDG_STATE_HOME:-$HOME/.local/state}/pelmar"
}

# The sync hosts of the profile that `pelmar` uses here: those that work in its runtime folder.
profile_sync_hosts() {
  local runtime="${XDG_DATA_HOME:-$HOME/.local/share}/dev.vora/pelmar/runtime" pid
  for pid in $(pgrep -u "$(id -u)" -x pelmar_sync_host || true); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$runtime"; then
      echo "$pid"
    fi
  done
}

# The window's sync host outlives the window by design; the one that this run caused to start is
# stopped with the run, so that nothing of it stays behind.
stop_started_sync_hosts() {
  local host
  for host in $(profile_sync_hosts); do
    if ! grep -qx "$host" <<<"${hosts_before:-}"; then
      echo "dev.sh: stopping the background sync host that this run started (process $host)."
      kill "$host" 2>/dev/null || true
    fi
  done
}

cmd="${1:-}"
case "$cmd" in
  test)
    install_packages
    build -DPELMAR_BUILD_BENCH=OFF
    run_tests
    ;;
  run)
    require_display
    install_packages
    build -DPELMAR_BUILD_BENCH=OFF
    # The whole program once the application module is built; until then the sync host on its own.
    if [ -x "$BUILD_DIR/bin/pelmar" ] && [ -f "$BUILD_DIR/bin/data/app.so" ]; then
      # Pelmar against the stand-in account server, whose accounts last in the state folder.
      state="$(state_dir)"
      mkdir -p "$state"
      port="${PELMAR_DEVSERVER_PORT:-8787}"
      # A port that already answers belongs to another program: the server started here could not
      # listen on it, and Pelmar would talk to that other program.
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "dev.sh: port $port is taken by another program; the stand-in server cannot use it." >&2
        echo "dev.sh: choose another port with PELMAR_DEVSERVER_PORT=<port> ./dev.sh run" >&2
        exit 1
      fi
      "$BUILD_DIR/bin/pelmar_devserver" --port "$port" --database "$state/devserver.sqlite3" &
      server=$!
      # The sync hosts of this profile that run before Pelmar are not this run's to stop.
      hosts_before="$(profile_sync_hosts)"
      # (`|| true`: under `set -e` the status of the stopped server would replace Pelmar's.)
      trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; stop_started_sync_hosts' EXIT
      ready=0
      for _ in $(seq 100); do
        kill -0 "$server" 2>/dev/null || break
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          ready=1
          break
        fi
        sleep 0.1
      done
      if [ "$ready" -ne 1 ] || ! kill -0 "$server" 2>/dev/null; then
        echo "dev.sh: the stand-in server did not start on port $port (see its lines above)." >&2
        exit 1
      fi
      echo "dev.sh: stand-in account server on http://127.0.0.1:$port/pelmar (process $server), accounts in $state/devserver.sqlite3"
      echo "dev.sh: create an account in the window; password reset codes appear in this terminal."
      echo "dev.sh: starting Pelmar (${BUILD_DIR#"$ROOT"/}/bin/pelmar); it logs to this terminal."
      echo "dev.sh: stop it with Exit in its menu, by closing its window where there is no tray, or Ctrl+C"
      echo "dev.sh: here; the server and the sync host that it started stop with it."
      status=0
      "$BUILD_DIR/bin/pelmar" --server-url "http://127.0.0.1:$port/pelmar" "${@:2}" || status=$?
      echo "dev.sh: Pelmar ended with status $status."
      exit "$status"
    fi
    state="$(state_dir)"
    mkdir -p "$state"
    echo "dev.sh: starting the sync host on its own (${BUILD_DIR#"$ROOT"/}/bin/pelmar_sync_host, process $$)"
    echo "dev.sh:   log:   $state/runtime/sync-host.log"
    echo "dev.sh:   index: $state/pelmar-index.sqlite3"
    echo "dev.sh: stop it with Ctrl+C here, or 'kill $$' from another terminal."
    exec "$BUILD_DIR/bin/pelmar_sync_host" --runtime-dir "$state/runtime" --database "$state/pelmar-index.sqlite3"
    ;;
  bench)
    install_packages
    build -DPELMAR_BUILD_BENCH=ON
    for b in "$BUILD_DIR"/bench/*_bench; do
      [ -x "$b" ] && "$b"
    done
    ;;
  *)
    echo "usage: ./dev.sh test | run | bench" >&2
    exit 2
    ;;
esac
