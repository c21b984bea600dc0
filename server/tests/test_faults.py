import unittest

from server import faults


class Parsing(unittest.TestCase):
    def test_valid(self):
        cases = [
            ("delay:250", "delay", 250, ("any", None)),
            ("chunk:4@HS", "chunk", 4, ("type", "HS")),
            ("close-mid-reply@TC", "close-mid-reply", -1, ("type", "TC")),
            ("close-mid-reply:3@3", "close-mid-reply", 3, ("index", 3)),
            ("wrong-seq", "wrong-seq", 2, ("any", None)),
            ("oversized:0xFFFFFFFF@all", "oversized", 0xFFFFFFFF, ("all", None)),
            ("garbage-handshake", "garbage", faults.GARBAGE_TEXT, ("type", "HS")),
            ("garbage:xyz@CN", "garbage", "xyz", ("type", "CN")),
            ("ping@sysio11", "ping", None, ("sysio", 11)),
            ("server-request:YU@TC#2", "server-request", "YU", ("nth", ("TC", 2))),
            ("disconnect-notice@sysio", "disconnect-notice", None, ("sysio", None)),
            ("status:-400@TC", "status", -400, ("type", "TC")),
            ("status:100", "status", 100, ("any", None)),
        ]
        for text, kind, arg, when in cases:
            with self.subTest(text=text):
                f = faults.parse_fault(text)
                self.assertEqual((f.kind, f.arg, f.when), (kind, arg, when))

    def test_invalid(self):
        for text in ("explode", "delay", "delay:x", "chunk:0", "ping:3",
                     "close-mid-reply@0", "wrong-seq@ABC", "server-request:Y",
                     "garbage:", "delay:10@TC#0", "status", "status:x",
                     "status:-32769", "status:40000"):
            with self.subTest(text=text):
                with self.assertRaises(faults.FaultSpecError):
                    faults.parse_fault(text)

    def test_namespace(self):
        ns, own, nxt = faults.split_namespace(
            "PANTU;fault=delay:5@TC;next-fault=garbage-handshake")
        self.assertEqual(ns, "PANTU")
        self.assertEqual([f.kind for f in own], ["delay"])
        self.assertEqual([f.kind for f in nxt], ["garbage"])
        self.assertEqual(faults.split_namespace("PANTU"), ("PANTU", [], []))
        with self.assertRaises(faults.FaultSpecError):
            faults.split_namespace("PANTU;colour=red")


class Selection(unittest.TestCase):
    def test_select(self):
        plan = faults.FaultPlan(faults.parse_faults(
            ["delay:1", "ping@TC", "wrong-seq@TC#2", "close-before-reply@TC"]))
        deco, repl = plan.select("TC", 3, 1, True)
        self.assertEqual([f.kind for f in deco], ["delay", "ping"])
        self.assertEqual(repl.kind, "close-before-reply")
        deco, repl = plan.select("TC", 4, 2, True)
        self.assertEqual(repl.kind, "wrong-seq")
        deco, repl = plan.select("HS", 1, 1, False)
        self.assertEqual((deco, repl), ([], None))


if __name__ == "__main__":
    unittest.main()
