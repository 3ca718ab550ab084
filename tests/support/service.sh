# Shell helpers of the script tests (source it): a skip that fails under DBM_TEST_STRICT=1,
# a free loopback port, and the service binary started against the test servers.

skip() { # reason: exit 77 (skipped), or fail when the test run must not skip
  if [[ ${DBM_TEST_STRICT:-} == 1 ]]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "SKIP: $1"
  exit 77
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts BINARY on PORT with the test broker and no discovery service, logs under DIR; sets
# SERVICE_PID and waits (up to 10 s) for its health check.
start_service() { # binary port dir
  VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$2 VELTRANA_PLUGIN_MYSQL_LOG_PATH=$3/service.log \
    VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST="$DBM_TEST_AMQP_HOST" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT="$DBM_TEST_AMQP_PORT" \
    VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER="$DBM_TEST_AMQP_USER" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD="$DBM_TEST_AMQP_PASSWORD" \
    VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 "$1" run >"$3/service.out" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$2/api/health-check" && return 0; sleep 0.1; done
  return 1
}

# The connection fields of the test database, with PASSWORD (default: the right one).
connect_fields() { # [password]
  printf '[{"name":"host","value":"127.0.0.1"},{"name":"port","value":"%s"},{"name":"login","value":"%s"},{"name":"password","value":"%s"},{"name":"database","value":"%s"}]' \
    "$DBM_TEST_MYSQL_PORT" "$DBM_TEST_MYSQL_USER" "${1:-$DBM_TEST_MYSQL_PASSWORD}" "$DBM_TEST_MYSQL_DATABASE"
}
