"""The module measured against the text of PEP 249, behaviour by behaviour:
module globals, exceptions, connection and cursor methods and attributes,
closed objects, rowcount and description after each kind of statement,
nextset, callproc and executemany."""

import datetime
import decimal
import itertools
import unittest

import pantu
from server import OpenCursorTest, ServerTest

D = decimal.Decimal


class ModuleInterfaceTest(unittest.TestCase):
    def test_globals(self):
        # "apilevel ... '2.0'"; "threadsafety ... 0, 1, 2, 3"; "paramstyle ... qmark, numeric,
        # named, format, pyformat".
        cases = [
            ("apilevel", lambda v: v == "2.0"),
            ("threadsafety", lambda v: v in (0, 1, 2, 3)),
            ("paramstyle", lambda v: v in ("qmark", "numeric", "named", "format", "pyformat")),
            ("connect", callable),
        ]
        for name, holds in cases:
            with self.subTest(name=name):
                self.assertTrue(holds(getattr(pantu, name)))

    def test_exception_hierarchy(self):
        # "Warning ... subclass of the Python Exception class"; "Error ... Exception";
        # InterfaceError and DatabaseError under Error; the rest under DatabaseError.
        cases = [
            ("Warning", Exception), ("Error", Exception),
            ("InterfaceError", pantu.Error), ("DatabaseError", pantu.Error),
            ("DataError", pantu.DatabaseError), ("OperationalError", pantu.DatabaseError),
            ("IntegrityError", pantu.DatabaseError), ("InternalError", pantu.DatabaseError),
            ("ProgrammingError", pantu.DatabaseError), ("NotSupportedError", pantu.DatabaseError),
        ]
        for name, base in cases:
            with self.subTest(name=name):
                cls = getattr(pantu, name)
                self.assertTrue(issubclass(cls, base))
                # The optional extension: the same classes on every connection.
                self.assertIs(getattr(pantu.Connection, name), cls)
        self.assertFalse(issubclass(pantu.Warning, pantu.Error))

    def test_type_objects_and_constructors(self):
        cases = [
            (pantu.Date(2026, 12, 13), datetime.date(2026, 12, 13)),
            (pantu.Time(23, 59, 58), datetime.time(23, 59, 58)),
            (pantu.Timestamp(2026, 12, 13, 8, 30, 1), datetime.datetime(2026, 12, 13, 8, 30, 1)),
            (pantu.DateFromTicks(86400 * 365), datetime.date.fromtimestamp(86400 * 365)),
            (pantu.TimestampFromTicks(86400 * 365 + 61),
             datetime.datetime.fromtimestamp(86400 * 365 + 61)),
            (pantu.TimeFromTicks(3600 * 5 + 7), datetime.datetime.fromtimestamp(3600 * 5 + 7).time()),
            (pantu.Binary(b"\x00\xff"), b"\x00\xff"),
        ]
        for made, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(made, expected)
        # Each type object equals the type codes of its kind and no other.
        kinds = [pantu.STRING, pantu.BINARY, pantu.NUMBER, pantu.DATETIME, pantu.ROWID]
        for kind in kinds:
            for other in kinds:
                if other is not kind:
                    self.assertNotEqual(kind, other)


class ConnectionInterfaceTest(ServerTest):
    def test_methods_and_closing(self):
        db = self.connect()
        # "If the database supports an auto-commit feature, this must be initially off."
        self.assertFalse(db.autocommit)
        for name in ("close", "commit", "rollback", "cursor"):
            self.assertTrue(callable(getattr(db, name)), name)
        db.close()
        db.close()  # closing twice is harmless
        # "The connection will be unusable from this point forward; an Error
        # (or subclass) exception will be raised if any operation is attempted."
        for name, call in [("cursor", db.cursor), ("commit", db.commit), ("rollback", db.rollback)]:
            with self.subTest(name=name):
                with self.assertRaises(pantu.InterfaceError):
                    call()

    def test_closing_without_commit_rolls_back(self):
        with self.connect() as db:
            db.cursor().execute("CREATE TABLE pep_kept (n INTEGER)")
        db = self.connect()
        db.cursor().execute("INSERT INTO pep_kept VALUES (1)")
        db.close()
        db = self.connect()
        cur = db.cursor()
        cur.execute("SELECT COUNT(*) FROM pep_kept")
        self.assertEqual(cur.fetchone(), (0,))
        db.close()


