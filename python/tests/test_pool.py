"""Several servers for one connect, and the thread pool: bad settings, lending
and giving back, time-outs, broken and worn-out connections, closing, and a
32-thread workload that loses one of two servers and gets it back."""

import gc
import socket
import threading
import time
import unittest

import pantu
from pantu.pool import ConnectionPool, PoolClosed, PoolTimeout
from cluster import LOGIN, Pair, check_rows, holds_connection_to, open_fds, thread_count
from server import ServerTest


def wait_until(predicate, seconds=20.0):
    """Poll ``predicate`` until it holds; False if it never did within ``seconds``."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def refused_port():
    """A port bound but not listening, so a connect to it is refused; keep the socket."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock, sock.getsockname()[1]


# Settings that must be refused when the pool is made; every one raises an
# error that is a ProgrammingError and a ValueError both.
BAD_POOL_SETTINGS = [
    dict(min_size=-1),
    dict(min_size=3, max_size=2),
    dict(min_size=0, max_size=0),
    dict(min_size="2"),
    dict(min_size=True),
    dict(max_size=2.5),
    dict(timeout=-1),
    dict(timeout="soon"),
    dict(timeout=float("nan")),
    dict(max_idle=0),
    dict(max_lifetime=-5),
    dict(check_interval=-0.5),
    dict(max_waiting=-1),
    dict(reconnect_delay=-1),
    dict(hosts=[]),
    dict(hosts="127.0.0.1:5000"),
    dict(hosts=[("127.0.0.1",)]),
    dict(hosts=[("127.0.0.1", 5000), ("", 5000)]),
    dict(hosts=[("127.0.0.1", 0)]),
    dict(hosts=[("127.0.0.1", 70000)]),
    dict(hosts=[("127.0.0.1", "5000")]),
    dict(hosts=[("127.0.0.1", True)]),
    dict(hosts=[None]),
]

BAD_HOST_LISTS = [[], "127.0.0.1", [("127.0.0.1",)], [("", 1)], [(5, 1)], [("127.0.0.1", -1)],
                  [("127.0.0.1", 1.5)], [["127.0.0.1", 1, 2]]]


class SettingsTest(unittest.TestCase):
    def test_bad_pool_settings_are_refused_at_construction(self):
        before = thread_count()
        for settings in BAD_POOL_SETTINGS:
            with self.subTest(settings=settings):
                with self.assertRaises(pantu.ProgrammingError) as caught:
                    ConnectionPool(**settings)
                self.assertIsInstance(caught.exception, ValueError)
        self.assertEqual(thread_count(), before)  # no worker started for a refused pool

    def test_misspelt_or_mistyped_arguments_are_type_errors_at_construction(self):
        # Both pools: a misspelt setting, an argument pantu.connect() does not
        # take, a connect argument of the wrong type, a configure that cannot
        # be called; each is refused before any connect is tried.
        from pantu.aio import AsyncConnectionPool
        before = thread_count()
        for pool_class in (ConnectionPool, AsyncConnectionPool):
            for bad, named in ((dict(max_lifetme=60), "max_lifetme"), (dict(hostname="h"), "hostname"),
                               (dict(port="7264"), "port"), (dict(port=True), "port"),
                               (dict(logfile=5), "logfile"), (dict(tls=1), "tls"),
                               (dict(configure="setup"), "configure")):
                with self.subTest(pool=pool_class.__name__, bad=bad):
                    with self.assertRaises(TypeError) as caught:
                        pool_class(min_size=0, max_size=1, **bad, **LOGIN)
                    self.assertIn(named, str(caught.exception))
        self.assertEqual(thread_count(), before)

    def test_bad_host_lists_are_refused_by_connect(self):
        for hosts in BAD_HOST_LISTS:
            with self.subTest(hosts=hosts):
                with self.assertRaises(ValueError):
                    pantu.connect(hosts=hosts, **LOGIN)
        with self.assertRaises(pantu.ProgrammingError):
            pantu.connect(hosts=[("127.0.0.1", 5000)], timeout=-1, **LOGIN)


class SeveralServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pair = Pair()

    @classmethod
    def tearDownClass(cls):
        cls.pair.close()

    def test_servers_are_tried_in_order_past_the_ones_that_refuse(self):
        sock, dead = refused_port()
        with sock:
            first, second = self.pair.hosts
            cases = [([first, second], first), ([("127.0.0.1", dead), second], second),
                     ([("127.0.0.1", dead), ("127.0.0.1", dead), first], first)]
            for hosts, expected in cases:
                with self.subTest(hosts=hosts):
                    with pantu.connect(hosts=hosts, timeout=5, **LOGIN) as db:
                        self.assertEqual(db.server_address, expected)
                        cur = db.cursor()
                        cur.execute("SELECT ?", (7,))
                        self.assertEqual(cur.fetchall(), [(7,)])

    def test_no_server_answering_names_every_failure(self):
        sock_a, a = refused_port()
        sock_b, b = refused_port()
        with sock_a, sock_b:
            with self.assertRaises(pantu.OperationalError) as caught:
                pantu.connect(hosts=[("127.0.0.1", a), ("127.0.0.1", b)], timeout=5, **LOGIN)
            text = str(caught.exception)
            self.assertIn("127.0.0.1:%d" % a, text)
            self.assertIn("127.0.0.1:%d" % b, text)
            # One server alone fails as a plain connect does.
            with self.assertRaises(pantu.OperationalError):
                pantu.connect(hosts=[("127.0.0.1", a)], timeout=5, **LOGIN)

    def test_one_deadline_for_the_whole_list(self):
        # A server that accepts and never answers uses up the time-out: the
        # servers after it are not tried.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            hosts = [silent.getsockname(), silent.getsockname(), self.pair.hosts[0]]
            with self.assertRaises(pantu.OperationalError) as caught:
                pantu.connect(hosts=hosts, timeout=1, **LOGIN)
            self.assertIn("127.0.0.1:%d: not tried" % self.pair.nodes[0].port, str(caught.exception))

    def test_load_balance_reaches_every_server(self):
        seen = set()
        for _ in range(60):
            with pantu.connect(hosts=self.pair.hosts, load_balance=True, **LOGIN) as db:
                seen.add(db.server_address)
            if len(seen) == 2:
                break
        self.assertEqual(seen, set(self.pair.hosts))


