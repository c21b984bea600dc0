"""Rows read straight into tuples: every kind of column and NULL through each
fetch call, long values read as streams, dates and instants at the ends of
the calendar, rows that outlive their cursor, replies that arrive in pieces
or broken, and other threads running while a fetch waits for the server."""

import datetime as dt
import threading
import unittest
from decimal import Decimal as D

import pantu
from server import OpenCursorTest, ServerTest

# (column type, value, the value's text as Python shows it); every value
# comes back equal and of the same type, decimals with the same exponent.
COLUMNS = [
    ("INTEGER", -42, "-42"),
    ("BIGINT", -2 ** 63, "-9223372036854775808"),
    ("DOUBLE", -1.5e300, "-1.5e+300"),
    ("NUMERIC(12,2)", D("-0.05"), "-0.05"),
    ("NUMERIC(20,6)", D("123456789.000042"), "123456789.000042"),
    ("VARCHAR(40)", "plain 7-bit", "plain 7-bit"),
    ("VARCHAR(40)", "", ""),
    ("VARCHAR(40)", "grüße", "grüße"),
    ("VARCHAR(40)", "Ωμέγα 日本 \U0001F600", "Ωμέγα 日本 \U0001F600"),
    ("VARBINARY(20)", b"\x00\x01\xfe\xff", "b'\\x00\\x01\\xfe\\xff'"),
    ("VARBINARY(20)", b"", "b''"),
    ("DATE", dt.date(2026, 12, 13), "2026-12-13"),
    ("TIME", dt.time(23, 59, 58, 500000), "23:59:58.500000"),
    ("TIMESTAMP", dt.datetime(2026, 12, 13, 8, 30, 1, 250000), "2026-12-13 08:30:01.250000"),
]

# Days and instants handed over as counts, at the ends of what Python holds
# and on both sides of 1970.
CALENDAR = [
    (dt.date(1, 1, 1), dt.datetime(1, 1, 1, 0, 0, 0)),
    (dt.date(9999, 12, 31), dt.datetime(9999, 12, 31, 23, 59, 59, 999999)),
    (dt.date(1969, 12, 31), dt.datetime(1969, 12, 31, 23, 59, 59, 500000)),
    (dt.date(1970, 1, 1), dt.datetime(1970, 1, 1, 0, 0, 0)),
    (dt.date(1840, 12, 31), dt.datetime(1840, 12, 31, 12, 0, 0)),
    (dt.date(2000, 2, 29), dt.datetime(2000, 2, 29, 0, 0, 0, 1)),
]


