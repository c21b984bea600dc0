#!/usr/bin/env python3
"""Writes the expected results of the numeric and calendar conversions, as
computed by Python's own `decimal` and `datetime` modules, for the C++ oracle
test (OracleTest.cpp) to check against.

Usage: oracle_cases.py OUTPUT_DIR [SEED]

Files (one case per line, fields separated by a tab):
  parse_decimal.txt  text            -> "mantissa exponent" (trailing zeros of
                                        the mantissa stripped) or "OVERFLOW"
  to_string.txt      mantissa exponent -> canonical decimal text
  to_integer.txt     mantissa exponent -> "V value" or "BIG digits"
  to_integer_text.txt digits exponent  -> "V value" or "BIG digits"
  parse_int.txt      text            -> "V value" or "BIG digits"
  to_double.txt      mantissa exponent -> IEEE bits of the nearest double (hex)
  dates.txt          first line "FIRST LAST" (Horolog days), then one date per day
  times.txt          seconds micro   -> text
  timestamps.txt     encoded         -> text
  to_decimal.txt     IEEE bits of a double (hex) -> as parse_decimal
  charset_wide.txt   VARNLocale codec, then 128 code points for bytes 0x80-0xFF
  charset_utf16.txt  (-1 where the character set has no character)
"""
import datetime
import decimal
import os
import random
import struct
import sys

from decimal import Decimal, ROUND_HALF_UP

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
EXACT = decimal.Context(prec=2000, Emax=10**9, Emin=-10**9, rounding=ROUND_HALF_UP)
decimal.setcontext(EXACT)


def fits(value):
    return INT64_MIN <= value <= INT64_MAX


def random_digits(rng, count):
    first = rng.choice("123456789")
    return first + "".join(rng.choice("0123456789") for _ in range(count - 1))


def strip_zeros(coefficient, exponent):
    if coefficient == 0:
        return 0, 0
    while coefficient % 10 == 0:
        coefficient //= 10
        exponent += 1
    return coefficient, exponent


# ---- decimals -----------------------------------------------------------------

def wire_decimal(value):
    """The server decimal nearest to `value`: a 64-bit mantissa with at most 19
    digits and an exponent in -128..127, rounded once, half away from zero."""
    if value == 0:
        return "0 0"
    quantum = max(value.adjusted() - 18, -128)
    while True:
        rounded = value.quantize(Decimal(1).scaleb(quantum), rounding=ROUND_HALF_UP)
        coefficient = int(rounded.scaleb(-quantum))
        if fits(coefficient):
            break
        quantum += 1
    if coefficient == 0:
        return "0 0"
    if quantum > 127:
        coefficient *= 10 ** (quantum - 127)
        if not fits(coefficient):
            return "OVERFLOW"
        quantum = 127
    coefficient, quantum = strip_zeros(coefficient, quantum)
    return f"{coefficient} {quantum}"


def decimal_texts(rng, count):
    texts = [
        "0", "-0", "1.50", "-0.000", "12345678901234567890", "1E200", "1E130", "1E-130",
        "15E-129", "5E-129", "4E-129", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "99999999999999999999",
        "9999999999999999999.5", "-9999999999999999999.5", "92233720368547758075",
        "-92233720368547758085", "1E127", "9223372036854775807E127", "922337203685477580E128",
        "1E146", "1E145", "5E-128", "5E-129", "4999999999999999999E-147", "0.5", "-0.5",
    ]
    for _ in range(count):
        kind = rng.random()
        if kind < 0.3:  # 19 and 20 digit mantissas, the 64-bit edge
            ndigits = rng.choice([18, 19, 19, 20, 20, 21])
        elif kind < 0.5:  # halves: a run ending in 5 after the 19th digit
            ndigits = 20
        else:
            ndigits = rng.randint(1, 45)
        digits = random_digits(rng, ndigits)
        if kind >= 0.3 and kind < 0.5:
            digits = digits[:19] + "5" + rng.choice(["", "0", "000", "0001"])
        if rng.random() < 0.3:
            point = rng.randint(0, len(digits))
            digits = digits[:point] + "." + digits[point:]
        if rng.random() < 0.2:
            digits = "0" * rng.randint(1, 3) + digits
        if rng.random() < 0.3:
            digits += "0" * rng.randint(1, 5)
        exponent = ""
        if rng.random() < 0.7:
            exponent = "E" + str(rng.choice([rng.randint(-170, 150), rng.randint(-140, -120), rng.randint(120, 150)]))
        sign = "-" if rng.random() < 0.4 else ""
        texts.append(sign + digits + exponent)
    return texts


def write_parse_decimal(out, rng, count):
    for text in decimal_texts(rng, count):
        out.write(f"{text}\t{wire_decimal(Decimal(text))}\n")


