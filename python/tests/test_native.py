"""The native API as Python objects: globals, class methods, routines,
server objects as proxies, by-reference arguments, locks, transactions."""

import decimal
import gc
import sys
import unittest

import pantu
from server import ServerTest


class NativeTest(ServerTest):
    def setUp(self):
        self.db = self.connect()
        self.n = self.db.native

    def tearDown(self):
        self.db.close()

    def test_globals_with_subscripts(self):
        g = self.n.globals["Ledger"]
        g[()] = "top"
        g[2026, "opened"] = "yes"
        g[2026, "count"] = 3
        g["x"] = decimal.Decimal("2.5")
        self.assertEqual(g[()], "top")
        self.assertEqual(g[2026, "opened"], "yes")
        self.assertEqual(g[2026, "count"], 3)
        self.assertEqual(g["x"], decimal.Decimal("2.5"))
        self.assertIsNone(g[2026, "missing"])
        self.assertEqual(g.get((2026, "missing"), "default"), "default")
        self.assertEqual(g.data(2026), 10)
        self.assertEqual(g.data((2026, "opened")), 1)
        self.assertIn((2026, "opened"), g)
        self.assertEqual(list(g.keys(2026)), ["count", "opened"])
        self.assertEqual(list(g.keys(2026, reverse=True)), ["opened", "count"])
        self.assertEqual(g.items(2026), [("count", 3), ("opened", "yes")])
        self.assertEqual(g.increment("n"), 1)
        self.assertEqual(g.increment("n", by=41), 42)
        del g[2026]
        self.assertEqual(g.data(2026), 0)
        self.assertEqual(self.n.global_("^Ledger")[()], "top")

    def test_host_objects_are_refused_as_subscripts(self):
        with self.assertRaises(pantu.DatabaseError) as caught:
            self.n.globals["Ledger"][object()] = 1
        self.assertIn("Object as global subscript not supported", caught.exception.text)
        with self.assertRaises(pantu.ProgrammingError):
            self.n.global_("")

    def test_class_methods_functions_and_routines(self):
        calc = self.n.classes["Pantu.Calc"]
        self.assertEqual(calc.Add(2, 3), 5)
        self.assertEqual(self.n.classmethod("Pantu.Calc", "Multiply", 6, 7), 42)
        self.assertEqual(self.n.classes["Pantu.Text"].Concat("a", 1, None, "b"), "a1b")
        self.assertEqual(self.n.function("PantuMath", "Square", 9), 81)
        self.n.routine("PantuLog", "Add", "entry")
        self.assertEqual(self.n.globals["PantuLog"][1], "entry")
        self.n.classmethod_void("Pantu.Calc", "Add", 1, 1)

    def test_server_errors_carry_the_text_and_the_session_goes_on(self):
        cases = [(("Pantu.Calc", "Fail", "refused here"), "refused here"),
                 (("Pantu.Calc", "Divide", 1, 0), "Division by zero"),
                 (("Pantu.Nowhere", "Add"), "does not exist")]
        for args, fragment in cases:
            with self.subTest(args=args):
                with self.assertRaises(pantu.DatabaseError) as caught:
                    self.n.classmethod(*args)
                self.assertIn(fragment, caught.exception.text)
        self.assertEqual(self.n.classes["Pantu.Calc"].Add(1, 2), 3)

    def test_by_reference_arguments(self):
        q, r = pantu.Ref(), pantu.Ref(0)
        self.assertEqual(self.n.classes["Pantu.Calc"].DivMod(17, 5, q, r), 1)
        self.assertEqual((q.value, r.value), (3, 2))
        text = pantu.Ref("shout")
        self.assertEqual(self.n.classes["Pantu.Text"].Upper(text), 5)
        self.assertEqual(text.value, "SHOUT")
        a, b = pantu.Ref("left"), pantu.Ref("right")
        self.n.routine("PantuMath", "Swap", a, b)
        self.assertEqual((a.value, b.value), ("right", "left"))
        cells = [pantu.Ref() for _ in range(5)]
        self.assertEqual(self.n.classes["Pantu.Text"].Fill(*cells), 5)
        self.assertEqual([c.value for c in cells], [42, "filled", decimal.Decimal("2.5"), 0.25, None])
        cell = pantu.Ref(1)
        cell.value = "set here"
        self.assertEqual(cell.value, "set here")
        self.assertIn("set here", repr(cell))

    def test_server_objects_as_proxies(self):
        registry = self.n.classes["Pantu.Registry"]
        person = registry.NewPerson("Ada Quill", 37)
        self.assertIsInstance(person, pantu.ServerObject)
        self.assertEqual((person.Name, person.Age), ("Ada Quill", 37))
        self.assertEqual(person.Greet("Hi"), "Hi, Ada Quill!")
        self.assertEqual(person.Greet(), "Hello, Ada Quill!")
        person.Name = "Bo Lind"
        self.assertEqual(person._get("Name"), "Bo Lind")
        self.assertEqual(person.Birthday(), 38)
        self.assertEqual(person._invoke("Birthday"), 39)
        old = pantu.Ref()
        person.Rename("Cy Moor", old)
        self.assertEqual((old.value, person.Name), ("Bo Lind", "Cy Moor"))
        self.assertEqual(registry.ClassOf(person), "Demo.Sailor")
        with self.assertRaises(pantu.DatabaseError):
            person.NoSuchMember()
        # The same server object comes back as the same proxy.
        shared = registry.Shared()
        self.assertIs(registry.Shared(), shared)
        with self.assertRaises(AttributeError):
            person._private = 1

    def test_proxies_are_released_on_the_server(self):
        registry = self.n.classes["Pantu.Registry"]
        pantu.set_release_threshold(1)
        self.addCleanup(pantu.set_release_threshold, 100)
        before = registry.Count()
        people = [registry.NewPerson("P%d" % i) for i in range(5)]
        self.assertEqual(registry.Count(), before + 5)
        del people
        gc.collect()
        # The releases travel with later requests.
        for _ in range(3):
            registry.Count()
        self.assertEqual(registry.Count(), before)

    def test_locks_and_transactions(self):
        other = self.connect()
        try:
            g, g2 = self.n.globals["Locked"], other.native.globals["Locked"]
            self.assertTrue(g.lock(1))
            self.assertFalse(g2.lock(1, timeout=0))
            g.unlock(1)
            self.assertTrue(g2.lock(1, timeout=0))
            other.native.unlock_all()
            self.assertTrue(g.lock(1, shared=True))
            self.assertTrue(g2.lock(1, shared=True, timeout=0))
        finally:
            other.close()
        self.assertEqual(self.n.tlevel, 0)
        self.assertEqual(self.n.tstart(), 1)
        self.n.globals["Tx"][1] = "kept?"
        self.assertEqual(self.n.trollback(), 0)
        self.assertIsNone(self.n.globals["Tx"][1])
        self.n.tstart()
        self.n.globals["Tx"][1] = "kept"
        self.assertEqual(self.n.tcommit(), 0)
        self.assertEqual(self.n.globals["Tx"][1], "kept")

    def test_redirected_output_reaches_the_server(self):
        from pantu.host import ServerOutput
        out = ServerOutput(self.db._handle)
        print("line one", file=out)
        out.write("tail")
        self.assertEqual(self.n.classes["Pantu.Console"].Written(), "line one\ntail")

    def test_host_object_as_argument_is_counted_while_the_server_holds_it(self):
        class Thing:
            pass
        thing = Thing()
        start = sys.getrefcount(thing)
        self.assertEqual(self.n.classes["Pantu.Text"].Echo(thing), thing)
        self.assertIs(self.n.classes["Pantu.Text"].Echo(thing), thing)
        self.assertGreater(sys.getrefcount(thing), start)
        self.db.close()
        self.assertEqual(sys.getrefcount(thing), start)


if __name__ == "__main__":
    unittest.main()
