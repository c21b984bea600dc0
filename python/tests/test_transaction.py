"""Transaction blocks (conn.transaction(), sync and asyncio), savepoints,
Rollback, and the isolation level asked at connect."""

import asyncio
import unittest

import pantu
import pantu.aio as aio
from pantu import IsolationLevel, Rollback
from pantu.pool import ConnectionPool
from server import ServerTest


class LedgerTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with cls.connect() as db:
            db.execute("CREATE TABLE ledger (n INTEGER)")

    def setUp(self):
        self.watcher = self.connect(autocommit=True)  # sees what is committed
        self.watcher.execute("DELETE FROM ledger")

    def tearDown(self):
        self.watcher.close()

    def committed(self):
        return [n for n, in self.watcher.execute("SELECT n FROM ledger ORDER BY n")]


class TransactionTest(LedgerTest):
    def test_blocks_commit_roll_back_and_nest(self):
        for autocommit in (False, True):
            with self.subTest(autocommit=autocommit), self.connect(autocommit=autocommit) as db:
                self.watcher.execute("DELETE FROM ledger")
                with db.transaction() as outer:
                    db.execute("INSERT INTO ledger VALUES (1)")
                    self.assertEqual(self.committed(), [])  # not before the end of the block
                    with self.assertRaises(KeyError):
                        with db.transaction() as inner:
                            self.assertIsNotNone(inner.savepoint_name)
                            db.execute("INSERT INTO ledger VALUES (2)")
                            raise KeyError("undoes the inner block only")
                    with db.transaction():
                        db.execute("INSERT INTO ledger VALUES (3)")
                        with db.transaction():
                            db.execute("INSERT INTO ledger VALUES (4)")
                            raise Rollback()  # quietly
                    self.assertIsNone(outer.savepoint_name)
                self.assertEqual(self.committed(), [1, 3])
                with self.assertRaises(ValueError):
                    with db.transaction():
                        db.execute("INSERT INTO ledger VALUES (5)")
                        raise ValueError
                with db.transaction() as outer:
                    db.execute("INSERT INTO ledger VALUES (6)")
                    with db.transaction():
                        db.execute("INSERT INTO ledger VALUES (7)")
                        raise Rollback(outer)  # undoes both blocks
                with db.transaction(force_rollback=True):
                    db.execute("INSERT INTO ledger VALUES (8)")
                self.assertEqual(self.committed(), [1, 3])
                self.assertEqual(db.autocommit, autocommit)
                db.execute("INSERT INTO ledger VALUES (9)")
                if not autocommit:
                    db.rollback()
                self.assertEqual(self.committed(), [1, 3, 9] if autocommit else [1, 3])

    def test_pending_work_makes_the_outermost_block_a_savepoint(self):
        # As in other drivers: the block does not commit what it did not start.
        with self.connect(autocommit=False) as db:
            db.execute("INSERT INTO ledger VALUES (1)")
            with db.transaction() as block:
                db.execute("INSERT INTO ledger VALUES (2)")
            self.assertIsNotNone(block.savepoint_name)
            with self.assertRaises(RuntimeError), db.transaction():
                db.execute("INSERT INTO ledger VALUES (3)")
                raise RuntimeError
            self.assertEqual(self.committed(), [])
            db.commit()
            self.assertEqual(self.committed(), [1, 2])

    def test_commit_rollback_and_autocommit_are_refused_inside_a_block(self):
        with self.connect() as db:
            for action in (db.commit, db.rollback, lambda: setattr(db, "autocommit", True)):
                with self.assertRaises(pantu.ProgrammingError), db.transaction():
                    db.execute("INSERT INTO ledger VALUES (1)")
                    action()
            self.assertEqual(self.committed(), [])
            db.commit()  # allowed again after the block

    def test_savepoint_names(self):
        with self.connect() as db:
            with db.transaction(), db.transaction("keep_2") as named:
                self.assertEqual(named.savepoint_name, "keep_2")
                db.execute("INSERT INTO ledger VALUES (1)")
            self.assertEqual(self.committed(), [1])
            for bad in ("x; DELETE FROM ledger", "", "1st", "a b", 7, "x" * 129):
                with self.subTest(bad=bad), self.assertRaises(pantu.ProgrammingError):
                    db.transaction(bad)
            self.assertEqual(self.committed(), [1])

    def test_a_block_given_back_to_a_pool_is_not_lent_again(self):
        with ConnectionPool(min_size=0, max_size=1, host="127.0.0.1", port=self.server.port,
                            namespace="PANTU", user="LedgerAdmin", password="Ledger7",
                            autocommit=True) as pool:
            conn = pool.getconn()
            block = conn.transaction()
            block.__enter__()
            conn.close()  # given back while the block is open
            with pool.connection() as other:
                other.execute("INSERT INTO ledger VALUES (1)")
            with self.assertRaises(pantu.Error):
                block.__exit__(None, None, None)  # its connection was closed, not lent
            self.assertEqual(self.committed(), [1])


