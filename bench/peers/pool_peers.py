#!/usr/bin/env python3
"""Our pools beside psycopg_pool and asyncpg's pool, on one-row selects.

Run by hand from the source tree after a build (not by the test command):

    sudo python3 bench/peers/pool_peers.py [--build build] [--runs 3]

It installs what is missing from Debian's packages (postgresql,
python3-psycopg, python3-psycopg-pool, python3-asyncpg), starts a throw-away
PostgreSQL cluster and a reference server (as run_peers.py does), and
measures, each side in a child process of its own, both sides taken in turns:

- threads: 10^4 one-row selects through a pool of 8 connections from 1, 8
  and 32 threads: pantu.pool.ConnectionPool vs psycopg_pool.ConnectionPool;
- asyncio: 10^4 one-row selects by 100 tasks through a pool of 8:
  pantu.aio.AsyncConnectionPool vs asyncpg.create_pool;
- checkout: 10^5 getconn() + putconn() of an idle connection, no round
  trip: the CPU the pool itself spends (our goal: at most 2 µs).

Client CPU (getrusage of the child: user + system, all its threads) per
select is the figure compared; the wall-clock rate is shown too, but it
mostly measures the servers (ours is Python on SQLite, theirs PostgreSQL).
Both sides run in auto-commit mode, so a lent connection goes back without
a commit or rollback trip.

The report goes to bench/peers/results/pool.md and pool.json.
"""

import argparse
import asyncio
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
RESULTS = os.path.join(HERE, "results")
sys.path.insert(0, HERE)

PACKAGES = ["postgresql", "python3-psycopg", "python3-psycopg-pool", "python3-asyncpg"]
SELECTS = 10 ** 4
CHECKOUTS = 10 ** 5
POOL_SIZE = 8
TASKS = 100
OUR_LOGIN = dict(namespace="PANTU", user="LedgerAdmin", password="Ledger7")
OUR_SQL = "SELECT n FROM pool_one WHERE n = ?"


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


# ------------------------------------------------------ the child processes

def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def threads_run(select_once, threads):
    """10^4 selects shared out to ``threads`` threads; (wall, cpu) of the lot."""
    shares = split(SELECTS, threads)
    barrier = threading.Barrier(threads + 1)

    def work(count):
        barrier.wait()
        for _ in range(count):
            select_once()

    workers = [threading.Thread(target=work, args=(n,)) for n in shares]
    for t in workers:
        t.start()
    cpu, wall = cpu_seconds(), time.perf_counter()
    barrier.wait()
    for t in workers:
        t.join()
    return time.perf_counter() - wall, cpu_seconds() - cpu


def child_ours_threads(args):
    from pantu.pool import ConnectionPool
    pool = ConnectionPool(host="127.0.0.1", port=args.port, min_size=POOL_SIZE, autocommit=True, **OUR_LOGIN)
    pool.wait(30)

    def select_once():
        with pool.connection() as conn:
            cur = conn.cursor()
            cur.execute(OUR_SQL, (7,))
            cur.fetchone()

    for _ in range(200):
        select_once()
    result = threads_run(select_once, args.threads)
    pool.close()
    return result


def child_theirs_threads(args):
    from psycopg_pool import ConnectionPool
    pool = ConnectionPool(args.conninfo, min_size=POOL_SIZE, kwargs={"autocommit": True})
    pool.wait(30)

    def select_once():
        with pool.connection() as conn:
            conn.execute("SELECT n FROM pool_one WHERE n = %s", (7,)).fetchone()

    for _ in range(200):
        select_once()
    result = threads_run(select_once, args.threads)
    pool.close()
    return result


async def tasks_run(select_once):
    shares = split(SELECTS, TASKS)

    async def work(count):
        for _ in range(count):
            await select_once()

    cpu, wall = cpu_seconds(), time.perf_counter()
    await asyncio.gather(*(work(n) for n in shares))
    return time.perf_counter() - wall, cpu_seconds() - cpu


async def child_ours_aio(args):
    import pantu.aio
    async with pantu.aio.AsyncConnectionPool(host="127.0.0.1", port=args.port, min_size=POOL_SIZE,
                                             autocommit=True, **OUR_LOGIN) as pool:
        await pool.wait(30)

        async def select_once():
            async with pool.connection() as conn:
                cur = await conn.execute(OUR_SQL, (7,))
                await cur.fetchone()

        for _ in range(200):
            await select_once()
        return await tasks_run(select_once)


