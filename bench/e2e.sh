#!/usr/bin/env bash
# End to end on one large capture: qv-mongo-query --dump-file sending to the
# aggregator stand-in, a bare libpcap read of the same file, and tshark's
# MongoDB dissector when tshark is installed. Prints events per second, CPU
# seconds, peak resident memory and the ratios.
#
#   bench/e2e.sh [pairs=1000000] [connections=2000] [families=8] [wire=legacy]
# Each connection comes from a client host of its own, so `connections` is
# also the number of callers; `families` the number of query shapes
# (bench/e2e.sh 1000000 20000 20000 is the high-cardinality run); `wire` the
# protocol: legacy (OP_QUERY/OP_REPLY), opmsg (find commands over OP_MSG as
# a 6.x driver sends them), or snappy, zlib, zstd (those compressed).
# QV_BIN=path runs another build of the agent. QV_BENCH_RUNS sets how many times the agent and the bare read run (3).
# QV_BENCH_FLAGS adds agent options (for example --block-fanout, so that a
# replay faster than the metrics task loses no event).
# QV_BENCH_BACKEND=slow points the agent at a local backend that answers
# every request after 30 s (by default the backend address refuses
# connections): the capture's rate must not drop. The agent's wall time
# then includes its few seconds of grace for the backend at exit; the
# capture phase row shows the time from the start to the aggregator's last
# datagram (the metrics never wait for the backend).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-1000000}
conns=${2:-2000}
families=${3:-8}
wire=${4:-legacy}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" Release qv-mongo-query aggr_listen gen_capture pcap_read >/dev/null
b="$root/build/release"
# QV_BIN=path measures another build of the agent on the same capture.
bin=${QV_BIN:-$b/qv-mongo-query}
work=$(mktemp -d)
cleanup() {
  for p in ${backend:-} ${peer:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
"$b/bench/gen_capture" "$work/bench.pcap" "$pairs" "$conns" "$families" "$wire"

calc() { python3 -c "print($1)"; }

# QV_BENCH_METRICS_AGENT=1 runs the Go stand-in of the metrics agent on the
# link's socket (under a run directory of the benchmark's own) and reports
# the samples it decoded per run and per second of capture.
run_dir_flags=()
if [ "${QV_BENCH_METRICS_AGENT:-}" = 1 ]; then
  (cd "$root/tools/metricspeer" && GOCACHE="$work/gocache" GOPATH="$work/gopath" GOFLAGS=-mod=mod \
    go build -o "$work/metricspeer" .)
  mkdir -p "$work/run/qv-mongo-metrics_1"
  "$work/metricspeer" "$work/run/qv-mongo-metrics_1/ipc" >"$work/peer.out" 2>&1 &
  peer=$!
  for _ in $(seq 50); do grep -q LISTENING "$work/peer.out" && break; sleep 0.1; done
  run_dir_flags=(--run-dir "$work/run")
fi

api_uri=http://127.0.0.1:9
if [ "${QV_BENCH_BACKEND:-}" = slow ]; then
  python3 - >"$work/backend.out" <<'PY' &
import http.server, sys, time
class Slow(http.server.BaseHTTPRequestHandler):
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        time.sleep(30)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_PUT = do_POST = answer
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
PY
  backend=$!
  for _ in $(seq 50); do [ -s "$work/backend.out" ] && break; sleep 0.1; done
  api_uri="http://127.0.0.1:$(head -1 "$work/backend.out")"
fi

# Runs a command; prints wall seconds, CPU seconds and peak RSS (KiB).
# With ALIGN=1 it starts the command at 0.93 s past a whole second: the agent
# waits for the next whole second before it starts its tasks, and the wall
# time should not depend on when the run began (at most 0.07 s of it is
# that wait).
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
if os.environ.get("ALIGN") == "1":
    time.sleep((0.93 - time.time() % 1) % 1)
# The command's own usage (wait4), not that of everything the interpreter
# waited for (a version-manager shim starts helper processes, for one).
t = time.monotonic()
start = time.time()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = p.stderr.read()
_, status, ru = os.wait4(p.pid, 0)
wall = time.monotonic() - t
code = os.waitstatus_to_exitcode(status)
if code != 0:
    sys.stderr.write(err.decode(errors="replace"))
    sys.exit(code)
cpu = ru.ru_utime + ru.ru_stime
print(f"{wall:.3f} {cpu:.3f} {ru.ru_maxrss} {start:.3f}")
PY
}

# This machine's speed changes from one minute to the next, so the pair of
# runs (agent, then bare read right after it) is repeated; every run is
# printed, and the summary compares the fastest of each.
runs=${QV_BENCH_RUNS:-3}
row() { printf '%-34s %10s %10s %12s %14s\n' "$@"; }
row "run" "wall s" "cpu s" "peak KiB" "pairs/s"
best_agent="" best_bare="" lost=0 cpu_ratios=""
for r in $(seq "$runs"); do
  "$b/aggr_listen" --idle-ms=3000 >"$work/aggr.out" &
  listener=$!
  for _ in $(seq 50); do grep -q listening "$work/aggr.out" && break; sleep 0.1; done
  addr=$(sed -n 's/^listening on //p' "$work/aggr.out")
  read -r agent_wall agent_cpu agent_rss agent_start < <(ALIGN=1 measure "$bin" -config-file= --lock-dir "$work/lock" --api-token bench -fetch-config=false -api-uri="$api_uri" \
    --host-id 1 --log-type stderr --binding 127.0.0.1:27017 --dump-file "$work/bench.pcap" --aggr-uri "$addr" \
    "${run_dir_flags[@]}" ${QV_BENCH_FLAGS:-})
  wait "$listener" || true
  read -r bare_wall bare_cpu bare_rss _ < <(measure "$b/bench/pcap_read" "$work/bench.pcap")
  seen=$(sed -n 's/.* \([0-9]*\) queries seen/\1/p' "$work/aggr.out")
  [ "${seen:-0}" = "$pairs" ] || lost=1
  row "$r: bare libpcap read" "$bare_wall" "$bare_cpu" "$bare_rss" "$(calc "round($pairs / $bare_wall)")"
  row "$r: qv-mongo-query --dump-file" "$agent_wall" "$agent_cpu" "$agent_rss" "$(calc "round($pairs / $agent_wall)")"
  last=$(sed -n 's/^last datagram at //p' "$work/aggr.out")
  capture=$(calc "round($last - $agent_start, 3)")
  row "$r: capture phase" "$capture" "" "" "$(calc "round($pairs / $capture)")"
  if [ -n "${peer:-}" ]; then
    decoded=$(grep -c '^SAMPLE' "$work/peer.out" || true)
    this_run=$((decoded - ${decoded_before:-0}))
    decoded_before=$decoded
    echo "$r: samples decoded by the metrics agent: $this_run ($(calc "round($this_run / $capture)")/s of capture)"
  fi
  echo "$r: events counted by the aggregator: ${seen:-?} (expected $pairs, dropped $((pairs - ${seen:-0})))"
  if [ -z "$best_agent" ] || [ "$(calc "int($agent_wall < $best_agent)")" = 1 ]; then best_agent=$agent_wall; fi
  if [ -z "$best_bare" ] || [ "$(calc "int($bare_wall < $best_bare)")" = 1 ]; then best_bare=$bare_wall; fi
  # The CPU ratio of each agent run to the bare read right after it: the
  # figure the processor time asks for (the wall ratio above also holds
  # the agent's start, its wait for a whole second and its drain).
  ratio=$(calc "round($agent_cpu / $bare_cpu, 2)")
  cpu_ratios="${cpu_ratios:+$cpu_ratios, }$ratio"
done
# Query texts rendered in full: only for the events that are sampled (or
# logged, or matched against a pattern, neither of which a default run does).
# Counted in one more run with a probe on the renderer, where perf may place
# one (root); the sampler's own totals from the aggregator beside it.
render_at=$(nm "$bin" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_ZN2qv5mongo8FullText/ && !n++ {print $1}' || true)
if command -v perf >/dev/null && [ -n "$render_at" ] &&
   perf probe -q -x "$bin" --add "qv_render=0x$render_at" 2>/dev/null; then
  "$b/aggr_listen" --idle-ms=3000 >"$work/aggr.out" &
  listener=$!
  for _ in $(seq 50); do grep -q listening "$work/aggr.out" && break; sleep 0.1; done
  addr=$(sed -n 's/^listening on //p' "$work/aggr.out")
  perf stat -x, -e probe_qv:qv_render -o "$work/renders" "$bin" -config-file= --lock-dir "$work/lock" --api-token bench -fetch-config=false -api-uri="$api_uri" \
    --host-id 1 --log-type stderr --binding 127.0.0.1:27017 --dump-file "$work/bench.pcap" --aggr-uri "$addr" \
    "${run_dir_flags[@]}" ${QV_BENCH_FLAGS:-} 2>/dev/null
  wait "$listener" || true
  perf probe -q --del 'probe_qv:qv_render' || true
  renders=$(grep probe_qv "$work/renders" | cut -d, -f1)
  echo "query texts rendered: ${renders:-?} for $pairs events; $(grep '^sampler:' "$work/aggr.out")"
else
  echo "query texts rendered: not counted (needs perf and the right to place a probe)"
fi
if command -v tshark >/dev/null; then
  read -r ts_wall ts_cpu ts_rss _ < <(measure tshark -r "$work/bench.pcap" -d tcp.port==27017,mongo -Y mongo)
  row "tshark (mongo dissector)" "$ts_wall" "$ts_cpu" "$ts_rss" "$(calc "round($pairs / $ts_wall)")"
fi
printf 'fastest of %s: agent %s s (%.0f pairs/s), bare read %s s; agent / bare read time: %.1fx\n' \
  "$runs" "$best_agent" "$(calc "$pairs / $best_agent")" "$best_bare" "$(calc "$best_agent / $best_bare")"
echo "agent / bare read CPU, run by run: $cpu_ratios"
if [ "$lost" != 0 ]; then
  echo "some run did not count every event"
  exit 1
fi
