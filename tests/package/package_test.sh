#!/usr/bin/env bash
# The Debian package on this machine: built from the build directory,
# installed with dpkg, checked from the installed paths, purged again.
# Checks: the files, the system user and the rights on the configuration;
# --version and the report on the shipped recording; systemd-analyze verify
# on the unit; the manual page listing every option; live capture as the
# package's user with the unit's two capture capabilities (a real exchange on
# loopback reaches the aggregator stand-in), and a clear error without them;
# TLS capture as that user with all of the unit's capabilities.
#
# usage: package_test.sh BUILD_DIR AGGR_LISTEN   (exit 77: skipped)
set -euo pipefail
build=$1
aggr=$2
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for c in dpkg cpack systemd-analyze setpriv python3; do
  command -v "$c" >/dev/null || skip "no $c"
done
if dpkg-query -W -f='${Status}' qv-mongo-query 2>/dev/null | grep -q "install ok installed"; then
  skip "qv-mongo-query is installed on this machine already; not touching it"
fi
tmp=$(mktemp -d)
chmod 0755 "$tmp"  # the package's user reaches its lock directory in it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  dpkg --purge qv-mongo-query >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null
deb=$(ls "$tmp"/pkg/qv-mongo-query_*_amd64.deb)
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"

bin=/usr/sbin/qv-mongo-query
[ -x "$bin" ] || fail "$bin missing"
getent passwd qv-mongo-query >/dev/null || fail "no system user"
[ "$(stat -c '%U:%G %a' /etc/quorvane/qv-mongo-query.conf)" = "root:qv-mongo-query 640" ] ||
  fail "configuration rights: $(stat -c '%U:%G %a' /etc/quorvane/qv-mongo-query.conf)"
for d in /var/log/quorvane /run/quorvane /run/lock/quorvane; do
  [ "$(stat -c %U "$d")" = qv-mongo-query ] || fail "$d is not the agent's"
done
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' /etc/quorvane/qv-mongo-query.conf ||
  fail "the configuration is not JSON"

"$bin" --version | grep -q "^qv-mongo-query version " || fail "--version"
report=$("$bin" report --binding 127.0.0.1:27117 --top 3 /usr/share/doc/qv-mongo-query/modern_driver.pcap)
grep -q "176 operations in 72 families" <<<"$report" || fail "report: $report"
grep -q "^#1 hello(" <<<"$report" || fail "report names queries by their text: $report"

