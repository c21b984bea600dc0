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
            ("malformed-first@SQ", "malformed-first", None, ("type", "SQ")),
            ("trickle:300@TC", "trickle", 300, ("type", "TC")),
            ("ping-every:200", "ping-every", 200, ("any", None)),
            ("request-every:5@GI", "request-every", 5, ("type", "GI")),
            ("empty-chunks:0", "empty-chunks", 0, ("any", None)),
        ]
        for text, kind, arg, when in cases:
            with self.subTest(text=text):
                f = faults.parse_fault(text)
                self.assertEqual((f.kind, f.arg, f.when), (kind, arg, when))

    def test_invalid(self):
        for text in ("explode", "delay", "delay:x", "chunk:0", "ping:3",
                     "close-mid-reply@0", "wrong-seq@ABC", "server-request:Y",
                     "garbage:", "delay:10@TC#0", "status", "status:x",
                     "status:-32769", "status:40000", "trickle", "ping-every:x"):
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

    def test_session_options(self):
        options = {}
        ns, own, _ = faults.split_namespace(
            "PANTU;fetch-size=7;fast-select;forget-prepared;"
            "fault=forget-prepared@PQ#2", options)
        self.assertEqual(options, {"fetch-size": 7, "fast-select": True,
                                   "forget-prepared": True})
        self.assertEqual([(f.kind, f.when) for f in own],
                         [("forget-prepared", ("nth", ("PQ", 2)))])
        for bad in ("fetch-size=0", "fetch-size=x", "fetch-size",
                    "fetch-size=1000001", "fast-select=1", "fault=forget-prepared:3"):
            with self.subTest(option=bad):
                with self.assertRaises(faults.FaultSpecError):
                    faults.split_namespace("PANTU;" + bad, {})
        # Settings are for logins only.
        with self.assertRaises(faults.FaultSpecError):
            faults.split_namespace("PANTU;fetch-size=7")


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

    def test_actions_are_apart(self):
        plan = faults.FaultPlan(faults.parse_faults(
            ["forget-prepared@PQ", "malformed@PQ"]))
        self.assertEqual(plan.select("PQ", 5, 1, True)[1].kind, "malformed")
        self.assertEqual([f.kind for f in plan.actions("PQ", 5, 1, True)],
                         ["forget-prepared"])
        self.assertEqual(plan.actions("PU", 6, 1, True), [])


if __name__ == "__main__":
    unittest.main()
