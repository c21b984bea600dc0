"""Row factories (pantu.rows) on connections, cursors, pooled and asyncio
connections; named description items; conn.execute()."""

import asyncio
import dataclasses
import unittest

import pantu
import pantu.aio as aio
from pantu.pool import ConnectionPool
from pantu.rows import args_row, class_row, dict_row, kwargs_row, namedtuple_row, scalar_row, tuple_row
from server import ServerTest


@dataclasses.dataclass
class Sailor:
    id: int
    name: str


SELECT = "SELECT id, name FROM crew ORDER BY id"
ROWS = [(1, "Ines"), (2, "Oskar"), (3, "Wendla")]

# (factory, what the first row becomes, the name of the rows' type)
FACTORIES = [
    (tuple_row, (1, "Ines"), "tuple"),
    (dict_row, {"id": 1, "name": "Ines"}, "dict"),
    (namedtuple_row, (1, "Ines"), "Row"),
    (class_row(Sailor), Sailor(1, "Ines"), "Sailor"),
    (args_row(lambda *values: list(values)), [1, "Ines"], "list"),
    (kwargs_row(lambda **named: sorted(named)), ["id", "name"], "list"),
    (scalar_row, 1, "int"),
]


class CrewTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with cls.connect() as db:
            cur = db.cursor()
            cur.execute("CREATE TABLE crew (id INTEGER, name VARCHAR(20))")
            cur.executemany("INSERT INTO crew VALUES (?, ?)", ROWS)


class RowsTest(CrewTest):

    def setUp(self):
        self.db = self.connect()

    def tearDown(self):
        self.db.close()

    def test_every_factory_through_every_fetch(self):
        for factory, first, kind in FACTORIES:
            with self.subTest(factory=factory.__name__):
                cur = self.db.cursor(row_factory=factory)
                cur.execute(SELECT)
                one = cur.fetchone()
                self.assertEqual(one, first)
                second, = cur.fetchmany(1)
                rest = cur.fetchall()
                self.assertEqual(len(rest), 1)
                self.assertEqual([type(r).__name__ for r in (one, second, rest[0])], [kind] * 3)
                self.assertEqual([type(r).__name__ for r in cur.execute(SELECT)], [kind] * 3)
                cur.scroll(0, "absolute")  # the row read ahead is made too
                self.assertEqual(cur.fetchone(), first)

    def test_named_tuple_fields_of_any_column_name(self):
        row = self.db.execute('SELECT COUNT(*), MIN(id) AS "from", MAX(id) AS "2nd", MIN(name) AS n, '
                              "MIN(id) AS n FROM crew", row_factory=namedtuple_row).fetchone()
        self.assertEqual(row, (3, 1, 3, "Ines", 1))
        self.assertEqual((row.from_, row.f2nd, row.n), (1, 3, "Ines"))
        self.assertEqual(row._4, 1)  # the repeated name, by position

    def test_where_a_factory_is_set(self):
        # connect(), the connection, the cursor at creation, the cursor between fetches.
        with self.connect(row_factory=dict_row) as db:
            self.assertIs(db.row_factory, dict_row)
            cur = db.execute(SELECT)
            self.assertEqual(cur.fetchone(), {"id": 1, "name": "Ines"})
            cur.row_factory = tuple_row
            self.assertEqual(cur.fetchone(), (2, "Oskar"))
            cur.row_factory = scalar_row
            self.assertEqual(cur.fetchall(), [3])
            db.row_factory = namedtuple_row
            self.assertIs(cur.row_factory, scalar_row)  # a cursor keeps its own
            self.assertEqual(db.execute(SELECT).fetchone().name, "Ines")
            self.assertEqual(db.cursor(row_factory=tuple_row).execute(SELECT).fetchone(), (1, "Ines"))

    def test_a_new_result_set_asks_the_factory_again(self):
        calls = []

        def counting(cursor):
            calls.append([c.name for c in cursor.description])
            return tuple
        cur = self.db.cursor(row_factory=counting)
        cur.execute(SELECT)
        cur.fetchall()
        cur.execute("SELECT name FROM crew WHERE id = ?", (2,))
        self.assertEqual(cur.fetchone(), ("Oskar",))
        self.assertEqual(cur.fetchone(), None)
        self.assertEqual(calls, [["id", "name"], ["name"]])

    def test_description_items_are_named(self):
        cur = self.db.execute(SELECT)
        column = cur.description[1]
        self.assertEqual((column.name, column.type_code, column.display_size, column.internal_size,
                          column.null_ok), ("name", 12, None, None, True))
        self.assertEqual(tuple(column), (column[0], column[1], None, None, column[4], column[5], column[6]))
        self.assertEqual(column[0], "name")
        self.assertEqual(len(column), 7)

    def test_execute_on_the_connection_returns_its_cursor(self):
        cur = self.db.execute("SELECT name FROM crew WHERE id = ?", [3])
        self.assertIsInstance(cur, pantu.Cursor)
        self.assertEqual(cur.fetchall(), [("Wendla",)])
        self.db.execute("INSERT INTO crew VALUES (:id, :name)", {"id": 4, "name": "Moritz"})
        self.assertEqual(self.db.execute("SELECT COUNT(*) FROM crew").fetchone(), (4,))
        self.db.rollback()

    def test_pooled_connections_take_and_do_not_keep_a_factory(self):
        with ConnectionPool(min_size=1, max_size=1, host="127.0.0.1", port=self.server.port,
                            namespace="PANTU", user="LedgerAdmin", password="Ledger7") as pool:
            with pool.connection() as conn:
                conn.row_factory = dict_row
                self.assertEqual(conn.execute(SELECT).fetchone(), {"id": 1, "name": "Ines"})
                cur = conn.cursor(row_factory=scalar_row)
                self.assertEqual(cur.execute(SELECT).fetchall(), [1, 2, 3])
            with pool.connection() as conn:
                self.assertEqual(conn.execute(SELECT).fetchone(), (1, "Ines"))