class CursorInterfaceTest(OpenCursorTest):
    names = itertools.count(1)

    def table(self, stem, rows=0):
        name = "%s_%d" % (stem, next(self.names))
        self.cur.execute("CREATE TABLE %s (n INTEGER, label VARCHAR(20))" % name)
        if rows:
            self.cur.executemany("INSERT INTO %s VALUES (?, ?)" % name,
                                 [(i, "row %d" % i) for i in range(rows)])
        return name

    def test_a_fresh_cursor(self):
        # "description ... None ... if no operation has been executed";
        # rowcount "-1 in case no .execute*() has been performed"; arraysize "defaults to 1".
        fresh = self.db.cursor()
        self.assertIsNone(fresh.description)
        self.assertEqual(fresh.rowcount, -1)
        self.assertEqual(fresh.arraysize, 1)
        self.assertIs(fresh.connection, self.db)
        # fetch* and nextset: "An Error (or subclass) exception is raised if ...
        # no call was issued yet."
        for name, call in [("fetchone", fresh.fetchone), ("fetchmany", fresh.fetchmany),
                           ("fetchall", fresh.fetchall), ("nextset", fresh.nextset),
                           ("scroll", lambda: fresh.scroll(1))]:
            with self.subTest(name=name):
                with self.assertRaises(pantu.ProgrammingError):
                    call()

    def test_closed_cursor_and_cursor_of_a_closed_connection(self):
        t = self.table("pep_closed", 2)
        cases = [
            ("execute", lambda c: c.execute("SELECT n FROM %s" % t)),
            ("executemany", lambda c: c.executemany("INSERT INTO %s VALUES (?, ?)" % t, [(1, "a")])),
            ("callproc", lambda c: c.callproc("Ledger.Scale", (1, 2, None))),
            ("fetchone", lambda c: c.fetchone()),
            ("fetchmany", lambda c: c.fetchmany(1)),
            ("fetchall", lambda c: c.fetchall()),
            ("scroll", lambda c: c.scroll(0, "absolute")),
            ("nextset", lambda c: c.nextset()),
        ]
        closed = self.db.cursor()
        closed.execute("SELECT n FROM %s" % t)
        closed.close()
        closed.close()  # twice is harmless
        other = self.connect()
        orphan = other.cursor()
        orphan.execute("SELECT n FROM %s" % t)
        other.close()
        for which, cursor in [("closed cursor", closed), ("closed connection", orphan)]:
            for name, call in cases:
                with self.subTest(which=which, name=name):
                    with self.assertRaises(pantu.InterfaceError):
                        call(cursor)

    def test_fetchmany_honours_arraysize(self):
        t = self.table("pep_arraysize", 7)
        # "If it is not given, the cursor's arraysize determines the number of rows to be fetched."
        for arraysize, chunks in [(1, [1] * 7), (2, [2, 2, 2, 1]), (3, [3, 3, 1]), (7, [7]), (50, [7])]:
            with self.subTest(arraysize=arraysize):
                self.cur.execute("SELECT n FROM %s ORDER BY n" % t)
                self.cur.arraysize = arraysize
                got = []
                while True:
                    rows = self.cur.fetchmany()
                    if not rows:
                        break
                    got.append(len(rows))
                self.assertEqual(got, chunks)
                self.assertEqual(self.cur.fetchmany(), [])
        self.cur.arraysize = 1

    def test_setinputsizes_and_setoutputsize_are_accepted_and_ignored(self):
        t = self.table("pep_sizes")
        sized = [
            lambda: self.cur.setinputsizes([None, 20]),
            lambda: self.cur.setinputsizes([int, pantu.STRING]),
            lambda: self.cur.setinputsizes([]),
            lambda: self.cur.setoutputsize(1000),
            lambda: self.cur.setoutputsize(1, 1),
        ]
        for i, call in enumerate(sized):
            with self.subTest(call=i):
                call()
                value = "x" * (50 + i)  # longer than any size given
                self.cur.execute("INSERT INTO %s VALUES (?, ?)" % t, (i, value))
                self.cur.execute("SELECT label FROM %s WHERE n = ?" % t, (i,))
                self.assertEqual(self.cur.fetchall(), [(value,)])

    def test_rowcount_and_description_after_each_kind_of_statement(self):
        t = "pep_kinds_%d" % next(self.names)
        # (statement, parameters, rowcount right after, description's column names or None)
        cases = [
            ("CREATE TABLE %s (n INTEGER, price NUMERIC(8,2))" % t, None, -1, None),
            ("INSERT INTO %s VALUES (?, ?)" % t, (1, D("1.50")), 1, None),
            ("INSERT INTO %s SELECT n + 1, price FROM %s UNION ALL SELECT n + 2, price FROM %s"
             % (t, t, t), None, 2, None),
            ("UPDATE %s SET price = 2 WHERE n > 1" % t, None, 2, None),
            ("UPDATE %s SET price = 3 WHERE n > 99" % t, None, 0, None),
            ("SELECT n, price FROM %s ORDER BY n" % t, None, -1, ["n", "price"]),
            ("CREATE INDEX %s_n ON %s (n)" % (t, t), None, -1, None),
            ("ALTER TABLE %s ADD COLUMN note VARCHAR(10)" % t, None, -1, None),
            ("DELETE FROM %s WHERE n = 3" % t, None, 1, None),
            ("SET TRANSACTION ISOLATION LEVEL READ COMMITTED", None, -1, None),
            ("DROP TABLE %s" % t, None, -1, None),
        ]
        for sql, params, rowcount, names in cases:
            with self.subTest(sql=sql):
                self.cur.execute(sql, params)
                self.assertEqual(self.cur.rowcount, rowcount)
                if names is None:
                    self.assertIsNone(self.cur.description)
                else:
                    self.assertEqual([d[0].lower() for d in self.cur.description], names)
                    self.assertTrue(all(len(d) == 7 for d in self.cur.description))

    def test_description_type_codes_compare_equal_to_the_type_objects(self):
        # "The type_code must compare equal to one of Type Objects defined below."
        t = "pep_typed_%d" % next(self.names)
        cases = [
            ("INTEGER", pantu.NUMBER), ("BIGINT", pantu.NUMBER), ("DOUBLE", pantu.NUMBER),
            ("NUMERIC(10,2)", pantu.NUMBER), ("VARCHAR(10)", pantu.STRING), ("CHAR(3)", pantu.STRING),
            ("VARBINARY(10)", pantu.BINARY), ("DATE", pantu.DATETIME), ("TIME", pantu.DATETIME),
            ("TIMESTAMP", pantu.DATETIME),
        ]
        self.cur.execute("CREATE TABLE %s (%s)" % (t, ", ".join("c%d %s" % (i, sqltype)
                                                                for i, (sqltype, _) in enumerate(cases))))
        self.cur.execute("SELECT * FROM %s" % t)
        kinds = [pantu.STRING, pantu.BINARY, pantu.NUMBER, pantu.DATETIME, pantu.ROWID]
        for (sqltype, kind), column in zip(cases, self.cur.description):
            with self.subTest(sqltype=sqltype):
                self.assertEqual(column[1], kind)
                self.assertEqual([k for k in kinds if column[1] == k], [kind])

    def test_rowcount_of_a_result_set_once_read_and_of_batches_and_calls(self):
        t = self.table("pep_counts", 5)
        self.assertEqual(self.cur.rowcount, 5)  # the batch that filled it
        cases = [
            ("fetchall", lambda: self.cur.fetchall()),
            ("fetchone to the end", lambda: [self.cur.fetchone() for _ in range(6)]),
            ("fetchmany to the end", lambda: [self.cur.fetchmany(2) for _ in range(3)]),
            ("iteration", lambda: list(self.cur)),
        ]
        for name, read in cases:
            with self.subTest(name=name):
                self.cur.execute("SELECT n FROM %s" % t)
                self.assertEqual(self.cur.rowcount, -1)  # not known before every row is read
                read()
                self.assertEqual(self.cur.rowcount, 5)
        self.cur.execute("SELECT n FROM %s WHERE n > 99" % t)
        self.assertIsNone(self.cur.fetchone())
        self.assertEqual(self.cur.rowcount, 0)
        self.cur.executemany("UPDATE %s SET label = ? WHERE n = ?" % t, [("a", 1), ("b", 2)])
        self.assertEqual(self.cur.rowcount, 2)
        self.cur.executemany("DELETE FROM %s WHERE n = ?" % t, [])
        self.assertEqual(self.cur.rowcount, 0)
        self.cur.callproc("Ledger.Scale", (2, 3, None))
        self.assertIsNone(self.cur.description)

    def test_a_statement_without_rows_ends_the_result_set_before_it(self):
        t = self.table("pep_after", 6)
        followers = [
            ("create", lambda: self.cur.execute("CREATE TABLE %s_%d (n INTEGER)" % (t, next(self.names)))),
            ("insert", lambda: self.cur.execute("INSERT INTO %s VALUES (?, ?)" % t, (50, "x"))),
            ("update", lambda: self.cur.execute("UPDATE %s SET label = 'y' WHERE n = 50" % t)),
            ("delete", lambda: self.cur.execute("DELETE FROM %s WHERE n = 50" % t)),
            ("executemany", lambda: self.cur.executemany("DELETE FROM %s WHERE n = ?" % t, [(99,)])),
            ("empty executemany", lambda: self.cur.executemany("DELETE FROM %s WHERE n = ?" % t, [])),
            ("callproc", lambda: self.cur.callproc("Ledger.Scale", (1, 2, None))),
        ]
        reads = [
            ("fetchone", lambda: self.cur.fetchone()),
            ("fetchmany", lambda: self.cur.fetchmany(2)),
            ("fetchall", lambda: self.cur.fetchall()),
            ("scroll absolute", lambda: self.cur.scroll(3, "absolute")),
            ("scroll relative", lambda: self.cur.scroll(1)),
            ("iteration", lambda: next(self.cur)),
        ]
        for follower, run in followers:
            for read_name, read in reads:
                with self.subTest(follower=follower, read=read_name):
                    self.cur.execute("SELECT n FROM %s ORDER BY n" % t)
                    self.cur.fetchone()
                    self.cur.scroll(0, "absolute")  # a row read ahead must go too
                    run()
                    self.assertIsNone(self.cur.description)
                    with self.assertRaises(pantu.ProgrammingError):
                        read()
        self.cur.execute("SELECT n FROM %s WHERE n < 2 ORDER BY n" % t)
        self.assertEqual(self.cur.fetchall(), [(0,), (1,)])

    def test_nextset(self):
        t = self.table("pep_sets", 2)
        # "If there are no more sets, the method returns None."
        self.cur.execute("SELECT n FROM %s" % t)
        self.assertIsNone(self.cur.nextset())
        self.cur.callproc("Ledger.Squares", (2, None))
        self.assertIsNone(self.cur.nextset())
        # Otherwise "a true value and subsequent calls to the fetch methods will
        # return rows from the next result set".
        self.cur.callproc("Ledger.Tables", (2,))
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 4)])
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 8)])
        self.assertIsNone(self.cur.nextset())
        # "An Error (or subclass) exception is raised if the previous call to
        # .execute*() did not produce any result set."
        self.cur.execute("UPDATE %s SET label = 'z'" % t)
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.nextset()

    def test_callproc_returns_a_modified_copy_of_its_arguments(self):
        # "Input parameters are left untouched, output and input/output
        # parameters replaced with possibly new values."
        cases = [
            # Ledger.Scale(IN amount, IN factor DEFAULT 2, OUT scaled)
            ("Ledger.Scale", [7, 3, None], [7, 3, 21]),
            ("Ledger.Scale", (4, None, None), [4, 2, 8]),
            # Ledger.Swap(INOUT first, INOUT second)
            ("Ledger.Swap", ["debit", "credit"], ["credit", "debit"]),
            # Ledger.Squares(IN upto, OUT total) also makes a result set.
            ("Ledger.Squares", [3, None], [3, 14]),
            # No outputs: the arguments as given.
            ("Ledger.NextVoucher", [], []),
            ("Ledger.Tables", [2], [2]),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name=name, arguments=arguments):
                before = list(arguments)
                result = self.cur.callproc(name, arguments)
                self.assertEqual(list(result), expected)
                self.assertIsNot(result, arguments)
                self.assertEqual(list(arguments), before)  # the caller's sequence is not changed

    def test_executemany_takes_each_set_as_a_sequence(self):
        t = self.table("pep_many")
        one = "INSERT INTO %s (label) VALUES (?)" % t
        cases = [
            ("one-value tuples", [("Cooper's",), ("Boag's",)], ["Cooper's", "Boag's"]),
            ("one-value lists", [["north"], ["south"]], ["north", "south"]),
            ("one-value sets and bare values", [("east",), "west"], ["east", "west"]),
            ("a generator", (("g%d" % i,) for i in range(3)), ["g0", "g1", "g2"]),
            ("one None", [(None,)], [None]),
        ]
        for name, sets, stored in cases:
            with self.subTest(name=name):
                self.cur.execute("DELETE FROM %s" % t)
                self.cur.executemany(one, sets)
                self.assertEqual(self.cur.rowcount, len(stored))
                self.cur.execute("SELECT label FROM %s ORDER BY rowid" % t)
                self.assertEqual([r[0] for r in self.cur.fetchall()], stored)
        # Two markers and a set of one value, or a string for the sets: refused.
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.executemany("INSERT INTO %s VALUES (?, ?)" % t, [(1,)])
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.executemany(one, "ab")
        # No sets: nothing runs, not even a statement without markers.
        self.cur.execute("DELETE FROM %s" % t)
        self.cur.executemany("INSERT INTO %s VALUES (1, 'never')" % t, [])
        self.assertEqual(self.cur.rowcount, 0)
        self.cur.execute("SELECT COUNT(*) FROM %s" % t)
        self.assertEqual(self.cur.fetchone(), (0,))


if __name__ == "__main__":
    unittest.main()
