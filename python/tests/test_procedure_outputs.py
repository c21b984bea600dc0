"""A procedure's output values read exactly as the server sent them, through
callproc with a procedure name and with CALL, {call} and EXEC texts: text of
one character (8-bit and UTF-16), several characters, "0" and "1", numbers
in a text parameter's place, and bytes."""

import unittest

from server import OpenCursorTest

# Each form calls a two-parameter procedure with two markers.
FORMS = [
    "%s",
    "CALL %s(?, ?)",
    "{call %s(?, ?)}",
    "EXEC %s ?, ?",
    "EXEC %s @first = ?, @second = ?",
]

# Ledger.Swap(INOUT first, INOUT second) hands each value back in the
# other's place.
TEXT_CASES = [
    ("a", "b"),
    ("xy", "z"),
    ("0", "1"),
    ("1", "0"),
    ("\x7f", "~"),
    ("\u00e9", "ok"),     # one byte in the 8-bit form
    ("\u00ff", "\u00e0"),
    ("\u03a9", "\u20ac"),  # UTF-16
    ("\U0001F600", "q"),  # a surrogate pair
    ("grüße", "Ωμέγα"),
    (7, "Q"),
    (0, 1),
    ("", "empty before"),
]

# Ledger.SwapBytes does the same for two VARBINARY parameters.
BYTES_CASES = [
    (b"A", b"\xff"),
    (b"0", b"1"),
    (b"\x02", b"\x80"),
    (b"\x00\x01", b"xyz"),
]


class ProcedureOutputTest(OpenCursorTest):
    def test_text_outputs(self):
        for form in FORMS:
            call = form % "Ledger.Swap"
            for first, second in TEXT_CASES:
                with self.subTest(call=call, first=first, second=second):
                    self.assertEqual(list(self.cur.callproc(call, [first, second])), [second, first])

    def test_bytes_outputs(self):
        for form in FORMS:
            call = form % "Ledger.SwapBytes"
            for first, second in BYTES_CASES:
                with self.subTest(call=call, first=first, second=second):
                    self.assertEqual(list(self.cur.callproc(call, [first, second])), [second, first])
        # The one byte 0 is how the server writes an empty value: it comes
        # back empty, as bytes for a bytes parameter.
        self.assertEqual(list(self.cur.callproc("Ledger.SwapBytes", [b"\x00", b""])), [b"", b""])

    def test_outputs_after_each_other_on_one_cursor(self):
        # The output list of one call is not read for the next.
        calls = [("Ledger.Swap", ["a", "b"], ["b", "a"]),
                 ("Ledger.Scale", [3, 4, None], [3, 4, 12]),
                 ("Ledger.Swap", ["c", "\u03a9"], ["\u03a9", "c"]),
                 ("{? = call Ledger.Memo(?)}", ["rent"], ["paid monthly", "rent"])]
        for name, arguments, expected in calls:
            with self.subTest(name=name):
                self.assertEqual(list(self.cur.callproc(name, arguments)), expected)


if __name__ == "__main__":
    unittest.main()
