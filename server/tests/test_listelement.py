import decimal
import math
import unittest

from server import listelement as le


def h(text):
    return bytes.fromhex(text)


class IntegerEncoding(unittest.TestCase):
    CASES = [
        (0, "02 04"),
        (1, "03 04 01"),
        (127, "03 04 7F"),
        (128, "04 04 80 00"),
        (32767, "04 04 FF 7F"),
        (32768, "05 04 00 80 00"),
        (2**31 - 1, "06 04 FF FF FF 7F"),
        (2**63 - 1, "0A 04 FF FF FF FF FF FF FF 7F"),
        (-1, "02 05"),
        (-2, "03 05 FE"),
        (-256, "03 05 00"),
        (-257, "04 05 FF FE"),
        (-(2**56), "09 05 00 00 00 00 00 00 00"),
        (-(2**56) - 1, "0A 05 FF FF FF FF FF FF FF FE"),
        (-(2**63), "0A 05 00 00 00 00 00 00 00 80"),
        (2**64 - 1, "02 05"),  # unsigned: the same bits as -1
    ]

    def test_table(self):
        for value, expected in self.CASES:
            with self.subTest(value=value):
                self.assertEqual(le.encode_int(value), h(expected))

    def test_read_back(self):
        for value, expected in self.CASES:
            with self.subTest(value=value):
                want = value - 2**64 if value >= 2**63 else value
                self.assertEqual(le.decode_list(h(expected)), [want])

    def test_bool_and_range(self):
        self.assertEqual(le.encode_bool(True), h("03 04 01"))
        self.assertEqual(le.encode_bool(False), h("02 04"))
        for bad in (2**64, -(2**63) - 1):
            with self.assertRaises(OverflowError):
                le.encode_int(bad)


