#!/usr/bin/env bash
# Records legacy_driver.pcap: the MongoDB Node.js driver 2.2.36 running
# client.js against server.js on loopback port 27117. Needs tcpdump and npm
# (Debian packages tcpdump, nodejs, npm); runs as root for the capture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=27117
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
command -v tcpdump >/dev/null || { apt-get update -qq && apt-get install -y -qq tcpdump; }
cp "$here/server.js" "$here/client.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund mongodb@2.2.36 bson@1.0.9 >/dev/null)
tcpdump -i lo --immediate-mode -B 65536 -U -w "$work/out.pcap" "tcp port $port" 2>/dev/null &
dump=$!
(cd "$work" && node server.js $port) &
server=$!
sleep 1.5
(cd "$work" && node client.js $port)
sleep 1
kill -INT $dump
wait $dump || true
kill $server
cp "$work/out.pcap" "$here/legacy_driver.pcap"
echo "wrote $here/legacy_driver.pcap"
