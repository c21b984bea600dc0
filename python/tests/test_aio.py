"""pantu.aio: coroutine connections and cursors, cancellation, the asyncio
pool, and 200 tasks over a pool of 8 losing and regaining a server."""

import asyncio
import gc
import time
import unittest

import pantu
import pantu.aio as aio
from pantu.pool import PoolClosed, PoolTimeout
from cluster import LOGIN, Pair, check_rows, holds_connection_to, open_fds, thread_count
from server import ServerTest
from test_pool import BAD_POOL_SETTINGS

# A query that keeps the server busy for a while (counting a million rows).
SLOW = ("SELECT (SELECT COUNT(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 1000000) SELECT x FROM c))")


async def until(predicate, seconds=20.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while not predicate():
        if loop.time() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


class AsyncConnectionTest(ServerTest):
    def run_async(self, coroutine):
        threads = thread_count()
        asyncio.run(coroutine)
        self.assertEqual(thread_count(), threads)  # every worker thread ended

    def aconnect(self, **kw):
        args = dict(LOGIN, host="127.0.0.1", port=self.server.port)
        args.update(kw)
        return aio.connect(**args)

    def test_executemany_with_a_failing_set_raises_after_the_batch(self):
        async def go():
            async with await self.aconnect() as conn:
                cur = conn.cursor()
                await cur.execute("CREATE TABLE aio_batch (id INTEGER PRIMARY KEY)")
                with self.assertRaises(pantu.IntegrityError) as caught:
                    await cur.executemany("INSERT INTO aio_batch VALUES (?)", [(1,), (1,), (2,)])
                self.assertEqual(caught.exception.sqlcode, -119)
                self.assertEqual(len(caught.exception.batch_results), 3)
                self.assertEqual(cur.batch_results, caught.exception.batch_results)
                self.assertEqual(cur.rowcount, 2)
                await cur.execute("SELECT id FROM aio_batch ORDER BY id")
                self.assertEqual(await cur.fetchall(), [(1,), (2,)])
                await conn.rollback()
        self.run_async(go())

    def test_statements_rows_and_transactions(self):
        async def go():
            async with await self.aconnect() as conn:
                self.assertFalse(conn.autocommit)
                cur = conn.cursor()
                await cur.execute("CREATE TABLE aio_rows (n INTEGER, label VARCHAR(10))")
                await cur.executemany("INSERT INTO aio_rows VALUES (?, ?)",
                                      [(i, "r%d" % i) for i in range(250)])
                await conn.commit()
                await cur.execute("INSERT INTO aio_rows VALUES (?, ?)", (999, "dropped"))
                await conn.rollback()
                await cur.execute("SELECT n, label FROM aio_rows ORDER BY n")
                self.assertEqual([d[0].lower() for d in cur.description], ["n", "label"])
                self.assertEqual(await cur.fetchone(), (0, "r0"))
                self.assertEqual(cur.rownumber, 1)
                self.assertEqual(await cur.fetchmany(2), [(1, "r1"), (2, "r2")])
                rest = [row async for row in cur]
                self.assertEqual(len(rest), 247)
                self.assertEqual(rest[-1], (249, "r249"))
                self.assertIsNone(await cur.fetchone())
                other = await conn.execute("SELECT COUNT(*) FROM aio_rows")
                self.assertEqual(await other.fetchall(), [(250,)])
                await conn.set_autocommit(True)
                self.assertTrue(conn.autocommit)
                with self.assertRaises(pantu.ProgrammingError):
                    await cur.execute("SELECT * FROM no_such_table")
                await cur.execute("SELECT ?", (5,))  # usable after an error
                self.assertEqual(await cur.fetchall(), [(5,)])
                await cur.close()
                with self.assertRaises(pantu.InterfaceError):
                    await cur.fetchone()
            self.assertTrue(conn.closed)
            with self.assertRaises(pantu.InterfaceError):
                await conn.commit()
            await conn.close()  # twice is harmless
            with self.assertRaises(pantu.OperationalError):
                await aio.connect("127.0.0.1", 1, timeout=2, **LOGIN)
            with self.assertRaises(ValueError):
                await aio.connect(hosts=[], **LOGIN)
        self.run_async(go())

    def test_context_rolls_back_on_an_exception(self):
        async def go():
            async with await self.aconnect(autocommit=True) as conn:
                await conn.execute("CREATE TABLE aio_kept (n INTEGER)")
            with self.assertRaises(KeyError):
                async with await self.aconnect() as conn:
                    await conn.execute("INSERT INTO aio_kept VALUES (1)")
                    raise KeyError("fails")
            async with await self.aconnect() as conn:
                await conn.execute("INSERT INTO aio_kept VALUES (2)")
            async with await self.aconnect() as conn:
                cur = await conn.execute("SELECT n FROM aio_kept")
                self.assertEqual(await cur.fetchall(), [(2,)])
        self.run_async(go())

    def test_cancelled_call_leaves_the_connection_usable_and_the_loop_free(self):
        async def go():
            async with await self.aconnect() as conn:
                ticks = 0

                async def tick():
                    nonlocal ticks
                    while True:
                        ticks += 1
                        await asyncio.sleep(0.01)

                ticker = asyncio.create_task(tick())
                slow = asyncio.create_task(conn.execute(SLOW))
                await asyncio.sleep(0.1)
                slow.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await slow
                # The next call waits for the cancelled one and reads only its own answer.
                cur = await conn.execute("SELECT ?", ("after",))
                self.assertEqual(await cur.fetchall(), [("after",)])
                ticker.cancel()
                self.assertGreater(ticks, 3)  # the loop ran while the server worked
                # A cancelled wait for the worker thread does not disturb the others.
                many = [asyncio.create_task(conn.execute("SELECT ?", (i,))) for i in range(20)]
                for task in many[::2]:
                    task.cancel()
                for i, task in enumerate(many):
                    if i % 2:
                        self.assertEqual(await (await task).fetchall(), [(i,)])
        self.run_async(go())

    def test_a_cancelled_execute_leaves_the_cursor_without_a_result(self):
        # 500 rows, found only once the server has counted to a million.
        many = ("SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                "WHERE x < 1000000) SELECT x FROM c) WHERE x > 999500")

        async def go():
            async with await self.aconnect() as conn:
                cur = conn.cursor()
                for stop in ("cancel", "time-out"):
                    with self.subTest(stop=stop):
                        await cur.execute("SELECT ?", ("before",))  # a result to leave behind
                        if stop == "cancel":
                            task = asyncio.create_task(cur.execute(many))
                            await asyncio.sleep(0.05)
                            task.cancel()
                            with self.assertRaises(asyncio.CancelledError):
                                await task
                        else:
                            with self.assertRaises(asyncio.TimeoutError):
                                await asyncio.wait_for(cur.execute(many), 0.05)
                        self.assertIsNone(cur.description)
                        self.assertEqual(cur.rowcount, -1)
                        for fetch in (cur.fetchone(), cur.fetchmany(3), cur.fetchall()):
                            with self.assertRaises(pantu.ProgrammingError):
                                await fetch
                        with self.assertRaises(pantu.ProgrammingError):
                            [row async for row in cur]
                        # The next statement brings its own result, whole.
                        await cur.execute("SELECT ?", ("after",))
                        self.assertEqual(await cur.fetchall(), [("after",)])
                        await cur.execute(many)
                        rows = await cur.fetchall()
                        self.assertEqual((len(rows), rows[0], rows[-1]), (500, (999501,), (1000000,)))
        self.run_async(go())

    def test_a_connection_dropped_without_close_ends_its_thread(self):
        async def go():
            conn = await self.aconnect()
            worker = conn._worker._thread
            del conn
            await until(lambda: not worker.is_alive())
            self.assertFalse(worker.is_alive())
        self.run_async(go())


