#!/usr/bin/env bash
# How long a request can keep an HTTP I/O thread from its event loop, and what the probes see
# meanwhile. "Stall" is the longest time a thread of the service spent between leaving
# epoll_wait and entering it again (perf tracepoints on the process's own threads; the
# executor's workers never call epoll_wait, so every thread listed is an event loop: the I/O
# threads and the accepting thread). Scenarios, each with a health check every 5 ms on a
# kept-alive connection and one every 10 ms on a new connection:
#  1. quiet (the baseline);
#  2. 8 concurrent aggregates of 200,000 groups (about 5 MB of answer each);
#  3. 32 clients of small aggregates (10 groups) for 10 s (wrk when installed);
#  4. one aggregate whose filter is an IN list of 3 MB;
#  5. one aggregate of the largest body allowed (an IN list of 8 MiB);
#  6. the largest rule group the limits allow (count-aggregate).
# Then RSS before, at the peak and 30 s after three rounds of scenario 2 (7), and the executor's
# threads while 512 aggregates wait at the pool's bound behind a locked table (8). The probes run
# in a process of their own, so that they never wait for the load generator's threads.
#
#   bench/io_stalls.sh            (every scenario)
#   SCENARIOS="2 8" bench/io_stalls.sh
#
# Needs the build, the test servers (scripts/services start) and perf (Debian's linux-perf)
# with access to the syscall tracepoints (root).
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
  VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL=http://127.0.0.1:1 \
  "$BUILD_DIR/database-mysql" run >"$TMP/service.out" 2>&1 &
SVC=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/api/health-check" >/dev/null && break; sleep 0.1; done

python3 - "$PORT" "$SVC" "$TMP" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, threading, time, urllib.request
port, pid, tmp = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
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

def post(path, body, timeout=300):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, len(r.read())
    except urllib.error.HTTPError as e:
        return e.code, len(e.read())

def aggregate(rules):
    return json.dumps({"connect_fields": fields, "rule_group": rules}).encode()

groups_200k = aggregate([{"table_name": ["bench_million"], "column": [{"name": "id"}, {"name": "k", "as": "n", "fun": "SUM"}],
                          "group": ["id"], "filter": [{"name": "id", "action": "LTE", "value": 200000}]}])
small = aggregate([{"table_name": ["bench_tiny"], "column": [{"name": "id"}, {"name": "k", "as": "n", "fun": "SUM"}],
                    "group": ["id"]}])
def in_list(size):
    values, total, i = [], 0, 1000000
    while total < size:
        values.append(i); total += 9; i += 1
    return aggregate([{"table_name": ["bench_million"], "column": [{"name": "k", "as": "n", "fun": "COUNT"}],
                       "filter": [{"name": "id", "action": "IN", "value": values}]}])

def largest_rule_group():
    def filters(leaves, depth):
        level = [{"name": "k", "action": "GT", "value": i, "logical": "and"} for i in range(leaves)]
        for _ in range(1, depth):
            level = [{"logical": "or", "child": level}]
        return level
    rules = []
    for r in range(64):
        cols = [{"name": "k", "as": f"k{r}"}]
        if r < 16:
            cols.append({"name": "id", "as": f"m{r}", "fun": "MEDIAN"})
        rules.append({"table_name": ["bench_tiny"], "column": cols, "filter": filters(32, 32) if r == 0 else filters(63, 1)})
    return aggregate(rules)

PROBE = r"""
import json, signal, socket, sys, threading, time, urllib.request
port, out = int(sys.argv[1]), sys.argv[2]
keep, fresh, stop = [], [], threading.Event()
def kept():
    s = socket.create_connection(("127.0.0.1", port)); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while not stop.is_set():
        t = time.perf_counter()
        s.sendall(b"GET /api/health-check HTTP/1.1\r\nHost: b\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk: return
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        n = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length"))
        while len(rest) < n:
            rest += s.recv(4096)
        keep.append(time.perf_counter() - t)
        time.sleep(0.005)
def new():
    while not stop.is_set():
        t = time.perf_counter()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health-check", timeout=30) as r:
            r.read()
        fresh.append(time.perf_counter() - t)
        time.sleep(0.01)
threads = [threading.Thread(target=kept), threading.Thread(target=new)]
for t in threads: t.start()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
while not stop.is_set(): time.sleep(0.05)
for t in threads: t.join()
json.dump({"keep": keep, "fresh": fresh}, open(out, "w"))
"""

class Probes:
    """Health checks on a kept-alive connection every 5 ms and on new connections every 10 ms,
    from a process of their own (in this one they would wait for the load's threads)."""
    def __enter__(self):
        self.out = os.path.join(tmp, "probes.json")
        self.proc = subprocess.Popen([sys.executable, "-c", PROBE, str(port), self.out])
        return self
    def __exit__(self, *a):
        self.proc.terminate(); self.proc.wait()
        with open(self.out) as f:
            got = json.load(f)
        self.keep, self.fresh = got["keep"], got["fresh"]
    @staticmethod
    def stats(xs):
        xs = sorted(x * 1000 for x in xs)
        if not xs: return "none"
        return f"p50 {xs[len(xs)//2]:5.2f}  p99 {xs[min(len(xs)-1, int(len(xs)*0.99))]:6.2f}  max {xs[-1]:6.1f} ms (n={len(xs)})"

