#!/usr/bin/env bash
# Do two builds of the agent say the same? Runs each on the same inputs and
# compares, input by input:
#   - the aggregator's datagram lines (text form), sorted, and the totals of
#     every counter ("d") over the run (how a second's counts split between
#     two wall-clock seconds depends on timing, not on the code);
#   - the decoder's debug lines (time and process id left out);
#   - the query log (CSV);
#   - the offline report, as JSON and as text.
# Inputs: the shared captures, the driver recordings and generated captures
# (legacy and OP_MSG, 3,000 families over 3,000 connections, and more
# connections than --max-conn keeps, so that connections are dropped for
# others); the driver recordings once more with room for two connections.
#
#   bench/same_outputs.sh OLD_BIN NEW_BIN
# Prints one line per input and output, and exits 1 when any differ (the
# differing files stay in the work directory it names).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$1
new=$2
b="$root/build/release"
"$root/scripts/build.sh" Release gen_capture >/dev/null
work=$(mktemp -d)
echo "work directory: $work"

# Each input: a name, the capture, and options for the agent.
inputs=()
for f in "$root"/../shared/captures/*.pcap "$root"/tests/data/driver/*.pcap; do
  inputs+=("$(basename "$f" .pcap)|$f|")
done
for f in "$root"/tests/data/driver/*.pcap; do
  inputs+=("$(basename "$f" .pcap)-2conns|$f|--max-conn 2")
done
"$b/bench/gen_capture" "$work/legacy.pcap" 100000 2000 64 legacy >/dev/null
"$b/bench/gen_capture" "$work/opmsg.pcap" 100000 2000 64 opmsg >/dev/null
"$b/bench/gen_capture" "$work/many.pcap" 30000 3000 3000 legacy >/dev/null
"$b/bench/gen_capture" "$work/churn.pcap" 40000 8000 1000 opmsg >/dev/null
inputs+=("legacy|$work/legacy.pcap|" "opmsg|$work/opmsg.pcap|" "many|$work/many.pcap|"
  "churn|$work/churn.pcap|")
bindings=0.0.0.0:27017,0.0.0.0:27018,0.0.0.0:27117

# The datagrams of one run, as they arrived, until none came for 2 s.
listen() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(2.0)
with open(sys.argv[1], "wb") as out:
    while True:
        try:
            out.write(s.recv(65536) + b"\n")
        except socket.timeout:
            break
PY
}

run() {  # BIN INPUT OUTDIR [agent options]
  local bin=$1 in=$2 out=$3
  shift 3
  mkdir -p "$out"
  listen "$out/datagrams" >"$out/port" &
  local l=$!
  for _ in $(seq 50); do [ -s "$out/port" ] && break; sleep 0.1; done
  rm -rf "$work/lock"
  "$bin" -config-file= --lock-dir "$work/lock" --api-token bench -fetch-config=false \
    -api-uri=http://127.0.0.1:9 --host-id 1 --log-type stderr --binding "$bindings" \
    --dump-file "$in" --aggr-uri "127.0.0.1:$(cat "$out/port")" --query-log "$out/querylog" \
    "$@" >/dev/null 2>/dev/null || true
  wait "$l"
  { grep -v "^$" "$out/datagrams" || true; } | sort >"$out/lines"
  awk '$NF == "d" { s[$2] += $3 } END { for (k in s) print k, s[k] }' "$out/lines" | sort >"$out/totals"
  # The decoder's debug lines, grouped by connection (stable: each
  # connection's in their order; the order in which the connections still
  # open at the end are closed follows the table's per-process hash); only
  # the small inputs (a generated capture gives millions).
  if [ "$(stat -c %s "$in")" -lt 2000000 ]; then
    rm -rf "$work/lock"
    "$bin" -config-file= --lock-dir "$work/lock" --api-token bench -fetch-config=false \
      -api-uri=http://127.0.0.1:9 --host-id 1 --log-type stderr --binding "$bindings" \
      --dump-file "$in" --dry-run --log-level 6 "$@" 2>&1 >/dev/null |
      sed -n 's/^[0-9/]* [0-9:.]* \[DEBUG\] \(pid\[[0-9]*\] \)\{0,1\}\({.*\)/\2/p' |
      sort -s -t'}' -k1,1 >"$out/debug" || true
  else
    : >"$out/debug"
  fi
  "$bin" report --binding "$bindings" --format json "$in" >"$out/report.json" 2>&1 || true
  "$bin" report --binding "$bindings" "$in" >"$out/report.txt" 2>&1 || true
}

status=0
for spec in "${inputs[@]}"; do
  IFS='|' read -r name in flags <<<"$spec"
  # shellcheck disable=SC2086 # the options are words
  run "$old" "$in" "$work/old/$name" $flags
  # shellcheck disable=SC2086
  run "$new" "$in" "$work/new/$name" $flags
  line="$name:"
  for o in lines totals debug querylog report.json report.txt; do
    if cmp -s "$work/old/$name/$o" "$work/new/$name/$o"; then
      line+=" $o same"
    else
      line+=" $o DIFFERENT"
      status=1
    fi
  done
  echo "$line ($(wc -l <"$work/new/$name/lines") datagram lines, $(wc -l <"$work/new/$name/debug") debug lines)"
done
if [ "$status" = 0 ]; then
  echo "all outputs the same"
  rm -rf "$work"
else
  echo "some outputs differ: see $work/old and $work/new"
fi
exit "$status"
