#!/usr/bin/env bash
# Instructions per request/reply pair, counted by callgrind: the stable
# figure on a machine whose speed changes from minute to minute.
#
#   bench/instructions.sh [pairs=50000] [connections=2000] [families=64] [segments=1]
#
# For each wire form (legacy, OP_MSG) the whole agent (a dry run: nothing is
# sent, everything is decoded, aggregated and sampled) reads a capture of
# `pairs` pairs and one of 10; the difference over the difference in pairs is
# the cost of one pair, the 10-pair run's total is the cost of starting and
# stopping. Then the decoder alone (the per-connection message handler).
# With `segments` > 1 each reply (OP_MSG only) carries about that many
# full-size segments of documents and comes in them: the cost of a message
# over many segments.
# QV_BIN=path measures another build of the agent on the same captures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-50000}
conns=${2:-2000}
families=${3:-64}
segments=${4:-1}
"$root/scripts/setup.sh" >/dev/null
"$root/scripts/build.sh" Release qv-mongo-query gen_capture >/dev/null
b="$root/build/release"
bin=${QV_BIN:-$b/qv-mongo-query}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of one run (all threads), optionally only inside one
# function and what it calls.
count() {
  local capture=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" "$bin" -config-file= \
    --lock-dir "$work/lock" --api-token bench -fetch-config=false -api-uri=http://127.0.0.1:9 \
    --host-id 1 --log-type stderr --binding 127.0.0.1:27017 --dump-file "$capture" \
    --dry-run >/dev/null 2>"$work/cg.err" || { cat "$work/cg.err" >&2; exit 1; }
  sed -n 's/^summary: //p;s/^totals: //p' "$work/cg.out" | head -1
}

wires=(legacy opmsg)
# Replies over several segments: OP_MSG only (a legacy reply is read from
# its head), and the cost per KiB of reply beside.
[ "$segments" -gt 1 ] && wires=(opmsg)
printf '%-8s %14s %14s %16s %16s\n' wire "start+stop" "per pair" "decoder/pair" "pairs measured"
for wire in "${wires[@]}"; do
  "$b/bench/gen_capture" "$work/big.pcap" "$pairs" "$conns" "$families" "$wire" "$segments" >/dev/null
  "$b/bench/gen_capture" "$work/small.pcap" 10 10 "$families" "$wire" "$segments" >/dev/null
  big=$(count "$work/big.pcap")
  small=$(count "$work/small.pcap")
  decode=(--collect-atstart=no '--toggle-collect=qv::mongo::MongoDBConnectionState::OnData*')
  dbig=$(count "$work/big.pcap" "${decode[@]}")
  dsmall=$(count "$work/small.pcap" "${decode[@]}")
  printf '%-8s %14s %14.0f %16.0f %16s\n' "$wire" "$small" \
    "$(python3 -c "print(($big - $small) / ($pairs - 10))")" \
    "$(python3 -c "print(($dbig - $dsmall) / ($pairs - 10))")" "$pairs"
done
