"""Two reference servers, each with a database file of its own, that a test
can kill and start again on the same port, and what a failover workload
needs to check its rows afterwards."""

import contextlib
import os
import shutil
import tempfile
import threading

import pantu
from server import ServerProcess

LOGIN = dict(namespace="PANTU", user="LedgerAdmin", password="Ledger7")
TABLE = "CREATE TABLE tally_marks (worker INTEGER, seq INTEGER)"


class Node:
    """One server of the pair; kill() and start() keep its port and its data."""

    def __init__(self, directory, name):
        self.db = os.path.join(directory, name + ".sqlite")
        self.server = ServerProcess("--db", self.db)
        self.port = self.server.port

    def kill(self):
        process = self.server.process
        process.kill()
        process.wait()
        process.stdin.close()
        process.stdout.close()
        self.server = None

    def start(self):
        self.server = ServerProcess("--db", self.db, "--port", str(self.port))

    def stop(self):
        if self.server is not None:
            self.server.stop()
            self.server = None

    def connect(self, **kw):
        return pantu.connect("127.0.0.1", self.port, autocommit=True, **LOGIN, **kw)


class Pair:
    """Two nodes with the workload's table on each."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="pantu-pair-")
        self.nodes = []
        try:
            for name in ("east", "west"):
                self.nodes.append(Node(self.directory, name))
            for node in self.nodes:
                with node.connect() as db:
                    db.cursor().execute(TABLE)
        except BaseException:
            self.close()
            raise

    @property
    def hosts(self):
        return [("127.0.0.1", node.port) for node in self.nodes]

    def rows(self):
        """{port: [(worker, seq), ...]} as each server holds them now."""
        found = {}
        for node in self.nodes:
            with node.connect() as db:
                cur = db.cursor()
                cur.execute("SELECT worker, seq FROM tally_marks")
                found[node.port] = [tuple(row) for row in cur.fetchall()]
        return found

    def close(self):
        for node in self.nodes:
            node.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def thread_count():
    return threading.active_count()


def holds_connection_to(pool, port):
    """Whether one of the pool's connections, idle or lent, goes to the server
    on ``port``. Killing a server only tests failover when the pool was using
    it, and with load balancing every connection may have gone to the other
    one; the pool's statistics don't say where, so this looks inside."""
    lock = getattr(pool, "_lock", None) or contextlib.nullcontext()
    with lock:
        entries = list(pool._idle) + list(pool._out)
    return any((entry.conn.server_address or (None, None))[1] == port for entry in entries)


def check_rows(test, pair, committed):
    """Every row reported committed is on the server it was written to, and no
    row was written twice (nothing was silently run again)."""
    found = pair.rows()
    for port, worker, seq in committed:
        test.assertIn((worker, seq), found[port], "a committed row is missing on port %d" % port)
    everywhere = [row for rows in found.values() for row in rows]
    test.assertEqual(len(everywhere), len(set(everywhere)), "a row was written twice")
    test.assertGreaterEqual(len(everywhere), len(committed))
    return found
