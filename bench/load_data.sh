#!/usr/bin/env bash
# Load-data throughput and memory, side by side with the bare C client (rawfetch, the speed
# limit) and the mariadb command-line client, alternating runs in one session.
#
#   bench/load_data.sh [ROWS] [RUNS]        (defaults: 1000000 rows, 5 runs each)
#
# Needs the build (scripts/build) and the test servers (scripts/services start); creates the
# table bench_sbtest (sysbench shape: id, k, c CHAR(120), pad CHAR(60)) when its row count differs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
ROWS=${1:-1000000}
RUNS=${2:-5}
eval "$("$ROOT/scripts/services" env)"
H=$DBM_TEST_MYSQL_HOST P=$DBM_TEST_MYSQL_PORT U=$DBM_TEST_MYSQL_USER W=$DBM_TEST_MYSQL_PASSWORD D=$DBM_TEST_MYSQL_DATABASE
SQL="SELECT id, k, c, pad FROM bench_sbtest"
my() { mariadb --no-defaults -h"$H" -P"$P" -u"$U" -p"$W" "$D" "$@"; }

have=$(my -N -e "SELECT COUNT(*) FROM bench_sbtest" 2>/dev/null || echo 0)
if [[ $have != "$ROWS" ]]; then
  echo "bench: creating bench_sbtest with $ROWS rows" >&2
  my -e "DROP TABLE IF EXISTS bench_sbtest;
    CREATE TABLE bench_sbtest (id INT PRIMARY KEY, k INT NOT NULL, c CHAR(120) NOT NULL, pad CHAR(60) NOT NULL);
    INSERT INTO bench_sbtest SELECT seq, FLOOR(RAND(seq) * $ROWS),
      CONCAT_WS('-', LPAD(FLOOR(RAND(seq*3)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*5)*1e11),11,'0'),
        LPAD(FLOOR(RAND(seq*7)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*11)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*13)*1e11),11,'0'),
        LPAD(FLOOR(RAND(seq*17)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*19)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*23)*1e11),11,'0'),
        LPAD(FLOOR(RAND(seq*29)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*31)*1e11),11,'0')),
      CONCAT_WS('-', LPAD(FLOOR(RAND(seq*37)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*41)*1e11),11,'0'),
        LPAD(FLOOR(RAND(seq*43)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*47)*1e11),11,'0'), LPAD(FLOOR(RAND(seq*53)*1e11),11,'0'))
    FROM seq_1_to_$ROWS;"
fi

RAW=$BUILD_DIR/bench/rawfetch
mkdir -p "$BUILD_DIR/bench"
RAWSRC=${RAWFETCH_SRC:-$ROOT/../shared/tools/rawfetch.c}
if [[ ! -x $RAW && -f $RAWSRC ]]; then
  cc -O2 -o "$RAW" "$RAWSRC" $(mariadb_config --cflags --libs)
fi

PORT=${BENCH_PORT:-16099}
# Without TLS to MariaDB, as rawfetch and the mariadb client here.
VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_LVL=2 VELTRANA_PLUGIN_MYSQL_DATABASE_TLS_MODE=disabled \
  VELTRANA_PLUGIN_MYSQL_LOG_PATH=$BUILD_DIR/bench/service.log "$BUILD_DIR/database-mysql" run >/dev/null 2>&1 &
SVC=$!
trap 'kill $SVC 2>/dev/null; wait $SVC 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/v1/info" && break; sleep 0.1; done

BODY=$(cat <<JSON
{"connect_fields":[{"name":"host","value":"$H"},{"name":"port","value":"$P"},{"name":"login","value":"$U"},
 {"name":"password","value":"$W"},{"name":"database","value":"$D"}],
 "query_fields":[{"name":"sql","value":"$SQL"}],"limit":1000}
JSON
)
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$SVC/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$SVC/status"; }
now() { date +%s.%N; }

declare -a T_SVC T_RAW T_CLI
curl -s -o /dev/null -X POST "http://127.0.0.1:$PORT/api/v1/load-data" -d "$BODY"  # warm-up
BASE_RSS=$(rss_kb)
echo 5 > "/proc/$SVC/clear_refs" 2>/dev/null || true  # reset the peak
BYTES=0
for r in $(seq "$RUNS"); do
  t0=$(now); BYTES=$(curl -s -o /dev/null -w '%{size_download}' -X POST "http://127.0.0.1:$PORT/api/v1/load-data" -d "$BODY"); t1=$(now)
  T_SVC+=("$(echo "$t1 - $t0" | bc)")
  if [[ -x $RAW ]]; then
    t0=$(now); "$RAW" "$H" "$P" "$U" "$W" "$D" "$SQL" >/dev/null; t1=$(now)
    T_RAW+=("$(echo "$t1 - $t0" | bc)")
  fi
  t0=$(now); my --quick --batch -e "$SQL" >/dev/null; t1=$(now)
  T_CLI+=("$(echo "$t1 - $t0" | bc)")
done
PEAK=$(hwm_kb)

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
MS=$(median "${T_SVC[@]}"); MC=$(median "${T_CLI[@]}")
printf 'rows=%s runs=%s response_bytes=%s\n' "$ROWS" "$RUNS" "$BYTES"
printf 'load-data   median %.3f s  %.0f rows/s  %.1f MB/s\n' "$MS" "$(echo "$ROWS / $MS" | bc -l)" "$(echo "$BYTES / $MS / 1000000" | bc -l)"
if [[ ${#T_RAW[@]} -gt 0 ]]; then
  MR=$(median "${T_RAW[@]}")
  printf 'rawfetch    median %.3f s  %.0f rows/s   ratio load-data/rawfetch %.2f\n' "$MR" "$(echo "$ROWS / $MR" | bc -l)" "$(echo "$MS / $MR" | bc -l)"
fi
printf 'mariadb cli median %.3f s  %.0f rows/s   ratio load-data/cli %.2f\n' "$MC" "$(echo "$ROWS / $MC" | bc -l)" "$(echo "$MS / $MC" | bc -l)"
printf 'service RSS: base %d KiB, peak %d KiB, growth %.1f MiB\n' "$BASE_RSS" "$PEAK" "$(echo "($PEAK - $BASE_RSS) / 1024" | bc -l)"