class AsyncPoolTest(ServerTest):
    def run_async(self, coroutine):
        threads = thread_count()
        asyncio.run(coroutine)
        self.assertEqual(thread_count(), threads)

    def pool(self, **kw):
        settings = dict(LOGIN, min_size=1, max_size=2, timeout=5, host="127.0.0.1",
                        port=self.server.port)
        settings.update(kw)
        return aio.AsyncConnectionPool(**settings)

    def test_bad_settings_are_refused_at_construction(self):
        for settings in BAD_POOL_SETTINGS:
            with self.subTest(settings=settings):
                with self.assertRaises(pantu.ProgrammingError) as caught:
                    aio.AsyncConnectionPool(**settings)
                self.assertIsInstance(caught.exception, ValueError)

    def test_lend_commit_roll_back_and_give_back(self):
        async def go():
            async with self.pool() as pool:
                await pool.wait(10)
                async with pool.connection() as conn:
                    await conn.execute("CREATE TABLE aio_pool_lines (n INTEGER)")
                    await conn.execute("INSERT INTO aio_pool_lines VALUES (1)")
                with self.assertRaises(KeyError):
                    async with pool.connection() as conn:
                        await conn.execute("INSERT INTO aio_pool_lines VALUES (2)")
                        raise KeyError("fails")
                conn = await pool.getconn()
                cur = await conn.execute("INSERT INTO aio_pool_lines VALUES (3)")
                await pool.putconn(conn)  # left open: rolled back
                for call in (conn.cursor, conn.commit, lambda: cur.fetchall(),
                             lambda: cur.execute("SELECT 1"), lambda: pool.putconn(conn)):
                    with self.assertRaises(pantu.InterfaceError):
                        result = call()
                        if asyncio.iscoroutine(result):
                            await result
                async with pool.connection() as conn:
                    cur = await conn.execute("SELECT n FROM aio_pool_lines")
                    self.assertEqual(await cur.fetchall(), [(1,)])
                stats = pool.get_stats()
                self.assertEqual((stats["pool_size"], stats["requests_waiting"]), (1, 0))
        self.run_async(go())

    def test_borrower_left_overs_are_undone(self):
        async def go():
            async with self.pool(min_size=1, max_size=1, autocommit=True, max_idle=0.2) as pool:
                async with pool.connection() as conn:
                    await conn.execute("CREATE TABLE aio_left (n INTEGER)")
                # Auto-commit turned off and work left open: rolled back before
                # the pool's auto-commit comes back on.
                conn = await pool.getconn()
                await conn.set_autocommit(False)
                await conn.execute("INSERT INTO aio_left VALUES (1)")
                await pool.putconn(conn)
                # Dropped while lent: closed (its open work with it) and replaced.
                conn = await pool.getconn()
                await conn.set_autocommit(False)
                await conn.execute("INSERT INTO aio_left VALUES (2)")
                del conn
                gc.collect()
                self.assertTrue(await until(lambda: pool.get_stats()["connections_num"] == 2
                                            and pool.get_stats()["pool_available"] == 1))
                async with pool.connection() as conn:
                    self.assertTrue(conn.autocommit)
                    cur = await conn.execute("SELECT COUNT(*) FROM aio_left")
                    self.assertEqual(await cur.fetchall(), [(0,)])
        self.run_async(go())

    def test_time_out_cancelled_waiters_and_close(self):
        async def go():
            pool = self.pool(min_size=1, max_size=1)
            await pool.wait(10)
            held = await pool.getconn()
            with self.assertRaises(PoolTimeout):
                await pool.getconn(timeout=0.05)
            # Cancelled waiters lose nothing: the connection goes to the one still waiting.
            waiters = [asyncio.create_task(pool.getconn(timeout=30)) for _ in range(3)]
            await until(lambda: pool.get_stats()["requests_waiting"] == 3)
            waiters[0].cancel()
            waiters[1].cancel()
            await pool.putconn(held)
            got = await waiters[2]
            self.assertIs(got._conn, held._conn)
            await pool.putconn(got)
            self.assertEqual(pool.get_stats()["pool_available"], 1)
            # Closing: a waiter gets PoolClosed, a lent connection is closed after the time-out.
            held = await pool.getconn()
            late = asyncio.create_task(pool.getconn(timeout=30))
            await until(lambda: pool.get_stats()["requests_waiting"] == 1)
            await pool.close(timeout=0.05)
            with self.assertRaises(PoolClosed):
                await late
            with self.assertRaises(pantu.Error):
                await held.execute("SELECT 1")
            with self.assertRaises(PoolClosed):
                await pool.getconn()
            await pool.putconn(held)
        self.run_async(go())

    def test_cancelled_during_the_checkout_check_loses_no_connection(self):
        async def go():
            async with self.pool(min_size=1, max_size=1, check_interval=0) as pool:
                await pool.wait(10)
                pool._idle[0].conn._worker.post(time.sleep, 0.3)  # keep its worker busy
                taking = asyncio.create_task(pool.getconn())
                await asyncio.sleep(0.05)
                taking.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await taking
                async with pool.connection(timeout=10) as conn:
                    cur = await conn.execute("SELECT 8")
                    self.assertEqual(await cur.fetchall(), [(8,)])
                self.assertEqual(pool.get_stats()["connections_num"], 1)
        self.run_async(go())

    def test_broken_and_worn_connections_are_replaced(self):
        async def go():
            async with self.pool(min_size=1, max_size=1, check_interval=0, max_lifetime=60) as pool:
                await pool.wait(10)
                pool._idle[0].conn._conn.close()  # broken while idle
                async with pool.connection() as conn:
                    cur = await conn.execute("SELECT 4")
                    self.assertEqual(await cur.fetchall(), [(4,)])
                conn = await pool.getconn()
                conn._conn.close()  # broken while lent
                with self.assertRaises(pantu.OperationalError):
                    await conn.execute("SELECT 1")
                await pool.putconn(conn)
                await pool.wait(10)
                # Broken after a statement: the end of the block does not pass for a commit.
                with self.assertRaises(pantu.OperationalError):
                    async with pool.connection() as conn:
                        await conn.execute("SELECT 1")
                        conn._conn.close()
                await pool.wait(10)
                stats = pool.get_stats()
                self.assertEqual((stats["connections_lost"], stats["returns_bad"]), (3, 2))
            async with self.pool(min_size=1, max_size=1, max_lifetime=0.2) as worn:
                await worn.wait(10)
                first = worn._idle[0].conn
                self.assertTrue(await until(lambda: worn._idle and worn._idle[0].conn is not first))
        self.run_async(go())


