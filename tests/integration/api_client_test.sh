#!/usr/bin/env bash
# Runs api_client_test.js against the service binary started on a free port with the test
# servers: a client generated from the service's own document calls every route.
#
#   tests/integration/api_client_test.sh BINARY      (run by ctest; needs node and the test servers)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?usage: api_client_test.sh BINARY}
MODULES=$ROOT/third_party/npm/node_modules
source "$ROOT/tests/support/service.sh"
command -v node >/dev/null || skip "node is not installed; run scripts/setup"
[[ -d $MODULES/swagger-client && -d $MODULES/ajv-draft-04 ]] || skip "npm packages missing; run scripts/setup"
[[ -n ${DBM_TEST_AMQP_PORT:-} && -n ${DBM_TEST_MYSQL_PORT:-} ]] || skip "DBM_TEST_* not set; run through scripts/test"

TMP=$(mktemp -d)
PORT=$(free_port)
SERVICE_PID=
trap '[[ -n $SERVICE_PID ]] && kill $SERVICE_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"' EXIT
start_service "$BIN" "$PORT" "$TMP" || { echo "FAIL: the service did not start"; cat "$TMP/service.out"; exit 1; }
node "$ROOT/tests/integration/api_client_test.js" "$MODULES" "http://127.0.0.1:$PORT" \
  "$(connect_fields)" "$(connect_fields not-the-password)"
