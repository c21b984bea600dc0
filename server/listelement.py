"""List element codec: the byte format of every value inside a message body.

An element is a length prefix, a type byte and data.  Three prefix forms exist
(n = number of data bytes):

    short   n + 1 <= 254          byte 0 = n + 2, byte 1 = type, data
    medium  254 < n + 1 <= 65535  00, 16-bit n + 1, type, data
    long    n + 1 > 65535         00 00 00, 32-bit n + 1, type, data
    undefined                     the single byte 01

All integers are little-endian.  A list is elements laid end to end with no
count and no terminator.

This module is written independently of the C++ library on purpose: the
server is the other side of the wire, so an encoding fault on either side
shows up as a disagreement instead of being hidden by shared code.  Every
length read here is checked against the bytes actually present.
"""

import decimal
import math
import struct

# Type bytes.
ITEM_PLACEHOLDER = 0
ITEM_BYTES = 1
ITEM_UNICODE = 2
ITEM_POSINT = 4
ITEM_NEGINT = 5
ITEM_POSNUM = 6
ITEM_NEGNUM = 7
ITEM_DOUBLE = 8
ITEM_COMPACT_DOUBLE = 9
ITEM_OREF_BYTES = 25
ITEM_OREF_UNICODE = 26
ITEM_UNDEF = 255  # reported for the one-byte undefined element, never written

# Added to an argument's type byte when the caller passes it by reference.
BY_REFERENCE = 32

KNOWN_TYPES = frozenset((
    ITEM_PLACEHOLDER, ITEM_BYTES, ITEM_UNICODE, ITEM_POSINT, ITEM_NEGINT,
    ITEM_POSNUM, ITEM_NEGNUM, ITEM_DOUBLE, ITEM_COMPACT_DOUBLE,
    ITEM_OREF_BYTES, ITEM_OREF_UNICODE))

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
UINT64_MAX = (1 << 64) - 1

# The character set a connection announced as "Unicode" stores 8-bit text as
# code points U+0000..U+00FF, one byte each.
UNICODE = None


class ListFormatError(ValueError):
    """A byte run that is not a well-formed list element."""


# --------------------------------------------------------------------------
# Writing


def prefix(n, type_byte):
    """Length prefix and type byte for an element with n data bytes."""
    if n < 0:
        raise ValueError("negative element length")
    if n + 1 <= 254:
        return bytes((n + 2, type_byte))
    if n + 1 <= 0xFFFF:
        return b"\x00" + struct.pack("<H", n + 1) + bytes((type_byte,))
    if n + 1 > 0xFFFFFFFF:
        raise ValueError("element too large: %d bytes" % n)
    return b"\x00\x00\x00" + struct.pack("<I", n + 1) + bytes((type_byte,))


def element(type_byte, data=b""):
    return prefix(len(data), type_byte) + bytes(data)


UNDEFINED = b"\x01"
NULL = b"\x02\x01"          # also the empty string
SQL_EMPTY_STRING = b"\x03\x01\x00"
ZERO = b"\x02\x04"


def _positive_int_bytes(v):
    """Fewest low-order bytes that keep the top bit of the last one clear."""
    if v == 0:
        return b""
    n = 1
    while v >= 1 << (8 * n - 1):
        n += 1
    return v.to_bytes(n, "little")


def _negative_int_bytes(v):
    """Fewest low-order bytes whose dropped high bytes are all FF."""
    n = 0
    while v < -(1 << (8 * n)):
        n += 1
    return (v & ((1 << (8 * n)) - 1)).to_bytes(n, "little") if n else b""


def encode_int(v):
    """Integer element; unsigned 64-bit values travel as the same bits signed."""
    v = int(v)
    if v > INT64_MAX:
        if v > UINT64_MAX:
            raise OverflowError("integer out of 64-bit range: %d" % v)
        v -= 1 << 64
    if v < INT64_MIN:
        raise OverflowError("integer out of 64-bit range: %d" % v)
    if v >= 0:
        return element(ITEM_POSINT, _positive_int_bytes(v))
    return element(ITEM_NEGINT, _negative_int_bytes(v))


