#!/usr/bin/env bash
# Log shipping through a broker outage under load: request latency with the broker up and
# while it is stopped, and whether the lines logged meanwhile reach the exchange afterwards.
#
#   bench/log_shipping_outage.sh [OUTAGE_SECONDS] [LOAD_SECONDS] [CONNECTIONS] [DELAY_MS]
#                                (defaults: 30 s outage within 40 s of wrk -t2 -c16, no delay)
#
# Without a delay the load saturates this machine (about 15,000 logged requests a second), far
# more lines than the 10,000-line shipping queue holds through a 30 s outage: the oldest are
# dropped and counted. With DELAY_MS (say 2 connections, 10 ms) the outage fits the queue.
#
# Needs wrk, the build (scripts/build) and the test servers (scripts/services start). The
# service registers with a fake discovery service (so that shipping starts); a sink binds a
# queue to the log exchange and records every message. At the end every shipped line is
# checked against the log file: same bytes, same order; lines not shipped must have been
# counted as dropped by the bounded shipping queue.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
OUTAGE=${1:-30}
LOAD=${2:-40}
CONNS=${3:-16}
export WRK_DELAY_MS=${4:-0}
eval "$("$ROOT/scripts/services" env)"
cmake --build "$BUILD_DIR" --target log_shipping_helper database-mysql >/dev/null
HELPER=$BUILD_DIR/bench/log_shipping_helper
W=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; "$ROOT/scripts/services" start-rabbitmq >/dev/null; }
trap cleanup EXIT

ID=4242
"$HELPER" discovery "$ID" >"$W/discovery.port" & pids+=($!)
"$HELPER" sink "$W/shipped.log" >"$W/sink.out" & pids+=($!)
for _ in $(seq 100); do [[ -s $W/discovery.port && -s $W/sink.out ]] && break; sleep 0.1; done
PORT=16053
export VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_PATH=$W/service.log
export VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:$(cat "$W/discovery.port")
export VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST=$DBM_TEST_AMQP_HOST VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT=$DBM_TEST_AMQP_PORT
export VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER=$DBM_TEST_AMQP_USER VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD=$DBM_TEST_AMQP_PASSWORD
"$BUILD_DIR/database-mysql" run >/dev/null & SVC=$!
pids+=($SVC)
for _ in $(seq 100); do grep -q "instanceID=$ID" "$W/service.log" 2>/dev/null && break; sleep 0.1; done
URL=http://127.0.0.1:$PORT/api/v1/info

echo "== baseline: wrk -t2 -c$CONNS -d10s (broker up)"
wrk -t2 -c"$CONNS" -d10s --latency -s "$ROOT/bench/unique_trace.lua" "$URL" | tee "$W/base.txt" | grep -E "Requests/sec|99%|Non-2xx|Socket errors" || true
echo "== outage: wrk -t2 -c$CONNS -d${LOAD}s, broker stopped from 5 s for ${OUTAGE} s"
wrk -t2 -c"$CONNS" -d"$LOAD"s --latency -s "$ROOT/bench/unique_trace.lua" "$URL" >"$W/outage.txt" & WRK=$!
sleep 5
t0=$(date +%s.%N)
"$ROOT/scripts/services" stop-rabbitmq
sleep "$OUTAGE"
"$ROOT/scripts/services" start-rabbitmq
t1=$(date +%s.%N)
wait $WRK
grep -E "Requests/sec|99%|Non-2xx|Socket errors" "$W/outage.txt" || true
echo "broker down for $(echo "$t1 - $t0" | bc) s (stop + ${OUTAGE} s + start)"

dropped() { curl -s "http://127.0.0.1:$PORT/metrics_v2" | awk '/^log_shipping_dropped_lines_total/ {print $2}'; }
logged() { awk -v id="instanceID=$ID " 'f || index($0, id) {f=1; n++} END {print n+0}' "$W/service.log"; }
# Wait until the sink has every line that was not dropped (the scrapes below log lines too).
last=0; still=0
for i in $(seq 240); do
  d=$(dropped); l=$(logged); s=$(wc -l <"$W/shipped.log")
  (( i % 10 == 1 )) && echo "  catching up: logged $l, shipped $s, dropped $d"
  (( s + ${d%.*} >= l )) && break
  (( i > 1 && s == last )) && (( ++still > 80 )) && break
  last=$s
  sleep 0.5
done
kill -TERM $SVC; wait $SVC || true
sleep 2  # the sink writes the last lines the service flushed on its way out
d=$(dropped 2>/dev/null || echo "$d")
awk -v id="instanceID=$ID " 'f || index($0, id) {f=1; print}' "$W/service.log" >"$W/logged.log"
l=$(wc -l <"$W/logged.log"); s=$(wc -l <"$W/shipped.log")
# Every shipped line must be a line of the file. The logger passes each entry through all its
# outputs before the next, so the queue sees the file's order; the check reads the lines'
# millisecond timestamps (threads stamp a moment before they log, so a few milliseconds of
# disorder are normal): an inversion larger than that means reordering.
# (wrk sends a trace per request, so every request's line is unique.)
sort "$W/shipped.log" >"$W/shipped.sorted"; sort "$W/logged.log" >"$W/logged.sorted"
foreign=$(comm -23 <(sort -u "$W/shipped.sorted") "$W/logged.sorted" | wc -l)
dups=$(comm -23 "$W/shipped.sorted" "$W/logged.sorted" | wc -l)
unshipped=$(comm -13 "$W/shipped.sorted" "$W/logged.sorted" | wc -l)
inversions=$(grep -o 'Datetime=[0-9]*' "$W/shipped.log" | cut -d= -f2 |
  awk 'NR > 1 && $1 < max - 5 {n++} {if ($1 > max) max = $1} END {print n+0}')
echo "lines logged after registration: $l; shipped: $s (of them sent twice: $dups); dropped (counted): ${d%.*}; not shipped: $unshipped; missing (not shipped, not counted): $((unshipped - ${d%.*}))"
echo "shipped lines not in the file: $foreign; order inversions over 5 ms: $inversions"
echo "work files in $W"
