"""Stored procedures against a server in this process: metadata, runs with
outputs and defaults, result sets, several result sets, strict reading."""

import unittest

from server import listelement as le
from server import message as msg
from server.tests.test_sql import SqlCase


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
        for body, text in (
                (args(1, 2), "Procedure Ledger.Scale takes 3 arguments; the "
                             "call carries 2"),
                (args(None, None, None), "Procedure Ledger.Scale: no value "
                                         "for amount, which has no default"),
                (args(1, 2, None)[:-1], "Malformed SU request: it ends before "
                                        "the value of parameter 3"),
                (args(1, 2, None, leading=2), "Malformed SU request: 3 "
                 "parameter sets: a procedure runs once")):
            h, reply = c.sql("SU", 2, body)
            self.assertEqual((h.type, le.decode_list(reply)),
                             (msg.status_value(-400), [text]))
        h, reply = c.sql("SU", 3, args())
        self.assertEqual(le.decode_list(reply),
                         ["Statement 3 is not a prepared procedure"])


if __name__ == "__main__":
    unittest.main()