def mantissa_exponent_pairs(rng, count):
    pairs = [(0, 0), (0, 5), (0, -5), (5, -3), (-15, -1), (7, 2), (1200, -2), (INT64_MAX, 0), (INT64_MIN, 0),
             (INT64_MAX, -19), (INT64_MIN, -19), (INT64_MIN, -1), (25, -1), (-25, -1), (4, -1), (5, -1),
             (1, 18), (10, 18), (9, 18), (-9, 18), (1, 19), (INT64_MAX, 127), (INT64_MIN, -128)]
    for _ in range(count):
        bits = rng.choice([4, 8, 16, 32, 48, 60, 63, 64])
        mantissa = rng.randint(-(1 << (bits - 1)), (1 << (bits - 1)) - 1)
        if rng.random() < 0.1:
            mantissa = rng.choice([INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1])
        exponent = rng.choice([rng.randint(-25, 25), rng.randint(-128, 127), rng.randint(-5, 5)])
        pairs.append((mantissa, exponent))
    return pairs


def plain_text(value):
    """Decimal text without exponent, leading '0' before the point, trailing
    fraction zeros or a final point."""
    if value == 0:
        return "0"
    text = format(value, "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if text.startswith("0."):
        text = text[1:]
    elif text.startswith("-0."):
        text = "-" + text[2:]
    return text


def integer_result(value):
    return f"V {value}" if fits(value) else f"BIG {value}"


def round_half_up(value):
    return int(value.quantize(Decimal(1), rounding=ROUND_HALF_UP))


def write_pairs(files, rng, count):
    for mantissa, exponent in mantissa_exponent_pairs(rng, count):
        value = Decimal(mantissa).scaleb(exponent)
        files["to_string"].write(f"{mantissa} {exponent}\t{plain_text(value)}\n")
        files["to_integer"].write(f"{mantissa} {exponent}\t{integer_result(round_half_up(value))}\n")
        bits = struct.unpack("<Q", struct.pack("<d", float(value)))[0]
        files["to_double"].write(f"{mantissa} {exponent}\t{bits:016x}\n")


def write_integer_texts(files, rng, count):
    specials = ["9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                "99999999999999999999", "12.9", "-12.9", "0.5", "-.5", ".5", "5E-3", "1E19", "1E18", "-1E18",
                "12345678901234567890123.999", "922337203685477580.75E1", "0"]
    for text in specials:
        files["parse_int"].write(f"{text}\t{integer_result(int(Decimal(text)))}\n")
    for _ in range(count):
        digits = random_digits(rng, rng.randint(1, 40))
        sign = "-" if rng.random() < 0.4 else ""
        exponent = rng.randint(-45, 25)
        value = Decimal(sign + digits).scaleb(exponent)
        files["to_integer_text"].write(f"{sign}{digits} {exponent}\t{integer_result(round_half_up(value))}\n")
        text = sign + digits
        if rng.random() < 0.5:
            point = rng.randint(0, len(digits))
            text = sign + digits[:point] + "." + digits[point:]
        if rng.random() < 0.3:
            text += "E" + str(rng.randint(-30, 25))
        files["parse_int"].write(f"{text}\t{integer_result(int(Decimal(text)))}\n")


def write_to_decimal(out, rng, count):
    doubles = [0.1, 1.5, -2.5, 1e-5, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 1e22, 1e23,
               9007199254740993.0, 0.3, 2.0 ** 63, -2.0 ** 63, 123456789012345680000.0, 1e-130, 1e-129, 1e-128]
    for _ in range(count):
        kind = rng.random()
        if kind < 0.6:
            value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        elif kind < 0.9:
            value = rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-140, 140)
        else:
            value = float(rng.randint(-(1 << 62), 1 << 62))
        doubles.append(value)
    for value in doubles:
        if value != value or value in (float("inf"), float("-inf")) or value == 0:
            continue
        bits = struct.unpack("<Q", struct.pack("<d", value))[0]
        try:
            expected = wire_decimal(Decimal(value))
        except decimal.InvalidOperation:
            continue
        out.write(f"{bits:016x}\t{expected}\n")


# ---- character sets -----------------------------------------------------------------

# The character set that each VARNLocale's system locale (wide text) and iconv
# name (UTF-16 text) denote, as Python codec names. CP874 (35) is read with the
# th_TH (TIS-620) locale, and its extra characters (euro, quotes, no-break
# space) through its iconv name, so together they give all of CP874.
WIDE_CODECS = {1: "latin-1", 3: "latin-1", 4: "iso8859-2", 7: "iso8859-5", 8: "iso8859-6", 9: "iso8859-7",
               10: "iso8859-8", 11: "iso8859-9", 15: "iso8859-13", 16: "iso8859-14", 17: "iso8859-15",
               19: "iso8859-6", 20: "iso8859-5", 21: "iso8859-7", 22: "iso8859-8", 23: "tis-620",
               24: "latin-1", 25: "iso8859-2", 28: "iso8859-9", 30: "iso8859-13", 31: "iso8859-14",
               32: "iso8859-15", 35: "cp874", 37: "cp1251", 41: "cp1255"}
