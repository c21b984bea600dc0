"""Procedures a program defines in SQL and then calls through the pantu module:
callproc, CALL and EXEC texts, results, outputs, errors."""

import pantu

from server import ServerTest

STOCK = ("CREATE TABLE stock (qty INTEGER UNIQUE, kind VARCHAR(10))",
         "INSERT INTO stock VALUES (3, 'bolt'), (8, 'nut'), (12, 'gear')")
DEFINITIONS = (
    "CREATE PROCEDURE Acme.Downcase(IN s VARCHAR(20)) BEGIN SELECT LOWER(s) AS low, "
    "'it''s' AS tag; END",
    "CREATE PROCEDURE Acme.Pair(IN low INT) RESULT SETS 2 BEGIN "
    "SELECT qty, kind FROM stock WHERE qty >= low ORDER BY qty; "
    "SELECT count(*) AS n FROM stock WHERE qty < low; END",
    "CREATE PROCEDURE Acme.Split(IN word VARCHAR(20), OUT head VARCHAR(5), "
    "INOUT tally INT) RETURNS INT BEGIN SET head = substr(word, 1, 2); "
    "SELECT tally + length(word) INTO tally; RETURN length(word) * 10; END",
    "CREATE PROCEDURE Acme.Twice(IN q INT) BEGIN INSERT INTO stock VALUES (q, 'pin'); "
    "INSERT INTO stock VALUES (q, 'pin'); END",
)


class DefinedProcedureTest(ServerTest):
    def setUp(self):
        self.db = self.connect(autocommit=True)
        self.cur = self.db.cursor()
        for text in STOCK + DEFINITIONS:
            self.cur.execute(text)

    def tearDown(self):
        for name in ("Downcase", "Pair", "Split", "Twice"):
            self.cur.execute("DROP PROCEDURE IF EXISTS Acme." + name)
        self.cur.execute("DROP TABLE stock")
        self.db.close()

    def test_one_result_set_through_each_way_of_calling(self):
        for way, call in (("callproc", lambda: self.cur.callproc("Acme.Downcase", ["MiXed"])),
                          ("CALL", lambda: self.cur.execute("CALL Acme.Downcase(?)", ["MiXed"])),
                          ("CALL literal", lambda: self.cur.execute("CALL Acme.Downcase('MiXed')")),
                          ("EXEC", lambda: self.cur.execute("EXEC Acme.Downcase 'MiXed'"))):
            with self.subTest(way=way):
                call()
                self.assertEqual(self.cur.fetchall(), [("mixed", "it's")])
                self.assertEqual([d[0] for d in self.cur.description], ["low", "tag"])
                self.assertEqual(self.cur.description[0][1], pantu.STRING)

    def test_two_result_sets_walked_with_nextset(self):
        self.cur.callproc("Acme.Pair", [8])
        self.assertEqual(self.cur.fetchall(), [(8, "nut"), (12, "gear")])
        self.assertEqual(self.cur.description[0][1], pantu.NUMBER)
        self.assertTrue(self.cur.nextset())
        self.assertEqual(self.cur.fetchall(), [(1,)])
        self.assertEqual(self.cur.description[0][0], "n")
        self.assertFalse(self.cur.nextset())

    def test_out_inout_and_return_values(self):
        self.assertEqual(list(self.cur.callproc("Acme.Split", ["anvil", None, 5])),
                         ["anvil", "an", 10])
        self.assertEqual(list(self.cur.callproc("{? = call Acme.Split(?, ?, ?)}",
                                                ["ox", None, 1])),
                         [20, "ox", "ox", 3])
        self.assertEqual(list(self.cur.callproc("CALL Acme.Split(?, ?, ?)",
                                                ["plank", None, 0])),
                         ["plank", "pl", 5])
        self.assertEqual(list(self.cur.callproc(
            "EXEC Acme.Split @word = 'plank', @head = ?, @tally = ?", (None, 4))), ["pl", 9])
        self.assertEqual(list(self.cur.callproc(
            "EXEC Acme.Split 'plank', @head OUTPUT, @tally = 2", ())), ["pl"])

    def test_a_failing_body_leaves_nothing_and_the_session_goes_on(self):
        with self.assertRaises(pantu.DatabaseError) as caught:
            self.cur.callproc("Acme.Twice", [20])
        self.assertIn("Procedure Acme.Twice, statement 2: UNIQUE constraint failed",
                      str(caught.exception))
        self.cur.execute("SELECT count(*) FROM stock")
        self.assertEqual(self.cur.fetchone(), (3,))

    def test_dropped_then_called(self):
        self.cur.callproc("Acme.Downcase", ["A"])
        self.cur.execute("DROP PROCEDURE Acme.Downcase")
        for call in (lambda: self.cur.callproc("Acme.Downcase", ["A"]),
                     lambda: self.cur.execute("CALL Acme.Downcase(?)", ["A"]),
                     lambda: self.cur.execute("EXEC Acme.Downcase 'A'")):
            with self.assertRaises(pantu.DatabaseError) as caught:
                call()
            self.assertIn("No such procedure: Acme.Downcase", str(caught.exception))
        self.cur.execute("SELECT ?", ["still here"])
        self.assertEqual(self.cur.fetchall(), [("still here",)])

    def test_wrong_definitions_are_refused(self):
        head = "CREATE PROCEDURE Acme.Odd"
        for text, fragment in (
                (head + "(INPUT s INT) BEGIN SELECT s; END", "unknown mode INPUT"),
                (head + "(IN s INT, OUT s INT) BEGIN SELECT s; END", "declared twice"),
                (head + "(IN s INT) BEGIN SELECT s;", "not terminated"),
                (head + "(IN s INT) BEGIN SELECT t; END", "no such column: t")):
            with self.subTest(text=text):
                with self.assertRaises(pantu.ProgrammingError) as caught:
                    self.cur.execute(text)
                self.assertIn(fragment, str(caught.exception))
        with self.assertRaises(pantu.DatabaseError):
            self.cur.callproc("Acme.Odd", [1])
