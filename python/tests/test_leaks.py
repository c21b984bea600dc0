"""Nothing stays behind: reference counts of returned objects, and resident
memory across 10^5 calls."""

import datetime
import decimal
import os
import sys
import unittest

import pantu
from server import ServerTest


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class LeakTest(ServerTest):
    def setUp(self):
        self.db = self.connect(autocommit=True)

    def tearDown(self):
        self.db.close()

    def test_returned_objects_hold_no_extra_references(self):
        cur = self.db.cursor()
        cur.execute("SELECT ?, ?, ?, ?, ?", ("a text of its own", b"bytes of their own", 10 ** 12 + 3,
                                             decimal.Decimal("1.25"), datetime.date(2026, 12, 13)))
        row = cur.fetchone()
        self.assertEqual(sys.getrefcount(row), 2)
        for value in row:
            self.assertEqual(sys.getrefcount(value), 3, repr(value))  # the tuple, the loop, the call
        cur.execute("SELECT ?", ("x" * 50,))
        rows = cur.fetchall()
        self.assertEqual((sys.getrefcount(rows), sys.getrefcount(rows[0])), (2, 2))
        # Parameters handed to the library are not kept.
        param = "a parameter of its own"
        start = sys.getrefcount(param)
        for _ in range(100):
            cur.execute("SELECT ?", (param,))
            cur.fetchall()
        self.assertEqual(sys.getrefcount(param), start)
        person = self.db.native.classes["Pantu.Registry"].NewPerson("Ada Quill")
        self.assertEqual(sys.getrefcount(person), 2)
        name = person.Name
        self.assertEqual(sys.getrefcount(name), 2)

    @unittest.skipIf(os.environ.get("PANTU_SANITIZED"), "the address sanitizer keeps freed memory in quarantine")
    def test_resident_memory_stays_flat_over_100000_calls(self):
        g = self.db.native.globals["Soak"]
        cell = pantu.Ref(0)
        calc = self.db.native.classes["Pantu.Calc"]
        cur = self.db.cursor()

        def batch(n):
            for i in range(n):
                kind = i % 4
                if kind == 0:
                    g[i % 100] = "value %d" % i
                elif kind == 1:
                    g[i % 100]
                elif kind == 2:
                    calc.DivMod(i, 7, cell, pantu.Ref())
                else:
                    cur.execute("SELECT ?, ?", (i, "row"))
                    cur.fetchall()

        batch(10000)  # caches, statement ids and the allocator settle
        before = resident_kib()
        batch(100000)
        grown = resident_kib() - before
        self.assertLess(grown, 4096, "resident memory grew by %d KiB over 10^5 calls" % grown)


if __name__ == "__main__":
    unittest.main()
