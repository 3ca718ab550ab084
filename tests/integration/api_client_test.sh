#!/usr/bin/env bash
# Runs api_client_test.js against the service binary started on a free port with the test
# servers: a client generated from the service's own document calls every route.
#
#   tests/integration/api_client_test.sh BINARY      (run by ctest; needs node and the test servers)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?usage: api_client_test.sh BINARY}
MODULES=$ROOT/third_party/npm/node_modules
skip() {
  if [[ ${DBM_TEST_STRICT:-} == 1 ]]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "SKIP: $1"; exit 77
}
command -v node >/dev/null || skip "node is not installed; run scripts/setup"
[[ -d $MODULES/swagger-client && -d $MODULES/ajv-draft-04 ]] || skip "npm packages missing; run scripts/setup"
[[ -n ${DBM_TEST_AMQP_PORT:-} && -n ${DBM_TEST_MYSQL_PORT:-} ]] || skip "DBM_TEST_* not set; run through scripts/test"

TMP=$(mktemp -d)
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_PATH=$TMP/service.log \
  VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST="$DBM_TEST_AMQP_HOST" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT="$DBM_TEST_AMQP_PORT" \
  VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER="$DBM_TEST_AMQP_USER" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD="$DBM_TEST_AMQP_PASSWORD" \
  VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 "$BIN" run >"$TMP/service.out" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/api/health-check" && break; sleep 0.1; done

fields() { # password
  printf '[{"name":"host","value":"127.0.0.1"},{"name":"port","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"},{"name":"database","value":"%s"}]' \
    "$DBM_TEST_MYSQL_PORT" "$DBM_TEST_MYSQL_USER" "$1" "$DBM_TEST_MYSQL_DATABASE"
}
node "$ROOT/tests/integration/api_client_test.js" "$MODULES" "http://127.0.0.1:$PORT" \
  "$(fields "$DBM_TEST_MYSQL_PASSWORD")" "$(fields not-the-password)"