async def child_theirs_aio(args):
    import asyncpg
    pool = await asyncpg.create_pool(args.dsn, min_size=POOL_SIZE, max_size=POOL_SIZE)

    async def select_once():
        async with pool.acquire() as conn:
            await conn.fetchrow("SELECT n FROM pool_one WHERE n = $1", 7)

    for _ in range(200):
        await select_once()
    result = await tasks_run(select_once)
    await pool.close()
    return result


def checkout_run(get, put):
    for _ in range(1000):
        put(get())
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(CHECKOUTS):
        put(get())
    return time.perf_counter() - wall, time.process_time() - cpu


def child_ours_checkout(args):
    from pantu.pool import ConnectionPool
    pool = ConnectionPool(host="127.0.0.1", port=args.port, min_size=1, autocommit=True, **OUR_LOGIN)
    pool.wait(30)
    result = checkout_run(pool.getconn, pool.putconn)
    pool.close()
    return result


def child_theirs_checkout(args):
    from psycopg_pool import ConnectionPool
    pool = ConnectionPool(args.conninfo, min_size=1, kwargs={"autocommit": True})
    pool.wait(30)
    result = checkout_run(pool.getconn, pool.putconn)
    pool.close()
    return result


CHILDREN = {
    "ours_threads": child_ours_threads, "theirs_threads": child_theirs_threads,
    "ours_aio": lambda a: asyncio.run(child_ours_aio(a)),
    "theirs_aio": lambda a: asyncio.run(child_theirs_aio(a)),
    "ours_checkout": child_ours_checkout, "theirs_checkout": child_theirs_checkout,
}


def child_main(args):
    wall, cpu = CHILDREN[args.child](args)
    print(json.dumps({"wall": wall, "cpu": cpu}))


# ----------------------------------------------------------- the parent

