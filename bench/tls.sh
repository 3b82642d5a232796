#!/usr/bin/env bash
# What TLS capture costs: a TLS workload on loopback (the project's
# MongoDB-speaking server, tests/data/driver/modern_server.py, with TLS
# through Python's ssl module, and pymongo clients doing find_one round
# trips as fast as they can), run without an agent, with the agent and TLS
# capture off, and with TLS capture on, interleaved, `rounds` times.
# For each: operations per second, the server's CPU per operation, and the
# agent's CPU per operation.
#
#   bench/tls.sh [operations per client=20000] [clients=2] [rounds=3]
#
# Needs root (or the rights TLS capture needs) and python3-pymongo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ops=${1:-20000}
clients=${2:-2}
rounds=${3:-3}
"$root/scripts/setup.sh" >/dev/null
"$root/scripts/build.sh" Release qv-mongo-query >/dev/null
bin="$root/build/release/qv-mongo-query"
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
TLS_CERT=tls.pem TLS_KEY=tls.key /usr/bin/python3 "$root/tests/data/driver/modern_server.py" "$port" &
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
  local s0 s1 t0 t1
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
  if [ -n "$agent" ]; then
    a1=$(cpu "$agent")
    kill -TERM "$agent"
    wait "$agent" || true
  fi
  local n=$((ops * clients))
  awk -v m="$mode" -v n="$n" -v w="$(echo "$t1 - $t0" | bc)" -v s="$(echo "$s1 - $s0" | bc)" \
    -v a="$(echo "$a1 - $a0" | bc)" 'BEGIN {
      printf "%-14s %10d %10.0f %14.1f %14.2f\n", m, n, n / w, s * 1e6 / n, a * 1e6 / n }'
}

printf "%-14s %10s %10s %14s %14s\n" "agent" "ops" "ops/s" "server us/op" "agent us/op"
for r in $(seq "$rounds"); do
  run none
  run off
  run auto
done
