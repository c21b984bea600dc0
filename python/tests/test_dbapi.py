"""The DB-API surface against the reference server: module attributes,
connections, cursors, values both ways, errors, threads."""

import datetime
import decimal
import socket
import threading
import time
import unittest

import pantu
from server import OpenCursorTest, ServerTest

D = decimal.Decimal


class ModuleTest(unittest.TestCase):
    def test_globals_and_hierarchy(self):
        self.assertEqual(pantu.apilevel, "2.0")
        self.assertIn(pantu.threadsafety, (1, 2, 3))
        self.assertEqual(pantu.paramstyle, "qmark")
        for name in ("InterfaceError", "DatabaseError"):
            self.assertTrue(issubclass(getattr(pantu, name), pantu.Error))
        for name in ("DataError", "OperationalError", "IntegrityError", "InternalError",
                     "ProgrammingError", "NotSupportedError"):
            self.assertTrue(issubclass(getattr(pantu, name), pantu.DatabaseError))
        self.assertTrue(issubclass(pantu.Error, Exception))
        self.assertTrue(issubclass(pantu.Warning, Exception))

    def test_constructors_and_type_objects(self):
        self.assertEqual(pantu.Date(2026, 12, 13), datetime.date(2026, 12, 13))
        self.assertEqual(pantu.Time(8, 30, 0), datetime.time(8, 30))
        self.assertEqual(pantu.Timestamp(2026, 12, 13, 8, 30), datetime.datetime(2026, 12, 13, 8, 30))
        self.assertEqual(pantu.Binary(b"\x00\xff"), b"\x00\xff")
        self.assertIsInstance(pantu.DateFromTicks(0), datetime.date)
        self.assertIsInstance(pantu.TimeFromTicks(0), datetime.time)
        self.assertIsInstance(pantu.TimestampFromTicks(0), datetime.datetime)
        self.assertEqual(pantu.NUMBER, 4)
        self.assertEqual(pantu.STRING, 12)
        self.assertEqual(pantu.DATETIME, 1093)
        self.assertEqual(pantu.BINARY, -3)
        self.assertNotEqual(pantu.NUMBER, 12)

    def test_classifier_maps_codes_and_sqlcodes(self):
        # (library code, text, server SQLCODE or 0, class): a server's failure
        # is classed by its SQLCODE alone, whatever its text says.
        cases = [
            (1004, "<COMMUNICATION LINK ERROR> Failed to connect to server", 0, pantu.OperationalError),
            (1004, "<COMMUNICATION LINK ERROR> Failed to connect to server", -417, pantu.OperationalError),
            (1011, "<COMMUNICATION LINK ERROR> Connection closed.", 0, pantu.InterfaceError),
            (1012, "<ARGUMENT ERROR> Bad argument type given.", 0, pantu.ProgrammingError),
            (1020, "<DATA ERROR> Decimal out of range", 0, pantu.DataError),
            (1025, "<SUPPORT ERROR> Unimplemented method", 0, pantu.NotSupportedError),
            (1000, "Cursor is closed", 0, pantu.InterfaceError),
            (1001, "std::bad_alloc", 0, pantu.InternalError),
            (1000, "refused", -1, pantu.ProgrammingError),
            (1000, "refused", -2, pantu.ProgrammingError),
            (1000, "refused", -104, pantu.DataError),
            (1000, "refused", -110, pantu.OperationalError),
            (1000, "refused", -111, pantu.OperationalError),
            (1000, "refused", -119, pantu.IntegrityError),
            (1000, "refused", -400, pantu.DatabaseError),
            (1000, "refused", -9999, pantu.DatabaseError),
            (1000, "UNIQUE constraint failed: people.id", -400, pantu.DatabaseError),
            (1000, "[SQLCODE: <-119>:<x>]", 0, pantu.DatabaseError),
        ]
        for code, text, sqlcode, cls in cases:
            with self.subTest(text=text, sqlcode=sqlcode):
                e = pantu.classify(code, text, sqlcode)
                self.assertIs(type(e), cls)
                self.assertEqual((e.code, e.text, e.sqlcode), (code, text, sqlcode or None))