def stalls(work):
    """Runs work() under perf; returns the longest stall per event-loop thread, in ms."""
    data = os.path.join(tmp, "perf.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-F", "4000", "-e", "cpu-clock",
                             "-e", "syscalls:sys_enter_epoll_wait,syscalls:sys_exit_epoll_wait",
                             "-p", str(pid), "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    with Probes() as probes:
        work()
    time.sleep(0.2)
    perf.send_signal(signal.SIGINT); perf.wait()
    out = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,event"], capture_output=True, text=True).stdout
    left, samples, wall, cpu = {}, {}, {}, {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3: continue
        tid, ts, event = parts[0], float(parts[1].rstrip(":")), parts[2]
        if "sys_exit_epoll_wait" in event:
            left[tid], samples[tid] = ts, 0
        elif "cpu-clock" in event and tid in left:
            samples[tid] += 1
        elif "sys_enter_epoll_wait" in event and tid in left:
            wall[tid] = max(wall.get(tid, 0.0), (ts - left[tid]) * 1000)
            cpu[tid] = max(cpu.get(tid, 0.0), samples[tid] / 4.0)
    return wall, cpu, probes

def report(name, work):
    print(name, flush=True)
    wall, cpu, probes = stalls(work)
    print("   longest stall per event-loop thread: " + ", ".join(f"{w:.1f}" for w in sorted(wall.values(), reverse=True)) +
          " ms; on CPU: " + ", ".join(f"{w:.1f}" for w in sorted(cpu.values(), reverse=True)) + " ms")
    print(f"   health, kept alive: {Probes.stats(probes.keep)}\n   health, new conn:   {Probes.stats(probes.fresh)}")

def concurrently(n, body, path="/api/v1/aggregate"):
    def run():
        threads = [threading.Thread(target=post, args=(path, body)) for _ in range(n)]
        for t in threads: t.start()
        for t in threads: t.join()
    return run

def small_clients(n=32, seconds=10):
    """32 clients posting small aggregates back to back: wrk when it is installed (the load the
    service can take), else Python threads (fewer requests a second)."""
    def run():
        if shutil.which("wrk"):
            body = os.path.join(tmp, "small.json")
            with open(body, "wb") as f:
                f.write(small)
            script = os.path.join(tmp, "small.lua")
            with open(script, "w") as f:
                f.write(f'local f = io.open("{body}"); wrk.body = f:read("*a"); f:close()\n'
                        'wrk.method = "POST"; wrk.headers["Content-Type"] = "application/json"\n')
            out = subprocess.run(["wrk", "-t2", f"-c{n}", f"-d{seconds}s", "-s", script,
                                  f"http://127.0.0.1:{port}/api/v1/aggregate"], capture_output=True, text=True).stdout
            rate = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
            print(f"   ({rate} small aggregates/s, wrk)")
            return
        stop, done = time.time() + seconds, [0]
        def client():
            while time.time() < stop:
                post("/api/v1/aggregate", small); done[0] += 1
        threads = [threading.Thread(target=client) for _ in range(n)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(f"   ({done[0] / seconds:.0f} small aggregates/s)")
    return run

chosen = os.environ.get("SCENARIOS", "1 2 3 4 5 6 8 7").split()
if "1" in chosen: report("1. quiet", lambda: time.sleep(3))
if "2" in chosen: report("2. 8 concurrent aggregates of 200,000 groups", concurrently(8, groups_200k))
if "3" in chosen: report("3. 32 clients of small aggregates, 10 s", small_clients())
if "4" in chosen:
    body = in_list(3 * 1024 * 1024)
    report(f"4. an IN-list aggregate of {len(body) / 2**20:.1f} MiB", concurrently(1, body))
if "5" in chosen:
    body = in_list(8 * 1024 * 1024 - 4096)
    report(f"5. an IN-list aggregate of {len(body) / 2**20:.1f} MiB", concurrently(1, body))
if "6" in chosen: report("6. the largest rule group", concurrently(1, largest_rule_group(), "/api/v1/count-aggregate"))
if "8" in chosen:
    print("8. 512 aggregates at the pool's bound (a table locked for 4 s; database.max_opened_connections 10)")
    def metric(name):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics_v2") as r:
            for line in r.read().decode().splitlines():
                if line.startswith(name + " ") or line.startswith(name + "{"):
                    return float(line.rsplit(" ", 1)[1])
    locker = subprocess.Popen(["mariadb", "--no-defaults", "-h", os.environ["DBM_TEST_MYSQL_HOST"], "-P", os.environ["DBM_TEST_MYSQL_PORT"],
                               "-u", os.environ["DBM_TEST_MYSQL_USER"], "-p" + os.environ["DBM_TEST_MYSQL_PASSWORD"],
                               os.environ["DBM_TEST_MYSQL_DATABASE"], "-e", "LOCK TABLES bench_tiny WRITE; SELECT SLEEP(4); UNLOCK TABLES"],
                              stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    statuses = []
    def one():
        statuses.append(post("/api/v1/aggregate", small)[0])
    threads = [threading.Thread(target=one) for _ in range(512)]
    for t in threads: t.start()
    time.sleep(2)
    print(f"   executor threads {metric('executor_threads'):.0f}, busy {metric('executor_busy_threads'):.0f} "
          f"(2 s in, {len(statuses)} answered)")
    locker.wait()
    for t in threads: t.join()
    print("   answers: " + ", ".join(f"{c}: {statuses.count(c)}" for c in sorted(set(statuses))))
if "7" not in chosen: sys.exit(0)
print("7. RSS around three rounds of 8 concurrent 200,000-group aggregates")
before = mem("VmRSS")
for _ in range(3):
    concurrently(8, groups_200k)()
peak = mem("VmHWM")
time.sleep(30)
print(f"   before {before / 2**20:.0f} MiB, peak {peak / 2**20:.0f} MiB, 30 s after {mem('VmRSS') / 2**20:.0f} MiB")
PY
