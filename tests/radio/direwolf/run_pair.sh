#!/usr/bin/env bash
# Runs a command beside two Dire Wolf software TNCs, A and B, joined by a simulated radio
# channel (air.py). Each TNC speaks KISS on a serial line made of a socat PTY pair; the
# command gets the host ends of those lines in DW_A_PORT and DW_B_PORT. Everything started
# here is stopped when the script ends, however it ends (parent-death signal as the last
# resort), and all files live in a fresh directory of their own.
#   run_pair.sh <command> [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Short on purpose: Dire Wolf 1.6 cuts a serial device path after 19 characters.
dir=$(mktemp -d /tmp/dwXXXXXX)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$rc" -ne 0 ]; then
    for f in "$dir"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; } >&2; done
  fi
  rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Children die with this script even when it is killed outright: run in the background,
# this replaces the subshell, so the script itself is the parent.
child() { exec setpriv --pdeathsig KILL "$@"; }

wait_for() {  # wait_for <what> <test...>: up to 15 s
  local what=$1; shift
  for _ in $(seq 150); do "$@" && return 0; sleep 0.1; done
  echo "run_pair: $what did not come up" >&2
  return 1
}

child /usr/bin/python3 "$here/air.py" "$dir" >"$dir/air.log" 2>&1 &
pids+=($!)
for x in A B; do
  lx=${x,,}
  child socat pty,raw,echo=0,link="$dir/${lx}t" pty,raw,echo=0,link="$dir/${lx}h" \
    >"$dir/socat$x.log" 2>&1 &
  pids+=($!)
done
wait_for "the air" test -e "$dir/air.ready"
wait_for "the serial lines" test -e "$dir/at" -a -e "$dir/ah" -a -e "$dir/bt" -a -e "$dir/bh"

n=0
for x in A B; do
  lx=${x,,}
  n=$((n + 1))
  # Audio in: the receive FIFO on stdin; audio out: ALSA's file plugin into the transmit
  # FIFO. No network ports, so parallel runs don't collide.
  cat >"$dir/$x.conf" <<CONF
ADEVICE - file:$dir/$x.tx
ARATE 44100
ACHANNELS 1
CHANNEL 0
MYCALL N0CALL-$n
MODEM 1200
AGWPORT 0
KISSPORT 0
SERIALKISS $dir/${lx}t 9600
CONF
  (cd "$dir" && child direwolf -c "$x.conf" -t 0 -a 0 <>"$x.rx" >"$x.log" 2>&1) &
  pids+=($!)
done
for x in A B; do
  wait_for "Dire Wolf $x" grep -q "for serial port KISS" "$dir/$x.log"
done

# In the background, so that a signal to this script is handled at once.
DW_A_PORT="$dir/ah" DW_B_PORT="$dir/bh" "$@" &
pids+=($!)
wait $!