def _address_beyond_loopback():
    """An IPv4 address of this machine other than loopback, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.123", 9))  # a route lookup only: nothing is sent
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") else address


class ConnectionTest(ServerTest):
    def test_connect_refused_login_and_unreachable_port(self):
        with self.assertRaises(pantu.OperationalError) as caught:
            self.connect(password="not-the-password")
        self.assertTrue(caught.exception.text)
        self.assertTrue(caught.exception.code)
        with self.assertRaises(pantu.OperationalError):
            pantu.connect("127.0.0.1", 1, "PANTU", "test", "test", timeout=2)

    def test_refuse_plain_login_sends_nothing_to_another_machine(self):
        # To this machine the login goes ahead as usual.
        with self.connect(refuse_plain_login=True) as db:
            db.cursor().execute("SELECT 1")
        address = _address_beyond_loopback()
        if address is None:
            self.skipTest("this machine has no address but loopback")
        listener = socket.socket()
        listener.bind(("0.0.0.0", 0))
        listener.listen(1)
        received = []

        def serve():
            peer, _ = listener.accept()
            peer.settimeout(5)
            received.append(peer.recv(64))
            peer.close()

        server = threading.Thread(target=serve)
        server.start()
        try:
            with self.assertRaises(pantu.OperationalError) as caught:
                pantu.connect(address, listener.getsockname()[1], "PANTU", "LedgerAdmin", "Ledger7",
                              timeout=5, refuse_plain_login=True)
        finally:
            server.join()
            listener.close()
        self.assertIn("the login is not sent over an unencrypted link to " + address, caught.exception.text)
        self.assertEqual(received, [b""])

    def test_wrong_argument_types(self):
        with self.assertRaises(TypeError):
            pantu.connect("127.0.0.1", "not a port", "PANTU", "test", "test")
        with self.assertRaises(TypeError):
            pantu.connect("127.0.0.1", self.server.port, b"PANTU", "test", "test")

    def test_context_manager_commits_or_rolls_back_and_closes(self):
        with self.connect() as db:
            db.cursor().execute("CREATE TABLE cm_kept (n INTEGER)")
            db.cursor().execute("INSERT INTO cm_kept VALUES (1)")
        self.assertTrue(db.closed)
        with self.assertRaises(ZeroDivisionError):
            with self.connect() as db:
                db.cursor().execute("INSERT INTO cm_kept VALUES (2)")
                1 / 0
        with self.connect() as db:
            cur = db.cursor()
            cur.execute("SELECT n FROM cm_kept")
            self.assertEqual(cur.fetchall(), [(1,)])

    def test_autocommit_commit_rollback(self):
        db = self.connect()
        self.assertFalse(db.autocommit)
        cur = db.cursor()
        cur.execute("CREATE TABLE tx (n INTEGER)")
        db.commit()
        cur.execute("INSERT INTO tx VALUES (1)")
        db.rollback()
        cur.execute("INSERT INTO tx VALUES (2)")
        db.commit()
        db.autocommit = True
        self.assertTrue(db.autocommit)
        cur.execute("INSERT INTO tx VALUES (3)")
        other = self.connect()
        c2 = other.cursor()
        c2.execute("SELECT n FROM tx ORDER BY n")
        self.assertEqual(c2.fetchall(), [(2,), (3,)])
        other.close()
        db.close()

    def test_switching_autocommit_on_returns_once_its_commit_is_done(self):
        # The switch has no reply of its own: the commit it implies is made
        # as a request with one, so a commit the server refuses is raised by
        # the setter, and the setting stays as it was ...
        db = self.connect(namespace="PANTU;fault=status:-110@TC")
        db.cursor().execute("CREATE TABLE ac_refused (n INTEGER)")
        with self.assertRaises(pantu.OperationalError) as caught:
            db.autocommit = True
        self.assertEqual(caught.exception.sqlcode, -110)
        self.assertFalse(db.autocommit)
        db.close()
        # ... and the rows it commits are there for another session at once.
        db = self.connect()
        cur = db.cursor()
        cur.execute("CREATE TABLE ac_seen (n INTEGER)")
        db.commit()
        cur.execute("INSERT INTO ac_seen VALUES (1)")
        db.autocommit = True
        other = self.connect()
        seen = other.cursor()
        seen.execute("SELECT COUNT(*) FROM ac_seen")
        self.assertEqual(seen.fetchall(), [(1,)])
        # Already on, or switched off: nothing is committed on the way.
        db.autocommit = True
        db.autocommit = False
        cur.execute("INSERT INTO ac_seen VALUES (2)")
        db.autocommit = False
        db.rollback()
        seen.execute("SELECT COUNT(*) FROM ac_seen")
        self.assertEqual(seen.fetchall(), [(1,)])
        other.close()
        db.close()

    def test_closed_connection_and_cursor_raise_interface_error(self):
        db = self.connect()
        cur = db.cursor()
        cur.close()
        cur.close()  # twice is harmless
        for call in (lambda: cur.execute("SELECT 1"), cur.fetchone, cur.fetchall,
                     lambda: cur.fetchmany(2), cur.nextset):
            with self.assertRaises(pantu.InterfaceError):
                call()
        live = db.cursor()
        db.close()
        db.close()
        for call in (db.cursor, db.commit, db.rollback, lambda: live.execute("SELECT 1"),
                     lambda: db.autocommit):
            with self.assertRaises(pantu.InterfaceError):
                call()
        self.assertTrue(db.closed)


class CursorTest(OpenCursorTest):
    def make_numbers(self, table, n):
        self.cur.execute("CREATE TABLE %s (n INTEGER, label VARCHAR(20))" % table)
        for i in range(n):
            self.cur.execute("INSERT INTO %s VALUES (?, ?)" % table, (i, "row %d" % i))

    def test_values_both_ways(self):
        # Each value goes out as a parameter and comes back from a column of
        # the declared type unchanged, and as the same Python type.
        cases = [
            ("INTEGER", 0), ("INTEGER", -42), ("BIGINT", 2 ** 63 - 1), ("BIGINT", -2 ** 63),
            ("DOUBLE", 0.1), ("DOUBLE", -1.5e300), ("DOUBLE", float("inf")),
            ("NUMERIC(12,2)", D("12.34")), ("NUMERIC(12,2)", D("-0.05")),
            ("VARCHAR(40)", ""), ("VARCHAR(40)", "plain"), ("VARCHAR(40)", "grüße, Ωμέγα, 日本"),
            ("VARCHAR(40)", "a\U0001F600b"),
            ("VARBINARY(20)", b""), ("VARBINARY(20)", b"\x00\x01\xfe\xff"),
            ("DATE", datetime.date(2026, 12, 13)), ("DATE", datetime.date(1840, 12, 31)),
            ("TIME", datetime.time(23, 59, 58)), ("TIME", datetime.time(0, 0, 0)),
            ("TIMESTAMP", datetime.datetime(2026, 12, 13, 8, 30, 1)),
            ("TIMESTAMP", datetime.datetime(2026, 12, 13, 8, 30, 1, 250000)),
            ("INTEGER", None), ("VARCHAR(10)", None), ("DATE", None),
        ]
        for i, (sqltype, value) in enumerate(cases):
            with self.subTest(sqltype=sqltype, value=value):
                self.cur.execute("CREATE TABLE vals%d (v %s)" % (i, sqltype))
                self.cur.execute("INSERT INTO vals%d VALUES (?)" % i, [value])
                self.cur.execute("SELECT v FROM vals%d" % i)
                (got,), = self.cur.fetchall()
                self.assertEqual(got, value)
                self.assertIs(type(got), type(value))

    def test_values_beyond_64_bits_and_19_digits_travel_exactly(self):
        # Kept as text by the server's SQLite columns; what matters is that no
        # digit is lost on the way out and back.
        self.cur.execute("CREATE TABLE big (v VARCHAR(60))")
        for value in (2 ** 100, -(2 ** 80), 2 ** 63, D("123456789012345678901234.5678901234")):
            with self.subTest(value=value):
                self.cur.execute("DELETE FROM big")
                self.cur.execute("INSERT INTO big VALUES (?)", [value])
                self.cur.execute("SELECT v FROM big")
                self.assertEqual(type(value)(self.cur.fetchone()[0]), value)

    def test_a_cursor_called_again_from_its_own_call_refuses(self):
        # A value's own Python code runs while the cursor converts it; a call
        # of the same cursor from there is refused instead of waiting for itself.
        cur = self.cur

        class Reentrant(decimal.Decimal):
            def as_tuple(self):
                cur.execute("SELECT 1")
                return super().as_tuple()
        for call in (lambda: cur.execute("SELECT ?", [Reentrant("1.5")]),
                     lambda: cur.executemany("SELECT ?, ?", [(1, Reentrant("1.5"))])):
            with self.assertRaises(pantu.ProgrammingError) as caught:
                call()
            self.assertIn("already running a call", str(caught.exception))
        cur.execute("SELECT ?", [D("1.5")])
        self.assertEqual(cur.fetchall(), [(D("1.5"),)])

    def test_bools_go_out_as_numbers(self):
        self.cur.execute("SELECT ? + 0, ? + 0", (True, False))
        self.assertEqual(self.cur.fetchone(), (1, 0))

    def test_unsupported_parameter_types(self):
        for bad in (object(), [1, 2], {"a": 1}):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    self.cur.execute("SELECT ?", [bad])
        # A value with a time zone has no zone-less form that keeps its
        # meaning: refused, by execute and executemany alike.
        plus_two = datetime.timezone(datetime.timedelta(hours=2))
        for bad in (datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc),
                    datetime.time(1, 2, 3, tzinfo=plus_two)):
            for run in (lambda: self.cur.execute("SELECT ?", [bad]),
                        lambda: self.cur.executemany("SELECT ?", [(bad,), (bad,)])):
                with self.subTest(bad=bad):
                    with self.assertRaises(pantu.NotSupportedError) as caught:
                        run()
                    self.assertIn("time zone", str(caught.exception))
        for params in ("abc", 5, b"xy"):
            with self.assertRaises(pantu.ProgrammingError):
                self.cur.execute("SELECT ?", params)
        with self.assertRaises(pantu.DataError):
            self.cur.execute("SELECT ?", [D("NaN")])
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.execute(b"SELECT 1")
        # The cursor goes on after each refusal.
        self.cur.execute("SELECT ?", [3])
        self.assertEqual(self.cur.fetchall(), [(3,)])

    def test_wrong_arguments_raise_with_a_clear_text(self):
        native = self.db.native
        cases = [
            (lambda: self.cur.execute(), TypeError),
            (lambda: self.cur.execute("SELECT 1", None, None), TypeError),
            (lambda: self.cur.executemany("SELECT ?", 5), TypeError),
            (lambda: self.cur.fetchmany("two"), pantu.ProgrammingError),
            (lambda: self.cur.scroll("one"), pantu.ProgrammingError),
            (lambda: self.cur.scroll(1.5), pantu.ProgrammingError),
            (lambda: self.cur._handle.fetchmany(-1), pantu.ProgrammingError),
            (lambda: self.cur._handle.scroll(), TypeError),
            (lambda: pantu.Ref(object()), TypeError),
            (lambda: pantu.Ref(1, "VARIANT"), TypeError),
            (lambda: native.global_(5), pantu.ProgrammingError),
            (lambda: native.globals["Ledger"].__setitem__(1, object()), pantu.DatabaseError),
            (lambda: native._executor.call(1, 8, "Ledger"), TypeError),
            (lambda: self.db._handle.info(99), pantu.ProgrammingError),
        ]
        for call, cls in cases:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(cls) as caught:
                    call()
                self.assertTrue(str(caught.exception))
        self.cur.execute("SELECT 1")
        self.assertEqual(self.cur.fetchall(), [(1,)])

    def test_qmark_and_named_parameters(self):
        self.cur.execute("CREATE TABLE people (id INTEGER, name VARCHAR(40))")
        self.cur.execute("INSERT INTO people VALUES (?, ?)", (1, "Ada Quill"))
        self.cur.execute("INSERT INTO people VALUES (:id, :name)", {"name": "Bo Lind", "id": 2})
        self.cur.execute("SELECT name FROM people WHERE id = :id", {"id": 2})
        self.assertEqual(self.cur.fetchall(), [("Bo Lind",)])
        self.cur.execute("SELECT COUNT(*) FROM people")
        self.assertEqual(self.cur.fetchone(), (2,))
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.execute("SELECT * FROM people WHERE id = ?", (1, 2))
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.execute("SELECT * FROM people WHERE id = :id", {1: 2})

    def test_description_rowcount_rownumber(self):
        self.make_numbers("desc", 3)
        self.cur.execute("UPDATE desc SET label = 'x' WHERE n > 0")
        self.assertEqual(self.cur.rowcount, 2)
        self.assertIs(self.cur.connection, self.db)
        self.assertIsNone(self.cur.lastrowid)
        self.assertIsNone(self.cur.description)
        self.assertIsNone(self.cur.rownumber)
        self.cur.execute("SELECT n, label FROM desc ORDER BY n")
        d = self.cur.description
        self.assertEqual([c[0] for c in d], ["n", "label"])
        self.assertTrue(all(len(c) == 7 for c in d))
        self.assertEqual(d[0][1], pantu.NUMBER)
        self.assertEqual(d[1][1], pantu.STRING)
        self.assertEqual(self.cur.rownumber, 0)
        self.cur.fetchone()
        self.assertEqual(self.cur.rownumber, 1)
        self.cur.fetchall()
        self.assertEqual(self.cur.rownumber, 3)

    def test_fetch_family_and_iteration(self):
        self.make_numbers("fetch", 7)
        self.cur.execute("SELECT n FROM fetch ORDER BY n")
        self.assertEqual(self.cur.arraysize, 1)
        self.assertEqual(self.cur.fetchmany(), [(0,)])
        self.cur.arraysize = 2
        self.assertEqual(self.cur.fetchmany(), [(1,), (2,)])
        self.assertEqual(self.cur.fetchmany(0), [])
        self.assertEqual(self.cur.fetchone(), (3,))
        self.assertEqual(list(self.cur), [(4,), (5,), (6,)])
        self.assertIsNone(self.cur.fetchone())
        self.assertEqual(self.cur.fetchmany(5), [])
        self.assertEqual(self.cur.fetchall(), [])
        self.assertIs(self.cur.execute("SELECT n FROM fetch WHERE n < 2 ORDER BY n"), self.cur)
        self.assertEqual([r for r in self.cur], [(0,), (1,)])
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.fetchmany(-1)

    def test_fetch_without_result_set(self):
        fresh = self.db.cursor()
        with self.assertRaises(pantu.Error):
            fresh.fetchone()

    def test_many_rows_over_several_replies(self):
        self.cur.execute("CREATE TABLE wide (n INTEGER, pad VARCHAR(2000))")
        pad = "p" * 1500
        for i in range(1500):
            self.cur.execute("INSERT INTO wide VALUES (?, ?)", (i, pad))
        self.cur.execute("SELECT n, pad FROM wide ORDER BY n")
        rows = self.cur.fetchall()
        self.assertEqual([r[0] for r in rows], list(range(1500)))
        self.assertTrue(all(r[1] == pad for r in rows))

    def test_scroll(self):
        self.make_numbers("scr", 5)
        self.cur.execute("SELECT n FROM scr ORDER BY n")
        self.assertEqual(self.cur.fetchone(), (0,))
        self.cur.scroll(2)
        self.assertEqual(self.cur.rownumber, 3)
        self.assertEqual(self.cur.fetchone(), (3,))
        self.cur.scroll(0, "absolute")
        self.assertEqual(self.cur.fetchone(), (0,))
        self.cur.scroll(-1)
        self.assertEqual(self.cur.fetchall(), [(0,), (1,), (2,), (3,), (4,)])
        self.cur.scroll(2, mode="absolute")
        self.assertEqual(self.cur.fetchmany(2), [(2,), (3,)])
        with self.assertRaises(IndexError):
            self.cur.scroll(-10)
        with self.assertRaises(IndexError):
            self.cur.scroll(10, "absolute")
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.scroll(1, "sideways")

    def test_nextset_and_noops(self):
        self.cur.execute("SELECT 1")
        self.assertIsNone(self.cur.nextset())
        self.cur.setinputsizes([10, None])
        self.cur.setoutputsize(100)
        self.cur.setoutputsize(100, 0)

    def test_cursor_context_manager(self):
        with self.db.cursor() as c:
            c.execute("SELECT 1")
        self.assertTrue(c.closed)
        with self.assertRaises(pantu.InterfaceError):
            c.fetchone()

    def test_errors_by_failure_kind_and_cursor_goes_on(self):
        self.cur.execute("CREATE TABLE uniq (id INTEGER PRIMARY KEY, v VARCHAR(3) NOT NULL)")
        self.cur.execute("INSERT INTO uniq VALUES (1, 'a')")
        cases = [
            ("SELECT * FROM nowhere", None, pantu.ProgrammingError, -1, "no such table"),
            ("SELECT nowhere_col FROM uniq", None, pantu.ProgrammingError, -1, "no such column"),
            ("SELEKT 1", None, pantu.ProgrammingError, -1, "syntax"),
            ("INSERT INTO uniq VALUES (1, 'b')", None, pantu.IntegrityError, -119, "UNIQUE"),
            ("INSERT INTO uniq VALUES (2, NULL)", None, pantu.IntegrityError, -119, "NOT NULL"),
            ("SELECT abs(?)", (-2 ** 63,), pantu.DataError, -104, "integer overflow"),
            ("INSERT INTO uniq VALUES (?, 'c')", (float("nan"),), pantu.DataError, -104, "NaN"),
        ]
        for sql, params, cls, sqlcode, fragment in cases:
            with self.subTest(sql=sql):
                with self.assertRaises(cls) as caught:
                    self.cur.execute(sql, params)
                self.assertIn(fragment, caught.exception.text)
                self.assertEqual((caught.exception.code, caught.exception.sqlcode), (1000, sqlcode))
        self.cur.execute("SELECT v FROM uniq")
        self.assertEqual(self.cur.fetchall(), [("a",)])


class StatementTimeOutTest(OpenCursorTest):
    server_args = ("--statement-timeout", "0.5")

    def test_a_statement_past_the_servers_time_limit_is_an_operational_error(self):
        endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n"
        with self.assertRaises(pantu.OperationalError) as caught:
            self.cur.execute(endless)
            self.cur.fetchall()
        self.assertEqual(caught.exception.sqlcode, -111)
        self.assertIn("interrupted", caught.exception.text)
        self.cur.execute("SELECT 1")  # the session goes on
        self.assertEqual(self.cur.fetchall(), [(1,)])


class BatchAndProcedureTest(OpenCursorTest):
    """executemany, callproc, CALL and EXEC texts, several result sets."""

    def test_executemany_rows_scalars_and_dicts(self):
        self.cur.execute("CREATE TABLE batch (id INTEGER, name VARCHAR(20))")
        self.cur.executemany("INSERT INTO batch VALUES (?, ?)", [(1, "a"), (2, "b"), [3, "c"]])
        self.assertEqual(self.cur.rowcount, 3)
        self.cur.executemany("INSERT INTO batch (id) VALUES (?)", [4, 5])
        self.cur.executemany("INSERT INTO batch VALUES (:id, :name)", [{"id": 6, "name": "f"}, {"id": 7, "name": "g"}])
        self.cur.execute("SELECT COUNT(*) FROM batch")
        self.assertEqual(self.cur.fetchone(), (7,))
        self.cur.executemany("INSERT INTO batch VALUES (?, ?)", iter([(8, "h")]))
        with self.assertRaises(pantu.ProgrammingError):
            self.cur.executemany("INSERT INTO batch VALUES (?, ?)", [(1, "a"), (2,)])

    def test_executemany_with_failing_sets_raises_after_the_batch(self):
        self.cur.execute("CREATE TABLE batchu (id INTEGER PRIMARY KEY, label VARCHAR(5), n INTEGER)")
        db = self.connect()  # not auto-commit: the sets that worked wait for commit or rollback
        cur = db.cursor()
        sql = "INSERT INTO batchu VALUES (?, ?, ?)"
        with self.assertRaises(pantu.IntegrityError) as caught:
            cur.executemany(sql, [(10, "a", 1), (10, "b", 1), (11, "c", 1)])
        e = caught.exception
        self.assertEqual(e.sqlcode, -119)
        self.assertIn("UNIQUE", e.text)
        self.assertEqual(e.batch_results[0::2], [1, 1])
        self.assertIn("Batch Row 2", e.batch_results[1])
        self.assertEqual(cur.batch_results, e.batch_results)
        self.assertEqual(cur.rowcount, 2)
        cur.execute("SELECT id FROM batchu ORDER BY id")
        self.assertEqual(cur.fetchall(), [(10,), (11,)])  # kept in the transaction ...
        db.rollback()
        cur.execute("SELECT COUNT(*) FROM batchu")
        self.assertEqual(cur.fetchone(), (0,))  # ... which rollback() undoes
        # The class is the first failed set's: a value the database cannot
        # hold before a constraint; every set failing raises too.
        for sets, cls, sqlcode in (([(12, "d", 1), (13, "e", float("nan")), (12, "f", 1)], pantu.DataError, -104),
                                   ([(12, "g", 1), (12, "h", 1), (14, "i", float("nan"))],
                                    pantu.IntegrityError, -119),
                                   ([(10, "x", 1), (10, "y", 1)], pantu.IntegrityError, -119)):
            db.rollback()
            cur.execute("INSERT INTO batchu VALUES (10, 'z', 0)")
            with self.subTest(sets=sets):
                with self.assertRaises(cls) as caught:
                    cur.executemany(sql, sets)
                self.assertEqual(caught.exception.sqlcode, sqlcode)
                self.assertEqual(len(caught.exception.batch_results), len(sets))
        db.rollback()
        # A statement that fails as a whole carries no per-set answers.
        with self.assertRaises(pantu.ProgrammingError) as caught:
            cur.executemany("INSERT INTO nowhere VALUES (?)", [(1,), (2,)])
        self.assertEqual(caught.exception.sqlcode, -1)
        self.assertIsNone(caught.exception.batch_results)
        db.close()

    def test_executemany_sends_every_value_kind_as_execute_does(self):
        # Every kind a parameter takes, in sets of two values (id, value) and
        # as sets of one, comes back from the column as it went out.
        cases = [
            ("INTEGER", [0, -42, 7, None, True, False], None),
            ("BIGINT", [2 ** 63 - 1, -2 ** 63], None),
            ("DOUBLE", [0.1, -1.5e300, float("inf"), None], None),
            ("NUMERIC(12,2)", [D("12.34"), D("-0.05"), D("0.10"), D("-99999.99"), D("1.5")], None),
            ("VARCHAR(40)", ["", "plain", "grüße", "Ωμέγα, 日本", "a\U0001F600b", None], None),
            ("VARBINARY(20)", [b"", b"\x00\x01\xfe\xff", bytearray(b"\x07\x08"), memoryview(b"\xaa\xbb")],
             bytes),
            ("DATE", [datetime.date(2026, 12, 13), datetime.date(1, 1, 1), datetime.date(9999, 12, 31)], None),
            ("TIME", [datetime.time(23, 59, 58), datetime.time(0, 0, 0), datetime.time(8, 5, 3, 70)], None),
            ("TIMESTAMP", [datetime.datetime(2026, 12, 13, 8, 30, 1), datetime.datetime(2026, 1, 2, 3, 4, 5, 250000)],
             None),
        ]
        for i, (sqltype, values, kind) in enumerate(cases):
            with self.subTest(sqltype=sqltype):
                self.cur.execute("CREATE TABLE kinds%d (id INTEGER, v %s)" % (i, sqltype))
                self.cur.executemany("INSERT INTO kinds%d VALUES (?, ?)" % i, [(n, v) for n, v in enumerate(values)])
                self.assertEqual(self.cur.rowcount, len(values))
                self.cur.executemany("INSERT INTO kinds%d (v) VALUES (?)" % i, [(v,) for v in values])
                # The same single values converted first and handed over as one list.
                self.cur._handle.executemany("INSERT INTO kinds%d (id, v) VALUES (-1, ?)" % i, values, True)
                self.cur.execute("SELECT v FROM kinds%d ORDER BY id, rowid" % i)
                got = [r[0] for r in self.cur.fetchall()]
                expected = [kind(v) if kind and v is not None else v for v in values]
                self.assertEqual(got[:len(values)], expected)
                self.assertEqual(got[len(values):2 * len(values)], expected)
                self.assertEqual(got[2 * len(values):], expected)
                for g, v in zip(got, expected * 3):
                    self.assertIs(type(g), int if type(v) is bool else type(v))

    def test_executemany_keeps_every_digit_of_large_numbers(self):
        # Kept as text by the server's SQLite column. A Decimal subclass is
        # read through its own as_tuple(), a Decimal through its text: both
        # must send the same number.
        class Amount(decimal.Decimal):
            pass
        values = [2 ** 100, -(2 ** 80), 2 ** 63, D("123456789012345678901234.5678901234"),
                  D("1234567890123456789"), D("-1234567890123456789E-7"), D("123456789012345678"),
                  D("1.2E+5"), D("0E-7"), D("-0.000"), D("0.0000042"), D("-1E+30"), D("9.99E-20")]
        self.cur.execute("CREATE TABLE bigs (id INTEGER, v VARCHAR(80))")
        sets = [(n, v) for n, v in enumerate(values)]
        sets += [(100 + n, Amount(v)) for n, v in enumerate(values) if isinstance(v, D)]
        self.cur.executemany("INSERT INTO bigs VALUES (?, ?)", sets)
        self.cur.execute("SELECT id, v FROM bigs ORDER BY id")
        stored = dict(self.cur.fetchall())
        for n, v in enumerate(values):
            with self.subTest(value=v):
                self.assertEqual(type(v)(stored[n]), v)
                if isinstance(v, D):
                    self.assertEqual(stored[100 + n], stored[n])

    def test_executemany_failing_part_way_sends_nothing(self):
        # A value that cannot be sent, or an iterator that fails, part way
        # through the sets: the same error as for the list of sets, and no set runs.
        def failing():
            yield (1, "a")
            yield (2, "b")
            raise ValueError("the sets ran dry")
        cases = [
            ("an object", [(1, "a"), (2, "b"), (3, object())], TypeError),
            ("a Decimal NaN", [(1, D("1")), (2, D("NaN"))], pantu.DataError),
            ("a Decimal infinity", [(1, D("-Infinity"))], pantu.DataError),
            ("an exponent beyond an int", [(1, D("1E+3000000000"))], pantu.DataError),
            ("a datetime with a zone", [(1, datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc))],
             pantu.NotSupportedError),
            ("a list in a set", [(1, "a"), (2, [3, 4])], TypeError),
            ("a single value of no kind", [5, object()], TypeError),
            ("an iterator", failing(), ValueError),
        ]
        self.cur.execute("CREATE TABLE partway (id INTEGER, v VARCHAR(20))")
        for name, sets, error in cases:
            with self.subTest(name=name):
                sql = "INSERT INTO partway VALUES (?, ?)" if name != "a single value of no kind" else \
                    "INSERT INTO partway (id) VALUES (?)"
                with self.assertRaises(error) as caught:
                    self.cur.executemany(sql, sets)
                if isinstance(sets, list):
                    # The sets converted first and handed over as one list.
                    with self.assertRaises(error) as whole:
                        self.cur._handle.executemany(sql, sets, True)
                    self.assertEqual(str(caught.exception), str(whole.exception))
                self.cur.execute("SELECT COUNT(*) FROM partway")
                self.assertEqual(self.cur.fetchone(), (0,))
        # Sets that do not fit the statement are refused as a list of them is.
        for sets in ([(1, "a", 3)], [(1, "a"), (2, "b", 3)], [7]):
            with self.subTest(sets=sets):
                with self.assertRaises(pantu.ProgrammingError):
                    self.cur.executemany("INSERT INTO partway VALUES (?, ?)", sets)
        self.cur.execute("SELECT COUNT(*) FROM partway")
        self.assertEqual(self.cur.fetchone(), (0,))

    def test_executemany_of_procedure_calls(self):
        # Ledger.Scale(IN amount, IN factor, OUT scaled), in the forms a call
        # may be written in, a comment before it included.
        for sql in ("CALL Ledger.Scale(?, ?, ?)", "{call Ledger.Scale(?, ?, ?)}",
                    "/* twice */ CALL Ledger.Scale(?, ?, ?)"):
            with self.subTest(sql=sql):
                self.cur.executemany(sql, [(1, 2, None), (3, 4, None)])
                self.assertEqual(self.cur.rowcount, 2)
        self.cur.execute("SELECT ?", ("after the calls",))
        self.assertEqual(self.cur.fetchone(), ("after the calls",))

    def test_callproc_outputs_return_values_and_defaults(self):
        # Ledger.Scale(IN amount, IN factor DEFAULT 2, OUT scaled)
        cases = [
            ("Ledger.Scale", (7, 3, None), [7, 3, 21]),
            ("{call Ledger.Scale(?, ?, ?)}", (7, None, None), [7, 2, 14]),
            ("CALL Ledger.Scale(?, ?, ?)", (5,), [5, 2, 10]),
            ("CALL Ledger.Swap(?, ?)", ("debit", "credit"), ["credit", "debit"]),
            ("{? = call Ledger.Memo(?)}", ("rent",), ["paid monthly", "rent"]),
            ("{? = call Ledger.Memo(?)}", ("gifts",), [None, "gifts"]),
            ("EXEC Ledger.Scale 5, @factor = 3, @scaled OUTPUT", (), [15]),
            ("EXEC Ledger.Scale @amount = ?, @factor = 3, @scaled = ?", (6,), [6, 18]),
        ]
        for call, params, expected in cases:
            with self.subTest(call=call, params=params):
                self.assertEqual(list(self.cur.callproc(call, params)), expected)

    def test_callproc_result_sets_and_nextset(self):
        # Ledger.Squares(IN upto, OUT total) makes one result set.
        self.assertEqual(list(self.cur.callproc("Ledger.Squares", (3, None))), [3, 14])
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 4), (3, 9)])
        self.assertEqual([d[0].lower() for d in self.cur.description], ["n", "square"])
        # Ledger.Tables(IN upto DEFAULT 3) makes two, reached with nextset.
        self.cur.callproc("{call Ledger.Tables(?)}", (2,))
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 4)])
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 8)])
        self.assertFalse(self.cur.nextset())

    def test_call_and_exec_texts_through_execute(self):
        self.cur.execute("CALL Ledger.Squares(?, ?)", (2, None))
        self.assertEqual(self.cur.fetchall(), [(1, 1), (2, 4)])
        self.cur.execute("EXEC Ledger.Scale 5, @factor = 3, @scaled OUTPUT")
        self.cur.execute("SELECT ?", ("after the calls",))
        self.assertEqual(self.cur.fetchone(), ("after the calls",))

    def test_a_refused_call_leaves_the_cursor_usable(self):
        for call, params in [("CALL Ledger.Nowhere(?)", (1,)), ("CALL Ledger.Scale(?)", (1,)),
                             ("EXEC Ledger.Scale 1, @nothing = 2", ())]:
            with self.subTest(call=call):
                with self.assertRaises(pantu.DatabaseError) as caught:
                    self.cur.callproc(call, params)
                self.assertTrue(caught.exception.text)
        self.cur.execute("SELECT ?", ("still here",))
        self.assertEqual(self.cur.fetchall(), [("still here",)])


def in_threads(work, count, meanwhile=None):
    """work(k) in `count` threads, k from 0; `meanwhile` runs once they
    have all started; returns when every one has ended."""
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    if meanwhile is not None:
        meanwhile()
    for t in threads:
        t.join()


class ThreadTest(ServerTest):
    def test_threads_with_their_own_connections(self):
        failures = []

        def work(k):
            try:
                with self.connect(autocommit=True) as db:
                    cur = db.cursor()
                    cur.execute("CREATE TABLE th%d (n INTEGER)" % k)
                    for i in range(50):
                        cur.execute("INSERT INTO th%d VALUES (?)" % k, (i,))
                    cur.execute("SELECT SUM(n) FROM th%d" % k)
                    if cur.fetchone() != (sum(range(50)),):
                        failures.append(k)
            except Exception as e:  # pragma: no cover - reported below
                failures.append(e)

        in_threads(work, 6)
        self.assertEqual(failures, [])

    def test_threads_share_a_connection_and_a_cursor(self):
        db = self.connect(autocommit=True)
        shared = db.cursor()
        failures = []

        def work(k):
            try:
                own = db.cursor()
                for i in range(40):
                    own.execute("SELECT ? + ?", (k, i))
                    if own.fetchone() != (k + i,):
                        failures.append((k, i))
                    # A cursor shared by threads is driven by one at a time.
                    shared.execute("SELECT ?", (k,))
                    shared.fetchall()
            except Exception as e:  # pragma: no cover
                failures.append(e)

        in_threads(work, 4)
        db.close()
        self.assertEqual(failures, [])

    @staticmethod
    def _says_closed(error):
        text = (getattr(error, "text", None) or str(error)).lower()
        return isinstance(error, pantu.Error) and ("closed" in text or "not open" in text)

    def test_close_while_threads_work_on_the_connection(self):
        # Eight threads, each with its own cursor, and a close at a random
        # moment: each call succeeds or says the connection is closed.
        import random
        for trial in range(4):
            db = self.connect(autocommit=True)
            unexpected = []

            def work(k):
                try:
                    cur = db.cursor()
                    for i in range(200):
                        cur.execute("SELECT ? * ?", (k, i))
                        if cur.fetchall() != [(k * i,)]:
                            unexpected.append((k, i))
                        db.commit()
                except Exception as e:
                    if not self._says_closed(e):
                        unexpected.append(e)

            def close_at_a_random_moment():
                time.sleep(random.uniform(0, 0.05))
                db.close()

            in_threads(work, 8, meanwhile=close_at_a_random_moment)
            self.assertEqual(unexpected, [], "trial %d" % trial)
            self.assertTrue(db.closed)

    def test_close_ends_the_waits_of_other_threads(self):
        # Every commit's reply is held back by the server for a minute; the
        # close does not wait for it, and each thread learns why it failed.
        db = self.connect(namespace="PANTU;fault=delay:60000@TC")
        outcomes = []

        def work(_):
            try:
                db.commit()
                outcomes.append("committed")
            except Exception as e:
                outcomes.append("closed" if self._says_closed(e) else e)

        def close_while_they_wait():
            time.sleep(0.3)
            db.close()

        in_threads(work, 8, meanwhile=close_while_they_wait)
        self.assertEqual(outcomes, ["closed"] * 8)

    def test_batches_read_set_by_set_in_several_threads(self):
        # The sets are read with the GIL held and the server waited for
        # without it: threads sending batches at once each get all their rows in.
        setup = self.connect(autocommit=True)
        setup.cursor().execute("CREATE TABLE threaded (worker INTEGER, n INTEGER, label VARCHAR(20))")
        failures = []

        def work(worker):
            try:
                with self.connect(autocommit=True) as db:
                    cur = db.cursor()
                    for round_ in range(3):
                        cur.executemany("INSERT INTO threaded VALUES (?, ?, ?)",
                                        [(worker, n, "w%d-%d" % (worker, n)) for n in range(2000)])
            except Exception as e:  # reported below
                failures.append(e)

        in_threads(work, 3)
        self.assertEqual(failures, [])
        cur = setup.cursor()
        cur.execute("SELECT worker, COUNT(*), COUNT(DISTINCT label) FROM threaded GROUP BY worker ORDER BY worker")
        self.assertEqual(cur.fetchall(), [(w, 6000, 2000) for w in range(3)])
        setup.close()

    def test_a_waiting_call_lets_other_threads_run(self):
        # One connection holds a lock; another waits for it with a time-out.
        # While that call waits on the network, this thread runs Python code:
        # the GIL is released around the wait.
        holder = self.connect()
        holder.native.globals["GilProbe"].lock(1)
        waiter = self.connect()
        ran_while_waiting = threading.Event()
        finished = threading.Event()
        result = []

        def wait_for_lock():
            result.append(waiter.native.globals["GilProbe"].lock(1, timeout=3))
            finished.set()

        started = threading.Event()

        def waiting():
            started.set()
            wait_for_lock()

        t = threading.Thread(target=waiting)
        t.start()
        started.wait()
        time.sleep(0.5)  # lets the waiter enter its call
        # Back here while the waiter still waits (its time-out is 3 s) only
        # if it let go of the GIL.
        if not finished.is_set():
            ran_while_waiting.set()
        t.join()
        self.assertTrue(ran_while_waiting.is_set())
        self.assertEqual(result, [False])
        holder.close()
        waiter.close()


if __name__ == "__main__":
    unittest.main()