def encode_bool(v):
    return encode_int(1 if v else 0)


def _round_away(mantissa, dropped_digits):
    """Drop the given trailing digit string, rounding half away from zero."""
    if dropped_digits and dropped_digits[0] >= "5":
        return mantissa + (1 if mantissa >= 0 else -1)
    return mantissa


def normalise_decimal(value):
    """(mantissa, exponent) with a 64-bit mantissa and an 8-bit exponent.

    Accepts a decimal.Decimal, an int, or a (mantissa, exponent) pair.  Digits
    that do not fit are dropped with rounding half away from zero; an exponent
    above 127 is absorbed into the mantissa when it fits, else OverflowError.
    """
    if isinstance(value, tuple):
        mantissa, exponent = int(value[0]), int(value[1])
    else:
        d = decimal.Decimal(value)
        if not d.is_finite():
            raise ValueError("not a finite decimal: %s" % d)
        sign, digits, exponent = d.as_tuple()
        mantissa = int("".join(map(str, digits)) or "0")
        if sign:
            mantissa = -mantissa
    if mantissa == 0:
        return 0, 0
    negative = mantissa < 0
    digits = str(abs(mantissa))
    # Keep at most 19 digits, then one fewer while the value leaves 64 bits.
    keep = min(len(digits), 19)
    while True:
        kept = int(digits[:keep])
        rounded = _round_away(kept, digits[keep:])
        limit = -INT64_MIN if negative else INT64_MAX
        if rounded <= limit:
            break
        keep -= 1
    exponent += len(digits) - keep
    mantissa = -rounded if negative else rounded
    if exponent < -128:
        shift = -128 - exponent
        text = str(abs(mantissa))
        if shift > len(text):
            return 0, 0
        kept = int(text[:len(text) - shift] or "0")
        kept = _round_away(kept, text[len(text) - shift:])
        if kept == 0:
            return 0, 0
        mantissa = -kept if negative else kept
        exponent = -128
    if exponent > 127:
        scaled = mantissa * 10 ** (exponent - 127)
        if not INT64_MIN <= scaled <= INT64_MAX:
            raise OverflowError("decimal out of range")
        mantissa, exponent = scaled, 127
    return mantissa, exponent


def encode_decimal(value):
    mantissa, exponent = normalise_decimal(value)
    if mantissa == 0:
        return ZERO
    exp_byte = struct.pack("<b", exponent)
    if mantissa > 0:
        return element(ITEM_POSNUM, exp_byte + _positive_int_bytes(mantissa))
    return element(ITEM_NEGNUM, exp_byte + _negative_int_bytes(mantissa))


def _single_bits_if_exact(v):
    """The 4 bytes of v as a single when that loses nothing, else None."""
    if math.isnan(v):
        return None
    try:
        packed = struct.pack("<f", v)
    except OverflowError:
        return None
    return packed if struct.unpack("<f", packed)[0] == v else None


def encode_double(v, compact=False):
    v = float(v)
    if not compact:
        return element(ITEM_DOUBLE, struct.pack("<d", v))
    single = _single_bits_if_exact(v)
    if single is not None:
        type_byte, data = ITEM_DOUBLE, single
    else:
        type_byte, data = ITEM_COMPACT_DOUBLE, struct.pack("<d", v)
    # The least significant bytes come first; zero ones carry no information.
    return element(type_byte, data.lstrip(b"\x00"))


def encode_bytes(data, oref=False):
    return element(ITEM_OREF_BYTES if oref else ITEM_BYTES, bytes(data))


def _narrow_with_zero(text, codec):
    out = bytearray()
    for ch in text:
        try:
            out += ch.encode(codec)
        except UnicodeEncodeError:
            out.append(0)
    return bytes(out)


