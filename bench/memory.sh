#!/usr/bin/env bash
# Memory after a burst: [connections] clients (200 by default) each send a
# request of about 1 MiB at once, so that all of them are buffered together;
# then the capture goes quiet (its pipe stays open) and the agent's resident
# size is read: the buffers were released, and the allocator must have handed
# their memory back. Prints the peak and the resident size after the burst.
#   bench/memory.sh [connections]
# QV_BIN=path measures another build of the agent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
conns=${1:-200}
"$root/scripts/build.sh" Release qv-mongo-query gen_capture >/dev/null
bin=${QV_BIN:-$root/build/release/qv-mongo-query}
gen="$root/build/release/bench/gen_capture"
work=$(mktemp -d)
agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$gen" "$work/burst.pcap" 0 "$conns" 1 burst >/dev/null
mkfifo "$work/feed"
"$bin" -config-file= -fetch-config=false --api-token t --host-id 7 --log-type stderr \
  --lock-dir "$work" --binding 127.0.0.1:27017 --dump-file "$work/feed" --dry-run 2>"$work/err" &
agent=$!
exec 3>"$work/feed"
cat "$work/burst.pcap" >&3
sleep 3
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
printf 'connections %s of 1 MiB: peak resident %d MB, resident after the burst %d MB\n' \
  "$conns" $((hwm / 1024)) $((rss / 1024))
exec 3>&-
wait "$agent" || true
agent=""
