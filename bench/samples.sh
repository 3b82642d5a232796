#!/usr/bin/env bash
# The samples' hand-over to the metrics agent at a steady rate: a capture of
# many query families fed to qv-mongo-query through a FIFO at RATE pairs a
# second (bench/pace.py), the Go stand-in of the metrics agent reading the
# link, and sampling set so that every family is sampled once a second
# (about one sample per request when there are as many families as requests
# a second). Prints the samples the sampler queued, those the queue refused
# and those the peer decoded, per run.
#
#   bench/samples.sh [rate=50000] [seconds=10] [families=rate] [runs=2]
# QV_BIN=path runs another build of the agent (QV_BIN2 a second one,
# interleaved with the first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rate=${1:-50000}
secs=${2:-10}
families=${3:-$rate}
runs=${4:-2}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" Release qv-mongo-query aggr_listen gen_capture >/dev/null
b="$root/build/release"
bins=("${QV_BIN:-$b/qv-mongo-query}")
[ -n "${QV_BIN2:-}" ] && bins+=("$QV_BIN2")
work=$(mktemp -d)
cleanup() {
  for p in ${peer:-} ${agent:-} ${pacer:-}; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
pairs=$((rate * secs))
"$b/bench/gen_capture" "$work/s.pcap" "$pairs" 200 "$families" legacy >/dev/null
(cd "$root/tools/metricspeer" && GOCACHE="$work/gocache" GOPATH="$work/gopath" GOFLAGS=-mod=mod \
  go build -o "$work/metricspeer" .)
printf '%-6s %-40s %10s %10s %10s %10s\n' run agent queued refused decoded lost
for r in $(seq "$runs"); do
  for bin in "${bins[@]}"; do
    rm -rf "$work/run" && mkdir -p "$work/run/qv-mongo-metrics_1"
    "$work/metricspeer" "$work/run/qv-mongo-metrics_1/ipc" >"$work/peer.out" 2>&1 &
    peer=$!
    for _ in $(seq 50); do grep -q LISTENING "$work/peer.out" && break; sleep 0.1; done
    "$b/aggr_listen" --idle-ms=3000 >"$work/aggr.out" 2>&1 &
    listener=$!
    for _ in $(seq 50); do grep -q listening "$work/aggr.out" && break; sleep 0.1; done
    addr=$(sed -n 's/^listening on //p' "$work/aggr.out")
    rm -f "$work/fifo" && mkfifo "$work/fifo"
    "$bin" -config-file= --lock-dir "$work/lock" --api-token bench -fetch-config=false \
      -api-uri=http://127.0.0.1:9 --host-id 1 --log-type stderr --binding 127.0.0.1:27017 \
      --dump-file "$work/fifo" --aggr-uri "$addr" --run-dir "$work/run" \
      --sample-interval 1 --sample-min-family-time 0 --max-sample-slots 45805 \
      ${QV_BENCH_FLAGS:-} 2>"$work/agent.err" &
    agent=$!
    python3 "$root/bench/pace.py" "$work/s.pcap" "$work/fifo" "$rate"
    wait "$agent" || { tail -5 "$work/agent.err"; exit 1; }
    agent=""
    wait "$listener" || true
    sleep 0.5
    kill "$peer" 2>/dev/null || true
    wait "$peer" 2>/dev/null || true
    peer=""
    queued=$(sed -n 's/^sampler:.* samples_sent=\([0-9]*\).*/\1/p' "$work/aggr.out")
    refused=$(sed -n 's/^sampler:.* samples_failedsend=\([0-9]*\).*/\1/p' "$work/aggr.out")
    decoded=$(grep -c '^SAMPLE' "$work/peer.out" || true)
    printf '%-6s %-40s %10s %10s %10s %10s\n' "$r" "$bin" \
      "$queued" "$refused" "$decoded" "$((queued + refused - decoded))"
  done
done