class FetchKindsTest(OpenCursorTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        db = cls.connect(autocommit=True)
        cur = db.cursor()
        names = ["c%d" % i for i in range(len(COLUMNS))]
        cur.execute("CREATE TABLE kinds (k INTEGER, %s)" % ", ".join(
            "%s %s" % (name, sqltype) for name, (sqltype, _, _) in zip(names, COLUMNS)))
        marks = ", ".join("?" * (len(COLUMNS) + 1))
        cur.execute("INSERT INTO kinds VALUES (%s)" % marks, [1] + [value for _, value, _ in COLUMNS])
        cur.execute("INSERT INTO kinds VALUES (%s)" % marks, [2] + [None] * len(COLUMNS))
        cur.execute("CREATE TABLE calendar (k INTEGER, d DATE, ts TIMESTAMP)")
        for k, (day, instant) in enumerate(CALENDAR):
            cur.execute("INSERT INTO calendar VALUES (?, ?, ?)", (k, day, instant))
        db.close()

    def check_values(self, row):
        self.assertEqual(row[0], 1)
        for (sqltype, value, text), got in zip(COLUMNS, row[1:]):
            with self.subTest(sqltype=sqltype, value=value):
                self.assertEqual(got, value)
                self.assertIs(type(got), type(value))
                self.assertEqual(repr(got) if isinstance(got, bytes) else str(got), text)
                if isinstance(value, D):
                    self.assertEqual(got.as_tuple(), value.as_tuple())

    def check_nulls(self, row):
        self.assertEqual(row, (2,) + (None,) * len(COLUMNS))

    def test_every_kind_and_null_through_each_fetch_call(self):
        select = "SELECT * FROM kinds ORDER BY k"
        self.cur.execute(select)
        self.check_values(self.cur.fetchone())
        self.check_nulls(self.cur.fetchone())
        self.assertIsNone(self.cur.fetchone())
        self.cur.execute(select)
        first, second = self.cur.fetchmany(5)
        self.check_values(first)
        self.check_nulls(second)
        self.cur.execute(select)
        first, second = self.cur.fetchall()
        self.check_values(first)
        self.check_nulls(second)
        self.cur.execute(select)
        self.check_values(next(iter(self.cur)))

    def test_rows_outlive_their_cursor_and_connection(self):
        self.cur.execute("SELECT * FROM kinds ORDER BY k")
        kept_one = self.cur.fetchone()
        kept_all = self.cur.fetchall()
        self.cur.execute("SELECT k FROM calendar")  # the cursor moves on to another result
        self.cur.fetchall()
        self.cur.close()
        self.db.close()
        self.check_values(kept_one)
        self.check_nulls(kept_all[0])

    def test_long_values_read_their_streams_in_every_fetch_call(self):
        body = "long text ü " * 3000
        scan = bytes(range(256)) * 200
        self.cur.execute("CREATE TABLE longs (id INTEGER, body CLOB, scan BLOB)")
        self.cur.execute("INSERT INTO longs VALUES (?, ?, ?)", (1, body, scan))
        self.cur.execute("INSERT INTO longs VALUES (?, ?, ?)", (2, None, None))
        select = "SELECT id, body, scan FROM longs ORDER BY id"
        self.cur.execute(select)
        self.assertEqual(self.cur.fetchone(), (1, body, scan))
        self.assertEqual(self.cur.fetchmany(3), [(2, None, None)])
        self.cur.execute(select)
        self.assertEqual(self.cur.fetchall(), [(1, body, scan), (2, None, None)])

    def test_days_and_instants_at_the_ends_of_the_calendar(self):
        self.cur.execute("SELECT d, ts FROM calendar ORDER BY k")
        self.assertEqual(self.cur.fetchall(), CALENDAR)
        # Equal days share one date object or not; either way each is right.
        self.cur.execute("SELECT d, d FROM calendar ORDER BY k")
        self.assertEqual(self.cur.fetchall(), [(d, d) for d, _ in CALENDAR])


class FetchRepliesTest(ServerTest):
    """Rows over several replies (100 rows a reply), in pieces or broken."""

    ROWS = 250

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        db = cls.connect(autocommit=True)
        cur = db.cursor()
        cur.execute("CREATE TABLE many (n INTEGER, label VARCHAR(30), day DATE)")
        for i in range(cls.ROWS):
            cur.execute("INSERT INTO many VALUES (?, ?, ?)", (i, "label %d" % i, dt.date(2026, 1, 1)))
        db.close()

    def expected(self, first=0, stop=None):
        return [(i, "label %d" % i, dt.date(2026, 1, 1)) for i in range(first, self.ROWS if stop is None else stop)]

    def test_replies_in_small_pieces(self):
        db = self.connect(namespace="PANTU;fault=chunk:7@FD", autocommit=True)
        try:
            cur = db.cursor()
            cur.execute("SELECT n, label, day FROM many ORDER BY n")
            self.assertEqual(cur.fetchmany(150) + [cur.fetchone()] + cur.fetchall(), self.expected())
        finally:
            db.close()

    def test_a_broken_reply_fails_the_fetch_and_keeps_the_rows_before(self):
        for fault in ("malformed@FD", "close-mid-reply@FD", "garbage@FD"):
            with self.subTest(fault=fault):
                db = self.connect(namespace="PANTU;fault=" + fault, autocommit=True)
                try:
                    cur = db.cursor()
                    cur.execute("SELECT n, label, day FROM many ORDER BY n")
                    self.assertEqual(cur.fetchmany(100), self.expected(0, 100))
                    with self.assertRaises(pantu.Error) as caught:
                        cur.fetchall()
                    self.assertTrue(str(caught.exception))
                    # The failure is the cursor's: nothing else is broken,
                    # and a fetch after it fails again or reads on cleanly.
                    try:
                        cur.fetchone()
                    except pantu.Error:
                        pass
                finally:
                    db.close()

    def test_other_threads_run_while_a_fetch_waits_for_the_server(self):
        # With a switch interval far beyond the fetch, a thread gets the GIL
        # only while the one holding it blocks: the worker counts only while
        # the main thread waits somewhere. Between the two readings of the
        # count the main thread does nothing but the one fetchall call, so
        # the count moves only if that call lets go of the GIL while it
        # waits for the delayed replies.
        import sys
        import time
        db = self.connect(namespace="PANTU;fault=delay:200@FD", autocommit=True)
        counted = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                time.sleep(0.001)
                counted[0] += 1

        interval = sys.getswitchinterval()
        try:
            cur = db.cursor()
            cur.execute("SELECT n, label, day FROM many ORDER BY n")
            sys.setswitchinterval(10)
            worker = threading.Thread(target=count)
            worker.start()
            try:
                before = counted[0]
                rows = cur.fetchall()  # one call into the extension for every reply
                during = counted[0] - before
            finally:
                stop.set()
                worker.join()
            self.assertEqual(rows, self.expected())
            self.assertGreater(during, 0)
        finally:
            sys.setswitchinterval(interval)
            db.close()

class FetchValueFormsTest(OpenCursorTest):
    """Text on both sides of 7-bit and of 8-byte word boundaries, and decimals
    of every kind of exponent, come back exactly as stored."""

    TEXTS = ["", "a", "\x7f", "é", "ab", "abcdefg", "abcdefg\x7f", "abcdefgh", "abcdefghi",
             "abcdefghijklmnop", "abcdefghijklmnopq", "a\x00b", "éabcdefgh", "abcdefgé",
             "abcdefghé", "abcdefghijklmnopé", "abcdefghijklmnop\x80", "ÿ" * 9,
             "abcdefgh€", "abcdefgh\U0001F600"]

    # Kept as text by the column (TEXT affinity) and sent by the server as
    # a 64-bit mantissa and the exponent, as written.
    DECIMALS = ["12.99", "-0.0042", "0.5", "-42", "1E+50", "5E+60", "-7E-60",
                "9223372036854775807E-30", "123456789012345678E-31", "0.00000000000000000000000000000001",
                "-9223372036854775808E-78", "-1234567890123456789E+40", "4.000000000000000001",
                "0.1000000000000000000", "1234567890123456.7"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        db = cls.connect(autocommit=True)
        cur = db.cursor()
        cur.execute("CREATE TABLE texts (k INTEGER, t VARCHAR(40))")
        cur.executemany("INSERT INTO texts VALUES (?, ?)", list(enumerate(cls.TEXTS)))
        cur.execute("CREATE TABLE amounts (k INTEGER, a NUMERIC TEXT)")
        cur.executemany("INSERT INTO amounts VALUES (?, ?)", list(enumerate(cls.DECIMALS)))
        db.close()

    def test_text_at_every_boundary(self):
        self.cur.execute("SELECT t FROM texts ORDER BY k")
        got = [t for (t,) in self.cur.fetchall()]
        self.assertEqual(got, self.TEXTS)
        self.assertTrue(all(type(t) is str for t in got))

    def test_decimals_of_every_exponent_are_what_the_constructor_makes(self):
        import decimal
        import pickle
        self.cur.execute("SELECT a FROM amounts ORDER BY k")
        rows = self.cur.fetchall()
        self.cur.execute("SELECT a FROM amounts ORDER BY k")
        first = self.cur.fetchone()
        self.assertEqual(rows[0], first)
        for text, (got,) in zip(self.DECIMALS, rows):
            made = D(text)
            with self.subTest(text=text):
                self.assertIs(type(got), D)
                self.assertEqual(got.as_tuple(), made.as_tuple())
                self.assertEqual((str(got), repr(got), hash(got)), (str(made), repr(made), hash(made)))
                self.assertEqual(pickle.loads(pickle.dumps(got)).as_tuple(), made.as_tuple())
                self.assertEqual((got * 3 - made).as_tuple(), (made * 3 - made).as_tuple())
                with decimal.localcontext() as context:
                    context.prec = 3  # rounding reads every digit of the coefficient
                    self.assertEqual((+got).as_tuple(), (+made).as_tuple())
                    self.assertEqual(got.sqrt().as_tuple() if got > 0 else None,
                                     made.sqrt().as_tuple() if made > 0 else None)


if __name__ == "__main__":
    unittest.main()
