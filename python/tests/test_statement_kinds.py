"""Values come back as the server sent them when statements run again from
the connection's caches; WITH and VALUES statements make rows; BOOLEAN (BIT)
columns read as bool."""

import asyncio
import unittest

from pantu import aio
from server import OpenCursorTest, ServerTest


class CachedStatementTest(OpenCursorTest):
    def rows(self, sql, *params):
        self.cur.execute(sql, *params)
        return self.cur.fetchall()

    def test_a_literal_and_a_marker_do_not_share_a_statement(self):
        for sql, params, expected in (
                ("SELECT 7", (), 7),
                ("SELECT ?", (("hello",),), "hello"),
                ("SELECT 7", (), 7),
                ("SELECT 3.5", (), 3.5),
                ("SELECT 'seven'", (), "seven"),
                ("SELECT 7", (), 7),
                ("SELECT ?", ((7,),), 7)):
            with self.subTest(sql=sql, params=params):
                [(value,)] = self.rows(sql, *params)
                self.assertEqual((type(value), value), (type(expected), expected))

    def test_a_marker_run_with_values_of_another_type_gives_them_back(self):
        for value in (7, "abc", "9 lives", 2.5, 8, None, -3, "", 7):
            with self.subTest(value=value):
                [(got,)] = self.rows("SELECT ?", (value,))
                self.assertEqual((type(got), got), (type(value), value))
        # Host bytes travel as the same bytes as text does: a column the
        # server types from them reads as text, one declared binary as bytes.
        self.assertEqual(self.rows("SELECT ?", (b"xyz",)), [("xyz",)])
        self.cur.execute("CREATE TABLE cached_blobs (b VARBINARY(8), n INTEGER)")
        self.cur.execute("INSERT INTO cached_blobs VALUES (?, ?)", (b"xyz", 1))
        self.assertEqual(self.rows("SELECT b FROM cached_blobs WHERE n = ?", (1,)), [(b"xyz",)])

    def test_fetch_one_at_a_time_reads_the_same(self):
        self.rows("SELECT ?", (7,))
        self.cur.execute("SELECT ?", ("abc",))
        self.assertEqual(self.cur.fetchone(), ("abc",))
        self.cur.execute("SELECT ?", (2.5,))
        self.assertEqual(self.cur.fetchmany(5), [(2.5,)])


class StatementKindTest(OpenCursorTest):
    def test_with_and_values_make_rows(self):
        cur = self.cur
        for round_ in range(2):  # the second from the caches
            with self.subTest(round=round_):
                cur.execute("WITH tally AS (SELECT 1 AS a UNION ALL SELECT 2) SELECT a * 10 FROM tally")
                self.assertEqual(cur.description[0][0], "a * 10")
                self.assertEqual(cur.fetchall(), [(10,), (20,)])
                cur.execute("VALUES (1, 'one'), (2, 'two')")
                self.assertEqual(len(cur.description), 2)
                self.assertEqual(cur.fetchall(), [(1, "one"), (2, "two")])
                cur.execute("with recursive n(i) as (select 1 union all select i + 1 from n where i < ?) "
                            "select i from n", (3,))
                self.assertEqual(cur.fetchall(), [(1,), (2,), (3,)])

    def test_with_insert_is_an_update(self):
        cur = self.cur
        cur.execute("CREATE TABLE tallied (n INTEGER)")
        cur.execute("WITH tally AS (SELECT 4 AS a UNION ALL SELECT 5) INSERT INTO tallied SELECT a FROM tally")
        self.assertIsNone(cur.description)
        self.assertEqual(cur.rowcount, 2)
        cur.execute("SELECT n FROM tallied ORDER BY n")
        self.assertEqual(cur.fetchall(), [(4,), (5,)])


class BitColumnTest(OpenCursorTest):
    def test_bit_columns_read_as_bool(self):
        cur = self.cur
        cur.execute("CREATE TABLE settled (id INTEGER, done BOOLEAN)")
        cur.executemany("INSERT INTO settled VALUES (?, ?)", [(1, True), (2, False), (3, None)])
        cur.execute("SELECT done FROM settled ORDER BY id")
        self.assertEqual(cur.description[0][1], -7)
        rows = cur.fetchall()
        self.assertEqual(rows, [(True,), (False,), (None,)])
        self.assertEqual([type(v) for (v,) in rows[:2]], [bool, bool])
        cur.execute("SELECT done FROM settled ORDER BY id")
        self.assertIs(cur.fetchone()[0], True)
        self.assertIs(cur.fetchmany(1)[0][0], False)


class AsyncBitColumnTest(ServerTest):
    def test_bit_columns_read_as_bool(self):
        async def run():
            conn = await aio.connect(host="127.0.0.1", port=self.server.port, namespace="PANTU",
                                     user="LedgerAdmin", password="Ledger7", autocommit=True)
            try:
                cur = conn.cursor()
                await cur.execute("CREATE TABLE settled_async (done BOOLEAN)")
                await cur.execute("INSERT INTO settled_async VALUES (?)", (True,))
                await cur.execute("SELECT done FROM settled_async")
                return await cur.fetchall()
            finally:
                await conn.close()
        rows = asyncio.run(run())
        self.assertEqual(rows, [(True,)])
        self.assertIs(rows[0][0], True)


if __name__ == "__main__":
    unittest.main()
