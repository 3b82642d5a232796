#!/usr/bin/env bash
# Records the legacy-protocol captures of clients that are not the Node.js
# driver, against server.js on loopback port 27117:
#   legacy_exhaust.pcap  exhaust_client.py (Debian's pymongo 3.11, server
#                        maxWireVersion 3): a query with the Exhaust flag,
#                        answered by a stream of replies
#   legacy_writes.pcap   mgo_client (Debian's golang-gopkg-mgo.v2, server
#                        maxWireVersion 0): legacy writes with getlasterror
# Each with the server's log of every request it handled (<name>.oplog).
# Usage: make_legacy_capture.sh [exhaust|writes] (default: both). Needs
# tcpdump, npm, python3-pymongo and golang-gopkg-mgo.v2-dev (installed when
# missing); runs as root for the capture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=27117
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
need=()
command -v tcpdump >/dev/null || need+=(tcpdump)
command -v npm >/dev/null || need+=(npm)
[ -d /usr/share/gocode/src/gopkg.in/mgo.v2 ] || need+=(golang-gopkg-mgo.v2-dev)
/usr/bin/python3 -c 'import pymongo' 2>/dev/null || need+=(python3-pymongo)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
cp "$here/server.js" "$work/"
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund bson@1.0.9 >/dev/null)
mkdir -p "$work/gopath/src/mgoclient"
cp "$here/mgo_client/main.go" "$work/gopath/src/mgoclient/"
(cd "$work/gopath/src/mgoclient" && GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" \
  GOCACHE="$work/gocache" go build -o "$work/mgo_client" .)

record() {  # name wire client...
  local name=$1 wire=$2
  shift 2
  rm -f "$work/out.pcap" "$work/oplog"
  tcpdump -i lo --immediate-mode -B 65536 -U -w "$work/out.pcap" "tcp port $port" 2>/dev/null &
  local dump=$!
  (cd "$work" && MAX_WIRE=$wire OPLOG="$work/oplog" node server.js $port) &
  local server=$!
  sleep 1.5
  "$@" $port
  sleep 1
  kill -INT $dump
  wait $dump || true
  kill $server
  wait $server 2>/dev/null || true
  cp "$work/out.pcap" "$here/$name.pcap"
  cp "$work/oplog" "$here/$name.oplog"
  echo "wrote $here/$name.pcap and $name.oplog"
}

what=${1:-both}
[ "$what" = writes ] || record legacy_exhaust 3 /usr/bin/python3 "$here/exhaust_client.py"
[ "$what" = exhaust ] || record legacy_writes 0 "$work/mgo_client"
