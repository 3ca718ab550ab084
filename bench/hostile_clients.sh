#!/usr/bin/env bash
# What hostile clients cost the service, in one run (the service binary against the test
# servers):
#  1. peak RSS growth for JSON bodies of 1 MiB, 4 MiB and the largest allowed (8 MiB), valid
#     (an IN list of numbers, one of zeros) and not (an array of zeros where records belong, a
#     body cut short, millions of empty records), and a body of 700,000 distinct keys;
#  2. a load-data with limit 0 of a 1,000,000-row table: RSS before and after;
#  3. 2,000 connections holding half-sent requests, with the health check's latency on fresh
#     connections meanwhile, and how many of them are closed after http.read_header_timeout;
#  4. the largest rule group the limits allow (64 rules, 16 medians, 4,096 filters): its
#     count-aggregate's time to 400/answer and a health check on the same service meanwhile.
#
#   bench/hostile_clients.sh
#
# Needs the build and the test servers (scripts/services start).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
eval "$("$ROOT/scripts/services" env)"
PORT=${BENCH_PORT:-16099}
TMP=$(mktemp -d)
SVC=
cleanup() { [[ -n $SVC ]] && kill "$SVC" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

mariadb --no-defaults -h"$DBM_TEST_MYSQL_HOST" -P"$DBM_TEST_MYSQL_PORT" -u"$DBM_TEST_MYSQL_USER" \
  -p"$DBM_TEST_MYSQL_PASSWORD" "$DBM_TEST_MYSQL_DATABASE" <<'SQL'
CREATE TABLE IF NOT EXISTS bench_million (id INT PRIMARY KEY, k INT, c CHAR(120), pad CHAR(60));
INSERT IGNORE INTO bench_million SELECT seq, seq % 1000, REPEAT('c', 120), REPEAT('p', 60) FROM seq_1_to_1000000;
CREATE TABLE IF NOT EXISTS bench_tiny (id INT PRIMARY KEY, k INT);
INSERT IGNORE INTO bench_tiny SELECT seq, seq % 3 FROM seq_1_to_10;
SQL

VELTRANA_PLUGIN_MYSQL_HTTP_PORT=$PORT VELTRANA_PLUGIN_MYSQL_LOG_LVL=2 VELTRANA_PLUGIN_MYSQL_LOG_PATH=$TMP/service.log \
  VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 VELTRANA_PLUGIN_MYSQL_HTTP_READ_HEADER_TIMEOUT=5 \
  "$BUILD_DIR/database-mysql" run >"$TMP/service.out" 2>&1 &
SVC=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/api/health-check" >/dev/null && break; sleep 0.1; done

python3 - "$PORT" "$SVC" <<'PY'
import json, os, socket, sys, threading, time, urllib.request
port, pid = int(sys.argv[1]), int(sys.argv[2])
fields = [{"name": "host", "value": os.environ["DBM_TEST_MYSQL_HOST"]},
          {"name": "port", "value": os.environ["DBM_TEST_MYSQL_PORT"]},
          {"name": "login", "value": os.environ["DBM_TEST_MYSQL_USER"]},
          {"name": "password", "value": os.environ["DBM_TEST_MYSQL_PASSWORD"]},
          {"name": "database", "value": os.environ["DBM_TEST_MYSQL_DATABASE"]}]

def mem(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
def reset_peak():
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
def post(path, body, timeout=120):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
def health_ms():
    t = time.perf_counter()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health-check", timeout=10) as r:
        r.read()
    return (time.perf_counter() - t) * 1000

print("1. JSON bodies: peak RSS growth (x the body)")
# The first request logs in to the database server: that one-off cost is not the body's.
post("/api/v1/count-aggregate", json.dumps({"connect_fields": fields, "rule_group": [
    {"table_name": ["bench_tiny"], "column": [{"name": "k", "as": "n", "fun": "COUNT"}]}]}).encode())
def in_list(size):
    n = size // 8
    rules = [{"table_name": ["bench_million"], "column": [{"name": "k", "as": "n", "fun": "COUNT"}],
              "filter": [{"name": "id", "action": "IN", "value": list(range(1000000, 1000000 + n))}]}]
    return json.dumps({"connect_fields": fields, "rule_group": rules}).encode()[:size - 2] + b"]}"
for mib in (1, 4, 8):
    size = mib * 1024 * 1024 - 4096
    bodies = {
        "valid IN list": None,
        "zeros where records belong": b'{"connect_fields":[' + b",".join([b"0"] * (size // 2 - 16)) + b"]}",
        "cut short": b'{"connect_fields":[' + b",".join([b"0"] * (size // 2 - 16)),
        "empty records": b'{"rule_group":[{"filter":[' + b",".join([b"{}"] * (size // 3 - 16)) + b"]}]}",
        "IN list of zeros": None,
    }
    n = size // 11
    rules = [{"table_name": ["bench_million"], "column": [{"name": "k", "as": "n", "fun": "COUNT"}],
              "filter": [{"name": "id", "action": "IN", "value": list(range(1000000, 1000000 + n))}]}]
    bodies["valid IN list"] = json.dumps({"connect_fields": fields, "rule_group": rules}).encode()
    rules[0]["filter"][0]["value"] = [0] * (size // 2 - 512)
    bodies["IN list of zeros"] = json.dumps({"connect_fields": fields, "rule_group": rules}, separators=(",", ":")).encode()
    for name, body in bodies.items():
        reset_peak()
        before = mem("VmRSS")
        t = time.perf_counter()
        status, _ = post("/api/v1/count-aggregate", body)
        took = time.perf_counter() - t
        growth = mem("VmHWM") - before
        print(f"   {mib} MiB {name:28s} {len(body)/2**20:5.2f} MiB  status {status}  {took*1000:7.0f} ms  "
              f"peak +{growth/2**20:6.1f} MiB ({growth/len(body):4.1f}x)")
keys = ("{" + ",".join(f'"k{i}":0' for i in range(700000)) + "}").encode()
reset_peak(); before = mem("VmRSS"); t = time.perf_counter()
status, _ = post("/api/v1/count-aggregate", keys)
print(f"   700,000 distinct keys ({len(keys)/2**20:.2f} MiB): status {status}, {1000*(time.perf_counter()-t):.0f} ms, "
      f"peak +{(mem('VmHWM')-before)/2**20:.1f} MiB")

print("2. load-data, limit 0, 1,000,000 rows")
reset_peak(); before = mem("VmRSS"); t = time.perf_counter()
body = json.dumps({"connect_fields": fields, "query_fields": [{"name": "sql", "value": "SELECT * FROM bench_million"}],
                   "limit": 0}).encode()
req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/load-data", data=body, method="POST")
total = 0
with urllib.request.urlopen(req, timeout=600) as r:
    while chunk := r.read(1 << 20):
        total += len(chunk)
print(f"   {total/2**20:.0f} MiB streamed in {time.perf_counter()-t:.1f} s; RSS before {before/2**20:.0f} MiB, "
      f"peak {mem('VmHWM')/2**20:.0f} MiB, after {mem('VmRSS')/2**20:.0f} MiB")

print("3. 2,000 half-sent requests")
socks = []
for i in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{" if i % 2 else
              b"GET /api/health-check HTTP/1.1\r\nHost: x\r\n")
    socks.append(s)
lat = []
t0 = time.time()
while time.time() - t0 < 8:
    lat.append(health_ms())
    time.sleep(0.05)
lat.sort()
closed = 0
for s in socks:
    s.setblocking(False)
    try:
        closed += s.recv(1) == b""
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
    s.close()
print(f"   health check on fresh connections meanwhile: p50 {lat[len(lat)//2]:.2f} ms, "
      f"p99 {lat[int(len(lat)*0.99)-1]:.2f} ms, max {lat[-1]:.2f} ms ({len(lat)} checks); "
      f"{closed} of 2000 closed by the 5 s deadline")

print("4. the largest rule group the limits allow")
def filters(n, depth):
    leaf = [{"name": "k", "action": "GT", "value": i, "logical": "and"} for i in range(n)]
    for _ in range(depth - 1):
        leaf = [{"child": leaf, "logical": "or"}]
    return leaf
rules = []
for r in range(64):
    cols = [{"name": "k", "as": f"k{r}"}] + ([{"name": "id", "as": f"m{r}", "fun": "MEDIAN"}] if r < 16 else [])
    rules.append({"table_name": ["bench_tiny"], "column": cols,
                  "filter": filters(63 if r else 64 - 32, 32 if r == 0 else 1)})
body = json.dumps({"connect_fields": fields, "rule_group": rules}).encode()
done = []
def run():
    t = time.perf_counter()
    status, answer = post("/api/v1/count-aggregate", body, timeout=300)
    done.append((status, time.perf_counter() - t, answer[:120]))
th = threading.Thread(target=run); th.start()
lat = []
while th.is_alive():
    lat.append(health_ms()); time.sleep(0.01)
th.join()
status, took, answer = done[0]
print(f"   {len(body)/1024:.0f} KiB request: status {status} after {took*1000:.0f} ms {answer!r}; "
      f"health check meanwhile max {max(lat) if lat else 0:.1f} ms ({len(lat)} checks)")
PY
