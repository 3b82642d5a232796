#!/usr/bin/env bash
# Records the project's real-driver captures: the MongoDB Node.js driver
# 2.2.36 running a workload against server.js on loopback port 27117.
#   legacy_driver.pcap     client.js, one operation at a time
#   pipelined_driver.pcap  pipelined_client.js, hundreds of operations at once
#                          on two connections with Nagle on; the server's log
#                          of every request it handled is pipelined_driver.oplog
# Usage: make_capture.sh [legacy|pipelined] (default: both). Needs tcpdump and
# npm (Debian packages tcpdump, nodejs, npm); runs as root for the capture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=27117
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
command -v tcpdump >/dev/null || { apt-get update -qq && apt-get install -y -qq tcpdump; }
cp "$here/server.js" "$here/client.js" "$here/pipelined_client.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund mongodb@2.2.36 bson@1.0.9 >/dev/null)

record() {  # name client
  local name=$1 client=$2
  rm -f "$work/out.pcap" "$work/oplog"
  tcpdump -i lo --immediate-mode -B 65536 -U -w "$work/out.pcap" "tcp port $port" 2>/dev/null &
  local dump=$!
  (cd "$work" && OPLOG="$work/oplog" node server.js $port) &
  local server=$!
  sleep 1.5
  (cd "$work" && node "$client" $port)
  sleep 1
  kill -INT $dump
  wait $dump || true
  kill $server
  wait $server 2>/dev/null || true
  cp "$work/out.pcap" "$here/$name.pcap"
  echo "wrote $here/$name.pcap"
  if [ "$name" = pipelined_driver ]; then
    cp "$work/oplog" "$here/$name.oplog"
    echo "wrote $here/$name.oplog"
  fi
}

what=${1:-both}
[ "$what" = pipelined ] || record legacy_driver client.js
[ "$what" = legacy ] || record pipelined_driver pipelined_client.js
