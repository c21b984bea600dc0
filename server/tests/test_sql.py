"""SQL messages against a server in this process: statements, metadata, rows
across fetches, errors, strict reading, the statement-forgetting switches."""

import decimal
import unittest

from server import listelement as le
from server import message as msg
from server import sql
from server.tests.client import Raw, int1, param_info, text_element
from server.tests.test_session import ServerCase

NULL, EMPTY = Raw(le.NULL), Raw(le.SQL_EMPTY_STRING)
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
# Parameter metadata flags: kept prepared; batches answer their failed sets.
CACHED, BATCH_ERRORS = 1, 4


def status(code):
    return msg.status_value(code)


class Meta:
    """A metadata reply taken apart: feature, columns, parameters, rest."""

    def __init__(self, body, query=True, fast=False, feature=None):
        values = iter(le.decode_list(body))
        self.feature = self.items = None
        if fast if feature is None else feature:
            self.feature = next(values)
            if self.feature in (1, 2):
                self.items = next(values)
        self.columns = []
        if query:
            for _ in range(next(values)):
                c = dict(zip(("name", "type", "precision", "scale", "nullable",
                              "label", "table", "schema", "catalog", "flags"),
                             (next(values) for _ in range(10))))
                if fast:
                    c["slot"] = next(values)
                self.columns.append(c)
        self.params = [tuple(next(values) for _ in range(4))
                       for _ in range(next(values))]
        self.flags = next(values)
        self.rest = list(values)


def param_values_of(values):
    return (le.encode_int(1) + le.encode_int(len(values))
            + b"".join(le.encode_value(v) for v in values))


def rows_of(body, ncols):
    values = le.decode_list(body)
    return [values[i:i + ncols] for i in range(0, len(values), ncols)]


class SqlCase(ServerCase):
    def connected(self, ns="PANTU", **kw):
        c = self.client()
        c.connect(ns, **kw)
        return c

    def update(self, c, sid, text, kinds=(), values=()):
        h, body = c.direct_update(sid, text, kinds, values)
        self.assertEqual(h.type, 0, c.error_text(h.type))
        return Meta(body, query=False).rest

    def query(self, c, sid, text, kinds=(), values=()):
        replies = c.direct_query(sid, text, kinds, values)
        self.assertEqual(replies[0][0].type, 0, c.error_text(-1))
        meta = Meta(replies[0][1])
        return meta, replies[1][0], rows_of(replies[1][1], len(meta.columns))


class Unit(unittest.TestCase):
    def test_marker_translation(self):
        for text, expected in (
                ("SELECT a FROM t WHERE a = :%qpar(1) AND b = :%qpar(2)",
                 ("SELECT a FROM t WHERE a = ?1 AND b = ?2", 2, 2)),
                ("INSERT INTO t VALUES ( ? , ? )",
                 ("INSERT INTO t VALUES ( ?1 , ?2 )", 2, 2)),
                ("SELECT ':%qpar(1)', \"?\" , ? -- ?\n/* :%qpar(9) */",
                 ("SELECT ':%qpar(1)', \"?\" , ?1 -- ?\n/* :%qpar(9) */", 1, 1)),
                ("SELECT 'it''s ?' , :%qpar(2) , ?",
                 ("SELECT 'it''s ?' , ?2 , ?3", 2, 3))):
            with self.subTest(text=text):
                self.assertEqual(sql.translate(text), expected)
        with self.assertRaises(sql.SqlError):
            sql.translate("SELECT :%qpar(0)")

    def test_query_classification(self):
        for text, expected in (("SELECT 1", True), ("  select 1", True),
                               ("/* c */ SELECT 1", True),
                               ("( SELECT 1 )", True), ("(1)", False),
                               ("INSERT INTO t SELECT 1", False),
                               ("WITH x AS (SELECT 1) SELECT * FROM x", True),
                               ("WITH x AS (SELECT ')') SELECT * FROM x", True),
                               ("with x (a) as (select 1), y as (select 2) "
                                "select a from x, y", True),
                               ("WITH x AS (SELECT 1) ( SELECT * FROM x )", True),
                               ("WITH x AS (SELECT 1) VALUES ( 2 )", True),
                               ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", False),
                               ("WITH x AS (SELECT 1) DELETE FROM t", False),
                               ("WITH x AS (SELECT 1)", False),
                               ("VALUES ( 1 ) , ( 2 )", True), ("( VALUES ( 1 ) )", True),
                               ("INSERT INTO t VALUES ( 1 )", False),
                               ("", False)):
            with self.subTest(text=text):
                self.assertEqual(sql.is_query(text), expected)

    def test_type_codes(self):
        for decl, expected in (
                ("INTEGER", (4, 10, 0)), ("BIGINT", (-5, 19, 0)),
                ("VARCHAR(30)", (12, 30, 0)), ("character varying(5)", (12, 5, 0)),
                ("TEXT", (12, 32767, 0)), ("CHAR(3)", (1, 3, 0)),
                ("DOUBLE", (8, 15, 0)), ("DOUBLE PRECISION", (8, 15, 0)),
                ("NUMERIC(10,2)", (2, 10, 2)), ("DECIMAL", (3, 18, 0)),
                ("DATE", (1091, 10, 0)), ("TIME", (1092, 8, 0)),
                ("TIMESTAMP", (1093, 19, 0)), ("TIMESTAMP(3)", (1093, 23, 3)),
                ("VARBINARY(16)", (-3, 16, 0)), ("BLOB", (-4, 2147483647, 0)),
                ("CLOB", (-1, 2147483647, 0)),
                ("SMALLINT", (5, 5, 0)), ("BOOLEAN", (-7, 1, 0)),
                (None, (12, 32767, 0)), ("WHATEVER", (12, 32767, 0))):
            with self.subTest(decl=decl):
                self.assertEqual(sql.type_of(decl), expected)

    def test_metadata_without_the_library_handle(self):
        from server import database
        db = database.Database()
        self.addCleanup(db.close)
        s = db.session()
        self.addCleanup(s.close)
        self.assertIsNotNone(s._handle)  # the normal case on this machine
        s._handle = None
        s.execute("CREATE TABLE t ( a INTEGER , b TEXT )")
        columns, count = s.describe("SELECT a , b AS bee FROM t WHERE a = ?1", 1)
        self.assertEqual(([(c.name, c.decltype) for c in columns], count),
                         ([("a", None), ("bee", None)], 1))
        self.assertEqual(s.describe("DELETE FROM t WHERE a = ?1", 1), ([], 1))
        with self.assertRaises(Exception) as caught:
            s.describe("SELECT missing FROM t", 0)
        self.assertIn("no such column", str(caught.exception))

    def test_cell_encoding(self):
        stamp = lambda micros: le.encode_int(micros ^ 0x1000000000000000)
        for value, code, expected in (
                ("1841-01-01", sql.DATE, le.encode_int(1)),
                ("1840-12-31", sql.DATE, le.encode_int(0)),
                ("1970-01-01", sql.DATE, le.encode_int(47117)),
                ("01:01:01", sql.TIME, le.encode_int(3661)),
                ("01:01:01.000005", sql.TIME,
                 le.encode_decimal(decimal.Decimal("3661.000005"))),
                ("1970-01-01 00:00:00", sql.TIMESTAMP, stamp(0)),
                ("1970-01-02T00:00:01.5", sql.TIMESTAMP, stamp(86401500000)),
                ("1969-12-31 23:59:59", sql.TIMESTAMP, stamp(-1000000)),
                ("not a date", sql.DATE, le.encode_text("not a date")),
                ("", sql.VARCHAR, le.SQL_EMPTY_STRING),
                (b"", sql.VARBINARY, le.SQL_EMPTY_STRING),
                ("\x00\xff", sql.VARBINARY, le.encode_bytes(b"\x00\xff")),
                (1.25, sql.NUMERIC, le.encode_decimal(decimal.Decimal("1.25"))),
                (7, sql.VARCHAR, le.encode_int(7)),
                (None, sql.INTEGER, le.NULL)):
            with self.subTest(value=value, code=code):
                self.assertEqual(sql.encode_cell(value, code, 0, le.UNICODE,
                                                 False), expected)
        self.assertEqual(sql.encode_cell(3, sql.NUMERIC, 2, le.UNICODE, False),
                         le.encode_decimal((300, -2)))
        # Out-of-reach magnitudes stay text rather than being worked out.
        for text in ("1E+999999999", "-1e-999999999"):
            self.assertEqual(sql.encode_cell(text, sql.NUMERIC, 2, le.UNICODE,
                                             False), le.encode_text(text))
            self.assertEqual(sql.apply_format(text, sql.FORMAT_INT), text)
            self.assertEqual(sql.bindable_decimal(decimal.Decimal(text)),
                             text.upper())


