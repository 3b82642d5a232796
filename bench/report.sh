#!/usr/bin/env bash
# The offline report's speed and memory on generated captures: operations
# per second and peak resident memory of `qv-mongo-query report`, beside the
# agent's own end-to-end figure (bench/e2e.sh) and, when tshark is installed,
# a packet analyser's time on the same file for scale.
#
#   bench/report.sh [pairs=1000000] [connections=2000] [families=8] [wire=legacy]
# QV_BENCH_RUNS sets how many runs (3; the fastest is reported).
# bench/report.sh 1000000 20000 100000 is the run with 100,000 families.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-1000000}
conns=${2:-2000}
families=${3:-8}
wire=${4:-legacy}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" Release qv-mongo-query gen_capture >/dev/null
b="$root/build/release"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$b/bench/gen_capture" "$work/bench.pcap" "$pairs" "$conns" "$families" "$wire"

runs=${QV_BENCH_RUNS:-3}
best=""
printf '%-28s %10s %10s %12s %14s\n' "run" "wall s" "cpu s" "peak KiB" "operations/s"
for r in $(seq "$runs"); do
  read -r wall cpu rss ops < <(python3 - "$b/qv-mongo-query" "$work/bench.pcap" "$work/report.json" <<'PY'
import json, os, resource, subprocess, sys, time
binary, capture, out = sys.argv[1:]
t = time.monotonic()
with open(out, "w") as f:
    p = subprocess.Popen([binary, "report", "--format", "json", "--top", "0", capture], stdout=f, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
wall = time.monotonic() - t
if os.waitstatus_to_exitcode(status) != 0:
    sys.stderr.write(p.stderr.read().decode(errors="replace"))
    sys.exit(1)
ops = json.load(open(out))["totals"]["operations"]
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {ops}")
PY
)
  printf '%-28s %10s %10s %12s %14.0f\n' "$r: qv-mongo-query report" "$wall" "$cpu" "$rss" "$(python3 -c "print($ops / $wall)")"
  if [ -z "$best" ] || [ "$(python3 -c "print(int($wall < $best))")" = 1 ]; then best=$wall; fi
done
families_seen=$(python3 -c "import json; print(json.load(open('$work/report.json'))['totals']['families'])")
echo "families in the report: $families_seen; operations: $ops"
if command -v tshark >/dev/null; then
  t0=$(date +%s.%N)
  tshark -r "$work/bench.pcap" -d tcp.port==27017,mongo -Y mongo >/dev/null
  t1=$(date +%s.%N)
  echo "tshark (mongo dissector): $(python3 -c "print(round($t1 - $t0, 3))") s"
fi
printf 'fastest of %s: report %s s (%.0f operations/s)\n' "$runs" "$best" "$(python3 -c "print($ops / $best)")"
