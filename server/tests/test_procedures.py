"""Stored procedures against a server in this process: metadata, runs with
outputs and defaults, result sets, several result sets, strict reading."""

import unittest

from server import listelement as le
from server import message as msg
from server.tests.test_sql import SqlCase, status


def args(*values, leading=3):
    """Leading zeros, one set, the values (None: an undefined item)."""
    body = le.encode_list([0] * leading + [1, len(values)])
    for v in values:
        body += le.UNDEFINED if v is None else le.encode_value(v)
    return body


class Procedures(SqlCase):
    def prepared(self, c, sid, name):
        h, body = c.sql("SP", sid, le.encode_text(name))
        self.assertEqual(h.type, 0, c.error_text(h.type))
        return le.decode_list(body)

    def test_metadata_and_an_update_with_a_default(self):
        c = self.connected()
        self.assertEqual(self.prepared(c, 5, "ledger.scale"),
                         [0, 3, 4, 10, 0, 1, "amount", 1, 4, 10, 0, 1,
                          "factor", 1, 4, 10, 0, 1, "scaled", 4])
        h, body = c.sql("SU", 5, args(7, None, None))
        self.assertEqual((h.type, le.decode_list(body)), (0, [7, 2, 14, 1]))
        self.assertEqual(self.prepared(c, 6, "Ledger.NextVoucher"),
                         [2, 1, 4, 10, 0, 1, "return", 5])

    def test_query_and_several_result_sets(self):
        c = self.connected()
        meta = self.prepared(c, 7, "Ledger.Squares")
        self.assertEqual((meta[0], meta[1], meta[2]), (1, 2, "n"))
        h, body = c.sql("SU", 7, args(2, None))
        self.assertEqual((h.type, le.decode_list(body)),
                         (msg.status_value(-400),
                          ["Procedure Ledger.Squares makes result sets: run "
                           "it as a query"]))
        self.assertEqual(self.prepared(c, 8, "Ledger.Tables")[0], -2)
        h, body = c.sql("MS", 8, args(1, leading=2))
        values = le.decode_list(body)
        self.assertEqual((h.type, values[:3]), (100, [1, 1, -1]))
        self.assertEqual(values[-2:], [1, 1])
        h, body = c.sql("MR", 8, le.encode_int(1))
        self.assertEqual((h.type, le.decode_list(body)[0]), (100, -1))
        h, body = c.sql("MR", 8, le.encode_int(1))
        self.assertEqual((h.type, le.decode_list(body)), (0, [-2]))

    def test_result_set_output_opened_once(self):
        c = self.connected()
        meta = self.prepared(c, 9, "Ledger.OpenSquares")
        self.assertEqual(meta[-6:], [-51, 10, 0, 1, "rows", 4])
        h, body = c.sql("SU", 9, args(2, None))
        (upto, handle, count) = le.decode_list(body)
        self.assertEqual((h.type, upto, count), (0, 2, 0))
        h, body = c.sql("FR", 9, le.encode_list([handle, 0]))
        values = le.decode_list(body)
        self.assertEqual((h.type, values[0], values[-4:]), (100, 2, [1, 1, 2, 4]))
        h, body = c.sql("FR", 9, le.encode_list([handle, 0]))
        self.assertEqual(le.decode_list(body),
                         ["Result set %d is not held" % handle])

    def test_requests_that_cannot_run(self):
        c = self.connected()
        h, body = c.sql("SP", 1, le.encode_text("Ledger.Nowhere"))
        self.assertEqual((h.type, le.decode_list(body)),
                         (msg.status_value(-1), ["No such procedure: Ledger.Nowhere"]))
        self.prepared(c, 2, "Ledger.Scale")
        for body, code, text in (
                (args(1, 2), -2, "Procedure Ledger.Scale takes 3 arguments; the "
                                 "call carries 2"),
                (args(None, None, None), -2, "Procedure Ledger.Scale: no value "
                                             "for amount, which has no default"),
                (args(1, 2, None)[:-1], -400, "Malformed SU request: it ends before "
                                              "the value of parameter 3"),
                # Read with its three leading integers, the body announces
                # 3 sets of 1 value (a batch) and ends early.
                (args(1, 2, None, leading=2), -400, "Malformed SU request: it ends "
                 "before the value of parameter 1 of set 3")):
            h, reply = c.sql("SU", 2, body)
            self.assertEqual((h.type, le.decode_list(reply)),
                             (msg.status_value(code), [text]))
        # An id that holds no procedure is answered as a forgotten one.
        for mtype, body in (("SU", args()), ("SQ", args()),
                            ("MS", args(leading=2))):
            h, reply = c.sql(mtype, 3, body)
            self.assertEqual((h.type, le.decode_list(reply)),
                             (404, ["Statement 3 is not prepared"]))

    def test_forgotten_procedures_get_404(self):
        c = self.connected("PANTU;forget-prepared")
        self.prepared(c, 4, "Ledger.Scale")
        h, reply = c.sql("SU", 4, args(1, 2, None))
        self.assertEqual((h.type, le.decode_list(reply)),
                         (404, ["Statement 4 is not prepared"]))
        c = self.connected()
        self.prepared(c, 4, "Ledger.Squares")
        c.class_method("Pantu.Diagnostics", "ForgetPrepared", [])
        h, reply = c.sql("SQ", 4, args(2, None))
        self.assertEqual(h.type, 404)

    def direct(self, c, sid, name, *values):
        """DS: (header, decoded body) of the first reply."""
        h, body = c.sql("DS", sid, le.encode_text(name) + args(*values))
        return h, le.decode_list(body)

    def test_direct_call_of_an_update(self):
        c = self.connected("PANTU;forget-prepared")
        h, values = self.direct(c, 6, "ledger.scale", 7, None, None)
        # Metadata as "SP" answers it, the output list, the update count.
        self.assertEqual((h.type, values),
                         (0, [0, 3, 4, 10, 0, 1, "amount", 1, 4, 10, 0, 1,
                              "factor", 1, 4, 10, 0, 1, "scaled", 4,
                              7, 2, 14, 1]))
        h, values = self.direct(c, 7, "Ledger.Memo", "rent")
        self.assertEqual((h.type, values),
                         (0, [2, 2, 12, 32767, 0, 1, "return", 5,
                              12, 32767, 0, 1, "key", 1,
                              "paid monthly", "rent", 0]))

    def test_direct_call_of_a_query_sends_its_rows(self):
        c = self.connected()
        c.send("DS", le.encode_text("Ledger.Squares") + args(3, None),
               statement_id=8)
        h1, body1 = c.read()
        h2, body2 = c.read()
        values = le.decode_list(body1)
        self.assertEqual((h1.type, values[:3], values[-2:]),
                         (0, [1, 2, "n"], [3, 14]))
        self.assertEqual((h2.type, le.decode_list(body2)),
                         (100, [1, 1, 2, 4, 3, 9]))
        # The direct call leaves the procedure prepared under its id.
        h, body = c.sql("SU", 8, args(1, None))
        self.assertEqual(le.decode_list(body)[0],
                         "Procedure Ledger.Squares makes result sets: run "
                         "it as a query")

    def test_broken_first_of_two_replies(self):
        # "malformed-first" breaks the outputs; the rows still follow.
        for mtype, ns, body in (
                ("SQ", "PANTU;fault=malformed-first@SQ", args(2, None)),
                ("DS", "PANTU;fault=malformed-first@DS",
                 le.encode_text("Ledger.Squares") + args(2, None))):
            c = self.connected(ns)
            if mtype == "SQ":
                self.prepared(c, 3, "Ledger.Squares")
            c.send(mtype, body, statement_id=3)
            h1, body1 = c.read()
            h2, body2 = c.read()
            self.assertEqual((h1.type, body1), (0, b"\xff\x01AB"))
            self.assertEqual((h2.type, le.decode_list(body2)),
                             (100, [1, 1, 2, 4]))

    def test_direct_call_of_several_result_sets_only_prepares(self):
        # Even a session that keeps nothing holds it for the "MS" that
        # follows.
        c = self.connected("PANTU;forget-prepared")
        h, values = self.direct(c, 9, "Ledger.Tables", 2)
        self.assertEqual((h.type, values),
                         (0, [-2, 2, 4, 10, 0, 1, "return", 5,
                              4, 10, 0, 1, "upto", 1]))
        h, body = c.sql("MS", 9, args(2, leading=2))
        self.assertEqual((h.type, le.decode_list(body)[:3]), (100, [2, 2, -1]))

    def test_direct_calls_that_cannot_run(self):
        c = self.connected()
        for body, text in (
                (le.encode_text("Ledger.Nowhere") + args(1),
                 "No such procedure: Ledger.Nowhere"),
                (le.encode_text("Ledger.Scale") + args(1, 2),
                 "Procedure Ledger.Scale takes 3 arguments; the call "
                 "carries 2"),
                (le.encode_int(5) + args(1, 2, None),
                 "Malformed DS request: the procedure name must be text, "
                 "not an integer"),
                (le.encode_text("Ledger.Squares") + self.batch((1, None),
                                                               (2, None)),
                 "Procedure Ledger.Squares makes result sets: run it as a "
                 "query"),
                (le.encode_text("Ledger.Scale") + args(1, 2, None)[:-1],
                 "Malformed DS request: it ends before the value of "
                 "parameter 3")):
            h, reply = c.sql("DS", 10, body)
            self.assertEqual(le.decode_list(reply), [text])
            self.assertNotEqual(h.type, 0)
        h, values = self.direct(c, 11, "Ledger.Scale", 1, 2, None)
        self.assertEqual(values[-2:], [2, 1])

    def batch(self, *sets, leading=3):
        body = le.encode_list([0] * leading + [len(sets), len(sets[0])])
        for values in sets:
            for v in values:
                body += le.UNDEFINED if v is None else le.encode_value(v)
        return body

    def test_batch_of_calls(self):
        c = self.connected()
        self.prepared(c, 12, "Ledger.Scale")
        # Protocol 66 and later: the failed sets, by number.
        h, body = c.sql("SU", 12, self.batch((1, 2, None), ("x", 2, None),
                                             (3, None, None)))
        self.assertEqual(h.type, 0)
        values = le.decode_list(body)
        self.assertEqual(values[0], 1)
        self.assertEqual(le.decode_list(values[1].encode("latin-1")),
                         [2, 104, "Procedure Ledger.Scale: amount must be an "
                                  "integer, not 'x'"])
        # Result sets are not for batches; nor are "SQ", "MS" and "DS".
        self.prepared(c, 13, "Ledger.Squares")
        h, body = c.sql("SU", 13, self.batch((1, None), (2, None)))
        self.assertEqual(le.decode_list(body),
                         ["Procedure Ledger.Squares makes result sets: run "
                          "it as a query"])
        h, body = c.sql("SQ", 13, self.batch((1, None), (2, None)))
        self.assertEqual(le.decode_list(body),
                         ["Malformed SQ request: 2 parameter sets: a "
                          "procedure runs once"])
        h, body = c.sql("SU", 12, self.batch((1, 2, None), (1, 2)))
        self.assertEqual(h.type, status(-400))
        # "DS" answers a batch after the metadata: no failed set.
        h, body = c.sql("DS", 15, le.encode_text("Ledger.Scale")
                        + self.batch((1, 2, None), (4, None, None)))
        values = le.decode_list(body)
        self.assertEqual((h.type, values[0], values[-3:]),
                         (0, 0, ["scaled", 4, 0]))

    def test_batch_of_calls_before_protocol_66(self):
        self.start(protocol_version=65)
        c = self.connected()
        self.prepared(c, 14, "Ledger.Scale")
        # A count per set, -3 for a failed one; the status is its SQLCODE.
        h, body = c.sql("SU", 14, self.batch((1, 2, None), ("x", 2, None)))
        self.assertEqual((h.type, le.decode_list(body)),
                         (status(-104), [1, -3]))

if __name__ == "__main__":
    unittest.main()
