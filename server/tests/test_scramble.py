import random
import unittest

from server import scramble


class Scrambling(unittest.TestCase):
    def test_known_values(self):
        # Worked by hand: S -> 53^D6=85, +2 = 87, ror 3 = F0 (goes last), ...
        self.assertEqual(scramble.scramble_units([0x53, 0x59, 0x53]),
                         [0xB0, 0x12, 0xF0])
        # The high byte of a Unicode character is kept.
        self.assertEqual(scramble.scramble_units([0x0100]), [0x01DA])
        self.assertEqual(scramble.scramble_units([]), [])

    def test_unscramble_known_values(self):
        self.assertEqual(scramble.unscramble_units([0xB0, 0x12, 0xF0]),
                         [0x53, 0x59, 0x53])
        self.assertEqual(scramble.text_of(scramble.unscramble_units([0x01DA])), "\u0100")

    def test_round_trip(self):
        rnd = random.Random(7)
        texts = ["", "Ledger7", "LedgerAdmin", "p\u00e4ss w\u00f6rd", "\u03ba\u03c9\u03b4",
                 "pass\U0001F511word", "x" * 300]
        texts += ["".join(chr(rnd.randrange(1, 0xD7FF)) for _ in range(rnd.randrange(1, 40)))
                  for _ in range(50)]
        for t in texts:
            with self.subTest(text=t[:20]):
                s = scramble.scramble_text(t)
                self.assertEqual(len(s), len(t.encode("utf-16-le")) // 2)
                back = scramble.unscramble_units(scramble.units_of(s))
                self.assertEqual(scramble.text_of(back), t)

    def test_surrogate_pair_is_turned_round(self):
        # The reversed output puts the low surrogate first; the server must
        # still recover the password from such units.
        units = scramble.scramble_units(scramble.units_of("\U0001F511"))
        self.assertTrue(0xDC00 <= units[0] <= 0xDFFF)
        self.assertTrue(0xD800 <= units[1] <= 0xDBFF)

    def test_eight_bit(self):
        for data in (b"Ledger7", bytes(range(256)), b""):
            with self.subTest(n=len(data)):
                self.assertEqual(scramble.unscramble_bytes(scramble.scramble_bytes(data)),
                                 data)
        self.assertEqual(scramble.scramble_bytes(b"Ledger7"), bytes.fromhex("3CB4B696D61714"))


if __name__ == "__main__":
    unittest.main()
