#!/usr/bin/env bash
# Kept connections, in one run:
#  1. a small aggregate (SUM(price) grouped by region on a 12-row table) posted by 8 concurrent
#     clients (wrk -t2 -c8 -d10s) against the same SQL (the statement the service builds, read
#     from the server's general log) through mariadb-slap on 8 kept connections; prints both
#     rates and their ratio, and checks the aggregate's answer. Both sides without TLS, then
#     both with TLS;
#  2. get-rows (a page of 5 with its total) and check-connection (a fresh login each time) at
#     the same concurrency, for reference.
#
#   bench/pool.sh
#
# Needs the build, the test servers (scripts/services start), wrk and mariadb-slap.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
eval "$("$ROOT/scripts/services" env)"
H=$DBM_TEST_MYSQL_HOST P=$DBM_TEST_MYSQL_PORT U=$DBM_TEST_MYSQL_USER W=$DBM_TEST_MYSQL_PASSWORD D=$DBM_TEST_MYSQL_DATABASE
PORT=${BENCH_PORT:-16098}
DURATION=${DURATION:-10s}
TMP=$(mktemp -d)
SVC=
cleanup() { [[ -n $SVC ]] && kill "$SVC" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT

ROOT_SQL=(mariadb --no-defaults --socket="$DBM_TEST_MYSQL_SOCKET" -uroot)
mariadb --no-defaults -h"$H" -P"$P" -u"$U" -p"$W" "$D" <<'SQL'
DROP TABLE IF EXISTS bench_sales;
CREATE TABLE bench_sales (id INT PRIMARY KEY, region VARCHAR(16), price DECIMAL(10,2));
INSERT INTO bench_sales VALUES (1,'north',10.50),(2,'north',3.25),(3,'south',7.00),(4,'south',1.75),
  (5,'east',4.00),(6,'east',6.50),(7,'west',2.25),(8,'west',9.75),(9,'north',0.50),(10,'south',8.00),
  (11,'east',5.25),(12,'west',3.50);
SQL

start_service() { # tls mode
  [[ -n $SVC ]] && kill "$SVC" && wait "$SVC" 2>/dev/null || true
  VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_LVL=2 VELTRANA_PLUGIN_MYSQL_DATABASE_TLS_MODE=$1 \
    VELTRANA_PLUGIN_MYSQL_LOG_PATH=$TMP/service.log VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 \
    "$BUILD_DIR/database-mysql" run >"$TMP/service.out" 2>&1 &
  SVC=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/health-check" && break; sleep 0.1; done
}
start_service disabled

FIELDS="[{\"name\":\"host\",\"value\":\"$H\"},{\"name\":\"port\",\"value\":\"$P\"},{\"name\":\"login\",\"value\":\"$U\"},
 {\"name\":\"password\",\"value\":\"$W\"},{\"name\":\"database\",\"value\":\"$D\"}]"
cat >"$TMP/aggregate.json" <<JSON
{"connect_fields":$FIELDS,"rule_group":[{"table_name":["bench_sales"],
 "column":[{"name":"region"},{"name":"price","as":"s","fun":"SUM"}],"group":["region"]}]}
JSON
cat >"$TMP/get-rows.json" <<JSON
{"connect_fields":$FIELDS,"query_fields":[{"name":"sql","value":"SELECT * FROM bench_sales"}],"limit":5}
JSON
cat >"$TMP/check.json" <<JSON
{"connect_fields":$FIELDS}
JSON
post_script() { # body file → a wrk script that posts it
  cat >"$TMP/$1.lua" <<LUA
local f = io.open("$TMP/$1.json"); wrk.body = f:read("*a"); f:close()
wrk.method = "POST"; wrk.headers["Content-Type"] = "application/json"
LUA
}
rate() { # name path
  post_script "$1"
  wrk -t2 -c8 -d"$DURATION" -s "$TMP/$1.lua" "http://127.0.0.1:$PORT$2" >"$TMP/$1.wrk"
  if grep -q "Non-2xx" "$TMP/$1.wrk"; then echo "$1: some answers were not 2xx" >&2; cat "$TMP/$1.wrk" >&2; fi
  awk '/Requests\/sec/ {print $2}' "$TMP/$1.wrk"
}

echo "== aggregate answer"
"${ROOT_SQL[@]}" -e "SET GLOBAL general_log_file='$TMP/general.log'; SET GLOBAL general_log=1"
curl -s -XPOST --data-binary @"$TMP/aggregate.json" "http://127.0.0.1:$PORT/api/v1/aggregate"
echo
"${ROOT_SQL[@]}" -e "SET GLOBAL general_log=0"
SQL_AGG=$(grep -o 'Query.SELECT .*bench_sales.*' "$TMP/general.log" | tail -1 | cut -f2-)
echo "statement: $SQL_AGG"

slap() { # extra options…
  local n=160000 start end
  start=$(date +%s.%N)
  mariadb-slap --no-defaults -h"$H" -P"$P" -u"$U" -p"$W" --create-schema="$D" --concurrency=8 \
    --number-of-queries=$n --query="$SQL_AGG" "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$n / ($end - $start)" | bc -l
}
for tls in off on; do
  echo "== small aggregate, 8 concurrent clients ($DURATION), TLS $tls"
  if [[ $tls == on ]]; then start_service required; SLAP=$(slap --ssl); else SLAP=$(slap); fi
  OURS=$(rate aggregate /api/v1/aggregate)
  echo "service       $OURS req/s"
  printf 'mariadb-slap  %.0f queries/s (kept connections)\n' "$SLAP"
  printf 'ratio service/slap %.2f (target >= 0.40)\n' "$(echo "$OURS / $SLAP" | bc -l)"
done

echo "== get-rows (page of 5 and total), 8 concurrent clients, TLS on"
echo "service       $(rate get-rows /api/v1/get-rows) req/s"
echo "== check-connection (a fresh login with a TLS handshake each), 8 concurrent clients"
echo "service       $(rate check /api/module/v1/check-connection) req/s"
sleep 1
echo "== pool figures (the last run: TLS required)"
curl -s "http://127.0.0.1:$PORT/metrics_v2" | grep '^mysql_pool_'
