#!/usr/bin/env bash
# Concurrent load-data streams against concurrent bare C clients, in one run: for N = 1, 4
# and 8, N load-data streams of the whole bench_sbtest table (chunks of 1,000 rows, written to
# /dev/null) and N concurrent rawfetch processes, alternating, RUNS times each. Prints the wall
# time of each batch (median), their ratio, the service's CPU seconds per stream (from
# /proc/<pid>/stat) and its peak RSS growth.
#
#   bench/load_data_concurrent.sh [RUNS]     (default 3; run bench/load_data.sh once first)
#
# The service talks to MariaDB without TLS here, as rawfetch does (database.tls_mode=disabled).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
RUNS=${1:-3}
eval "$("$ROOT/scripts/services" env)"
H=$DBM_TEST_MYSQL_HOST P=$DBM_TEST_MYSQL_PORT U=$DBM_TEST_MYSQL_USER W=$DBM_TEST_MYSQL_PASSWORD D=$DBM_TEST_MYSQL_DATABASE
SQL="SELECT id, k, c, pad FROM bench_sbtest"
RAW=$BUILD_DIR/bench/rawfetch
[[ -x $RAW ]] || { echo "bench: $RAW missing; run bench/load_data.sh once" >&2; exit 1; }

PORT=${BENCH_PORT:-16097}
VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_LVL=2 VELTRANA_PLUGIN_MYSQL_DATABASE_TLS_MODE=disabled \
  VELTRANA_PLUGIN_MYSQL_LOG_PATH=$BUILD_DIR/bench/service.log VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 \
  "$BUILD_DIR/database-mysql" run >/dev/null 2>&1 &
SVC=$!
trap 'kill $SVC 2>/dev/null; wait $SVC 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/info" && break; sleep 0.1; done

BODY="{\"connect_fields\":[{\"name\":\"host\",\"value\":\"$H\"},{\"name\":\"port\",\"value\":\"$P\"},{\"name\":\"login\",\"value\":\"$U\"},{\"name\":\"password\",\"value\":\"$W\"},{\"name\":\"database\",\"value\":\"$D\"}],\"query_fields\":[{\"name\":\"sql\",\"value\":\"$SQL\"}],\"limit\":1000}"
now() { date +%s.%N; }
ticks() { awk '{print $14 + $15}' "/proc/$SVC/stat"; }
HZ=$(getconf CLK_TCK)
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
streams() { # n
  local pids=() i
  for i in $(seq "$1"); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$PORT/api/v1/load-data" -d "$BODY" &
    pids+=($!)
  done
  wait "${pids[@]}"
}
raws() { # n
  local pids=() i
  for i in $(seq "$1"); do
    "$RAW" "$H" "$P" "$U" "$W" "$D" "$SQL" >/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
}

streams 1  # warm-up
BASE_RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$SVC/status")
echo 5 >"/proc/$SVC/clear_refs" 2>/dev/null || true
printf '%-3s %-14s %-14s %-8s %s\n' N load-data rawfetch ratio "service CPU per stream"
for n in 1 4 8; do
  T_SVC=() T_RAW=() CPU=()
  for _ in $(seq "$RUNS"); do
    c0=$(ticks); t0=$(now); streams "$n"; t1=$(now); c1=$(ticks)
    T_SVC+=("$(echo "$t1 - $t0" | bc)")
    CPU+=("$(echo "($c1 - $c0) / $HZ / $n" | bc -l)")
    t0=$(now); raws "$n"; t1=$(now)
    T_RAW+=("$(echo "$t1 - $t0" | bc)")
  done
  MS=$(median "${T_SVC[@]}") MR=$(median "${T_RAW[@]}") MC=$(median "${CPU[@]}")
  printf '%-3s %-14s %-14s %-8s %.3f s\n' "$n" "$(printf '%.3f s' "$MS")" "$(printf '%.3f s' "$MR")" \
    "$(printf '%.2f' "$(echo "$MS / $MR" | bc -l)")" "$MC"
done
PEAK=$(awk '/^VmHWM/ {print $2}' "/proc/$SVC/status")
printf 'service RSS: base %d KiB, peak %d KiB, growth %.1f MiB (up to 8 streams at once)\n' "$BASE_RSS" "$PEAK" \
  "$(echo "($PEAK - $BASE_RSS) / 1024" | bc -l)"
