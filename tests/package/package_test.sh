#!/usr/bin/env bash
# Builds the Debian package from the given binary, installs it on this machine, checks its
# files, owners and modes, verifies the systemd unit, runs the installed binary as the
# service's user with the sample configuration against the test servers (health check, a
# MySQL login, a clean stop on SIGTERM), then purges it and checks that nothing is left.
#
#   tests/package/package_test.sh BINARY      (run by ctest; needs root and the test servers)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?usage: package_test.sh BINARY}
CONF=/etc/veltrana/platform/plugins/database-mysql/config.json
UNIT=/lib/systemd/system/database-mysql.service
FAILS=0
source "$ROOT/tests/support/service.sh"
check() { # description command…
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; FAILS=$((FAILS + 1)); fi
}
stat_is() { [[ $(stat -c '%a %U:%G' "$1") == "$2" ]] || { echo "  $1 is $(stat -c '%a %U:%G' "$1"), want $2" >&2; return 1; }; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
for tool in dpkg-deb dpkg-shlibdeps systemd-analyze setpriv curl lintian man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -n ${DBM_TEST_AMQP_PORT:-} && -n ${DBM_TEST_MYSQL_PORT:-} ]] || skip "DBM_TEST_* not set; run through scripts/test"
if dpkg-query -W -f='${Status}' database-mysql 2>/dev/null | grep -q installed; then
  skip "database-mysql is already installed on this machine; not touching it"
fi

TMP=$(mktemp -d)
PID=
cleanup() {
  [[ -n $PID ]] && kill -KILL "$PID" 2>/dev/null
  dpkg --purge database-mysql >/dev/null 2>&1
  rm -rf "$TMP"
}
trap cleanup EXIT

DEB=$(BINARY=$BIN "$ROOT/scripts/package" "$TMP") || { echo "FAIL: scripts/package" >&2; exit 1; }
# Debian's own checker: no error and no warning (overrides ship in the package, each with its
# reason).
lintian "$DEB" >"$TMP/lintian" 2>/dev/null
check "lintian finds no error or warning" bash -c "! grep -E '^[EW]: ' '$TMP/lintian'"
grep -E '^[EW]: ' "$TMP/lintian" >&2
check "every lintian override gives its reason" bash -c \
  "dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./usr/share/lintian/overrides/database-mysql | awk '/^database-mysql:/ && prev !~ /^#/ {bad=1} {prev=\$0} END {exit bad}'"
check "dpkg -i" dpkg -i "$DEB"
check "the manual page renders" bash -c "man -l /usr/share/man/man1/database-mysql.1.gz 2>/dev/null | grep -q 'EXIT STATUS'"
check "the copyright file" grep -q '^License: Apache-2.0' /usr/share/doc/database-mysql/copyright
check "the changelog" test -s /usr/share/doc/database-mysql/changelog.gz
check "the binary" stat_is /usr/bin/database-mysql "755 root:root"
check "the configuration is readable by the service only" stat_is "$CONF" "640 root:database-mysql"
check "the configuration is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' database-mysql | grep -q '$CONF'"
check "the log directory" stat_is /var/log/database-mysql "750 database-mysql:database-mysql"
check "the unit" stat_is "$UNIT" "644 root:root"
check "a system user without a login shell" bash -c \
  "getent passwd database-mysql | grep -Eq ':/(usr/)?sbin/nologin$|:/bin/false$'"
check "the unit verifies" systemd-analyze verify "$UNIT"
check "the unit's exposure is at most 2.5" systemd-analyze security --offline=true --threshold=25 "$UNIT"
for key in 'User=database-mysql' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
  'LogsDirectory=database-mysql' 'Restart=on-failure' 'KillSignal=SIGTERM' 'TimeoutStopSec=45' \
  'ExecStart=/usr/bin/database-mysql run' 'SystemCallFilter=@system-service' 'CapabilityBoundingSet=' \
  'MemoryDenyWriteExecute=yes' 'LimitNOFILE=16384'; do
  check "unit has $key" grep -qx "$key" "$UNIT"
done

# The installed binary, as the service's user, with the sample configuration; the test
# servers' addresses come from the environment, as an operator's drop-in would set them.
PORT=$(free_port)
env -i PATH=/usr/bin:/bin \
  VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT \
  VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST="$DBM_TEST_AMQP_HOST" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT="$DBM_TEST_AMQP_PORT" \
  VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER="$DBM_TEST_AMQP_USER" VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD="$DBM_TEST_AMQP_PASSWORD" \
  VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 \
  setpriv --reuid=database-mysql --regid=database-mysql --clear-groups \
  /usr/bin/database-mysql run >"$TMP/run.out" 2>&1 &
PID=$!
up=0
for _ in $(seq 100); do
  if curl -sf "http://127.0.0.1:$PORT/api/health-check" >"$TMP/health" 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
check "health check answers" test "$up" = 1
check "health check body" grep -q '"success":1' "$TMP/health"
FIELDS=$(connect_fields)
check "check-connection reaches the test database" bash -c \
  "[[ \$(curl -s -o /dev/null -w '%{http_code}' -X POST -d '{\"connect_fields\":$FIELDS}' http://127.0.0.1:$PORT/api/module/v1/check-connection) == 200 ]]"
check "logs into its log directory" test -s /var/log/database-mysql/database-mysql.log
kill -TERM "$PID"
wait "$PID"
status=$?
PID=
check "stops with status 0 on SIGTERM" test "$status" = 0
[[ $FAILS -eq 0 ]] || { echo "--- service output"; tail -20 "$TMP/run.out"; }

check "dpkg --purge" dpkg --purge database-mysql
for gone in /usr/bin/database-mysql "$CONF" "$UNIT" /var/log/database-mysql; do
  check "purge removed $gone" test ! -e "$gone"
done
check "purge removed the user" bash -c "! getent passwd database-mysql >/dev/null"
exit $((FAILS > 0))