UTF16_CODECS = {1: "ascii", 3: "latin-1", 4: "iso8859-2", 5: "iso8859-3", 6: "iso8859-4", 7: "iso8859-5",
                8: "iso8859-6", 9: "iso8859-7", 10: "iso8859-8", 11: "iso8859-9", 12: "iso8859-10",
                13: "iso8859-11", 15: "iso8859-13", 16: "iso8859-14", 17: "iso8859-15", 18: "iso8859-16",
                19: "iso8859-6", 20: "iso8859-5", 21: "iso8859-7", 22: "iso8859-8", 24: "latin-1",
                25: "iso8859-2", 26: "iso8859-3", 27: "iso8859-4", 28: "iso8859-9", 29: "iso8859-10",
                30: "iso8859-13", 31: "iso8859-14", 32: "iso8859-15", 33: "iso8859-16", 34: "cp866",
                35: "cp874", 36: "cp1250", 37: "cp1251", 38: "cp1252", 39: "cp1253", 40: "cp1254",
                41: "cp1255", 42: "cp1256", 43: "cp1257", 44: "cp1258"}


def write_charsets(out, codecs):
    for value, codec in sorted(codecs.items()):
        points = []
        for byte in range(0x80, 0x100):
            try:
                points.append(ord(bytes([byte]).decode(codec)))
            except UnicodeDecodeError:
                points.append(-1)
            # TIS-620 itself leaves 0x80-0x9F empty; Python's codec fills
            # them with the C1 controls.
            if codec == "tis-620" and byte < 0xA0:
                points[-1] = -1
        out.write(f"{value} {codec}\t{' '.join(map(str, points))}\n")


# ---- calendar -------------------------------------------------------------------

HOROLOG_ZERO = datetime.date(1840, 12, 31)


def write_dates(out):
    first = (datetime.date(1, 1, 1) - HOROLOG_ZERO).days
    last = (datetime.date(9999, 12, 31) - HOROLOG_ZERO).days
    out.write(f"{first} {last}\n")
    day = datetime.date(1, 1, 1)
    one = datetime.timedelta(days=1)
    lines = []
    for _ in range(last - first + 1):
        lines.append(day.isoformat())
        if day.year < 9999 or day.month < 12 or day.day < 31:
            day += one
    out.write("\n".join(lines))
    out.write("\n")


def time_text(seconds, micro):
    span = datetime.timedelta(seconds=seconds, microseconds=micro)
    hours = span.days * 24 + span.seconds // 3600
    text = f"{hours:02d}:{span.seconds % 3600 // 60:02d}:{span.seconds % 60:02d}"
    if span.microseconds:
        text += f".{span.microseconds:06d}"
    return text


def write_times(out, rng, count):
    cases = [(0, 0), (3661, 0), (3661, 5), (86399, 999999), (86400, 0), (2147483647, 999999)]
    for _ in range(count):
        seconds = rng.choice([rng.randint(0, 86399), rng.randint(0, 2147483647)])
        micro = rng.choice([0, rng.randint(0, 999999)])
        cases.append((seconds, micro))
    for seconds, micro in cases:
        if seconds < 86400:
            moment = datetime.time(seconds // 3600, seconds % 3600 // 60, seconds % 60, micro)
            out.write(f"{seconds} {micro}\t{moment.isoformat()}\n")
        else:
            out.write(f"{seconds} {micro}\t{time_text(seconds, micro)}\n")


def write_timestamps(out, rng, count):
    epoch = datetime.datetime(1970, 1, 1)
    low = (datetime.datetime(1, 1, 1) - epoch) // datetime.timedelta(microseconds=1)
    high = (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999) - epoch) // datetime.timedelta(microseconds=1)
    micros = [0, -1, 1, low, high, 86400 * 10**6, -86400 * 10**6, -86400 * 10**6 + 1]
    for _ in range(count):
        micros.append(rng.choice([rng.randint(low, high), rng.randint(-10**13, 10**13),
                                  rng.randint(low, high) // 10**6 * 10**6]))
    for t in micros:
        encoded = t ^ (1 << 60)  # two's complement XOR, as a signed 64-bit value
        text = (epoch + datetime.timedelta(microseconds=t)).isoformat(" ")
        out.write(f"{encoded}\t{text}\n")


def main():
    out_dir = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int(os.environ.get("PANTU_ORACLE_SEED", "20240601"))
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    names = ["parse_decimal", "to_string", "to_integer", "to_integer_text", "parse_int", "to_double",
             "dates", "times", "timestamps", "to_decimal", "charset_wide", "charset_utf16"]
    files = {name: open(os.path.join(out_dir, name + ".txt.tmp"), "w") for name in names}
    write_parse_decimal(files["parse_decimal"], rng, 20000)
    write_pairs(files, rng, 20000)
    write_integer_texts(files, rng, 10000)
    write_dates(files["dates"])
    write_times(files["times"], rng, 5000)
    write_timestamps(files["timestamps"], rng, 20000)
    write_to_decimal(files["to_decimal"], rng, 20000)
    write_charsets(files["charset_wide"], WIDE_CODECS)
    write_charsets(files["charset_utf16"], UTF16_CODECS)
    for name, handle in files.items():
        handle.close()
        os.replace(os.path.join(out_dir, name + ".txt.tmp"), os.path.join(out_dir, name + ".txt"))
    print(f"oracle cases written to {out_dir} (seed {seed})")


if __name__ == "__main__":
    main()
