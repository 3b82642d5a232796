#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it.
#
# Without arguments: a first run that needs nothing configured, on the
# project's recording of real MongoDB drivers
# (tests/data/driver/modern_driver.pcap): first the offline report of its
# top query families (texts, counts, latency percentiles, errors), then the
# agent itself on the same file, sending its per-second query metrics to a
# local aggregator stand-in, which prints them as a table.
# With arguments: they are passed to qv-mongo-query as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" Release qv-mongo-query aggr_listen >/dev/null
bin="$root/build/release/qv-mongo-query"
if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi
capture="$root/tests/data/driver/modern_driver.pcap"
echo "== qv-mongo-query report --top 10 on tests/data/driver/modern_driver.pcap"
"$bin" report --binding 127.0.0.1:27117 --top 10 "$capture"
html="$root/build/report.html"
"$bin" report --binding 127.0.0.1:27117 --top 0 --series --format html "$capture" >"$html"
echo
out=$(mktemp)
lockdir=$(mktemp -d)
trap 'rm -rf "$out" "$lockdir"' EXIT
"$root/build/release/aggr_listen" --idle-ms=1500 >"$out" &
listener=$!
for _ in $(seq 50); do grep -q listening "$out" && break; sleep 0.1; done
addr=$(sed -n 's/^listening on //p' "$out")
echo "== qv-mongo-query on tests/data/driver/modern_driver.pcap, sending to $addr"
"$bin" -config-file= --api-token demo --host-id 1 --log-type stderr --lock-dir "$lockdir" \
  --binding 127.0.0.1:27117 --dump-file "$capture" \
  --aggr-uri "$addr"
wait "$listener"
echo
echo "== what the aggregator received"
tail -n +2 "$out"
echo
echo "== the same report as a page (open it in a browser): $html"