def encode_text(text, codec=UNICODE, oref=False):
    """A string element as the server writes text for a client.

    For a Unicode server, text of code points up to U+00FF goes as 8-bit bytes
    and anything else as UTF-16 units.  For an 8-bit server (codec names the
    Python codec of its character set) the text is narrowed to that set,
    characters it cannot hold becoming the byte 0.
    """
    if codec is UNICODE:
        try:
            return element(ITEM_OREF_BYTES if oref else ITEM_BYTES,
                           text.encode("latin-1"))
        except UnicodeEncodeError:
            return element(ITEM_OREF_UNICODE if oref else ITEM_UNICODE,
                           text.encode("utf-16-le", "surrogatepass"))
    if all(ord(c) <= 0x7F for c in text):
        data = text.encode("ascii")
    else:
        data = _narrow_with_zero(text, codec)
    return element(ITEM_OREF_BYTES if oref else ITEM_BYTES, data)


def encode_ascii(text):
    """An 8-bit string element holding ASCII (or Latin-1) text as is."""
    return element(ITEM_BYTES, text.encode("latin-1"))


class Oref(str):
    """Decimal text of a server object reference (an object-reference element)."""


def encode_value(value, codec=UNICODE, compact=False):
    """Encode a Python value the natural way (used for replies)."""
    if value is None:
        return NULL
    if isinstance(value, bool):
        return encode_bool(value)
    if isinstance(value, int):
        return encode_int(value)
    if isinstance(value, float):
        return encode_double(value, compact)
    if isinstance(value, decimal.Decimal):
        return encode_decimal(value)
    if isinstance(value, Oref):
        return encode_text(value, codec, oref=True)
    if isinstance(value, str):
        return encode_text(value, codec)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return encode_bytes(value)
    if isinstance(value, (list, tuple)):
        return b"".join(encode_value(v, codec, compact) for v in value)
    raise TypeError("cannot encode %r as a list element" % (value,))


def encode_list(values, codec=UNICODE, compact=False):
    return b"".join(encode_value(v, codec, compact) for v in values)


# --------------------------------------------------------------------------
# Reading


class Element:
    """One decoded element: its type, data bytes and where it sits."""

    __slots__ = ("type", "data", "by_reference", "offset", "end")

    def __init__(self, type_byte, data, by_reference, offset, end):
        self.type = type_byte
        self.data = data
        self.by_reference = by_reference
        self.offset = offset
        self.end = end

    @property
    def is_null(self):
        return (self.type in (ITEM_PLACEHOLDER, ITEM_UNDEF)
                or (self.type == ITEM_BYTES and not self.data))

    def __repr__(self):
        return "Element(type=%d, data=%s%s)" % (
            self.type, bytes(self.data).hex(),
            ", by_reference" if self.by_reference else "")


def read_element(buf, offset=0, end=None):
    """Decode the element at offset; never reads outside buf[offset:end]."""
    if end is None:
        end = len(buf)
    if offset >= end:
        raise ListFormatError("no element at offset %d" % offset)
    first = buf[offset]
    if first == 1:
        return Element(ITEM_UNDEF, b"", False, offset, offset + 1)
    if first >= 2:
        type_pos, data_len = offset + 1, first - 2
    else:
        if offset + 3 > end:
            raise ListFormatError("truncated medium prefix at %d" % offset)
        length = buf[offset + 1] | (buf[offset + 2] << 8)
        if length:
            type_pos = offset + 3
        else:
            if offset + 7 > end:
                raise ListFormatError("truncated long prefix at %d" % offset)
            length = struct.unpack_from("<I", buf, offset + 3)[0]
            if length == 0:
                raise ListFormatError("long element of length 0 at %d" % offset)
            type_pos = offset + 7
        data_len = length - 1
    data_start = type_pos + 1
    data_end = data_start + data_len
    if data_end > end:
        raise ListFormatError(
            "element at %d claims %d data bytes, only %d present"
            % (offset, data_len, max(0, end - data_start)))
    type_byte = buf[type_pos]
    by_reference = False
    if type_byte not in KNOWN_TYPES and type_byte - BY_REFERENCE in KNOWN_TYPES:
        type_byte -= BY_REFERENCE
        by_reference = True
    return Element(type_byte, bytes(buf[data_start:data_end]), by_reference,
                   offset, data_end)


