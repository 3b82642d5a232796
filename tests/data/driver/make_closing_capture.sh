#!/usr/bin/env bash
# Records the closing capture: modern_server.py on loopback port 27117 with
# its endSessions replies held back 100 ms, driven by the MongoDB Node.js
# driver 6.x (closing_client.js), whose close() ends each connection before
# those replies arrive; its commands include failing ones.
#   closing_driver.pcap   the capture
#   closing_driver.oplog  every request the server handled, "<db> <command>"
# Needs tcpdump, npm and python3-pymongo, python3-snappy, python3-zstandard
# (Debian packages); runs as root for the capture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=27117
driver=mongodb@6.22.0
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
need=()
command -v tcpdump >/dev/null || need+=(tcpdump)
/usr/bin/python3 -c 'import pymongo, snappy, zstandard' 2>/dev/null || need+=(python3-pymongo python3-snappy python3-zstandard)
if [ ${#need[@]} -gt 0 ]; then apt-get update -qq && apt-get install -y -qq "${need[@]}"; fi
cp "$here/closing_client.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund "$driver" >/dev/null)

tcpdump -i lo --immediate-mode -B 65536 -U -w "$work/out.pcap" "tcp port $port" 2>/dev/null &
dump=$!
REPLY_DELAY_MS=100 OPLOG="$work/oplog" /usr/bin/python3 "$here/modern_server.py" $port &
server=$!
sleep 1.5
(cd "$work" && node closing_client.js $port)
sleep 1
kill -INT $dump
wait $dump || true
kill $server
wait $server 2>/dev/null || true
cp "$work/out.pcap" "$here/closing_driver.pcap"
cp "$work/oplog" "$here/closing_driver.oplog"
echo "wrote $here/closing_driver.pcap and $here/closing_driver.oplog"