class DecimalEncoding(unittest.TestCase):
    def test_table(self):
        cases = [
            (decimal.Decimal("1.5"), "04 06 FF 0F"),
            (decimal.Decimal("-1.5"), "04 07 FF F1"),
            (decimal.Decimal("0.000"), "02 04"),
            ((0, 5), "02 04"),
            ((15, -1), "04 06 FF 0F"),
            ((7, 2), "04 06 02 07"),
            (decimal.Decimal("700"), "05 06 00 BC 02"),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(le.encode_decimal(value), h(expected))

    def test_normalisation(self):
        cases = [
            ("12345678901234567890", (1234567890123456789, 1)),
            ("1E130", (1000, 127)),
            ("1E-130", (0, 0)),
            ("15E-129", (2, -128)),
            ("5E-129", (1, -128)),
            ("-5E-129", (-1, -128)),
            ("99999999999999999995", (1000000000000000000, 2)),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(le.normalise_decimal(decimal.Decimal(text)),
                                 expected)
        with self.assertRaises(OverflowError):
            le.normalise_decimal(decimal.Decimal("1E200"))

    def test_read_back(self):
        self.assertEqual(le.decode_list(h("04 06 FF 0F")), [decimal.Decimal("1.5")])
        self.assertEqual(le.decode_list(h("04 07 FF F1")), [decimal.Decimal("-1.5")])


class DoubleEncoding(unittest.TestCase):
    def test_table(self):
        cases = [
            (1.5, True, "04 08 C0 3F"),
            (1.5, False, "0A 08 00 00 00 00 00 00 F8 3F"),
            (0.0, True, "02 08"),
            (0.1, True, "0A 09 9A 99 99 99 99 99 B9 3F"),
            (-0.0, True, "03 08 80"),
            (math.inf, True, "04 08 80 7F"),
        ]
        for value, compact, expected in cases:
            with self.subTest(value=value, compact=compact):
                self.assertEqual(le.encode_double(value, compact), h(expected))

    def test_read_back(self):
        for value in (1.5, 0.0, 0.1, -2.75, 1e300, math.inf, -math.inf, 3.0e-40):
            for compact in (True, False):
                with self.subTest(value=value, compact=compact):
                    self.assertEqual(le.decode_list(le.encode_double(value, compact)),
                                     [value])
        nan = le.decode_list(le.encode_double(math.nan, True))[0]
        self.assertTrue(math.isnan(nan))
        self.assertEqual(le.decode_list(h("02 09")), [0.0])


class TextEncoding(unittest.TestCase):
    def test_table(self):
        cases = [
            ("abc", "05 01 61 62 63"),
            ("\u00e9", "03 01 E9"),
            ("\u0100", "04 02 00 01"),
            ("", "02 01"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(le.encode_text(text), h(expected))
                self.assertEqual(le.decode_list(h(expected)), [text or None])

    def test_prefix_forms(self):
        self.assertEqual(le.encode_text("x" * 253)[:2], h("FF 01"))
        self.assertEqual(le.encode_text("x" * 254)[:4], h("00 FF 00 01"))
        self.assertEqual(le.encode_bytes(b"x" * 65534)[:4], h("00 FF FF 01"))
        self.assertEqual(le.encode_bytes(b"x" * 65535)[:8],
                         h("00 00 00 00 00 01 00 01"))
        for n in (253, 254, 65534, 65535, 70000):
            with self.subTest(n=n):
                e = le.read_element(le.encode_bytes(b"y" * n))
                self.assertEqual((e.type, len(e.data)), (le.ITEM_BYTES, n))

    def test_eight_bit_server(self):
        self.assertEqual(le.encode_text("\u00e9", "latin_1"), h("03 01 E9"))
        # A character the set cannot hold becomes the byte 0.
        self.assertEqual(le.encode_text("a\u0100", "latin_1"), h("04 01 61 00"))
        self.assertEqual(le.decode_list(h("03 01 E9"), "iso8859_5"), ["\u0449"])

    def test_utf16_oddities(self):
        self.assertEqual(le.decode_list(h("03 02 00")), [""])
        with self.assertRaises(le.ListFormatError):
            le.decode_list(h("05 02 41 00 42"))

    def test_oref(self):
        self.assertEqual(le.encode_value(le.Oref("12")), h("04 19 31 32"))
        v = le.decode_list(h("04 19 31 32"))[0]
        self.assertIsInstance(v, le.Oref)
        self.assertEqual(v, "12")


class SpecialElements(unittest.TestCase):
    def test_bytes(self):
        self.assertEqual(le.UNDEFINED, h("01"))
        self.assertEqual(le.NULL, h("02 01"))
        self.assertEqual(le.SQL_EMPTY_STRING, h("03 01 00"))

    def test_reading(self):
        undef, null, empty_sql, placeholder = le.iter_elements(h("01 02 01 03 01 00 02 00"))
        self.assertEqual(undef.type, le.ITEM_UNDEF)
        self.assertTrue(undef.is_null)
        self.assertTrue(null.is_null)
        self.assertEqual(null.type, le.ITEM_BYTES)
        self.assertFalse(empty_sql.is_null)
        self.assertEqual(le.decode_value(empty_sql), "\x00")
        self.assertTrue(placeholder.is_null)

    def test_by_reference_mark(self):
        e = le.read_element(h("03 24 05"))
        self.assertEqual((e.type, e.by_reference), (le.ITEM_POSINT, True))
        self.assertEqual(le.decode_value(e), 5)

    def test_list(self):
        values = [1, -2, "abc", None, 1.5, decimal.Decimal("2.25"), b"\x00\xff"]
        encoded = le.encode_list(values, compact=True)
        self.assertEqual(le.decode_list(encoded)[:6], values[:6])
        self.assertEqual(le.decode_list(encoded)[6], "\x00\xff")


class MalformedInput(unittest.TestCase):
    CASES = [
        "FF 01 41",              # claims 253 data bytes, has 1
        "00 05",                 # medium prefix cut short
        "00 10 00 01 41",        # medium length beyond the buffer
        "00 00 00 00 00",        # long prefix cut short
        "00 00 00 00 00 00 00",  # long form of length 0
        "00 00 00 FF FF FF FF 01",  # long length far beyond the buffer
        "0B 04 01 02 03 04 05 06 07 08 09",  # integer of 9 bytes
        "02 03",                 # unknown type byte
    ]

    def test_rejected(self):
        for text in self.CASES:
            with self.subTest(bytes=text):
                with self.assertRaises(le.ListFormatError):
                    le.decode_list(h(text))

    def test_reader_stays_inside_end(self):
        with self.assertRaises(le.ListFormatError):
            le.read_element(h("04 01 61 62 63"), 0, 3)


class PlainValues(unittest.TestCase):
    """The one-pass decoder of parameter sets gives what the careful reader
    gives, and hands anything else back to it."""

    DECODED = [
        ("03 04 07", 7),
        ("02 04", 0),
        ("0A 04 FF FF FF FF FF FF FF 7F", 2**63 - 1),
        ("02 05", -1),
        ("03 05 00", -256),
        ("0A 05 00 00 00 00 00 00 00 80", -(2**63)),
        ("02 01", None),                     # null
        ("03 01 00", ""),                    # the SQL empty string
        ("05 01 61 62 E9", "ab\u00e9"),       # 8-bit text, Latin-1 here
        ("02 02", ""),
        ("03 02 00", ""),
        ("06 02 41 00 AC 20", "A\u20ac"),
        ("06 02 3D D8 00 DE", "\U0001f600"),   # a surrogate pair
        ("0A 08 00 00 00 00 00 00 F8 3F", 1.5),
        ("02 08", 0.0),
        ("04 09 F8 3F", 1.5),                # compact: low zero bytes dropped
        ("06 08 00 00 C0 3F", 1.5),          # four bytes: single precision
    ]
    HANDED_BACK = [
        "01",                          # undefined
        "00 03 00 04 07",              # medium prefix
        "04 06 00 05 00",              # a decimal
        "0B 08 00 00 00 00 00 00 F8 3F 00",  # double of 9 bytes
        "03 24 07",                    # an integer by reference
        "03 19 41",                    # an object reference
        "0B 04 01 02 03 04 05 06 07 08 09",  # integer of 9 bytes
        "05 02 41 00 42",              # UTF-16 of odd length
        "05 01 61 62",                 # cut short
        "03",                          # no type byte
        "02 03",                       # unknown type
    ]

    def test_values_as_the_careful_reader_gives_them(self):
        for text, expected in self.DECODED:
            with self.subTest(bytes=text):
                buf = h("03 04 05" + text + "03 04 09")
                values, end = le.decode_plain_values(buf, 3, 2)
                self.assertEqual(values, [expected, 9])
                self.assertEqual(end, len(buf))

    def test_anything_else_is_handed_back(self):
        for text in self.HANDED_BACK:
            with self.subTest(bytes=text):
                self.assertIsNone(le.decode_plain_values(h("03 04 01" + text), 0, 2))

    def test_fewer_elements_than_asked(self):
        self.assertIsNone(le.decode_plain_values(h("03 04 01 03 04 02"), 0, 3))

    def test_8_bit_session_text(self):
        values, _ = le.decode_plain_values(h("03 01 80"), 0, 1, "cp1252")
        self.assertEqual(values, ["\u20ac"])

    def test_random_elements_agree_with_the_careful_reader(self):
        import random
        rng = random.Random(20261213)
        agreed = 0
        for _ in range(3000):
            buf = bytearray()
            for _ in range(3):
                t = rng.choice((le.ITEM_BYTES, le.ITEM_UNICODE, le.ITEM_POSINT,
                                le.ITEM_NEGINT, le.ITEM_DOUBLE, 9, 36))
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 11)))
                buf += bytes((len(data) + 2, t)) + data
            if rng.random() < 0.1:  # now and then a damaged or cut buffer
                del buf[rng.randrange(len(buf)):]
            fast = le.decode_plain_values(bytes(buf), 0, 3)
            if fast is None:
                continue
            careful, offset = [], 0
            for _ in range(3):
                e = le.read_element(bytes(buf), offset)
                offset = e.end
                careful.append("" if e.type == le.ITEM_BYTES and e.data == b"\x00"
                               else le.decode_value(e))
            # repr: a NaN equals itself there
            self.assertEqual(repr(fast), repr((careful, offset)), buf.hex())
            agreed += 1
        self.assertGreater(agreed, 200)  # the comparison is not left to chance

if __name__ == "__main__":
    unittest.main()
