#!/usr/bin/env python3
"""Our client beside libpq, psycopg2, psycopg 3 and asyncpg, on the same work
over loopback.

Run by hand from the source tree after a build (not by the test command):

    sudo python3 bench/peers/run_peers.py [--build build] [--runs 7] [--only c|py]

It installs what is missing from Debian's packages (postgresql, libpq-dev,
python3-psycopg2, python3-psycopg, python3-asyncpg, python3-matplotlib;
scripts/install-deps.sh peers installs the same), builds the two C clients next to a
temporary folder, starts a throw-away PostgreSQL cluster on a free loopback
port in that folder (as the unprivileged user "postgres" when run as root,
since PostgreSQL refuses to run as root), loads the same table into it and
into the reference server, runs every measurement for both sides, then stops
the cluster and removes the folder.

Every figure is the client process's own user+system CPU time for the
measured part (getrusage), the median of --runs runs with their spread
(min-max), our side and theirs taken in turns so that both meet the same
load of a shared machine. The servers' time is not counted. --only limits a
run to the C or the Python rows; the report then shows the others as not
measured.

The report goes to bench/peers/results/: peers.md (machine, table of ratios
ours/theirs, goals), peers.png (bar chart of the ratios) and peers.json (the
raw runs).
"""

import argparse
import datetime
import glob
import json
import os
import platform
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
RESULTS = os.path.join(HERE, "results")

DEBIAN_PYTHON = "/usr/bin/python3"
PACKAGES = ["postgresql", "libpq-dev", "python3-psycopg2", "python3-psycopg", "python3-asyncpg", "python3-matplotlib"]
FETCH_ROWS = 10 ** 6
SERVER_FETCH_SIZE = 1000  # rows per reply of the reference server (about 45 KB)
# The replay's answer delay that brings its round trip to PostgreSQL's on this
# machine (about 27 µs of wall time against 25).
REPLAY_DELAY_US = 10
# The wait PostgreSQL is slowed by for the latency-matched libpq row when none
# is measured (a busy wait: pg_sleep sleeps whole milliseconds): it brings its
# round trip (about 25 µs of wall time on a quiet machine) to the reference
# server's (about 65–75 µs). The report's runs measure it instead: each libpq
# run waits what our run just before waited beyond PostgreSQL's own round trip.
MATCHED_PG_WAIT_US = 40
PG_USER, PG_PASSWORD, PG_DATABASE = "peer_bench", "PeerBench7", "peerbench"
DAY_ZERO = datetime.date(1840, 12, 31)

COLUMNS_PG = "n integer, half double precision, label varchar(20), amount numeric(12,2), day date"
COLUMNS_OURS = "n INTEGER, half DOUBLE, label VARCHAR(20), amount NUMERIC(12,2), day DATE"


def say(text):
    print("[peers %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


# ---------------------------------------------------------------- set-up

def install_missing():
    missing = []
    for package in PACKAGES:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True).stdout
        if "install ok installed" not in status:
            missing.append(package)
    if missing:
        say("installing " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, check=True, env=env)


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    if not found:
        raise SystemExit("no PostgreSQL server binaries under /usr/lib/postgresql")
    return os.path.dirname(found[-1])


def build_ours(build, work):
    """Our library and module, then our C client, in `work`."""
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "pantucore", "pantu_python"], check=True,
                   stdout=subprocess.DEVNULL)
    ours = os.path.join(work, "pantu_client")
    subprocess.run(["g++", "-std=c++20", "-O2", "-g", "-Wall", "-Wextra", "-I" + os.path.join(ROOT, "include"),
                    os.path.join(HERE, "pantu_client.cpp"), "-L" + build, "-lpantucore",
                    "-Wl,-rpath," + build, "-o", ours], check=True)
    return ours


