"""Procedures defined in SQL, against a server in this process: definitions
refused at CREATE, calls through every procedure request, outputs, several
result sets, a failing body, DROP, persistence and the time limit."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

from server import listelement as le
from server import message as msg
from server import userprocs
from server.tests.test_procedures import args
from server.tests.test_sql import SqlCase, status
from server.tests.test_limits import ENDLESS

SPLIT = ("CREATE PROCEDURE Acme.Split(IN word VARCHAR(20), OUT head VARCHAR(5), "
         "INOUT tally INT) RETURNS INT BEGIN "
         "SET head = substr(word, 1, 2); "
         "SELECT tally + length(word) INTO tally; "
         "RETURN length(word) * 10; END")
PAIR = ("CREATE PROCEDURE Acme.Pair(IN low INT) RESULT SETS 2 BEGIN "
        "SELECT qty, kind FROM stock WHERE qty >= low ORDER BY qty; "
        "SELECT count(*) AS n FROM stock WHERE qty < low; END")


class Unit(unittest.TestCase):
    def test_where_a_name_is_a_parameter(self):
        head = "CREATE PROCEDURE Acme.Names(IN t INT, INOUT Qty INT) BEGIN %s; END"
        for statement, expected in (
                ("SELECT t, qty + T FROM stock", "SELECT ?1, ?2 + ?1 FROM stock"),
                ("SELECT s.qty, t(1) AS t FROM t JOIN t s ON s.t = t",
                 "SELECT s.qty, t(1) AS t FROM t JOIN t s ON s.t = ?1"),
                ("UPDATE t SET qty = qty + t", "UPDATE t SET qty = ?2 + ?1"),
                ("INSERT INTO t (t, qty) VALUES ('t', \"t\" , t) -- t\n",
                 "INSERT INTO t (t, qty) VALUES ('t', \"t\" , ?1)"),
                ("UPDATE t SET t = 1, qty = qty + (t = 2) WHERE t = t",
                 "UPDATE t SET t = 1, qty = ?2 + (?1 = 2) WHERE ?1 = ?1"),
                ("SET qty = t * 2", "SELECT ?1 * 2"),
                ("SELECT count(*) INTO qty FROM t WHERE x > t",
                 "SELECT count(*) FROM t WHERE x > ?1")):
            with self.subTest(statement=statement):
                d = userprocs.parse(head % statement)
                self.assertEqual(d.statements[0].sqlite_text, expected)


class Definitions(SqlCase):
    def setUp(self):
        SqlCase.setUp(self)
        self.c = self.connected()
        self.update(self.c, 1, "CREATE TABLE stock ( qty INTEGER UNIQUE , "
                               "kind VARCHAR(10) )")
        self.update(self.c, 2, "INSERT INTO stock VALUES ( 3 , 'bolt' ) , "
                               "( 8 , 'nut' ) , ( 12 , 'gear' )")

    def refused(self, text, sid=50):
        h, body = self.c.direct_update(sid, text)
        self.assertEqual(h.type, status(-1), le.decode_list(body))
        return le.decode_list(body)[0]

    def test_wrong_definitions_are_refused_at_create(self):
        head = "CREATE PROCEDURE Acme.Odd"
        for text, fragment in (
                (head + "(INPUT s INT) BEGIN SELECT s; END",
                 "Parameter 1 has the unknown mode INPUT: give IN, OUT or INOUT"),
                (head + "(s INT) BEGIN SELECT s; END", "unknown mode s"),
                (head + "(IN s INT, OUT S INT) BEGIN SELECT s; END",
                 "Parameter S is declared twice"),
                (head + "(IN s) BEGIN SELECT s; END", "Parameter s has no type"),
                (head + "(IN s INT) BEGIN SELECT s;",
                 "the body is not terminated: it must end with END"),
                (head + "(IN s INT) BEGIN SELECT s; END SELECT 1",
                 "the body is not terminated"),
                (head + "(IN s INT) SELECT s; END", "Expected BEGIN (the body)"),
                (head + "(IN s INT) BEGIN SELECT 'open; END",
                 "Unterminated quoted text"),
                (head + "(IN s INT) BEGIN SELECT t; END",
                 "Procedure Acme.Odd, statement 1: no such column: t"),
                (head + "(IN s INT) BEGIN SELECT s FROM nowhere; END",
                 "statement 1: no such table: nowhere"),
                (head + "(IN s INT) BEGIN SET t = s; END",
                 "statement 1: t is not a parameter of the procedure"),
                (head + "(OUT s INT) BEGIN SELECT 1 INTO q; END",
                 "q is not a parameter"),
                (head + "(OUT s INT) BEGIN SELECT 1, 2 INTO s; END",
                 "2 columns INTO 1 parameters"),
                (head + "(IN s INT) BEGIN RETURN s; END",
                 "RETURN in a procedure without RETURNS"),
                (head + "(IN s INT) RESULT SETS 2 BEGIN SELECT s; END",
                 "declares 2 result sets; its body makes 1"),
                (head + "(IN s INT) BEGIN SELECT s; COMMIT; END",
                 "statement 2: COMMIT cannot stand in a procedure body"),
                (head + "(IN s INT) BEGIN SELECT s + ?; END",
                 "parameter markers cannot stand in a procedure body"),
                ("CREATE PROCEDURE Ledger.Swap() BEGIN SELECT 1; END",
                 "Procedure Ledger.Swap already exists (it is built in)"),
                ("DROP PROCEDURE Acme.Nowhere", "No such procedure: Acme.Nowhere"),
                ("DROP PROCEDURE Ledger.Swap",
                 "Procedure Ledger.Swap is built in and cannot be dropped")):
            with self.subTest(text=text):
                self.assertIn(fragment, self.refused(text))
        # Nothing was stored, and the session goes on.
        h, body = self.c.sql("SP", 60, le.encode_text("Acme.Odd"))
        self.assertEqual(le.decode_list(body), ["No such procedure: Acme.Odd"])
        self.update(self.c, 61, "DROP PROCEDURE IF EXISTS Acme.Odd")
        self.update(self.c, 62, SPLIT)
        self.assertIn("Procedure Acme.Split already exists", self.refused(SPLIT))

    def test_outputs_and_return_value(self):
        self.update(self.c, 3, SPLIT)
        h, body = self.c.sql("SP", 4, le.encode_text("acme.split"))
        # Kind 2: an update with a return value; then each parameter.
        self.assertEqual(le.decode_list(body), [
            2, 4, 4, 10, 0, 1, "return", 5, 12, 32767, 0, 1, "word", 1,
            12, 32767, 0, 1, "head", 4, 4, 10, 0, 1, "tally", 2])
        h, body = self.c.sql("SU", 4, args("anvil", None, 5))
        self.assertEqual((h.type, le.decode_list(body)),
                         (0, [50, "anvil", "an", 10, 0]))
        # An INOUT parameter needs its value.
        h, body = self.c.sql("SU", 4, args("anvil", None, None))
        self.assertIn("no value for tally", le.decode_list(body)[0])

    def test_literals_replaced_by_the_client_stay_in_the_body(self):
        self.update(self.c, 3, "CREATE PROCEDURE Acme.Tag(IN s VARCHAR(10)) "
                               "BEGIN SELECT s || :%qpar(1) AS tagged, :%qpar(2) "
                               "AS n; END", [("c", 4), ("c", 10)], ["-it's", "7"])
        h, body = self.c.sql("DS", 4, le.encode_text("Acme.Tag") + args("ab"))
        meta = le.decode_list(body)
        self.assertEqual((meta[0], meta[1], meta[2], meta[12]), (1, 2, "tagged", "n"))
        h, body = self.c.read()
        self.assertEqual((h.type, le.decode_list(body)), (100, ["ab-it's", 7]))

    def test_result_sets_and_a_failing_body(self):
        self.update(self.c, 3, PAIR)
        h, body = self.c.sql("SP", 4, le.encode_text("Acme.Pair"))
        self.assertEqual(le.decode_list(body)[0], -1)
        h, body = self.c.sql("MS", 4, args(8, leading=2))
        values = le.decode_list(body)
        self.assertEqual((h.type, values[:4]), (100, [8, -1, 2, "qty"]))
        self.assertEqual(values[-4:], [8, "nut", 12, "gear"])
        h, body = self.c.sql("MR", 4, le.encode_int(1))
        values = le.decode_list(body)
        self.assertEqual((values[:3], values[-1]), ([-1, 1, "n"], 1))
        h, body = self.c.sql("MR", 4, le.encode_int(1))
        self.assertEqual(le.decode_list(body), [-2])
        # The second insert fails: the first is undone with it.
        self.update(self.c, 5, "CREATE PROCEDURE Acme.Twice(IN q INT) BEGIN "
                               "INSERT INTO stock VALUES (q, 'pin'); "
                               "INSERT INTO stock VALUES (q, 'pin'); END")
        h, body = self.c.sql("DS", 6, le.encode_text("Acme.Twice") + args(20))
        self.assertEqual(h.type, status(-119))
        self.assertEqual(le.decode_list(body), [
            "Procedure Acme.Twice, statement 2: UNIQUE constraint failed: stock.qty"])
        _, h, rows = self.query(self.c, 7, "SELECT count ( * ) FROM stock")
        self.assertEqual(rows, [[3]])
        # A body that changes rows reports how many.
        self.update(self.c, 8, "CREATE PROCEDURE Acme.Once(IN q INT) BEGIN "
                               "INSERT INTO stock VALUES (q, 'pin'); "
                               "UPDATE stock SET kind = 'peg' WHERE qty >= q; END")
        h, body = self.c.sql("DS", 9, le.encode_text("Acme.Once") + args(10))
        self.assertEqual(le.decode_list(body)[-2:], [10, 3])

    def test_dropped_or_redefined_after_prepare(self):
        self.update(self.c, 3, SPLIT)
        h, _ = self.c.sql("SP", 4, le.encode_text("Acme.Split"))
        self.update(self.c, 5, "DROP PROCEDURE Acme.Split")
        h, body = self.c.sql("SU", 4, args("x", None, 1))
        self.assertEqual((h.type, le.decode_list(body)), (status(-1), [
            "No such procedure: Acme.Split (it has been dropped)"]))
        self.update(self.c, 6, SPLIT.replace("* 10", "* 100"))
        h, _ = self.c.sql("SP", 7, le.encode_text("Acme.Split"))
        self.update(self.c, 8, "DROP PROCEDURE Acme.Split")
        self.update(self.c, 9, SPLIT)
        # Redefined since it was prepared: the client prepares it again.
        self.assertEqual(self.c.sql("SU", 7, args("x", None, 1))[0].type, 404)


class Persistence(SqlCase):
    def test_definitions_outlive_the_server(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "defined.db")
        for run in range(2):
            self.start(db_path=path)
            c = self.connected()
            if run == 0:
                self.update(c, 1, "CREATE PROCEDURE Acme.Seven() RETURNS INT "
                                  "BEGIN RETURN 7; END")
            h, body = c.sql("DS", 2, le.encode_text("Acme.Seven") + args())
            self.assertEqual((h.type, le.decode_list(body)[-2:]), (0, [7, 0]))
            self.server.stop(False)


class Bounds(SqlCase):
    CONFIG = {"statement_seconds": 0.5}
    COUNTING = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                "FROM n) SELECT %s FROM n")

    def test_a_body_stops_at_the_time_limit_or_the_row_limit(self):
        c = self.connected()
        for sid, (body, fragment) in enumerate((
                (ENDLESS, "statement ran longer than 0.5 s"),
                # Endless without a row: stopped while its rows are read.
                (self.COUNTING % "i" + " WHERE i < 0",
                 "interrupted: statement ran longer than 0.5 s"),
                (self.COUNTING % "i",
                 "a result set of a procedure holds at most 1000 rows"),
                ("SET n = (%s)" % (self.COUNTING % "count(*)"),
                 "statement ran longer than 0.5 s")), 1):
            with self.subTest(body=body):
                self.update(c, 10 * sid, "CREATE PROCEDURE Acme.Spin%d(OUT n INT) "
                                         "BEGIN %s; END" % (sid, body))
                with mock.patch.object(userprocs, "MAX_RESULT_ROWS", 1000):
                    h, body = c.sql("DS", 10 * sid + 1,
                                    le.encode_text("Acme.Spin%d" % sid) + args(None))
                # Stopped by the time limit: -111; by the row limit: -400.
                self.assertEqual(h.type, msg.status_value(
                    -400 if "rows" in fragment else -111))
                self.assertIn("Procedure Acme.Spin%d, statement 1: " % sid,
                              le.decode_list(body)[0])
                self.assertIn(fragment, le.decode_list(body)[0])
        _, h, rows = self.query(c, 99, "SELECT :%qpar(1)", [("c", 10)], ["5"])
        self.assertEqual(rows, [[5]])


if __name__ == "__main__":
    unittest.main()
