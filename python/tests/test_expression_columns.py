"""The description of columns computed by expressions: named as written, with
the literals the pre-parser took out put back, and typed by their values."""

import pantu

from server import ServerTest


class ExpressionColumnTest(ServerTest):
    def setUp(self):
        self.db = self.connect(autocommit=True)
        self.cur = self.db.cursor()
        self.cur.execute("CREATE TABLE m (id INTEGER, price DOUBLE, label VARCHAR(10))")
        self.cur.execute("INSERT INTO m VALUES (1, 2.5, 'bolt'), (2, 4.0, 'nut')")

    def tearDown(self):
        self.cur.execute("DROP TABLE m")
        self.db.close()

    def described(self):
        return [(d[0], d[1]) for d in self.cur.description]

    def test_names_and_types(self):
        text = ("SELECT id + 1, price * 2, count(*) over (), label || 'x' AS tagged, "
                "label, 0.5 * id FROM m ORDER BY id")
        # Twice: prepared the first time, from the statement cache the second.
        for _ in range(2):
            self.cur.execute(text)
            self.assertEqual(self.cur.fetchall(), [(2, 5.0, 2, "boltx", "bolt", 0.5),
                                                   (3, 8.0, 2, "nutx", "nut", 1.0)])
            names = [d[0] for d in self.cur.description]
            self.assertEqual(names, ["id + 1", "price * 2", "COUNT ( * ) over ( )",
                                     "tagged", "label", "0.5 * id"])
            types = [d[1] for d in self.cur.description]
            for code, kind in zip(types, (pantu.NUMBER, pantu.NUMBER, pantu.NUMBER,
                                          pantu.STRING, pantu.STRING, pantu.NUMBER)):
                self.assertEqual(code, kind)

    def test_another_literal_gives_another_name(self):
        for n in (1, 5, 1):
            self.cur.execute("SELECT id + %d, 'tag%d' FROM m WHERE id = 1" % (n, n))
            self.assertEqual(self.cur.fetchall(), [(1 + n, "tag%d" % n)])
            self.assertEqual([d[0] for d in self.cur.description],
                             ["id + %d" % n, "'tag%d'" % n])
