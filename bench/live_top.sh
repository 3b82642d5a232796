#!/usr/bin/env bash
# CPU and memory of `qv-mongo-query top` and of the agent on live loopback
# traffic: bench/live_load.py sends RATE finds a second (30,000 by default)
# to a stand-in server on 127.0.0.1, each program captures them on `lo` for
# 10 s in turn, and its CPU time (from /proc) per operation and its resident
# size are printed. Needs root (live capture).
#   bench/live_top.sh [rate]
# QV_BIN=path measures another build of the agent (to interleave old and new).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rate=${1:-30000}
"$root/scripts/build.sh" Release qv-mongo-query >/dev/null
bin=${QV_BIN:-$root/build/release/qv-mongo-query}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
port=$((27600 + RANDOM % 300))
ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$1/stat"; }

measure() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  sleep 1.5
  python3 "$root/bench/live_load.py" "$port" "$rate" 13 >"$work/load.out" &
  local load=$!
  pids+=("$load")
  sleep 2
  local c0 c1
  c0=$(cpu "$pid")
  sleep 10
  c1=$(cpu "$pid")
  local rss
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  wait "$load" || true
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  python3 - "$name" "$c0" "$c1" "$rss" "$rate" "$(cat "$work/load.out")" <<'PY'
import sys
name, c0, c1, rss, rate, load = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
cpu = c1 - c0
print(f"{name:>6}: {cpu:.2f} s of CPU over 10 s ({100 * cpu / 10:.1f} %), {cpu / (rate * 10) * 1e6:.2f} us per operation, "
      f"resident {rss / 1024:.0f} MB   [{load}]")
PY
}

measure top "$bin" top --batch --binding "127.0.0.1:$port" --capture-device lo --interval 1 --width 100
measure agent "$bin" -config-file= -fetch-config=false --api-token t --host-id 9 --log-type stderr \
  --lock-dir "$work" --binding "127.0.0.1:$port" --capture-device lo --dry-run