def say(text):
    print("[pool %s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def install_missing():
    missing = [p for p in PACKAGES if "install ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if missing:
        say("installing " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, check=True, env=env)


def start_reference_server(work):
    db_path = os.path.join(work, "reference.db")
    import sqlite3
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE pool_one (n INTEGER, label VARCHAR(20))")
    db.execute("INSERT INTO pool_one VALUES (7, 'seven')")
    db.commit()
    db.close()
    return subprocess.Popen(
        [sys.executable, "-m", "server", "--port", "0", "--db", db_path, "--exit-on-stdin-eof",
         "--statement-timeout", "0"], cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL)


def run_child(name, extra):
    command = [sys.executable, os.path.abspath(__file__), "--child", name] + extra
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s %s" % (name, done.stdout, done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


# (key, label, our child, their child, extra arguments, operations, unit, goal in µs of our CPU)
MEASUREMENTS = [
    ("threads_1", "10^4 selects, pool of 8, 1 thread", "ours_threads", "theirs_threads", ["--threads", "1"],
     SELECTS, "select", None),
    ("threads_8", "10^4 selects, pool of 8, 8 threads", "ours_threads", "theirs_threads", ["--threads", "8"],
     SELECTS, "select", None),
    ("threads_32", "10^4 selects, pool of 8, 32 threads", "ours_threads", "theirs_threads",
     ["--threads", "32"], SELECTS, "select", None),
    ("aio_100", "10^4 selects, asyncio pool of 8, 100 tasks (theirs: asyncpg)", "ours_aio", "theirs_aio", [],
     SELECTS, "select", None),
    ("checkout", "getconn + putconn of an idle connection x 10^5", "ours_checkout", "theirs_checkout", [],
     CHECKOUTS, "checkout", 2.0),
]


def measure(runs, our_args, their_args):
    results = {}
    for key, label, ours, theirs, extra, count, unit, goal in MEASUREMENTS:
        samples = {"ours": [], "theirs": []}
        for i in range(runs):
            for side, child, args in (("ours", ours, our_args), ("theirs", theirs, their_args)):
                r = run_child(child, args + extra)
                samples[side].append(r)
                say("%s run %d %s: %.3f s CPU, %.3f s wall" % (key, i + 1, side, r["cpu"], r["wall"]))
        results[key] = {
            "runs": samples, "count": count,
            "cpu_us": {s: statistics.median(r["cpu"] for r in v) / count * 1e6 for s, v in samples.items()},
            "rate": {s: count / statistics.median(r["wall"] for r in v) for s, v in samples.items()},
        }
    return results


def write_report(results, runs, started, versions):
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "pool.json"), "w") as f:
        json.dump({"runs": runs, "versions": versions, "results": results}, f, indent=1)
    lines = ["# Our pools beside psycopg_pool and asyncpg", "",
             "Written by `bench/peers/pool_peers.py` on %s UTC, %s, %d logical cores shared with other work. "
             "Client CPU = the client process's own user+system time (all its threads), median of %d runs "
             "per side, the sides in turns; the servers' time is not counted. Ratio = ours / theirs: below "
             "1.0 our client spends less. The rate (selects per second of wall time) is mostly the "
             "server's: ours is the reference server (Python on SQLite), theirs PostgreSQL."
             % (started, platform.platform(), os.cpu_count(), runs), "",
             "Versions: " + ", ".join("%s %s" % kv for kv in versions.items()), "",
             "| measurement | ours CPU | theirs CPU | ratio | goal (ours) | met | ours rate /s | theirs rate /s |",
             "|---|---:|---:|---:|---:|---|---:|---:|"]
    for key, label, _, _, _, _, unit, goal in MEASUREMENTS:
        r = results[key]
        ours, theirs = r["cpu_us"]["ours"], r["cpu_us"]["theirs"]
        met = "—" if goal is None else ("yes" if ours <= goal else "**no**")
        lines.append("| %s | %.2f µs/%s | %.2f µs/%s | %.2f× | %s | %s | %.0f | %.0f |" % (
            label, ours, unit, theirs, unit, ours / theirs, "≤ %.1f µs" % goal if goal else "—", met,
            r["rate"]["ours"], r["rate"]["theirs"]))
    lines += ["", "Each select: take a connection from the pool, run `SELECT n FROM pool_one WHERE n = ?` "
              "with 7, fetch the row, give the connection back (ours: `with pool.connection()`, a cursor, "
              "execute, fetchone; psycopg: `with pool.connection()` and `conn.execute(...).fetchone()`; "
              "asyncpg: `pool.acquire()` and `fetchrow`). 200 untimed selects first.", ""]
    with open(os.path.join(RESULTS, "pool.md"), "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the CMake build directory")
    parser.add_argument("--runs", type=int, default=3, help="runs per side and measurement (median)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--conninfo", help=argparse.SUPPRESS)
    parser.add_argument("--dsn", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child_main(args)
    import run_peers
    # psycopg and asyncpg come from Debian's packages, built for Debian's interpreter.
    if os.path.exists(run_peers.DEBIAN_PYTHON) and \
            os.path.realpath(sys.executable) != os.path.realpath(run_peers.DEBIAN_PYTHON):
        os.execv(run_peers.DEBIAN_PYTHON, [run_peers.DEBIAN_PYTHON] + sys.argv)
    build = os.path.abspath(args.build)
    started = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M")
    install_missing()
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "pantu_python"], check=True,
                   stdout=subprocess.DEVNULL)
    os.environ["PYTHONPATH"] = os.path.join(build, "python")
    work = tempfile.mkdtemp(prefix="pantu-pool-peers-")
    os.chmod(work, 0o755)
    cluster = server = None
    try:
        pg_folder = os.path.join(work, "pg")
        os.mkdir(pg_folder)
        cluster = run_peers.Cluster(pg_folder)
        cluster.start()
        cluster.psql("CREATE DATABASE %s" % run_peers.PG_DATABASE)
        cluster.psql("CREATE TABLE pool_one (n integer, label varchar(20)); "
                     "INSERT INTO pool_one VALUES (7, 'seven')", run_peers.PG_DATABASE)
        server = start_reference_server(work)
        port = int(server.stdout.readline())
        dsn = "postgresql://%s:%s@127.0.0.1:%d/%s" % (run_peers.PG_USER, run_peers.PG_PASSWORD, cluster.port,
                                                     run_peers.PG_DATABASE)
        say("reference server on port %d, PostgreSQL on port %d" % (port, cluster.port))
        results = measure(args.runs, ["--port", str(port)],
                          ["--conninfo", cluster.conninfo(), "--dsn", dsn])
        import asyncpg
        import psycopg
        import psycopg_pool
        versions = {"Python": platform.python_version(), "psycopg": psycopg.__version__,
                    "psycopg_pool": psycopg_pool.__version__, "asyncpg": asyncpg.__version__}
        write_report(results, args.runs, started, versions)
        say("report in %s" % os.path.join(RESULTS, "pool.md"))
    finally:
        if server is not None:
            server.stdin.close()
            server.wait(15)
        if cluster is not None:
            cluster.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
