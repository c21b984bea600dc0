"""A data tool over the module: pandas.read_sql_query on a connection reads
columns, types and values, NULLs, decimals and dates included."""

import datetime
import decimal
import os
import unittest
import warnings

from server import ServerTest

try:
    import pandas
except ImportError:  # the test command installs it; without it there is nothing to try
    if os.environ.get("PANTU_REQUIRE_PANDAS"):
        raise
    pandas = None

D = decimal.Decimal

ROWS = [
    (1, "Lamp", D("12.50"), 1.25, datetime.date(2026, 1, 2), datetime.datetime(2026, 1, 2, 3, 4, 5), 10),
    (2, None, None, None, None, None, None),
    (3, "Kettle \u03a9", D("-0.05"), 2.5, datetime.date(1999, 12, 31), datetime.datetime(2000, 1, 1), 2 ** 40),
]


@unittest.skipIf(pandas is None, "pandas is not installed")
class ReadSqlQueryTest(ServerTest):
    filled = False

    def setUp(self):
        self.db = self.connect()
        if not ReadSqlQueryTest.filled:
            cur = self.db.cursor()
            cur.execute("CREATE TABLE stock (id INTEGER NOT NULL, name VARCHAR(30), price NUMERIC(10,2), "
                        "weight DOUBLE, added DATE, seen TIMESTAMP, qty BIGINT)")
            cur.executemany("INSERT INTO stock VALUES (?, ?, ?, ?, ?, ?, ?)", ROWS)
            self.db.commit()
            ReadSqlQueryTest.filled = True
        # pandas warns that it has not been tried with this driver.
        self.quiet = warnings.catch_warnings()
        self.quiet.__enter__()
        warnings.filterwarnings("ignore", message="pandas only supports SQLAlchemy", category=UserWarning)

    def tearDown(self):
        self.quiet.__exit__(None, None, None)
        self.db.close()

    def test_columns_dtypes_and_values(self):
        frame = pandas.read_sql_query("SELECT * FROM stock ORDER BY id", self.db)
        self.assertEqual(list(frame.columns), ["id", "name", "price", "weight", "added", "seen", "qty"])
        expected_dtypes = {"id": "int64", "name": "object", "price": "float64", "weight": "float64",
                           "added": "object", "seen": "datetime64[ns]", "qty": "float64"}
        self.assertEqual({c: str(t) for c, t in frame.dtypes.items()}, expected_dtypes)
        first, empty, last = (frame.iloc[i] for i in range(3))
        self.assertEqual([first["id"], first["name"], first["price"], first["weight"], first["qty"]],
                         [1, "Lamp", 12.5, 1.25, 10])
        self.assertEqual(first["added"], datetime.date(2026, 1, 2))
        self.assertEqual(first["seen"], pandas.Timestamp(2026, 1, 2, 3, 4, 5))
        self.assertEqual([last["name"], last["price"], last["qty"]], ["Kettle \u03a9", -0.05, 2 ** 40])
        # NULLs as pandas shows missing values of each kind.
        self.assertEqual(empty["id"], 2)
        self.assertIsNone(empty["name"])
        self.assertIsNone(empty["added"])
        for column in ("price", "weight", "qty", "seen"):
            with self.subTest(column=column):
                self.assertTrue(pandas.isna(empty[column]))

    def test_decimals_kept_exact_and_dates_parsed(self):
        frame = pandas.read_sql_query("SELECT id, price, added FROM stock ORDER BY id", self.db,
                                      index_col="id", coerce_float=False, parse_dates=["added"])
        self.assertEqual(list(frame.index), [1, 2, 3])
        self.assertEqual(frame.loc[1, "price"], D("12.50"))
        self.assertIsInstance(frame.loc[3, "price"], D)
        self.assertEqual(frame.loc[3, "price"], D("-0.05"))
        self.assertIsNone(frame.loc[2, "price"])
        self.assertEqual(str(frame.dtypes["added"]), "datetime64[ns]")
        self.assertEqual(frame.loc[3, "added"], pandas.Timestamp(1999, 12, 31))
        self.assertTrue(pandas.isna(frame.loc[2, "added"]))

    def test_parameters_chunks_and_an_empty_result(self):
        frame = pandas.read_sql_query("SELECT id, name FROM stock WHERE id > ? ORDER BY id", self.db, params=(1,))
        self.assertEqual(frame["id"].tolist(), [2, 3])
        chunks = list(pandas.read_sql_query("SELECT id FROM stock ORDER BY id", self.db, chunksize=2))
        self.assertEqual([c["id"].tolist() for c in chunks], [[1, 2], [3]])
        empty = pandas.read_sql_query("SELECT id, name FROM stock WHERE id > 99", self.db)
        self.assertEqual(list(empty.columns), ["id", "name"])
        self.assertEqual(len(empty), 0)


if __name__ == "__main__":
    unittest.main()
