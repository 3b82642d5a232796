#!/usr/bin/env bash
# Records the modern-protocol capture: modern_server.py (OP_MSG, maxWireVersion
# 17) on loopback port 27117, driven by the MongoDB Node.js driver 6.x
# (modern_client.js, plain and with zlib) and by Debian's pymongo
# (modern_client.py, with snappy and with zstd), one after the other.
#   modern_driver.pcap   the capture
#   modern_driver.oplog  every request the server handled, "<db> <command>"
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
cp "$here/modern_client.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund "$driver" >/dev/null)

tcpdump -i lo --immediate-mode -B 65536 -U -w "$work/out.pcap" "tcp port $port" 2>/dev/null &
dump=$!
OPLOG="$work/oplog" /usr/bin/python3 "$here/modern_server.py" $port &
server=$!
sleep 1.5
(cd "$work" && node modern_client.js $port)
(cd "$work" && node modern_client.js $port zlib)
/usr/bin/python3 "$here/modern_client.py" $port snappy
/usr/bin/python3 "$here/modern_client.py" $port zstd
sleep 1
kill -INT $dump
wait $dump || true
kill $server
wait $server 2>/dev/null || true
cp "$work/out.pcap" "$here/modern_driver.pcap"
cp "$work/oplog" "$here/modern_driver.oplog"
echo "wrote $here/modern_driver.pcap and $here/modern_driver.oplog"