def iter_elements(buf, offset=0, end=None):
    if end is None:
        end = len(buf)
    while offset < end:
        e = read_element(buf, offset, end)
        yield e
        offset = e.end


def decode_int_data(type_byte, data):
    if len(data) > 8:
        raise ListFormatError("integer of %d bytes" % len(data))
    v = int.from_bytes(data, "little")
    if type_byte == ITEM_NEGINT:
        v -= 1 << (8 * len(data))  # high bytes are all FF
    return v


def decode_double_data(type_byte, data):
    if len(data) > 8:
        raise ListFormatError("double of %d bytes" % len(data))
    if not data:
        return 0.0
    if len(data) == 8:
        return struct.unpack("<d", data)[0]
    # Dropped bytes were the low-order zeros: put the kept ones at the top.
    word = int.from_bytes(data, "little") << (8 * (8 - len(data)))
    if type_byte == ITEM_COMPACT_DOUBLE:
        return struct.unpack("<d", word.to_bytes(8, "little"))[0]
    return float(struct.unpack("<f", (word >> 32).to_bytes(4, "little"))[0])


def decode_decimal_data(type_byte, data):
    """(mantissa, exponent) of a decimal element."""
    if not data:
        raise ListFormatError("decimal without exponent byte")
    exponent = struct.unpack("<b", data[:1])[0]
    int_type = ITEM_POSINT if type_byte == ITEM_POSNUM else ITEM_NEGINT
    return decode_int_data(int_type, data[1:]), exponent


def decode_text_data(type_byte, data, codec=UNICODE):
    if type_byte in (ITEM_BYTES, ITEM_OREF_BYTES):
        return bytes(data).decode("latin-1" if codec is UNICODE else codec,
                                  "replace")
    if type_byte in (ITEM_UNICODE, ITEM_OREF_UNICODE):
        if data == b"\x00":
            return ""
        if len(data) % 2:
            raise ListFormatError("UTF-16 text of odd length %d" % len(data))
        return bytes(data).decode("utf-16-le", "surrogatepass")
    raise ListFormatError("element type %d is not text" % type_byte)


