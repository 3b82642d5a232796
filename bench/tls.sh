#!/usr/bin/env bash
# What TLS capture costs: a TLS workload on loopback (the project's
# MongoDB-speaking server, tests/data/driver/modern_server.py, with TLS
# through Python's ssl module, and pymongo clients doing find_one round
# trips as fast as they can), run without an agent, with the agent and TLS
# capture off, and with TLS capture on, interleaved, `rounds` times.
# For each: operations per second, the server's CPU per operation, the
# agent's CPU per operation, and what a socket call of an unrelated process
# costs meanwhile (a write and a read on a socket pair, in a loop of its
# own, timed while the workload runs: the host-wide cost of hooks on the
# host's socket calls).
#
#   bench/tls.sh [operations per client=20000] [clients=2] [rounds=3]
#
# QV_TLS_SERVER=threaded runs the server's thread-per-connection design
# (socket BIOs, each message's header read in a call of its own) instead of
# its event loop (memory BIOs). QV_BIN measures another build of the agent.
# Needs root (or the rights TLS capture needs) and python3-pymongo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ops=${1:-20000}
clients=${2:-2}
rounds=${3:-3}
"$root/scripts/setup.sh" >/dev/null
bin=${QV_BIN:-}
if [ -z "$bin" ]; then
  "$root/scripts/build.sh" Release qv-mongo-query >/dev/null
  bin="$root/build/release/qv-mongo-query"
fi
threaded=""
[ "${QV_TLS_SERVER:-}" = threaded ] && threaded=1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.pem -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
port=$((29000 + RANDOM % 1000))
cat >neighbour.c <<'C'
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
// Loops a write and a read on a socket pair until its standard input
// closes; then prints the nanoseconds per call.
int main(void) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  char b = 0;
  long n = 0;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;; n += 2) {
    if ((n & 0xffff) == 0) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(0, &fds);
      struct timeval zero = {0, 0};
      if (select(1, &fds, NULL, NULL, &zero) > 0) break;
    }
    if (write(sv[0], &b, 1) != 1 || read(sv[1], &b, 1) != 1) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.0f\n", ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / n);
  return 0;
}
C
cc -O2 -o neighbour neighbour.c
THREADED=$threaded TLS_CERT=tls.pem TLS_KEY=tls.key /usr/bin/python3 "$root/tests/data/driver/modern_server.py" "$port" &
server=$!
pids+=("$server")
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
cat >client.py <<EOF
import sys, pymongo
c = pymongo.MongoClient("mongodb://127.0.0.1:$port/?directConnection=true&tls=true&tlsCAFile=$work/tls.pem")
t = c.bench["t" + sys.argv[1]]
t.replace_one({"_id": 1}, {"v": "x" * 100}, upsert=True)
for i in range($ops):
    t.find_one({"_id": 1})
c.close()
EOF

# CPU seconds (user + system) of a process so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

run() {
  local mode=$1 agent="" a0=0 a1=0
  if [ "$mode" != none ]; then
    mkdir -p "$work/lock"
    "$bin" -config-file= --lock-dir "$work/lock" -fetch-config=false -api-uri=http://127.0.0.1:9 \
      --api-token t --host-id 1 --log-type stderr --binding "127.0.0.1:$port" --capture-device lo \
      --dry-run --tls-capture "$mode" 2>"$work/agent.log" &
    agent=$!
    pids+=("$agent")
    for _ in $(seq 100); do grep -q "Applying filter" "$work/agent.log" && break; sleep 0.05; done
    if [ "$mode" = auto ]; then
      for _ in $(seq 100); do grep -q "following server process" "$work/agent.log" && break; sleep 0.05; done
      grep -q "following server process" "$work/agent.log" || { grep -i tls "$work/agent.log"; exit 1; }
    fi
    sleep 0.5
    a0=$(cpu "$agent")
  fi
  local s0 s1 t0 t1 nb
  # The neighbour runs while the clients do, until its pipe closes.
  exec 7> >(./neighbour >"$work/neighbour.out")
  s0=$(cpu "$server")
  t0=$(date +%s.%N)
  local cl=()
  for c in $(seq "$clients"); do
    /usr/bin/python3 client.py "$c" &
    cl+=($!)
  done
  for p in "${cl[@]}"; do wait "$p"; done
  t1=$(date +%s.%N)
  s1=$(cpu "$server")
  exec 7>&-
  for _ in $(seq 100); do [ -s "$work/neighbour.out" ] && break; sleep 0.05; done
  nb=$(cat "$work/neighbour.out")
  rm -f "$work/neighbour.out"
  if [ -n "$agent" ]; then
    a1=$(cpu "$agent")
    kill -TERM "$agent"
    wait "$agent" || true
  fi
  local n=$((ops * clients))
  awk -v m="$mode" -v n="$n" -v w="$(echo "$t1 - $t0" | bc)" -v s="$(echo "$s1 - $s0" | bc)" \
    -v a="$(echo "$a1 - $a0" | bc)" -v nb="${nb:-?}" 'BEGIN {
      printf "%-14s %10d %10.0f %14.1f %14.2f %14s\n", m, n, n / w, s * 1e6 / n, a * 1e6 / n, nb }'
}

printf "%-14s %10s %10s %14s %14s %14s\n" "agent" "ops" "ops/s" "server us/op" "agent us/op" "neighbour ns"
for r in $(seq "$rounds"); do
  run none
  run off
  run auto
done