class AsyncRowsTest(CrewTest):
    def aconnect(self, **kw):
        return aio.connect("127.0.0.1", self.server.port, "PANTU", "LedgerAdmin", "Ledger7", **kw)

    def test_every_factory_through_every_async_fetch(self):
        async def go():
            async with await self.aconnect() as conn:
                for factory, first, kind in FACTORIES:
                    with self.subTest(factory=factory.__name__):
                        cur = conn.cursor(row_factory=factory)
                        await cur.execute(SELECT)
                        self.assertEqual(await cur.fetchone(), first)
                        second, = await cur.fetchmany(1)
                        rest = await cur.fetchall()
                        self.assertEqual([type(second).__name__, type(rest[0]).__name__], [kind] * 2)
                        seen = [row async for row in await conn.execute(SELECT, row_factory=factory)]
                        self.assertEqual(seen[0], first)
                        self.assertEqual(len(seen), 3)
        asyncio.run(go())

    def test_async_factory_set_on_connect_and_between_fetches(self):
        async def go():
            async with await self.aconnect(row_factory=dict_row) as conn:
                cur = await conn.execute(SELECT)  # its rows come with the execute
                self.assertEqual(await cur.fetchone(), {"id": 1, "name": "Ines"})
                cur.row_factory = namedtuple_row
                self.assertEqual((await cur.fetchone()).name, "Oskar")
                self.assertEqual(cur.description[0].name, "id")
                conn.row_factory = tuple_row
                self.assertEqual(await (await conn.execute(SELECT)).fetchone(), (1, "Ines"))
                # The blocking connection underneath keeps tuples.
                self.assertEqual(await conn.run_sync(lambda c: c.execute(SELECT).fetchone()), (1, "Ines"))
        asyncio.run(go())


if __name__ == "__main__":
    unittest.main()