class PoolTest(ServerTest):
    def setUp(self):
        with self.connect(autocommit=True) as db:
            db.cursor().execute("CREATE TABLE IF NOT EXISTS ledger_lines (n INTEGER)")
            db.cursor().execute("DELETE FROM ledger_lines")
        self.pools = []

    def tearDown(self):
        for pool in self.pools:
            pool.close(timeout=1)

    def pool(self, **kw):
        settings = dict(min_size=1, max_size=2, timeout=5, host="127.0.0.1", port=self.server.port)
        settings.update(LOGIN)
        settings.update(kw)
        pool = ConnectionPool(**settings)
        self.pools.append(pool)
        pool.wait(10)
        return pool

    def lines(self):
        with self.connect() as db:
            cur = db.cursor()
            cur.execute("SELECT n FROM ledger_lines ORDER BY n")
            return [row[0] for row in cur.fetchall()]

    def test_block_commits_an_error_rolls_back_and_giving_back_rolls_back(self):
        pool = self.pool()
        with pool.connection() as conn:
            conn.cursor().execute("INSERT INTO ledger_lines VALUES (1)")
        with self.assertRaises(KeyError):
            with pool.connection() as conn:
                conn.cursor().execute("INSERT INTO ledger_lines VALUES (2)")
                raise KeyError("the block fails")
        conn = pool.getconn()
        conn.cursor().execute("INSERT INTO ledger_lines VALUES (3)")
        pool.putconn(conn)  # left open: rolled back
        with pool.getconn() as conn:  # a lent connection's own block commits too
            conn.cursor().execute("INSERT INTO ledger_lines VALUES (4)")
        self.assertEqual(self.lines(), [1, 4])
        self.assertEqual(pool.get_stats()["pool_available"], 1)
        # Auto-commit turned off by a borrower: the work left open is rolled
        # back before the pool's auto-commit comes back on.
        pool = self.pool(autocommit=True)
        conn = pool.getconn()
        conn.autocommit = False
        conn.cursor().execute("INSERT INTO ledger_lines VALUES (5)")
        pool.putconn(conn)
        with pool.connection() as conn:
            self.assertTrue(conn.autocommit)
        self.assertEqual(self.lines(), [1, 4])

    def test_a_connection_given_back_cannot_be_used(self):
        pool = self.pool()
        conn = pool.getconn()
        cur = conn.cursor()
        cur.execute("SELECT 1")
        pool.putconn(conn)
        for call in (conn.cursor, conn.commit, conn.rollback, lambda: conn.autocommit,
                     lambda: cur.execute("SELECT 1"), cur.fetchall, lambda: cur.description,
                     lambda: conn.native, lambda: pool.putconn(conn)):
            with self.assertRaises(pantu.InterfaceError):
                call()
        self.assertTrue(conn.closed)
        conn.close()  # giving back twice through close() is harmless
        with self.assertRaises(pantu.InterfaceError):
            pool.putconn(self.connect())  # not one of the pool's
        with pool.connection() as again:
            cur = again.cursor()
            cur.execute("SELECT ?", (2,))
            self.assertEqual(cur.fetchall(), [(2,)])

    def test_time_out_waiting_and_a_waiter_served_when_one_comes_back(self):
        pool = self.pool(min_size=1, max_size=1)
        held = pool.getconn()
        behind = held._conn
        with self.assertRaises(PoolTimeout):
            pool.getconn(timeout=0.1)
        got = []
        waiter = threading.Thread(target=lambda: got.append(pool.getconn(timeout=30)))
        waiter.start()
        self.assertTrue(wait_until(lambda: pool.get_stats()["requests_waiting"] == 1))
        pool.putconn(held)
        waiter.join()
        self.assertIs(got[0]._conn, behind)  # handed straight over
        pool.putconn(got[0])
        stats = pool.get_stats()
        self.assertEqual((stats["requests_errors"], stats["pool_size"], stats["requests_waiting"]), (1, 1, 0))
        self.assertGreaterEqual(stats["requests_num"], 3)
        with self.assertRaises(pantu.ProgrammingError):
            pool.getconn(timeout=-1)

    def test_broken_connections_are_replaced(self):
        pool = self.pool(min_size=1, max_size=1, check_interval=0)
        # Broken while idle: the check on checkout finds it, the caller gets a good one.
        pool._idle[0].conn.close()
        with pool.connection() as conn:
            cur = conn.cursor()
            cur.execute("SELECT 3")
            self.assertEqual(cur.fetchall(), [(3,)])
        # Broken while lent: the call fails, it is not taken back.
        conn = pool.getconn()
        conn._conn.close()
        with self.assertRaises(pantu.OperationalError):
            conn.cursor()
        pool.putconn(conn)
        self.assertTrue(wait_until(lambda: pool.get_stats()["pool_available"] == 1))
        # Broken after a statement: the end of the block does not pass for a commit.
        with self.assertRaises(pantu.OperationalError):
            with pool.connection() as conn:
                conn.cursor().execute("SELECT 1")
                conn._conn.close()
        self.assertTrue(wait_until(lambda: pool.get_stats()["pool_available"] == 1))
        stats = pool.get_stats()
        self.assertEqual((stats["connections_lost"], stats["returns_bad"], stats["connections_num"]), (3, 2, 4))

    def test_a_connection_dropped_while_lent_is_replaced(self):
        pool = self.pool(min_size=1, max_size=1, max_idle=0.2)
        conn = pool.getconn()
        conn.cursor().execute("INSERT INTO ledger_lines VALUES (6)")
        del conn
        gc.collect()
        self.assertTrue(wait_until(lambda: pool.get_stats()["pool_available"] == 1))
        self.assertEqual(pool.get_stats()["connections_num"], 2)
        self.assertEqual(self.lines(), [])

    def test_a_failing_configure_is_counted_and_its_connection_closed(self):
        made = []

        def configure(conn):
            made.append(conn)
            if len(made) == 1:
                raise RuntimeError("the first set-up fails")

        pool = self.pool(min_size=1, max_size=1, configure=configure, reconnect_delay=0.01)
        self.assertTrue(made[0].closed)
        self.assertEqual(pool.get_stats()["connections_errors"], 1)
        with pool.connection() as conn:
            self.assertIs(conn._conn, made[1])
        pool.close()
        with self.assertRaises(PoolClosed):
            pool.open()

    def test_settings_restored_idle_and_worn_connections_retired(self):
        made = []
        pool = self.pool(min_size=1, max_size=3, max_idle=0.2, max_lifetime=60,
                         configure=made.append)
        conns = [pool.getconn() for _ in range(3)]
        conns[0].autocommit = True
        for conn in conns:
            pool.putconn(conn)
        self.assertEqual(len(made), 3)
        self.assertTrue(wait_until(lambda: pool.get_stats()["pool_size"] == 1))
        with pool.connection() as conn:
            self.assertFalse(conn.autocommit)
        worn = self.pool(min_size=1, max_size=1, max_lifetime=0.2)
        first = worn._idle[0].conn
        self.assertTrue(wait_until(lambda: worn._idle and worn._idle[0].conn is not first))
        with worn.connection() as conn:
            self.assertIsNot(conn._conn, first)
        self.assertTrue(first.closed)

    def test_close_fails_waiters_and_closes_lent_connections_after_its_time_out(self):
        pool = self.pool(min_size=1, max_size=1)
        held = pool.getconn()
        errors = []

        def wait_for_one():
            try:
                pool.getconn(timeout=30)
            except pantu.Error as e:
                errors.append(e)

        waiter = threading.Thread(target=wait_for_one)
        waiter.start()
        self.assertTrue(wait_until(lambda: pool.get_stats()["requests_waiting"] == 1))
        pool.close(timeout=0.1)
        waiter.join()
        self.assertIsInstance(errors[0], PoolClosed)
        self.assertTrue(held.closed)
        with self.assertRaises(pantu.OperationalError):
            held.cursor().execute("SELECT 1")
        with self.assertRaises(PoolClosed):
            pool.getconn()
        pool.putconn(held)  # coming back after the close is harmless
        pool.close()

    def test_a_transaction_on_a_lost_server_fails_and_is_not_retried(self):
        pair = Pair()
        try:
            node = pair.nodes[0]
            pool = self.pool(min_size=1, max_size=1, hosts=[("127.0.0.1", node.port)],
                             host=None, port=None)
            with self.assertRaises(pantu.OperationalError):
                with pool.connection() as conn:
                    cur = conn.cursor()
                    cur.execute("INSERT INTO tally_marks VALUES (1, 1)")
                    node.kill()
                    cur.execute("INSERT INTO tally_marks VALUES (1, 2)")
            with self.assertRaises(pantu.OperationalError):
                conn2 = pool.getconn(timeout=0.3)  # nothing to connect to: no connection
                pool.putconn(conn2)
            self.assertGreaterEqual(pool.get_stats()["connections_errors"], 1)
            node.start()
            with pool.connection(timeout=30) as conn:
                cur = conn.cursor()
                cur.execute("SELECT COUNT(*) FROM tally_marks")
                self.assertEqual(cur.fetchall(), [(0,)])  # neither insert was committed
        finally:
            pair.close()


