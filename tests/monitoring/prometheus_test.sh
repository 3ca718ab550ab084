#!/usr/bin/env bash
# A real Prometheus scrapes the service: checks the shipped alerting rules and scrape snippet
# with promtool, starts the service (against the test servers) and Prometheus on loopback with
# the snippet's job, moves a data-source figure with one load-data request, and asks
# Prometheus' HTTP API that `up` is 1, that the request counter and load_data_rows_total have
# samples, and that a traceID exemplar was kept (OpenMetrics scrape).
#
#   tests/monitoring/prometheus_test.sh BINARY      (run by ctest; needs the test servers)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?usage: prometheus_test.sh BINARY}
source "$ROOT/tests/support/service.sh"
for tool in prometheus promtool curl python3; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
[[ -n ${DBM_TEST_AMQP_PORT:-} && -n ${DBM_TEST_MYSQL_PORT:-} ]] || skip "DBM_TEST_* not set; run through scripts/test"

FAILS=0
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; FAILS=$((FAILS + 1)); fi; }
TMP=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$TMP"' EXIT

check "alerting rules" promtool check rules "$ROOT/monitoring/alerts.yml"
check "scrape snippet" promtool check config "$ROOT/monitoring/scrape.yml"

SVC_PORT=$(free_port)
PROM_PORT=$(free_port)
start_service "$BIN" "$SVC_PORT" "$TMP"
PIDS+=("$SERVICE_PID")
curl -s -o /dev/null -X POST "http://127.0.0.1:$SVC_PORT/api/v1/load-data" \
  -d "{\"connect_fields\":$(connect_fields),\"query_fields\":[{\"name\":\"sql\",\"value\":\"SELECT 1 AS a\"}],\"limit\":10}"

# The snippet's job, pointed at this service, scraped every second.
sed -e "s/127.0.0.1:6053/127.0.0.1:$SVC_PORT/" -e 's/scrape_interval: 15s/scrape_interval: 1s/' \
  "$ROOT/monitoring/scrape.yml" >"$TMP/prometheus.yml"
printf 'rule_files: ["%s"]\n' "$ROOT/monitoring/alerts.yml" >>"$TMP/prometheus.yml"
prometheus --config.file="$TMP/prometheus.yml" --storage.tsdb.path="$TMP/data" \
  --web.listen-address="127.0.0.1:$PROM_PORT" --enable-feature=exemplar-storage >"$TMP/prometheus.out" 2>&1 &
PIDS+=($!)

API=http://127.0.0.1:$PROM_PORT/api/v1
query() { curl -s --get "$API/query" --data-urlencode "query=$1"; }
# A result with a sample (for up: value 1), within 30 s.
has_sample() { # query [value]
  local want=${2:-}
  for _ in $(seq 60); do
    local out
    out=$(query "$1")
    if [[ $out == *'"result":[{'* ]] && { [[ -z $want ]] || [[ $out == *",\"$want\"]"* ]]; }; then return 0; fi
    sleep 0.5
  done
  echo "  last answer to $1: ${out:-none}" >&2
  return 1
}
check "up is 1" has_sample 'up{job="database-mysql"}' 1
check "the request counter has samples" has_sample 'http_requests_total{job="database-mysql"}'
check "load_data_rows_total has samples" has_sample 'load_data_rows_total{job="database-mysql"} > 0'
check "the rules are loaded" bash -c "curl -s '$API/rules' | grep -q DatabaseMysqlDown"
exemplar() {
  local now
  now=$(date +%s)
  for _ in $(seq 60); do
    curl -s --get "$API/query_exemplars" --data-urlencode 'query=http_requests_total{job="database-mysql"}' \
      --data-urlencode "start=$((now - 600))" --data-urlencode "end=$((now + 600))" | grep -q '"traceID"' && return 0
    # Requests after the first scrape, so that their exemplars are new to Prometheus.
    curl -s -o /dev/null "http://127.0.0.1:$SVC_PORT/api/v1/info"
    sleep 0.5
  done
  return 1
}
check "a traceID exemplar was kept" exemplar
if [[ $FAILS -gt 0 ]]; then
  echo "--- prometheus"; tail -5 "$TMP/prometheus.out"; echo "--- service"; tail -5 "$TMP/service.out"
fi
exit $((FAILS > 0))