verify=$(systemd-analyze verify /usr/lib/systemd/system/qv-mongo-query.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify said: $verify"
# Hardened to an exposure of 3.0 or less; a configuration error (status 1)
# is not restarted in a loop.
unit=/usr/lib/systemd/system/qv-mongo-query.service
security=$(systemd-analyze security --offline=true "$unit" 2>&1 | grep "Overall exposure") ||
  fail "systemd-analyze security: no verdict"
systemd-analyze security --offline=true --threshold=30 "$unit" >/dev/null 2>&1 || fail "$security"
grep -qx "RestartPreventExitStatus=1" "$unit" || fail "the unit restarts after a configuration error"
# Debian's package documents.
[ -s /usr/share/doc/qv-mongo-query/copyright ] || fail "no copyright file"
changelog=$(zcat /usr/share/doc/qv-mongo-query/changelog.Debian.gz)
version=$(dpkg-query -W -f='${Version}' qv-mongo-query)
head -1 <<<"$changelog" | grep -qF "qv-mongo-query ($version)" ||
  fail "the changelog's newest entry is not $version: $(head -1 <<<"$changelog")"

page=$(zcat /usr/share/man/man8/qv-mongo-query.8.gz)
grep -q '^\.TH QV\\-MONGO\\-QUERY 8' <<<"$page" || fail "manual page header"
grep -q '^\.nh' <<<"$page" || fail "manual page hyphenates option names"
grep -qF '/usr/share/doc/qv\-mongo\-query/report.schema.json' <<<"$page" ||
  fail "manual page does not point at the installed schema"
! grep -q 'docs/report' <<<"$page" || fail "manual page names a path of the source tree"
for opt in $("$bin" -help | sed -n 's/^  -\([a-z0-9-]*\)=.*/\1/p'); do
  grep -qF "\\fB\\-${opt//-/\\-}\\fR" <<<"$page" || fail "manual page lacks -$opt"
done

# Live capture as the package's user: with the unit's capabilities it
# reports the exchange; without them it says what is missing.
port=$((27000 + RANDOM % 1000))
mkdir -p "$tmp/lock" && chown qv-mongo-query "$tmp/lock"  # not the installed one: a test leaves it alone
as_user=(setpriv --reuid=qv-mongo-query --regid=qv-mongo-query --clear-groups)
agent_args=(-config-file= --api-token t --host-id 1 --log-type stderr --lock-dir "$tmp/lock"
  --binding "127.0.0.1:$port" -fetch-config=false -api-uri=http://127.0.0.1:9 --capture-device lo)
if "${as_user[@]}" "$bin" "${agent_args[@]}" >"$tmp/denied.err" 2>&1; then fail "capture without capabilities started"; fi
grep -q "needs the capabilities CAP_NET_RAW and CAP_NET_ADMIN" "$tmp/denied.err" ||
  fail "no clear error without capabilities: $(cat "$tmp/denied.err")"

"$aggr" --idle-ms=2000 >"$tmp/aggr.out" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$tmp/aggr.out" && break; sleep 0.1; done
addr=$(sed -n 's/^listening on //p' "$tmp/aggr.out")
# (setpriv runs the agent in its own place: $! is the agent.)
"${as_user[@]}" --inh-caps=+net_raw,+net_admin --ambient-caps=+net_raw,+net_admin \
  "$bin" "${agent_args[@]}" --aggr-uri "$addr" >"$tmp/live.err" 2>&1 &
agent=$!
pids+=("$agent")
for _ in $(seq 100); do grep -q "Applying filter" "$tmp/live.err" && break; sleep 0.1; done
sleep 0.5
python3 "$(dirname "$0")/mongo_exchange.py" "$port" 5 0.1
sleep 1.2
kill -TERM "$agent"
wait "$agent" || fail "the agent's status after SIGTERM: $? ($(tail -3 "$tmp/live.err"))"
wait "${pids[0]}" || true
grep -q " 5 queries seen" "$tmp/aggr.out" || fail "live capture: $(head -3 "$tmp/aggr.out"); $(tail -5 "$tmp/live.err")"

# TLS capture as the package's user with exactly the rights of the unit and
# its shipped drop-in, against a TLS server of another user (root): the
# server is found and followed, and its operations reach the aggregator.
# Skipped where this machine has no BTF or this script lacks CAP_BPF (no
# BPF program can be loaded), or pymongo is missing.
dropin=/usr/share/doc/qv-mongo-query/tls-capture.conf
[ -s "$dropin" ] || fail "no $dropin"
mkdir -p /etc/systemd/system/qv-mongo-query.service.d
cp "$dropin" /etc/systemd/system/qv-mongo-query.service.d/tls-capture.conf
verify=$(systemd-analyze verify qv-mongo-query.service 2>&1 | grep -v 'is not executable' || true)
rm -rf /etc/systemd/system/qv-mongo-query.service.d
[ -z "$verify" ] || fail "systemd-analyze verify with the TLS drop-in said: $verify"
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" "$dropin" | tr 'A-Z\n' 'a-z ' |
  sed 's/ *$//; s/cap_/+/g; s/ /,/g')
if /usr/bin/python3 -c 'import pymongo, snappy, zstandard' 2>/dev/null &&
  [ -e /sys/kernel/btf/vmlinux ] && (( (0x$(awk '/^CapEff/{print $2}' /proc/self/status) >> 39) & 1 )); then
  tport=$((28000 + RANDOM % 1000))
  (cd "$tmp" && openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.pem -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null)
  TLS_CERT="$tmp/tls.pem" TLS_KEY="$tmp/tls.key" /usr/bin/python3 \
    "$(dirname "$0")/../data/driver/modern_server.py" "$tport" &
  pids+=($!)
  "$aggr" --idle-ms=2000 >"$tmp/aggr-tls.out" &
  pids+=($!)
  for _ in $(seq 50); do grep -q listening "$tmp/aggr-tls.out" && break; sleep 0.1; done
  addr=$(sed -n 's/^listening on //p' "$tmp/aggr-tls.out")
  tls_args=("${agent_args[@]/#127.0.0.1:$port/127.0.0.1:$tport}")  # the binding
  "${as_user[@]}" --inh-caps="$caps" --ambient-caps="$caps" \
    "$bin" "${tls_args[@]}" --aggr-uri "$addr" >"$tmp/tls.err" 2>&1 &
  agent=$!
  pids+=("$agent")
  for _ in $(seq 100); do grep -q "TLS capture: following server process" "$tmp/tls.err" && break; sleep 0.1; done
  grep -q "TLS capture: following server process" "$tmp/tls.err" ||
    fail "TLS capture as the package's user: $(grep -i tls "$tmp/tls.err" | head -3)"
  sleep 0.5
  /usr/bin/python3 -c "
import sys, pymongo
c = pymongo.MongoClient('mongodb://127.0.0.1:$tport/?directConnection=true&tls=true&tlsCAFile=$tmp/tls.pem')
for i in range(5): c.shop.t.insert_one({'i': i})
c.close()" || fail "the TLS client failed"
  sleep 1.2
  kill -TERM "$agent"
  wait "$agent" || fail "the TLS agent's status after SIGTERM: $? ($(tail -3 "$tmp/tls.err"))"
  for _ in $(seq 50); do grep -q "queries seen" "$tmp/aggr-tls.out" && break; sleep 0.1; done
  seen=$(sed -n 's/.*, \([0-9]*\) queries seen$/\1/p' "$tmp/aggr-tls.out")
  [ "${seen:-0}" -ge 5 ] ||
    fail "TLS capture as the package's user: ${seen:-no} queries seen: $(tail -5 "$tmp/tls.err")"
else
  echo "package: TLS capture not checked (no BTF or CAP_BPF here, or no pymongo)"
fi

# Another agent of the vendor shares the log and lock directories: its files
# stay after the purge, and so do the directories.
echo other >/var/log/quorvane/qv-other-agent_1.log
echo own >/var/log/quorvane/qv-mongo-query_1.log
dpkg --purge qv-mongo-query >/dev/null || fail "dpkg --purge"
[ -f /var/log/quorvane/qv-other-agent_1.log ] || fail "the purge removed another agent's log"
[ ! -e /var/log/quorvane/qv-mongo-query_1.log ] || fail "the purge left the agent's own log"
rm -f /var/log/quorvane/qv-other-agent_1.log
rmdir /var/log/quorvane 2>/dev/null || true
# The system user stays, locked (Debian's convention).
[ "$(getent shadow qv-mongo-query | cut -d: -f2 | cut -c1)" = "!" ] || fail "the system user is not locked"
[ ! -e "$bin" ] || fail "$bin left after the purge"
echo "package: installed, checked and purged ($deb)"