class ThreadedFailoverTest(unittest.TestCase):
    """32 threads over a pool of 8 on two servers; one server dies and comes back."""

    def test_workload_survives_losing_a_server(self):
        pair = Pair()
        try:
            self.run_workload(pair)
        finally:
            pair.close()

    def run_workload(self, pair):
        threads_before, fds_before = thread_count(), open_fds()
        pool = ConnectionPool(hosts=pair.hosts, load_balance=True, min_size=8, max_size=8,
                              timeout=20, max_lifetime=1.5, reconnect_delay=0.05, **LOGIN)
        try:
            committed = self.run_threads(pool, pair.nodes[0])
        finally:
            # Also on a failed assertion, so its threads don't spill into the next test.
            pool.close()
        found = check_rows(self, pair, committed)
        self.assertTrue(found[pair.nodes[0].port] and found[pair.nodes[1].port])
        self.assertEqual(thread_count(), threads_before)
        self.assertEqual(open_fds(), fds_before)

    def run_threads(self, pool, east):
        pool.wait(20)
        committed, failures, unexpected = [], [], []
        stop = threading.Event()

        def work(worker):
            seq = 0
            while not stop.is_set():
                seq += 1
                try:
                    with pool.connection() as conn:
                        cur = conn.cursor()
                        cur.execute("INSERT INTO tally_marks VALUES (?, ?)", (worker, seq))
                        cur.execute("SELECT COUNT(*) FROM tally_marks WHERE worker = ?", (worker,))
                        cur.fetchall()
                        port = conn.server_address[1]
                    committed.append((port, worker, seq))
                except pantu.OperationalError as e:
                    failures.append(e)
                except Exception as e:  # noqa: BLE001 - the test reports it
                    unexpected.append(e)

        workers = [threading.Thread(target=work, args=(i,)) for i in range(32)]
        for t in workers:
            t.start()
        try:
            self.assertTrue(wait_until(lambda: len(committed) >= 100
                                       and holds_connection_to(pool, east.port), 60))
            east.kill()
            at_kill = len(committed)
            self.assertTrue(wait_until(lambda: len(committed) >= at_kill + 200, 60))
            east.start()
            at_start = len(committed)
            self.assertTrue(wait_until(lambda: any(c[0] == east.port for c in committed[at_start:]), 60),
                            "the pool did not come back to the restarted server")
        finally:
            stop.set()
            for t in workers:
                t.join()
        self.assertEqual(unexpected, [])
        self.assertGreaterEqual(len(failures), 1)  # the transactions in flight on the killed server
        self.assertFalse([e for e in failures if isinstance(e, PoolTimeout)])
        pool.wait(20)  # refilled
        stats = pool.get_stats()
        self.assertEqual(stats["pool_size"], 8)
        self.assertGreaterEqual(stats["connections_lost"], 1)
        return committed


if __name__ == "__main__":
    unittest.main()