def decode_units(e):
    """The code units of a text element (bytes count as units 0..255).

    Used for scrambled credentials, whose units need not form valid UTF-16.
    """
    if e.type in (ITEM_BYTES, ITEM_OREF_BYTES):
        return list(e.data)
    if e.type in (ITEM_UNICODE, ITEM_OREF_UNICODE):
        if e.data == b"\x00":
            return []
        if len(e.data) % 2:
            raise ListFormatError("UTF-16 text of odd length %d" % len(e.data))
        return list(struct.unpack("<%dH" % (len(e.data) // 2), e.data))
    if e.is_null:
        return []
    raise ListFormatError("element type %d is not text" % e.type)


def decode_value(e, codec=UNICODE):
    """The natural Python value of an element.

    null and undefined -> None; integers -> int; decimals -> decimal.Decimal;
    doubles -> float; text -> str (Oref for object references).
    """
    t = e.type
    if e.is_null:
        return None
    if t in (ITEM_POSINT, ITEM_NEGINT):
        return decode_int_data(t, e.data)
    if t in (ITEM_POSNUM, ITEM_NEGNUM):
        m, x = decode_decimal_data(t, e.data)
        return decimal.Decimal(m).scaleb(x, decimal.Context(prec=40))
    if t in (ITEM_DOUBLE, ITEM_COMPACT_DOUBLE):
        return decode_double_data(t, e.data)
    if t in (ITEM_BYTES, ITEM_UNICODE):
        return decode_text_data(t, e.data, codec)
    if t in (ITEM_OREF_BYTES, ITEM_OREF_UNICODE):
        return Oref(decode_text_data(t, e.data, codec))
    raise ListFormatError("unknown element type %d" % t)


def decode_plain_values(buf, offset, count, codec=UNICODE):
    """``count`` plain values from ``offset`` in one pass: integers, doubles,
    text and nulls in short elements, each as ``decode_value`` gives
    it, with "" for the SQL empty string (a lone byte 0).

    Returns (values, offset after them), or None as soon as an element is of
    any other kind or form (decimals, references, undefined,
    longer prefixes, anything malformed or cut short): the caller's careful
    reader then reads the same bytes again and names what is wrong. Batches
    of parameter sets are decoded here, where the careful reader's cost per
    element would outweigh running the statement."""
    out = []
    append = out.append
    end = len(buf)
    text_codec = "latin-1" if codec is UNICODE else codec
    from_bytes = int.from_bytes
    unpack_double = struct.Struct("<d").unpack_from
    for _ in range(count):
        if offset + 1 >= end:
            return None
        first = buf[offset]
        t = buf[offset + 1]
        if first < 2:  # undefined, or a longer prefix
            return None
        start, stop = offset + 2, offset + first
        if stop > end:
            return None
        if t == ITEM_POSINT and first <= 10:
            append(from_bytes(buf[start:stop], "little"))
        elif t == ITEM_NEGINT and first <= 10:
            append(from_bytes(buf[start:stop], "little") - (1 << (8 * (first - 2))))
        elif t == ITEM_BYTES:
            if first == 2:
                append(None)  # the null element
            elif first == 3 and buf[start] == 0:
                append("")
            else:
                append(buf[start:stop].decode(text_codec, "replace"))
        elif t == ITEM_UNICODE and first % 2 == 0:
            append(buf[start:stop].decode("utf-16-le", "surrogatepass"))
        elif t == ITEM_UNICODE and first == 3 and buf[start] == 0:
            append("")
        elif t == ITEM_DOUBLE and first == 10:
            append(unpack_double(buf, start)[0])
        elif (t == ITEM_DOUBLE or t == ITEM_COMPACT_DOUBLE) and first <= 10:
            append(decode_double_data(t, buf[start:stop]))
        else:
            return None
        offset = stop
    return out, offset


def decode_list(buf, codec=UNICODE):
    return [decode_value(e, codec) for e in iter_elements(buf)]


class ListReader:
    """Sequential reader over a message body with typed accessors."""

    def __init__(self, buf, codec=UNICODE):
        self.buf = bytes(buf)
        self.offset = 0
        self.codec = codec

    def at_end(self):
        return self.offset >= len(self.buf)

    def next_element(self):
        e = read_element(self.buf, self.offset)
        self.offset = e.end
        return e

    def next_value(self):
        return decode_value(self.next_element(), self.codec)

    def read_int(self, default=None):
        if self.at_end() and default is not None:
            return default
        e = self.next_element()
        if e.is_null:
            return 0
        if e.type in (ITEM_POSINT, ITEM_NEGINT):
            return decode_int_data(e.type, e.data)
        if e.type in (ITEM_BYTES, ITEM_UNICODE):
            text = decode_text_data(e.type, e.data, self.codec).strip()
            try:
                return int(text)
            except ValueError:
                raise ListFormatError("expected an integer, got %r" % text)
        raise ListFormatError("expected an integer, got type %d" % e.type)

    def read_text(self, default=None):
        if self.at_end() and default is not None:
            return default
        e = self.next_element()
        if e.is_null:
            return ""
        if e.type in (ITEM_POSINT, ITEM_NEGINT):
            return str(decode_int_data(e.type, e.data))
        return decode_text_data(e.type, e.data, self.codec)

    def read_bytes(self, default=None):
        if self.at_end() and default is not None:
            return default
        return self.next_element().data
