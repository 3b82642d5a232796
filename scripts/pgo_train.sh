#!/usr/bin/env bash
# Runs the instrumented agent of an instrumented build (QV_PROFILE=generate)
# on the work its profile should describe, and leaves the profile the
# Release build is optimised with (see scripts/build.sh).
# Usage: scripts/pgo_train.sh TRAIN_DIR PROFILE_DIR
#
# The work: the agent's whole pipeline (a dry run: decoded, aggregated and
# sampled, nothing sent) on generated captures of each wire form, with few
# and with thousands of connections and families (sizes and mixes other than
# the benchmarks' own; "many" has more connections than the default
# --max-conn, so connections are also dropped and started again), on the
# recordings of real drivers, and the offline report of one of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
train=$1
prof=$2
work="$train/training"
mkdir -p "$work"
# name pairs connections families wire
specs=(
  "legacy 30000 300 24 legacy"
  "opmsg 30000 300 24 opmsg"
  "snappy 3000 60 8 snappy"
  "zlib 3000 60 8 zlib"
  "zstd 3000 60 8 zstd"
  "many 40000 12000 3000 legacy"
  "many-opmsg 10000 3000 1000 opmsg"
)
rm -f "$work"/*.pcap.part
for s in "${specs[@]}"; do
  read -r name pairs conns families wire <<<"$s"
  # Kept between trainings under a name that says what the capture holds.
  c="$work/$name-$pairs-$conns-$families-$wire.pcap"
  if [ ! -f "$c" ]; then
    "$train/bench/gen_capture" "$c.part" "$pairs" "$conns" "$families" "$wire" >/dev/null
    mv "$c.part" "$c"
  fi
done
# The captures' making (the generator is instrumented too) is no part of it.
rm -rf "$prof"
mkdir -p "$prof"
agent() {
  rm -rf "$work/lock"
  "$train/qv-mongo-query" -config-file= --lock-dir "$work/lock" --api-token training \
    -fetch-config=false -api-uri=http://127.0.0.1:9 --host-id 1 --log-type stderr \
    --binding 127.0.0.1:27017,127.0.0.1:27117 --dry-run "$@" >/dev/null 2>"$work/agent.err" || {
    cat "$work/agent.err" >&2
    echo "pgo_train.sh: the instrumented agent failed on $*" >&2
    exit 1
  }
}
for s in "${specs[@]}"; do
  read -r name pairs conns families wire <<<"$s"
  agent --dump-file "$work/$name-$pairs-$conns-$families-$wire.pcap"
done
for c in "$root"/tests/data/driver/*.pcap; do
  agent --dump-file "$c"
done
"$train/qv-mongo-query" report --binding 27017,27117 --top 10 \
  "$root/tests/data/driver/modern_driver.pcap" >/dev/null
touch "$prof/trained"
