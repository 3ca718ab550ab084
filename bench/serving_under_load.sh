#!/usr/bin/env bash
# Serving under load, in one run:
#  1. health-check throughput of the service and of the Go reference peer (wrk -t2 -c64 -d10s)
#     and their ratio;
#  2. 300 load-data streams blocked on the server (SELECT SLEEP(60), then a lock wait): p50/p99
#     of 200 health-check, metrics_v2 and info requests meanwhile; then all 300 clients close at
#     once and the time until the server's process list holds none of their statements;
#  3. SIGTERM with 20 open 1,000,000-row streams: how many ended with an error line, the exit
#     status and the time to exit.
#
#   bench/serving_under_load.sh
#
# Needs the build, the test servers (scripts/services start; its MariaDB allows 1000
# connections: 300 streams and their 300 KILLs at once), wrk, python3, and the Go peer built
# as its README says (GO_PEER, default /tmp/peer-go; the ratio is skipped without it). Uses the 1,000,000-row table of bench/load_data.sh (run that
# once first).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
eval "$("$ROOT/scripts/services" env)"
export H=$DBM_TEST_MYSQL_HOST P=$DBM_TEST_MYSQL_PORT U=$DBM_TEST_MYSQL_USER W=$DBM_TEST_MYSQL_PASSWORD D=$DBM_TEST_MYSQL_DATABASE
PORT=${BENCH_PORT:-16099}
GO_PEER=${GO_PEER:-/tmp/peer-go}
GO_PORT=${GO_PORT:-18080}
STREAMS=${STREAMS:-300}
TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

start_service() {
  VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_LVL=2 \
    VELTRANA_PLUGIN_MYSQL_LOG_PATH=$TMP/service.log VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 \
    "$BUILD_DIR/database-mysql" run >"$TMP/service.out" 2>&1 &
  SVC=$!
  PIDS+=("$SVC")
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/health-check" && return; sleep 0.1; done
  echo "service did not start" >&2; exit 1
}
body() {
  cat >"$TMP/$1.json" <<JSON
{"connect_fields":[{"name":"host","value":"$H"},{"name":"port","value":"$P"},{"name":"login","value":"$U"},
 {"name":"password","value":"$W"},{"name":"database","value":"$D"}],
 "query_fields":[{"name":"sql","value":"$2"}],"limit":1000}
JSON
}
rps() { wrk -t2 -c64 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }

start_service

echo "== 1. health check throughput (wrk -t2 -c64 -d10s)"
OURS=$(rps "http://127.0.0.1:$PORT/api/health-check")
echo "service  ${OURS} req/s"
if [[ -x $GO_PEER ]]; then
  PORT=$GO_PORT "$GO_PEER" >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 0.5
  THEIRS=$(rps "http://127.0.0.1:$GO_PORT/api/health-check")
  echo "Go peer  ${THEIRS} req/s"
  printf 'ratio service/peer %.2f\n' "$(echo "$OURS / $THEIRS" | bc -l)"
else
  echo "Go peer not built at $GO_PEER: ratio skipped"
fi

echo "== 2. $STREAMS streams blocked on the server"
body sleep "SELECT SLEEP(60) AS s /*bench-sleeper*/"
echo "-- SELECT SLEEP(60)"
python3 "$ROOT/bench/serving_load.py" sleepers "$PORT" "$TMP/sleep.json" "$STREAMS" bench-sleeper
# The same with statements waiting for a lock that a session of the bench holds: the server
# answers a KILL of a sleeping statement only after a handshake that takes up to 2 s when many
# sleepers are killed at once; a lock wait shows the service's own cancellation latency.
my() { mariadb --no-defaults -h"$H" -P"$P" -u"$U" -p"$W" "$D" "$@"; }
my -e "SELECT GET_LOCK('bench_lock', 0), SLEEP(600) AS bench_lock_holder" >/dev/null 2>&1 &
HOLDER=$!
PIDS+=("$HOLDER")
sleep 0.5
body lock "SELECT GET_LOCK('bench_lock', 60) AS s /*bench-locker*/"
echo "-- SELECT GET_LOCK(…) behind a held lock"
python3 "$ROOT/bench/serving_load.py" sleepers "$PORT" "$TMP/lock.json" "$STREAMS" bench-locker
for id in $(my -N -e "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%bench_lock_holder%' AND INFO NOT LIKE '%PROCESSLIST%'"); do
  my -e "KILL $id" || true
done

echo "== 3. SIGTERM with 20 open 1,000,000-row streams"
body rows "SELECT id, k, c, pad FROM bench_sbtest"
t0=$(date +%s.%N)
python3 "$ROOT/bench/serving_load.py" shutdown "$PORT" "$TMP/rows.json" 20 "$SVC" &
DRIVER=$!
set +e
wait "$DRIVER"
wait "$SVC"
STATUS=$?
set -e
t1=$(date +%s.%N)
printf 'exit status %d, %.2f s from the start of the streams to the exit\n' "$STATUS" "$(echo "$t1 - $t0" | bc -l)"
grep -o 'registered hook finished termination in [^ ]*' "$TMP/service.out" | head -3 || true