def build_clients(build, work):
    """Ours, then libpq's C client (compiled here, so the project's own build
    never depends on libpq)."""
    ours = build_ours(build, work)
    include = subprocess.run(["pg_config", "--includedir"], capture_output=True, text=True, check=True).stdout.strip()
    theirs = os.path.join(work, "libpq_client")
    subprocess.run(["gcc", "-std=c11", "-O2", "-g", "-Wall", "-Wextra", "-I" + include,
                    os.path.join(HERE, "libpq_client.c"), "-lpq", "-o", theirs], check=True)
    return ours, theirs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(command):
    """PostgreSQL refuses to run as root: hand its commands to its own user."""
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + command
    return command


class Cluster:
    """A throw-away PostgreSQL cluster in `folder`, on a loopback port."""

    def __init__(self, folder):
        self.bin = postgres_bin()
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.port = free_port()
        self.started = False
        if os.geteuid() == 0:
            shutil.chown(folder, "postgres")
        password_file = os.path.join(folder, "password")
        with open(password_file, "w") as f:
            f.write(PG_PASSWORD + "\n")
        if os.geteuid() == 0:
            shutil.chown(password_file, "postgres")
        subprocess.run(as_postgres([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", PG_USER,
                                    "--pwfile", password_file, "--auth-local=trust",
                                    "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"]),
                       check=True, stdout=subprocess.DEVNULL)

    def start(self):
        options = ("-p %d -c listen_addresses=127.0.0.1 -c unix_socket_directories=%s "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off" % (self.port, self.folder))
        subprocess.run(as_postgres([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-l",
                                    os.path.join(self.folder, "server.log"), "-o", options, "start"]),
                       check=True, stdout=subprocess.DEVNULL)
        self.started = True

    def stop(self):
        if self.started:
            subprocess.run(as_postgres([os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "-w",
                                        "stop"]), stdout=subprocess.DEVNULL)
            self.started = False

    def psql(self, sql, database="postgres"):
        subprocess.run(as_postgres([os.path.join(self.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                    "-h", self.folder, "-p", str(self.port), "-U", PG_USER, "-d", database,
                                    "-c", sql]), check=True, stdout=subprocess.DEVNULL)

    def load(self):
        self.psql("CREATE DATABASE %s" % PG_DATABASE)
        self.psql("""
            CREATE TABLE peer_rows (%(c)s);
            INSERT INTO peer_rows
              SELECT g, g * 0.5, 'item-' || lpad(g::text, 15, '0'), (g * 100 + 99) / 100.0,
                     date '1840-12-31' + 60000 + g %% 3650
              FROM generate_series(0, %(last)d) AS g;
            CREATE TABLE peer_one (%(c)s);
            INSERT INTO peer_one VALUES (7, 3.5, 'item-000000000000007', 7.99, date '2005-01-07');
            CREATE TABLE peer_batch (%(c)s);
            CREATE SCHEMA matched;
            CREATE FUNCTION matched.slow_down() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$
              DECLARE began timestamptz := clock_timestamp();
                      wait interval := (coalesce(nullif(current_setting('peer.wait_us', true), ''), '%(wait)s')
                                        || ' microseconds')::interval;
              BEGIN
                LOOP EXIT WHEN clock_timestamp() - began >= wait; END LOOP;
                RETURN true;
              END $$;
            CREATE VIEW matched.peer_one AS SELECT * FROM public.peer_one WHERE matched.slow_down();
            """ % {"c": COLUMNS_PG, "last": FETCH_ROWS - 1, "wait": MATCHED_PG_WAIT_US}, PG_DATABASE)
        self.psql("VACUUM ANALYZE", PG_DATABASE)

    def conninfo(self):
        return ("host=127.0.0.1 port=%d dbname=%s user=%s password=%s sslmode=disable gssencmode=disable"
                % (self.port, PG_DATABASE, PG_USER, PG_PASSWORD))

    def matched_conninfo(self, wait_us=None):
        """The same database, where `peer_one` is a view that waits `wait_us`
        (default MATCHED_PG_WAIT_US) before answering."""
        options = "-csearch_path=matched,public"
        if wait_us is not None:
            options += " -cpeer.wait_us=%d" % wait_us
        return self.conninfo() + " options='%s'" % options


def fill_reference_db(path, rows=FETCH_ROWS):
    """The reference server's SQLite file, filled directly (`rows` rows in
    peer_rows): the same declared types the server maps (DATE as YYYY-MM-DD
    text, NUMERIC with its scale)."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE peer_rows (%s)" % COLUMNS_OURS)
    db.executemany("INSERT INTO peer_rows VALUES (?, ?, ?, ?, ?)",
                   ((g, g * 0.5, "item-%015d" % g, (g * 100 + 99) / 100,
                     (DAY_ZERO + datetime.timedelta(days=60000 + g % 3650)).isoformat())
                    for g in range(rows)))
    db.execute("CREATE TABLE peer_one (%s)" % COLUMNS_OURS)
    db.execute("INSERT INTO peer_one VALUES (7, 3.5, 'item-000000000000007', 7.99, '2005-01-07')")
    db.execute("CREATE TABLE peer_batch (%s)" % COLUMNS_OURS)
    db.commit()
    db.close()


def stop_at_eof(process):
    """Ends a server that stops when its standard input closes (killed if it
    does not within 15 s)."""
    process.stdin.close()
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class ReferenceServer:
    def __init__(self, db_path):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "server", "--port", "0", "--db", db_path, "--exit-on-stdin-eof",
             "--statement-timeout", "0", "--fetch-size", str(SERVER_FETCH_SIZE)],
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        stop_at_eof(self.process)


class ReplayServer:
    """replay_server.c: the reference server's replies to one recorded run of
    our client's `mode`, answered after `delay_us` of busy waiting, so that
    our client waits about as long as libpq waits for PostgreSQL."""

    def __init__(self, work, reference_port, ours, mode, delay_us):
        binary = os.path.join(work, "replay_server")
        if not os.path.exists(binary):
            subprocess.run(["gcc", "-std=c11", "-O2", "-Wall", "-Wextra", os.path.join(HERE, "replay_server.c"),
                            "-o", binary], check=True)
        recording = os.path.join(work, "%s.replay" % mode)
        recorder = subprocess.Popen([binary, "record", "127.0.0.1", str(reference_port), recording],
                                    stdout=subprocess.PIPE)
        port = recorder.stdout.readline().strip().decode()
        subprocess.run([ours, "127.0.0.1", port, mode], check=True, stdout=subprocess.DEVNULL)
        recorder.wait(60)
        self.process = subprocess.Popen([binary, "replay", recording, str(delay_us)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def stop(self):
        stop_at_eof(self.process)


# ------------------------------------------------------------ measuring

def run_client(command, env=None):
    """One run: (CPU seconds, count, wall seconds or None), or the reason it
    could not run (None, reason, None)."""
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    line = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    if done.returncode == 3 and line.startswith("unimplemented"):
        return None, line, None
    if done.returncode != 0 or not line.startswith("cpu "):
        raise RuntimeError("%s failed (%d): %s %s" % (" ".join(command), done.returncode, done.stdout, done.stderr))
    fields = line.split()
    wall = float(fields[3]) if len(fields) > 3 else None
    return float(fields[1]), int(fields[2]), wall


def measure(name, ours, theirs, runs):
    """Both sides in turns, `runs` times each; medians per unit. `theirs` may
    be a function of our run just before (its wall time per unit) that gives
    their command."""
    per_unit = {"ours": [], "theirs": []}
    walls = {"ours": [], "theirs": []}
    note = None
    our_wall = None
    for i in range(runs):
        for side in ("ours", "theirs"):
            if side == "ours" and note is not None:
                continue
            command = ours if side == "ours" else theirs(our_wall) if callable(theirs) else theirs
            try:
                seconds, count, wall = run_client(command)
            except RuntimeError as e:
                if side == "theirs":
                    raise
                # our side failing is a finding to report, not a reason to lose the other rows
                seconds, count, wall = None, "failed: %s" % " ".join(str(e).split())[:300], None
            if seconds is None:
                note = count
                say("%s: ours %s" % (name, note))
                continue
            per_unit[side].append(seconds / count)
            if wall is not None:
                walls[side].append(wall / count)
                if side == "ours":
                    our_wall = wall / count
            say("%s run %d %s: %.3f s CPU for %d%s" % (name, i + 1, side, seconds, count,
                                                      "" if wall is None else ", %.3f s wall" % wall))
    median = {side: statistics.median(v) if v else None for side, v in per_unit.items()}
    return {"runs": per_unit, "median": median, "note": note, "walls": walls}


class MatchedWait:
    """libpq's command for the latency-matched row: PostgreSQL made to wait,
    per execution, what our run just before waited beyond PostgreSQL's own
    round trip (libpq's wall time per round trip against it, measured once)."""

    def __init__(self, theirs, cluster, base_wall):
        self.theirs, self.cluster, self.base_wall = theirs, cluster, base_wall
        self.waits = []

    def __call__(self, our_wall):
        wait = MATCHED_PG_WAIT_US if our_wall is None else max(0, round((our_wall - self.base_wall) * 1e6))
        self.waits.append(wait)
        return [self.theirs, self.cluster.matched_conninfo(wait), "select"]


def base_round_trip(results, theirs, conninfo):
    """libpq's wall time per round trip against PostgreSQL itself: the median
    of the plain select row's runs, or one run of its own."""
    walls = results.get("select_c", {}).get("walls", {}).get("theirs")
    if walls:
        return statistics.median(walls)
    _, count, wall = run_client([theirs, conninfo, "select"])
    return wall / count


def machine_description(cluster_bin):
    def first(command):
        try:
            return subprocess.run(command, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "?"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / 1024 / 1024
    try:
        with open("/etc/debian_version") as f:
            debian = f.read().strip()
    except OSError:
        debian = "?"
    import asyncpg
    import psycopg
    import psycopg2
    return [
        ("CPU", "%s, %d logical cores (shared with other work while measuring)" % (cpu, os.cpu_count())),
        ("Memory", "%.1f GiB" % memory),
        ("System", "%s %s, Debian %s" % (platform.system(), platform.release(), debian)),
        ("Compiler", first(["g++", "--version"]).splitlines()[0]),
        ("Python", platform.python_version()),
        ("PostgreSQL server", first([os.path.join(cluster_bin, "postgres"), "--version"])),
        ("libpq", first(["pg_config", "--version"]) + " (Debian package libpq5)"),
        ("psycopg2", psycopg2.__version__.split()[0]),
        ("psycopg 3", "%s, its %s implementation (psycopg.pq.__impl__)" % (psycopg.__version__, psycopg.pq.__impl__)),
        ("asyncpg", asyncpg.__version__),
        ("Reference server", "server/ on SQLite %s, %d rows per fetch reply" % (sqlite3.sqlite_version,
                                                                               SERVER_FETCH_SIZE)),
    ]


# -------------------------------------------------------------- report

# (key, label, unit, goal): goal is the highest ratio ours/theirs asked for.
TABLE = [
    ("fetch_c_text", "fetch 10^6 rows x 5 columns, C: ours vs libpq text results", "row", 1.0),
    ("fetch_c_binary", "fetch 10^6 rows x 5 columns, C: ours vs libpq binary results", "row", 1.0),
    ("fetch_c_replay_text", "fetch 10^6 rows x 5 columns, C: ours against the reference server's replies "
     "replayed at PostgreSQL's latency vs libpq text results", "row", 1.0),
    ("fetch_c_replay_binary", "fetch 10^6 rows x 5 columns, C: ours against the reference server's replies "
     "replayed at PostgreSQL's latency vs libpq binary results", "row", 1.0),
    ("fetch_py", "fetch 10^6 rows x 5 columns, Python: pantu vs psycopg2", "row", 0.6),
    ("fetch_py_psycopg3", "fetch 10^6 rows x 5 columns, Python: pantu vs psycopg 3", "row", 1.0),
    ("fetch_py_asyncpg", "fetch 10^6 rows x 5 columns, Python: pantu vs asyncpg", "row", 1.0),
    ("select_c", "prepared one-row SELECT x 10^4, C: ours vs libpq", "round trip", 1.0),
    ("select_c_replay", "prepared one-row SELECT x 10^4, C: ours against the reference server's replies "
     "replayed at PostgreSQL's latency vs libpq", "round trip", 1.0),
    ("select_c_replay_sink", "prepared one-row SELECT x 10^4, C: ours through a row sink (no Variable handed "
     "over per value) against the replayed replies vs libpq", "round trip", None),
    ("select_c_matched", "prepared one-row SELECT x 10^4, C: ours vs libpq against PostgreSQL slowed to the "
     "reference server's latency", "round trip", 1.0),
    ("select_c_matched_sink", "prepared one-row SELECT x 10^4, C: ours through a row sink (no Variable handed over "
     "per value) vs libpq against PostgreSQL slowed to the reference server's latency", "round trip", None),
    ("select_py", "one-row SELECT with a parameter x 10^4, Python: pantu vs psycopg2", "round trip", 1.0),
    ("select_py_psycopg3", "one-row SELECT with a parameter x 10^4, Python: pantu vs psycopg 3", "round trip", 1.0),
    ("select_py_asyncpg", "one-row SELECT with a parameter x 10^4, Python: pantu vs asyncpg", "round trip", 1.0),
    ("insert_c", "insert 10^5 rows, C: our executemany vs libpq pipeline mode", "row", 1.0),
    ("insert_py", "insert 10^5 rows, Python: pantu executemany vs psycopg2 execute_values", "row", 1.0),
    ("insert_py_psycopg3", "insert 10^5 rows, Python: pantu executemany vs psycopg 3 executemany", "row", 1.0),
    ("insert_py_asyncpg", "insert 10^5 rows, Python: pantu executemany vs asyncpg executemany", "row", 1.0),
    ("connect_c", "connect + log in, C: ours vs libpq", "connection", None),
    ("connect_py", "connect + log in, Python: pantu vs psycopg2", "connection", 1.0),
    ("connect_py_psycopg3", "connect + log in, Python: pantu vs psycopg 3", "connection", 1.0),
    ("connect_py_asyncpg", "connect + log in, Python: pantu vs asyncpg", "connection", 1.0),
]


# The rows that run our client against a replay server, by the mode replayed.
REPLAYED = {"fetch": ("fetch_c_replay_text", "fetch_c_replay_binary"),
            "select": ("select_c_replay", "select_c_replay_sink")}


def is_python_row(key):
    return "_py" in key


def wanted(key, args):
    """Whether --only and --rows leave the row `key` in this run."""
    if args.only and is_python_row(key) != (args.only == "py"):
        return False
    return not args.rows or key.startswith(tuple(args.rows.split(",")))


def microseconds(value):
    return "%.3f µs" % (value * 1e6) if value is not None else "—"


def with_spread(result, side):
    """The median and, below it, the spread of the runs (min-max)."""
    runs = result["runs"][side]
    if not runs:
        return "—"
    return "%s<br>(%.3f–%.3f)" % (microseconds(result["median"][side]), min(runs) * 1e6, max(runs) * 1e6)


def ratio_of(result):
    ours, theirs = result["median"]["ours"], result["median"]["theirs"]
    return ours / theirs if ours is not None and theirs else None


def matched_waits(results):
    """How long the matched row made PostgreSQL wait, for the report."""
    waits = results.get("select_c_matched", {}).get("waits")
    if not waits:
        return "%d µs" % MATCHED_PG_WAIT_US
    return ("in each run, what our run just before waited beyond libpq's round trip against PostgreSQL "
            "itself (median %d µs, %d–%d)" % (statistics.median(waits), min(waits), max(waits)))


def write_report(results, machine, runs, started, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "peers.json"), "w") as f:
        json.dump({"machine": machine, "runs": runs, "results": results}, f, indent=1)
    lines = ["# Our client beside libpq, psycopg2, psycopg 3 and asyncpg", "",
             "Written by `bench/peers/run_peers.py` on %s UTC. Client CPU time only (the client process's "
             "own user+system time, getrusage), median of %d runs per side with the spread of the runs "
             "(min–max, µs) below it, the two sides taken in turns; the servers' time is not counted. "
             "Ratio = ours / theirs (medians): below 1.0 our client spends less."
             % (started, runs), "", "## Machine", ""]
    lines += ["- **%s**: %s" % (k, v) for k, v in machine]
    lines += ["", "## Ratios", "",
              "| measurement | unit | ours | theirs | ratio ours/theirs | goal | met |",
              "|---|---|---:|---:|---:|---:|---|"]
    for key, label, unit, goal in TABLE:
        r = results.get(key)
        if r is None:
            lines.append("| %s | CPU per %s | — | — | not measured in this run | %s | — |" % (
                label, unit, "≤ %.1f×" % goal if goal else "—"))
            continue
        ratio = ratio_of(r)
        if ratio is None:
            shown = "n/a (not yet built)" if (r["note"] or "").startswith("unimplemented") else "n/a (failed)"
            met = "—"
        else:
            shown = "%.2f×" % ratio
            met = "—" if goal is None else ("yes" if ratio <= goal else "**no**")
        lines.append("| %s | CPU per %s | %s | %s | %s | %s | %s |" % (
            label, unit, with_spread(r, "ours"), with_spread(r, "theirs"), shown,
            "≤ %.1f×" % goal if goal else "—", met))
    measured = [key for key, *_ in TABLE if key in results]
    unbuilt = [key for key in measured if (results[key]["note"] or "").startswith("unimplemented")]
    failed = [key for key in measured if (results[key]["note"] or "").startswith("failed")]
    lines += ["", "![ratios ours/theirs](peers.png)", "", "## What each side does", "",
              "- **fetch**: one query for all of `peer_rows` (n int, half double, label 20-byte text, "
              "amount numeric(12,2), day date), every row held by the client at once. Ours: EXECUTE + "
              "FETCHALL through the exported interface, every value read once. libpq: PQexecParams with text "
              "or binary results; every value pointer read (binary: int, double and date decoded, the numeric "
              "left in its wire form) — the floor a C caller of libpq gets. Python: `cursor.execute` + "
              "`fetchall` into tuples of int, float, str, Decimal, date (asyncpg: `fetch` into its Record "
              "objects, its own tuples, as its users get them). The two replay rows run our same client "
              "against `replay_server.c` answering with the reference server's replies to one recorded fetch, "
              "each after %d µs: still a request for each reply of 1000 rows, as the protocol asks, but from a "
              "server as quick as PostgreSQL (the reference server takes far longer to make each reply, and the "
              "client sleeps while it does)." % REPLAY_DELAY_US,
              "- **select**: `SELECT n, half, label, amount, day FROM peer_one WHERE n = ?` with the parameter 7. "
              "Ours: EXECUTE (prepared once, then from the statement cache) + FETCHONE + five values. libpq: "
              "PQprepare once, then PQexecPrepared (text results) + five values. Python: `execute` + "
              "`fetchone`; psycopg2 does not prepare on the server, psycopg 3 prepares after five "
              "executions, asyncpg (`fetchrow`) prepares and caches every statement. The replay row runs our same "
              "client against `replay_server.c`: the reference server's replies to one recorded run, answered "
              "after %d µs, so that both clients wait about as long for their server (a client's CPU for "
              "going to sleep and waking up grows with the wait; the reference server is far slower than "
              "PostgreSQL). The matched row turns it round: our client against the reference server, libpq "
              "against PostgreSQL made to wait longer per execution (a view over `peer_one` whose "
              "function waits busily), so that both wait about as long: %s. The two sink rows are the replay and "
              "the matched rows with our client reading the row through a RowSink (FETCH_INTO) instead of "
              "FETCHONE and five values: the values are handed over in place, so no Variable is made for the "
              "host per value and no row handle. They measure the round trip without what the FETCHONE form's "
              "interface fixes, and have no goal of their own." % (REPLAY_DELAY_US, matched_waits(results)),
              "- **insert**: 10^5 rows of the same five columns, the building of the parameters counted. "
              "Ours: EXECUTEMANY of one request. libpq: pipeline mode, PQsendQueryPrepared per row, a sync "
              "every 1000 rows. psycopg2: `execute_values` with its default page size (100). psycopg 3: "
              "`executemany` (pipeline mode). asyncpg: `executemany`.",
              "- **connect**: 100 connections opened, logged in and closed after one untimed warm-up. "
              "PostgreSQL logs in with scram-sha-256 (its default password method; the client's key "
              "derivation is most of its cost), TLS off on both sides.", ""]
    if unbuilt:
        lines += ["Not measured (n/a): %s. Our side answered: %s. The script measures these rows as soon as the "
                  "library offers the operation; no change to it is needed."
                  % (", ".join(unbuilt), "; ".join(sorted({results[k]["note"] for k in unbuilt}))), ""]
    for key in failed:
        lines += ["**%s: our side %s**" % (key, results[key]["note"]), ""]
    if os.path.exists(os.path.join(RESULTS, "profile.md")):
        lines += ["Where the time goes for the goals missed: [profile.md](profile.md).", ""]
    with open(os.path.join(out, "peers.md"), "w") as f:
        f.write("\n".join(lines))
    draw_chart(results, out)


def draw_chart(results, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels, ratios, colours = [], [], []
    for key, label, unit, goal in TABLE:
        if key not in results:
            continue
        ratio = ratio_of(results[key])
        labels.append(key.replace("_", " ") + ("" if ratio is not None else "\n(n/a)"))
        ratios.append(ratio or 0)
        colours.append("#888888" if goal is None else ("#3a7d44" if ratio is not None and ratio <= goal
                                                      else "#c0392b"))
    fig, ax = plt.subplots(figsize=(13, 5.2))
    bars = ax.bar(labels, ratios, color=colours)
    for bar, ratio in zip(bars, ratios):
        if ratio:
            ax.annotate("%.2f" % ratio, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        ha="center", va="bottom", fontsize=8)
    ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
    ax.set_ylabel("client CPU, ours / theirs (lower is better)")
    ax.set_title("Our client vs libpq (C) and psycopg2, psycopg 3, asyncpg (Python); "
                 "green/red: goal met/missed, grey: no goal")
    ax.title.set_fontsize(9)
    plt.xticks(fontsize=7, rotation=35, ha="right")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "peers.png"), dpi=110)


# ---------------------------------------------------------------- main

def main():
    # psycopg2 and matplotlib come from Debian's packages, built for Debian's
    # interpreter: everything Python here runs on it.
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the CMake build directory")
    parser.add_argument("--runs", type=int, default=7, help="runs per side and measurement (median)")
    parser.add_argument("--only", choices=("c", "py"), help="measure only the C or only the Python rows")
    parser.add_argument("--rows", help="measure only the rows whose key starts with one of these "
                        "comma-separated prefixes (fetch_c,select_c,insert_py,...)")
    parser.add_argument("--out", default=RESULTS, help="folder for the report (default: results/)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    started = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")
    install_missing()
    work = tempfile.mkdtemp(prefix="pantu-peers-")
    os.chmod(work, 0o755)
    cluster = server = None
    replays = {}
    try:
        ours, theirs = build_clients(build, work)
        pg_folder = os.path.join(work, "pg")
        os.mkdir(pg_folder)
        say("PostgreSQL cluster in %s" % pg_folder)
        cluster = Cluster(pg_folder)
        cluster.start()
        cluster.load()
        say("reference server database")
        db_path = os.path.join(work, "reference.db")
        fill_reference_db(db_path)
        server = ReferenceServer(db_path)
        say("reference server on port %d, PostgreSQL on port %d" % (server.port, cluster.port))
        for mode in ("fetch", "select"):
            if any(wanted(key, args) for key in REPLAYED[mode]):
                replays[mode] = ReplayServer(work, server.port, ours, mode, REPLAY_DELAY_US)
        py = [sys.executable, os.path.join(HERE, "py_client.py")]
        os.environ["PYTHONPATH"] = os.path.join(build, "python")
        host, port, conninfo = "127.0.0.1", str(server.port), cluster.conninfo()
        our_c = lambda mode: [ours, host, port, mode]  # noqa: E731
        their_c = lambda mode: [theirs, conninfo, mode]  # noqa: E731
        our_py = lambda mode: py + ["pantu", host, port, mode]  # noqa: E731
        their_py = lambda mode, peer="psycopg2": py + [peer, conninfo, mode]  # noqa: E731
        replayed = lambda mode: [ours, host, str(replays[mode].port if mode in replays else 0)]  # noqa: E731
        plan = [
            ("fetch_c_text", our_c("fetch"), their_c("fetch-text")),
            ("fetch_c_binary", our_c("fetch"), their_c("fetch-binary")),
            ("fetch_c_replay_text", replayed("fetch") + ["fetch"], their_c("fetch-text")),
            ("fetch_c_replay_binary", replayed("fetch") + ["fetch"], their_c("fetch-binary")),
            ("fetch_py", our_py("fetch"), their_py("fetch")),
            ("fetch_py_psycopg3", our_py("fetch"), their_py("fetch", "psycopg")),
            ("fetch_py_asyncpg", our_py("fetch"), their_py("fetch", "asyncpg")),
            ("select_c", our_c("select"), their_c("select")),
            ("select_c_replay", replayed("select") + ["select"], their_c("select")),
            ("select_c_replay_sink", replayed("select") + ["select-sink"], their_c("select")),
            ("select_c_matched", our_c("select"), None),
            ("select_c_matched_sink", our_c("select-sink"), None),
            ("select_py", our_py("select"), their_py("select")),
            ("select_py_psycopg3", our_py("select"), their_py("select", "psycopg")),
            ("select_py_asyncpg", our_py("select"), their_py("select", "asyncpg")),
            ("insert_c", our_c("insert"), their_c("insert")),
            ("insert_py", our_py("insert"), their_py("insert")),
            ("insert_py_psycopg3", our_py("insert"), their_py("insert", "psycopg")),
            ("insert_py_asyncpg", our_py("insert"), their_py("insert", "asyncpg")),
            ("connect_c", our_c("connect"), their_c("connect")),
            ("connect_py", our_py("connect"), their_py("connect")),
            ("connect_py_psycopg3", our_py("connect"), their_py("connect", "psycopg")),
            ("connect_py_asyncpg", our_py("connect"), their_py("connect", "asyncpg")),
        ]
        plan = [row for row in plan if wanted(row[0], args)]
        results = {}
        for key, mine, other in plan:
            matched = key.startswith("select_c_matched")
            if matched:
                other = MatchedWait(theirs, cluster, base_round_trip(results, theirs, conninfo))
            results[key] = measure(key, mine, other, args.runs)
            if matched:
                results[key]["waits"] = other.waits
        machine = machine_description(cluster.bin)
    finally:
        for replay in replays.values():
            replay.stop()
        if server is not None:
            server.stop()
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    write_report(results, machine, args.runs, started, args.out)
    say("report in %s" % os.path.join(args.out, "peers.md"))


if __name__ == "__main__":
    main()