class Statements(SqlCase):
    def test_create_insert_select_with_metadata(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE ledger ( id INTEGER PRIMARY KEY , "
                          "name VARCHAR(20) NOT NULL , amount NUMERIC(10,2) , "
                          "booked DATE , note TEXT COLLATE NOCASE )")
        # A replaced literal (format int) and three markers.
        counts = self.update(c, 2, "INSERT INTO ledger VALUES ( :%qpar(1) , "
                                   ":%qpar(2) , :%qpar(3) , :%qpar(4) , :%qpar(5) )",
                             [("c", 10), "?", "?", "?", "?"],
                             ["7", "rent", decimal.Decimal("12.5"),
                              "2024-02-29", EMPTY])
        self.assertEqual(counts, [1])
        meta, h, rows = self.query(
            c, 3, "SELECT id , name , amount , booked , note , id + 1 AS next "
                  "FROM ledger WHERE id = :%qpar(1)", [("c", 10)], ["7"])
        self.assertEqual(h.type, 100)
        cols = [(m["name"], m["type"], m["precision"], m["scale"], m["nullable"],
                 m["table"]) for m in meta.columns]
        self.assertEqual(cols, [
            ("id", 4, 10, 0, 0, "ledger"), ("name", 12, 20, 0, 0, "ledger"),
            ("amount", 2, 10, 2, 1, "ledger"), ("booked", 1091, 10, 0, 1, "ledger"),
            # An expression: its type from its values (SQLite declares none).
            ("note", 12, 32767, 0, 1, "ledger"), ("next", -5, 19, 0, 1, None)])
        self.assertEqual([m["flags"] for m in meta.columns],
                         ["\x00" * 11 + "\x01", "\x00\x01" + "\x00" * 10,
                          "\x00" * 12, "\x00" * 12, "\x00" * 12,
                          "\x00\x00\x00\x01" + "\x00" * 8])
        self.assertEqual((meta.params, meta.flags, meta.rest),
                         ([(-5, 19, 0, 1)], CACHED | BATCH_ERRORS, []))
        day = 66899  # 2024-02-29 counted from 1840-12-31
        self.assertEqual(rows, [[7, "rent", decimal.Decimal("12.5"), day,
                                 "\x00", 8]])
        # The DQ statement stays prepared under its id: PQ runs it again.
        h, body = c.prepared_query(3, ["8"])
        self.assertEqual((h.type, body), (100, b""))
        h, body = c.prepared_query(3, ["7"])
        self.assertEqual((h.type, rows_of(body, 6)[0][1]), (100, "rent"))

    def test_prepare_then_execute(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE t ( a BIGINT , b TEXT )")
        h, body = c.prepare(2, "INSERT INTO t VALUES ( ? , ? )", "??")
        meta = Meta(body, query=False)
        self.assertEqual((h.type, len(meta.params), meta.flags, meta.rest),
                         (0, 2, CACHED | BATCH_ERRORS, []))
        h, body = c.prepared_update(2, sets=[[1, "x"], [2, "y"], [3, NULL]])
        self.assertEqual((h.type, le.decode_list(body)), (0, [0]))
        h, body = c.prepare(3, "SELECT a , b FROM t WHERE a >= ? ORDER BY a", "?")
        meta = Meta(body)
        self.assertEqual([m["name"] for m in meta.columns], ["a", "b"])
        h, body = c.prepared_query(3, [2])
        self.assertEqual((h.type, rows_of(body, 2)), (100, [[2, "y"], [3, None]]))
        h, body = c.prepared_update(2, sets=[[4, "z"]])
        self.assertEqual(le.decode_list(body), [1])
        h, body = c.direct_update(4, "UPDATE t SET b = ? WHERE a < ?", "??",
                                  ["u", 3])
        self.assertEqual(Meta(body, query=False).rest, [2])
        # Counted although the sqlite3 module does not count it.
        self.assertEqual(self.update(c, 5, "WITH n ( v ) AS ( VALUES ( 8 ) , "
                                           "( 9 ) ) INSERT INTO t SELECT v , "
                                           "'w' FROM n"), [2])
        self.assertEqual(self.update(c, 6, "CREATE INDEX t_a ON t ( a )"), [0])

    def test_value_round_trips(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE v ( k INTEGER , i BIGINT , d DOUBLE , "
                          "n NUMERIC(30,4) , s VARCHAR(50) , b VARBINARY(10) , "
                          "dt DATE , tm TIME , ts TIMESTAMP )")
        rows = [
            [1, INT64_MAX, 1.5, decimal.Decimal("1234567890.1234"),
             "grüße ελληνικά 漢字 😀", Raw(le.encode_bytes(b"\x00\x01\xfe\xff")),
             "2000-02-29", "23:59:59.25", "2038-01-19 03:14:08"],
            [2, INT64_MIN, -0.0, decimal.Decimal("-0.0001"), EMPTY, EMPTY,
             "1840-12-31", "00:00:00", "1900-01-01 00:00:00.000001"],
            [3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL],
        ]
        for r in rows:
            self.update(c, 2, "INSERT INTO v VALUES ( ? , ? , ? , ? , ? , ? , "
                              "? , ? , ? )", "?" * 9, r)
        meta, h, got = self.query(c, 3, "SELECT * FROM v ORDER BY k")
        stamp = lambda s: sql.encoded_timestamp(s) - (1 << 64) \
            if sql.encoded_timestamp(s) >= 1 << 63 else sql.encoded_timestamp(s)
        self.assertEqual(got, [
            [1, INT64_MAX, 1.5, decimal.Decimal("1234567890.1234"),
             "grüße ελληνικά 漢字 😀", "\x00\x01\xfe\xff", 58133,
             decimal.Decimal("86399.25"), stamp("2038-01-19 03:14:08")],
            [2, INT64_MIN, -0.0, decimal.Decimal("-0.0001"), "\x00", "\x00", 0,
             0, stamp("1900-01-01 00:00:00.000001")],
            [3] + [None] * 8])
        self.assertEqual([m["type"] for m in meta.columns],
                         [4, -5, 8, 2, 12, -3, 1091, 1092, 1093])

    def test_rows_split_over_fetches(self):
        c = self.connected("PANTU;fetch-size=3")
        self.update(c, 1, "CREATE TABLE r ( n INTEGER )")
        c.prepare(2, "INSERT INTO r VALUES ( ? )", "?")
        c.prepared_update(2, sets=[[i] for i in range(10)])
        meta, h, rows = self.query(c, 3, "SELECT n FROM r ORDER BY n")
        got, statuses = [r[0] for r in rows], [h.type]
        while statuses[-1] == 0:
            h, body = c.fetch(3)
            got += [r[0] for r in rows_of(body, 1)]
            statuses.append(h.type)
        self.assertEqual((got, statuses), (list(range(10)), [0, 0, 0, 100]))
        h, _ = c.fetch(3)  # the result set is over
        self.assertEqual(h.type, status(-400))
        self.assertIn("no open result set", c.error_text(-400))
        # Exactly a multiple of the fetch size: the last full reply says 100,
        # so no reply with status 0 is ever empty.
        meta, h, rows = self.query(c, 4, "SELECT n FROM r WHERE n < 6")
        self.assertEqual((h.type, len(rows)), (0, 3))
        h, body = c.fetch(4)
        self.assertEqual((h.type, len(rows_of(body, 1))), (100, 3))
        meta, h, rows = self.query(c, 5, "SELECT n FROM r WHERE n < 0")
        self.assertEqual((h.type, rows), (100, []))

    def test_eight_bit_session(self):
        self.start(charset="Latin1")
        c = self.client()
        c.codec = "latin_1"
        c.connect()
        self.update(c, 1, "CREATE TABLE e ( s VARCHAR(10) )")
        self.update(c, 2, "INSERT INTO e VALUES ( ? )", "?",
                    [Raw(le.encode_bytes("caf\u00e9".encode("latin-1")))])
        _, h, rows = self.query(c, 3, "SELECT s , length ( s ) FROM e")
        self.assertEqual(rows, [["caf\u00e9", 4]])

    def test_wide_rows_make_smaller_replies(self):
        from server import sqlhandlers
        c = self.connected("PANTU;fetch-size=10")
        self.update(c, 1, "CREATE TABLE w ( n INTEGER , s TEXT )")
        c.prepare(2, "INSERT INTO w VALUES ( ? , ? )", "??")
        wide = "w" * (sqlhandlers.MAX_REPLY_BYTES // 2)
        c.prepared_update(2, sets=[[i, wide] for i in range(5)])
        meta, h, rows = self.query(c, 3, "SELECT n , s FROM w ORDER BY n")
        counts, statuses = [len(rows)], [h.type]
        while statuses[-1] == 0:
            h, body = c.fetch(3)
            rows += rows_of(body, 2)
            counts.append(len(rows_of(body, 2)))
            statuses.append(h.type)
        self.assertEqual((counts, statuses), ([2, 2, 1], [0, 0, 100]))
        self.assertEqual([r[0] for r in rows], list(range(5)))
        self.assertTrue(all(r[1] == wide for r in rows))

    def test_interleaved_result_sets(self):
        c = self.connected("PANTU;fetch-size=2")
        self.update(c, 1, "CREATE TABLE r ( n INTEGER )")
        c.prepare(2, "INSERT INTO r VALUES ( ? )", "?")
        c.prepared_update(2, sets=[[i] for i in range(5)])
        _, _, a = self.query(c, 3, "SELECT n FROM r ORDER BY n")
        _, _, b = self.query(c, 4, "SELECT n FROM r ORDER BY n DESC")
        _, body_a = c.fetch(3)
        _, body_b = c.fetch(4)
        self.assertEqual((a + rows_of(body_a, 1), b + rows_of(body_b, 1)),
                         ([[0], [1], [2], [3]], [[4], [3], [2], [1]]))

    def test_faults_on_two_replies(self):
        """A replacing fault hits the rows; a chunking fault both replies."""
        c = self.connected("PANTU;fault=malformed@DQ")
        (h1, meta), (h2, rows) = c.direct_query(1, "SELECT 1 AS one")
        self.assertEqual((h1.type, Meta(meta).columns[0]["name"]), (0, "one"))
        self.assertEqual((h2.type, rows), (100, b"\xff\x01AB"))
        c = self.connected("PANTU;fault=chunk:4@DQ")
        c.send("DQ", int1() + text_element("SELECT 'four' AS one") + param_info("")
               + param_values_of([]) + le.ZERO + le.ZERO, statement_id=2)
        chunks = []
        for _ in range(2):
            h, body = c.read()
            chunks.append(c.last_chunks)
        self.assertEqual((h.type, rows_of(body, 1)), (100, [["four"]]))
        self.assertEqual(chunks, [(len(meta) + 3) // 4, 2])

    def test_dialect_statements(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE d ( a INTEGER )")
        for sid, text in ((2, "SET OPTION BLOB_SUPPORT = 1 "),
                          (3, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"),
                          (4, "START TRANSACTION")):
            with self.subTest(text=text):
                h, body = c.prepare(sid, text)
                self.assertEqual((h.type, Meta(body, query=False).params), (0, []))
                h, body = c.prepared_update(sid)
                self.assertEqual((h.type, le.decode_list(body)), (0, [0]))
        self.update(c, 5, "INSERT INTO d VALUES ( 1 )")
        self.update(c, 6, "ROLLBACK")
        _, _, rows = self.query(c, 7, "SELECT count ( * ) FROM d")
        self.assertEqual(rows, [[0]])
        h, _ = c.prepare(8, "SET something = 1")
        self.assertEqual(h.type, status(-1))

    def test_transaction_rollback(self):
        c = self.connected(autocommit=False)
        self.update(c, 1, "CREATE TABLE t ( a INTEGER )")
        c.commit()
        self.update(c, 2, "INSERT INTO t VALUES ( 1 )")
        c.rollback()
        _, h, rows = self.query(c, 3, "SELECT count ( * ) FROM t")
        self.assertEqual(rows, [[0]])

    def test_savepoints(self):
        """What a client's nested transaction blocks send, with auto-commit
        on (after START TRANSACTION) and off."""
        for autocommit in (False, True):
            with self.subTest(autocommit=autocommit):
                c = self.connected(autocommit=autocommit)
                table = "sp%d" % autocommit
                self.update(c, 1, "CREATE TABLE %s ( a INTEGER )" % table)
                c.commit()
                steps = ["START TRANSACTION"] if autocommit else []
                steps += ["INSERT INTO %s VALUES ( 1 )" % table, "SAVEPOINT inner_1",
                          "INSERT INTO %s VALUES ( 2 )" % table, "ROLLBACK TO SAVEPOINT inner_1",
                          "RELEASE SAVEPOINT inner_1", "SAVEPOINT inner_2",
                          "INSERT INTO %s VALUES ( 3 )" % table, "RELEASE SAVEPOINT inner_2"]
                for sid, text in enumerate(steps, start=2):
                    self.update(c, sid, text)
                c.rollback()
                _, _, rows = self.query(c, 20, "SELECT count ( * ) FROM %s" % table)
                self.assertEqual(rows, [[0]])
                for sid, text in enumerate(steps, start=30):
                    self.update(c, sid, text)
                c.commit()
                _, _, rows = self.query(c, 50, "SELECT a FROM %s ORDER BY a" % table)
                self.assertEqual(rows, [[1], [3]])


class Errors(SqlCase):
    def test_sql_errors_keep_the_session(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE u ( a INTEGER PRIMARY KEY , "
                          "b TEXT NOT NULL )")
        cases = [
            (lambda: c.prepare(2, "SELEC 1"), -1, 'near "SELEC": syntax error'),
            (lambda: c.prepare(3, "SELECT * FROM missing"), -1,
             "no such table: missing"),
            (lambda: c.direct_update(4, "INSERT INTO u VALUES ( 1 , ? )", "?",
                                     [NULL]), -119,
             "NOT NULL constraint failed: u.b"),
            (lambda: c.direct_query(5, "SELECT 1 ; SELECT 2")[0], -1,
             "Only one statement can be run at a time"),
            (lambda: c.direct_query(6, "SELECT ?", "?",
                                    [Raw(le.encode_text("\ud800"))])[0],
             -104, None),
            (lambda: c.direct_query(7, "SELECT abs ( ? )", "?", [INT64_MIN])[0],
             -104, "integer overflow"),
            (lambda: c.direct_update(8, "INSERT INTO u VALUES ( ? , 'x' )",
                                     "?", [Raw(le.element(le.ITEM_POSINT,
                                                          b"\xff" * 8))]),
             -104, None),
            (lambda: c.prepare(9, "SELECT ?"), -2,
             "The statement has 1 parameter markers (highest 1); the parameter "
             "information describes 0"),
            (lambda: c.direct_query(10, "INSERT INTO u VALUES ( 2 , 'x' )")[0],
             -400, "Not a query: INSERT INTO u VALUES ( 2 , 'x' )"),
            # SQLite would store NULL for it: refused, never stored as another.
            (lambda: c.direct_update(13, "INSERT INTO u VALUES ( 3 , ? )", "?",
                                     [float("nan")]), -104,
             "Value cannot be stored: parameter 1 is NaN (not a number), "
             "which the database cannot hold"),
        ]
        for run, code, text in cases:
            with self.subTest(code=code, text=text):
                h, body = run()
                self.assertEqual(h.type, status(code))
                error = c.error_text(code)
                self.assertEqual(le.decode_list(body), [error])
                if text is not None:
                    self.assertEqual(error, text)
        self.update(c, 11, "INSERT INTO u VALUES ( 1 , 'ok' )")
        _, h, rows = self.query(c, 12, "SELECT b FROM u")
        self.assertEqual(rows, [["ok"]])

    def test_statements_that_reach_beyond_the_database(self):
        import os
        import shutil
        import tempfile
        c = self.connected()
        self.update(c, 1, "CREATE TABLE p ( a INTEGER )")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        elsewhere = os.path.join(folder, "other.db")
        for sid, text in ((2, "ATTACH DATABASE '%s' AS other" % elsewhere),
                          (3, "PRAGMA journal_mode = DELETE"),
                          (4, "PRAGMA schema_version = 9"),
                          (5, "SELECT load_extension ( 'x' )")):
            with self.subTest(text=text):
                h, _ = c.prepare(sid, text)
                self.assertEqual(h.type, status(-1))
                self.assertTrue(c.error_text(-1).startswith("not authorized"))
        self.assertFalse(os.path.exists(elsewhere))
        _, h, rows = self.query(c, 6, "SELECT name FROM pragma_table_info ( 'p' )")
        self.assertEqual(rows, [["a"]])
        self.update(c, 7, "PRAGMA foreign_keys = 1")

    def test_malformed_requests_are_refused(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE m ( a INTEGER )")
        c.prepare(2, "INSERT INTO m VALUES ( ? )", "?")
        c.prepare(3, "SELECT a FROM m WHERE a = ?", "?")
        pv1 = le.encode_int(1) + le.encode_int(1) + le.encode_int(5)
        oref = le.encode_text("12", oref=True)
        cases = [
            ("PP", 4, le.encode_text("1") + text_element("SELECT 1")
             + param_info(""), "the statement kind must be an integer, not 8-bit text"),
            ("PP", 4, int1() + le.encode_int(5) + param_info(""),
             "the SQL text must be text, not an integer"),
            ("PP", 4, int1() + text_element("SELECT 1"),
             "it ends before the parameter count of the parameter information"),
            ("PP", 4, int1() + text_element("SELECT ?") + le.encode_int(1)
             + le.encode_ascii("x") + le.ZERO,
             "the kind of parameter 1 must be \"c\" or \"?\", not 'x'"),
            ("PP", 4, int1() + text_element("SELECT ?") + le.encode_int(1)
             + le.encode_ascii("?") + le.encode_int(7),
             "parameter 1 has the unknown format 7"),
            ("PP", 4, int1() + text_element("SELECT 1") + param_info("")
             + le.ZERO, "2 bytes follow the last field"),
            ("PP", 0, int1() + text_element("SELECT 1") + param_info(""),
             "the header carries statement id 0"),
            ("PP", 4, b"\xff\x01AB", "the statement kind is not a list element"),
            ("PU", 2, le.ZERO + le.ZERO + pv1,
             "the null item before the values must be null, not an integer"),
            ("PU", 2, le.NULL + le.ZERO + le.encode_int(1) + le.encode_int(1),
             "1 sets of 1 values do not fit in the 0 bytes left"),
            ("PU", 2, le.NULL + le.ZERO + le.encode_int(2) + le.encode_int(1)
             + le.encode_int(5) + b"\x05\x04",
             "the value of parameter 1 of set 2 is not a list element"),
            ("PU", 2, le.NULL + le.ZERO + le.encode_int(1 << 40)
             + le.encode_int(0), "1099511627776 sets of 0 values do not fit"),
            ("PU", 2, le.NULL + le.ZERO + le.encode_int(1) + le.encode_int(1)
             + oref, "the value of parameter 1 of set 1 must be a plain value, "
             "not an object reference"),
            ("PU", 2, le.NULL + le.ZERO + le.encode_int(-1) + le.encode_int(1),
             "-1 parameter sets"),
            ("PQ", 3, le.encode_int(2) + le.encode_int(1) + le.ZERO + le.ZERO
             + le.ZERO + le.ZERO, "2 parameter sets"),
            ("PQ", 3, pv1 + le.ZERO, "it ends before the second trailing integer"),
            ("FD", 3, le.ZERO, "it carries 2 bytes; it has no fields"),
            ("OE", 0, le.encode_text("-1"), "the SQLCODE must be an integer"),
        ]
        for mtype, sid, body, text in cases:
            with self.subTest(mtype=mtype, text=text):
                h, reply = c.sql(mtype, sid, body)
                self.assertEqual(h.type, status(-400))
                self.assertIn(text, le.decode_list(reply)[0])
                self.assertTrue(le.decode_list(reply)[0].startswith(
                    "Malformed %s request: " % mtype))
        # A value count that disagrees with the statement is an SQL error.
        h, _ = c.prepared_update(2, sets=[[1, 2]])
        self.assertEqual(h.type, status(-2))
        self.assertEqual(c.error_text(-2), "The statement has 1 parameters; "
                                             "the request carries 2 values")
        h, body = c.prepared_update(2, [9])
        self.assertEqual((h.type, le.decode_list(body)), (0, [1]))


    def test_error_text_asked_for_with_the_failed_reply_s_status_and_id(self):
        # "OE": the status as the failed reply's header carried it (16 bits,
        # unsigned) and, in its header, the failed request's statement id.
        c = self.connected()
        h, _ = c.direct_update(5, "CREATE TABLE")
        self.assertEqual(h.type, status(sql.SQLCODE_COMPILE))
        text = "incomplete input"
        refused = [
            (5, le.encode_int(h.type - 0x10000), "16 bits (0 to 65535), not"),
            (5, le.encode_int(0x10000), "16 bits (0 to 65535), not 65536"),
            (0, le.encode_int(h.type), "statement id 0 is not that of the "
                                       "failed request (5)"),
            (6, le.encode_int(h.type), "statement id 6 is not"),
            (5, le.encode_int(h.type) + le.ZERO, "bytes follow the last field"),
            (5, b"", "it ends before the SQLCODE"),
        ]
        for sid, body, why in refused:
            with self.subTest(why=why):
                h2, reply = c.sql("OE", sid, body)
                self.assertEqual(h2.type, status(-400))
                self.assertIn(why, le.decode_list(reply)[0])
        # A refused "OE" is not the last error: the text is still there.
        h2, reply = c.sql("OE", 5, le.encode_int(h.type))
        self.assertEqual((h2.type, le.decode_list(reply)), (0, [text]))

    def test_mangled_requests_never_end_the_session(self):
        """Valid requests cut short, extended and with bytes changed: each
        gets a reply of its own, never a server fault, and the session goes
        on."""
        import random
        rng = random.Random(12)
        c = self.connected()
        self.update(c, 1, "CREATE TABLE z ( a INTEGER , b TEXT )")
        c.prepare(2, "INSERT INTO z VALUES ( ? , ? )", "??")
        c.prepare(3, "SELECT a , b FROM z WHERE a > ?", "?")
        pv = param_values_of([5, "x"])
        valid = [
            ("PP", 4, int1() + text_element("SELECT ? , :%qpar(2)")
             + param_info(["?", ("c", 10)])),
            ("DQ", 5, int1() + text_element("SELECT a FROM z WHERE a = ?")
             + param_info("?") + param_values_of([1]) + le.ZERO + le.ZERO),
            ("DU", 6, int1() + text_element("INSERT INTO z VALUES ( ? , ? )")
             + param_info("??") + le.NULL + le.ZERO + pv),
            ("PU", 2, le.NULL + le.ZERO + pv),
            ("PQ", 3, param_values_of([0]) + le.ZERO + le.ZERO),
        ]
        for n in range(400):
            mtype, sid, body = valid[n % len(valid)]
            body = bytearray(body)
            for _ in range(rng.randint(1, 3)):
                what = rng.randrange(3)
                pos = rng.randrange(len(body) + 1)
                if what == 0:
                    del body[pos:]
                elif what == 1:
                    body[pos:pos] = bytes(rng.randrange(256)
                                          for _ in range(rng.randint(1, 4)))
                elif body:
                    body[min(pos, len(body) - 1)] = rng.randrange(256)
            c.send(mtype, bytes(body), statement_id=sid)
            h, reply = c.read()
            if mtype == "DQ" and h.type == 0:
                h, reply = c.read()
            self.assertIn(h.type, (0, 100, 404) + tuple(
                status(code) for code in (-1, -2, -104, -119, -400)))
            if h.type not in (0, 100):
                self.assertNotIn("Internal", le.decode_list(reply)[0])
        self.assertEqual(c.prepared_update(2, [7, "ok"])[0].type, 0)

class ExpressionColumns(SqlCase):
    TEXT = ("SELECT id + :%qpar(1) , price * :%qpar(2) , count ( * ) over ( ) , "
            ":%qpar(3) || :%qpar(4) AS ab , :%qpar(5) , X'00FF' , :%qpar(6) , "
            "NULL FROM m ORDER BY id")
    KINDS = [("c", 10), ("c", 10), ("c", 4), ("c", 4), ("c", 11), "?"]

    def setUp(self):
        SqlCase.setUp(self)
        self.c = self.connected()
        self.update(self.c, 1, "CREATE TABLE m ( id INTEGER , price DOUBLE )")
        self.update(self.c, 2, "INSERT INTO m VALUES ( 1 , 2.5 ) , ( 2 , 4 )")

    def test_named_as_written_and_typed_by_their_values(self):
        meta, h, rows = self.query(self.c, 3, self.TEXT, self.KINDS,
                                   ["1", "2", "it's", "b", ".5", 3])
        self.assertEqual([(m["name"], m["type"]) for m in meta.columns], [
            ("id + 1", -5), ("price * 2", 8), ("count ( * ) over ( )", -5),
            ("ab", 12), ("0.5", 8), ("X'00FF'", -3), ("?", -5),
            ("NULL", 12)])
        self.assertEqual(rows[0], [2, 5.0, 2, "it'sb", 0.5, "\x00\xff", 3, None])

    def test_a_prepared_query_is_described_from_the_values_it_runs_with(self):
        text = "SELECT id + :%qpar(1) FROM m"
        h, body = self.c.prepare(4, text, [("c", 10)])
        self.assertEqual([(m["name"], m["type"]) for m in Meta(body).columns],
                         [("id + ?", 12)])
        # Its columns are not known yet: the client runs it directly.
        self.assertEqual(self.c.prepared_query(4, ["1"])[0].type, 404)
        meta, h, rows = self.query(self.c, 5, text, [("c", 10)], ["1"])
        self.assertEqual([(m["name"], m["type"]) for m in meta.columns],
                         [("id + 1", -5)])
        h, body = self.c.prepared_query(5, ["1"])
        self.assertEqual((h.type, le.decode_list(body)), (100, [2, 3]))
        # Another literal: another name, so described again.
        self.assertEqual(self.c.prepared_query(5, ["7"])[0].type, 404)
        # A literal outside the column names changes nothing.
        text = "SELECT id * 2 FROM m WHERE id >= :%qpar(1)"
        self.query(self.c, 6, text, [("c", 10)], ["1"])
        h, body = self.c.prepared_query(6, ["2"])
        self.assertEqual((h.type, le.decode_list(body)), (100, [4]))

    def test_values_of_another_type_than_described_are_described_again(self):
        meta, h, rows = self.query(self.c, 7, "SELECT ?", ["?"], [7])
        self.assertEqual(([m["type"] for m in meta.columns], rows), ([-5], [[7]]))
        # The same type: run under the statement as it stands.
        h, body = self.c.prepared_query(7, [8])
        self.assertEqual((h.type, le.decode_list(body)), (100, [8]))
        # Text, a fraction: the client holds an integer column, so it is
        # made to run the statement directly and take its new description.
        for value, code in (("abc", 12), (2.5, 8)):
            self.assertEqual(self.c.prepared_query(7, [value])[0].type, 404)
            meta, h, rows = self.query(self.c, 7, "SELECT ?", ["?"], [value])
            self.assertEqual(([m["type"] for m in meta.columns], rows), ([code], [[value]]))
        # A NULL says nothing about the type.
        h, body = self.c.prepared_query(7, [None])
        self.assertEqual((h.type, le.decode_list(body)), (100, [None]))


class ForgettingAndCounting(SqlCase):
    def test_forget_fault_gives_404_once(self):
        c = self.connected("PANTU;fault=forget-prepared@PQ#2")
        self.update(c, 1, "CREATE TABLE f ( a INTEGER )")
        c.prepare(2, "SELECT a FROM f")
        self.assertEqual(c.prepared_query(2)[0].type, 100)
        h, body = c.prepared_query(2)
        self.assertEqual((h.type, le.decode_list(body)),
                         (404, ["Statement 2 is not prepared"]))
        self.assertEqual(c.prepared_update(2)[0].type, 404)
        # The client's answer to 404: run it directly under a new id.
        _, h, rows = self.query(c, 3, "SELECT a FROM f")
        self.assertEqual((h.type, rows), (100, []))
        self.assertEqual(c.prepared_query(3)[0].type, 100)

    def test_schema_change_drops_the_statement(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE s ( a INTEGER )")
        c.prepare(2, "SELECT * FROM s")
        self.assertEqual(c.prepared_query(2)[0].type, 100)
        other = self.connected()
        self.update(other, 1, "ALTER TABLE s ADD COLUMN b TEXT")
        h, body = c.prepared_query(2)
        self.assertEqual((h.type, le.decode_list(body)),
                         (404, ["Statement 2 is not prepared"]))
        meta, h, rows = self.query(c, 3, "SELECT * FROM s")
        self.assertEqual([m["name"] for m in meta.columns], ["a", "b"])

    def test_server_that_keeps_nothing(self):
        self.start(forget_prepared=True)
        c = self.connected()
        h, body = c.prepare(1, "SELECT 1")
        self.assertEqual(Meta(body).flags, CACHED | BATCH_ERRORS)  # still offered for caching
        self.assertEqual(c.prepared_query(1)[0].type, 404)
        self.assertEqual(c.prepared_update(1)[0].type, 404)

    def test_no_prepared_cache_flag(self):
        self.start(prepared_cache=False)
        c = self.connected()
        self.assertEqual(Meta(c.prepare(1, "SELECT 1")[1]).flags, BATCH_ERRORS)

    def test_request_counters(self):
        c = self.connected()
        c.prepare(1, "SELECT name FROM sqlite_master")
        c.prepared_query(1)
        c.prepared_query(1)
        _, h, rows = self.query(
            c, 2, "SELECT pantu_requests ( :%qpar(1) ) , pantu_requests ( "
                  ":%qpar(2) ) , pantu_requests ( :%qpar(3) ) , pantu_requests ( )",
            [("c", 4)] * 3, ["PP", "PQ", "DQ"])
        self.assertEqual(rows, [[1, 2, 1, 6]])  # HS, CN, PP, PQ, PQ, DQ
        st, values = c.class_method("Pantu.Diagnostics", "Requests", ["PQ"])
        self.assertEqual((st, values), (0, [2]))
        st, values = c.class_method("Pantu.Diagnostics", "PreparedCount", [])
        self.assertEqual(values, [2])


class FastSelect(SqlCase):
    """Fast select is offered by the server (here per login) and granted to
    a client that asks for it (feature bit 1).  The statement-feature
    integer goes in "PP" replies to a client that asked for either fast
    option, in "DQ" replies for fast select, in "DU" replies for fast
    insert, whatever was granted."""

    def logged_in(self, features):
        c = self.client()
        c.handshake()
        h, login = c.login("PANTU;fast-select", features=features)
        self.assertEqual(h.type, 0)
        return c, login[-1]

    def test_rows_as_single_elements_for_a_client_that_asked(self):
        c, granted = self.logged_in(33)
        self.assertEqual(granted, 33)
        self.update_plain(c, 1, "CREATE TABLE q ( a INTEGER , b TEXT , c TEXT )")
        self.update_plain(c, 2, "INSERT INTO q VALUES ( 1 , 'x' , NULL ) , "
                                "( NULL , NULL , NULL ) , ( 3 , NULL , 'z' )")
        h, body = c.prepare(3, "SELECT a , b , c FROM q")
        meta = Meta(body, fast=True)
        self.assertEqual((meta.feature, meta.items,
                          [m["slot"] for m in meta.columns]), (1, 3, [1, 2, 3]))
        h, body = c.prepared_query(3)
        rows = [le.decode_list(e.data) for e in le.iter_elements(body)]
        self.assertEqual(rows, [[1, "x"], [None], [3, None, "z"]])
        (_, body), (_, rows) = c.direct_query(4, "SELECT a FROM q WHERE a = 3")
        self.assertEqual(Meta(body, fast=True).feature, 1)
        self.assertEqual([le.decode_list(e.data) for e in le.iter_elements(rows)],
                         [[3]])
        h, body = c.prepare(5, "DELETE FROM q")
        self.assertEqual(Meta(body, query=False, fast=True).feature, 0)

    def update_plain(self, c, sid, text):
        # "DU" carries the feature only for fast insert, not asked for here.
        h, body = c.direct_update(sid, text)
        self.assertEqual(h.type, 0, c.error_text(h.type))
        self.assertEqual(Meta(body, query=False).rest,
                         [3 if text.startswith("INSERT") else 0])

    def test_what_each_reply_carries_by_what_was_asked(self):
        # requested options -> granted, whether PP / DQ / DU carry the
        # feature integer, and whether rows are single elements.
        cases = [
            (32, 32, False, False, False, False),
            (0, 0, False, False, False, False),
            (33, 33, True, True, False, True),
            (34, 32, True, False, True, False),
            (35, 33, True, True, True, True),
        ]
        for requested, granted, pp, dq, du, fast_rows in cases:
            with self.subTest(requested=requested):
                c, got = self.logged_in(requested)
                self.assertEqual(got, granted)
                h, body = c.direct_update(1, "CREATE TABLE IF NOT EXISTS f%d "
                                             "( a INTEGER , b TEXT )" % requested)
                self.assertEqual(h.type, 0, c.error_text(h.type))
                meta = Meta(body, query=False, fast=du)
                self.assertEqual((meta.feature, meta.rest),
                                 (0 if du else None, [0]))
                h, body = c.direct_update(
                    2, "INSERT INTO f%d VALUES ( 7 , 'v' )" % requested)
                self.assertEqual(Meta(body, query=False, fast=du).rest, [1])
                feature = 1 if fast_rows else 0
                h, body = c.prepare(3, "SELECT a , b FROM f%d" % requested)
                meta = Meta(body, fast=fast_rows, feature=pp)
                self.assertEqual((meta.feature, len(meta.columns), meta.rest),
                                 (feature if pp else None, 2, []))
                replies = c.direct_query(4, "SELECT a , b FROM f%d" % requested)
                meta = Meta(replies[0][1], fast=fast_rows, feature=dq)
                self.assertEqual((meta.feature, len(meta.columns), meta.rest),
                                 (feature if dq else None, 2, []))
                body = replies[1][1]
                rows = ([le.decode_list(e.data) for e in le.iter_elements(body)]
                        if fast_rows else [le.decode_list(body)])
                self.assertEqual(rows, [[7, "v"]])


if __name__ == "__main__":
    unittest.main()


class Batches(SqlCase):
    """A "PU" of several sets: one transaction, every set tried."""

    SETS = [[1, "rent"], [1, "twice"], [2, NULL]]

    def prepared_table(self, c):
        self.update(c, 1, "CREATE TABLE b ( id INTEGER PRIMARY KEY , memo TEXT )")
        h, body = c.prepare(2, "INSERT INTO b VALUES ( ? , ? )", "??")
        self.assertEqual(h.type, 0)

    def ids(self, c):
        meta, h, rows = self.query(c, 9, "SELECT id FROM b ORDER BY id")
        return [r[0] for r in rows]

    def test_failed_sets_listed_with_their_number_code_and_text(self):
        c = self.connected()
        self.prepared_table(c)
        h, body = c.prepared_update(2, sets=self.SETS)
        values = le.decode_list(body)
        self.assertEqual((h.type, values[0], len(values)), (0, 1, 2))
        self.assertEqual(le.decode_list(values[1].encode("latin-1")),
                         [2, 119, "UNIQUE constraint failed: b.id"])
        self.assertEqual(self.ids(c), [1, 2])

    def test_plain_counts_before_protocol_66(self):
        self.start(protocol_version=65)
        c = self.connected()
        self.prepared_table(c)
        h, body = c.prepared_update(2, sets=self.SETS)
        self.assertEqual((h.type, le.decode_list(body)),
                         (status(sql.SQLCODE_CONSTRAINT), [1, -3, 1]))
        self.assertEqual(c.error_text(h.type), "UNIQUE constraint failed: b.id")

    def test_one_transaction_inside_the_sessions_own(self):
        # With auto-commit off the batch joins the session's transaction:
        # a rollback takes back every set.
        c = self.connected(autocommit=False)
        self.prepared_table(c)
        c.commit()
        h, body = c.prepared_update(2, sets=[[5, "a"], [6, "b"]])
        self.assertEqual((h.type, le.decode_list(body)), (0, [0]))
        c.rollback()
        self.assertEqual(self.ids(self.connected()), [])


class Streams(SqlCase):
    """Long columns: stream identifiers in the rows, "SS" and "JS"."""

    def test_sizes_and_contents(self):
        c = self.connected()
        self.update(c, 1, "CREATE TABLE s ( scan BLOB , body CLOB )")
        self.update(c, 2, "INSERT INTO s VALUES ( ? , ? )", "??",
                    [b"\x00\xff\x10", "\u00e9t\u00e9"])
        self.update(c, 3, "INSERT INTO s VALUES ( NULL , NULL )")
        meta, h, rows = self.query(c, 4, "SELECT scan , body FROM s")
        self.assertEqual([m["type"] for m in meta.columns], [-4, -1])
        (scan, body), nulls = rows
        self.assertEqual(nulls, [None, None])
        for sid, size, content in ((scan, 3, b"\x00\xff\x10"),
                                   (body, 3, "\u00e9t\u00e9".encode())):
            h, reply = c.sql("SS", 4, le.encode_int(sid))
            self.assertEqual((h.type, le.decode_list(reply)), (0, [size]))
            h, reply = c.sql("JS", 4, le.encode_int(sid) + le.encode_int(size))
            self.assertEqual((h.type, reply), (0, content))
        h, reply = c.sql("SS", 4, le.NULL)
        self.assertEqual((h.type, reply), (403, b""))

    def test_unknown_stream_and_malformed_requests(self):
        c = self.connected()
        h, reply = c.sql("SS", 1, le.encode_int(77))
        self.assertEqual((h.type, le.decode_list(reply)),
                         (status(-400), ["Stream 77 is not held: a session "
                                         "keeps its last 10000 streams or "
                                         "268435456 bytes"]))
        h, reply = c.sql("JS", 1, le.encode_int(1))
        self.assertEqual((h.type, le.decode_list(reply)),
                         (status(-400), ["Malformed JS request: it ends "
                                         "before the stream size"]))
        h, reply = c.sql("SS", 1, le.encode_text("1"))
        self.assertEqual(h.type, status(-400))


if __name__ == "__main__":
    unittest.main()