class IsolationTest(ServerTest):
    def test_levels_by_name_or_number(self):
        for given, level in ((None, IsolationLevel.DEFAULT), (0, IsolationLevel.DEFAULT),
                             (IsolationLevel.READ_COMMITTED, IsolationLevel.READ_COMMITTED),
                             (8, IsolationLevel.SERIALIZABLE)):
            with self.subTest(given=given), self.connect(isolation=given) as db:
                self.assertIs(db.isolation_level, level)

    def test_other_levels_are_refused_before_connecting(self):
        for bad in (99, -1, 3, "2", 2.0, True):
            with self.subTest(bad=bad):
                with self.assertRaises(pantu.ProgrammingError) as caught:
                    self.connect(isolation=bad, port=1)  # nothing listens there: never reached
                self.assertIn("IsolationLevel.READ_COMMITTED (2)", str(caught.exception))

    def test_a_pool_refuses_other_levels_when_made(self):
        with self.assertRaises(pantu.ProgrammingError):
            ConnectionPool(min_size=0, max_size=1, host="127.0.0.1", port=self.server.port,
                           namespace="PANTU", user="LedgerAdmin", password="Ledger7", isolation=99)
        with ConnectionPool(min_size=0, max_size=1, host="127.0.0.1", port=self.server.port,
                            namespace="PANTU", user="LedgerAdmin", password="Ledger7",
                            isolation=IsolationLevel.READ_COMMITTED) as pool, pool.connection() as conn:
            self.assertIs(conn.isolation_level, IsolationLevel.READ_COMMITTED)


class AsyncTransactionTest(LedgerTest):
    def aconnect(self, **kw):
        return aio.connect("127.0.0.1", self.server.port, "PANTU", "LedgerAdmin", "Ledger7", **kw)

    def test_async_blocks(self):
        async def go():
            for autocommit in (False, True):
                self.watcher.execute("DELETE FROM ledger")
                async with await self.aconnect(autocommit=autocommit) as conn:
                    async with conn.transaction() as outer:
                        await conn.execute("INSERT INTO ledger VALUES (1)")
                        self.assertEqual(self.committed(), [])
                        with self.assertRaises(KeyError):
                            async with conn.transaction():
                                await conn.execute("INSERT INTO ledger VALUES (2)")
                                raise KeyError
                        with self.assertRaises(pantu.ProgrammingError):
                            await conn.commit()
                    self.assertEqual(self.committed(), [1])
                    async with conn.transaction() as outer:
                        await conn.execute("INSERT INTO ledger VALUES (3)")
                        async with conn.transaction():
                            await conn.execute("INSERT INTO ledger VALUES (4)")
                            raise Rollback(outer)
                    self.assertEqual(conn.isolation_level, IsolationLevel.DEFAULT)
                self.assertEqual(self.committed(), [1])
        asyncio.run(go())

    def test_a_cancelled_task_rolls_its_block_back(self):
        async def go():
            async with await self.aconnect() as conn:
                entered = asyncio.Event()

                async def work():
                    async with conn.transaction():
                        await conn.execute("INSERT INTO ledger VALUES (1)")
                        entered.set()
                        await asyncio.sleep(60)
                task = asyncio.ensure_future(work())
                await entered.wait()
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                async with conn.transaction():  # the connection is usable, no block left open
                    await conn.execute("INSERT INTO ledger VALUES (2)")
                self.assertEqual(self.committed(), [2])
        asyncio.run(go())


if __name__ == "__main__":
    unittest.main()