class AsyncFailoverTest(unittest.TestCase):
    """200 tasks over a pool of 8 on two servers; one server dies and comes back."""

    def test_workload_survives_losing_a_server(self):
        pair = Pair()
        try:
            threads_before, fds_before = thread_count(), open_fds()
            committed, failures = asyncio.run(self.workload(pair))
            self.assertEqual(thread_count(), threads_before)
            self.assertEqual(open_fds(), fds_before)
            self.assertGreaterEqual(len(failures), 1)
            found = check_rows(self, pair, committed)
            self.assertTrue(all(found.values()))
        finally:
            pair.close()

    async def workload(self, pair):
        pool = aio.AsyncConnectionPool(hosts=pair.hosts, load_balance=True, min_size=8, max_size=8,
                                       timeout=20, max_lifetime=1.5, reconnect_delay=0.05, **LOGIN)
        try:
            return await self.run_tasks(pool, pair.nodes[0])
        finally:
            # Also on a failed assertion, so its threads don't spill into the next test.
            await pool.close()

    async def run_tasks(self, pool, east):
        await pool.wait(20)
        committed, failures = [], []
        stop = asyncio.Event()

        async def work(worker):
            seq = 0
            while not stop.is_set():
                seq += 1
                try:
                    async with pool.connection() as conn:
                        cur = conn.cursor()
                        await cur.execute("INSERT INTO tally_marks VALUES (?, ?)", (worker, seq))
                        await cur.execute("SELECT COUNT(*) FROM tally_marks WHERE worker = ?", (worker,))
                        await cur.fetchall()
                        port = conn.server_address[1]
                    committed.append((port, worker, seq))
                except pantu.OperationalError as e:
                    self.assertNotIsInstance(e, PoolTimeout)
                    failures.append(e)

        tasks = [asyncio.create_task(work(i)) for i in range(200)]
        try:
            self.assertTrue(await until(lambda: len(committed) >= 100
                                        and holds_connection_to(pool, east.port), 60))
            east.kill()
            at_kill = len(committed)
            self.assertTrue(await until(lambda: len(committed) >= at_kill + 200, 60))
            east.start()
            at_start = len(committed)
            self.assertTrue(await until(lambda: any(c[0] == east.port for c in committed[at_start:]), 60),
                            "the pool did not come back to the restarted server")
        finally:
            stop.set()
            await asyncio.gather(*tasks)
        await pool.wait(20)
        stats = pool.get_stats()
        self.assertEqual(stats["pool_size"], 8)
        self.assertGreaterEqual(stats["connections_lost"], 1)
        return committed, failures


if __name__ == "__main__":
    unittest.main()
