"""Message header: 14 bytes in front of every message, in both directions.

    offset 0   4 bytes  body length (header not counted)
    offset 4   4 bytes  count: sequence number of the exchange
    offset 8   4 bytes  bits 0-30 statement id; bit 31 set when more chunks follow
    offset 12  2 bytes  message type: two ASCII letters, a sysio code, or the
                        status of a reply

All fields are little-endian and read unsigned.
"""

import struct

HEADER_SIZE = 14
HIGH_BIT = 0x80000000
STATEMENT_ID_MASK = 0x7FFFFFFF

_HEADER = struct.Struct("<IIIH")

# Sysio requests carry 0xC240 + code; their replies 0xCA00 + status.
SYSIO_REQUEST_BASE = 0xC240
SYSIO_REPLY_BASE = 0xCA00

PROTOCOL_VERSION = 67
PROTOCOL_MIN_VERSION_SUPPORTED = 61
COMPACT_DOUBLE_SUPPORT_PROTOCOL_VERSION = 65


def code(letters):
    """16-bit value of a two-letter message type ("Y0" -> 12377)."""
    raw = letters.encode("ascii") if isinstance(letters, str) else bytes(letters)
    if len(raw) != 2:
        raise ValueError("message type must be two bytes: %r" % (letters,))
    return raw[0] | (raw[1] << 8)


def type_name(value):
    """Readable name of a message-type value, for logs."""
    lo, hi = value & 0xFF, value >> 8
    if 0x20 < lo < 0x7F and 0x20 < hi < 0x7F:
        return chr(lo) + chr(hi)
    if SYSIO_REQUEST_BASE <= value < SYSIO_REQUEST_BASE + 0x100:
        return "sysio%d" % (value - SYSIO_REQUEST_BASE)
    return "0x%04X" % value


# Messages the client sends.
HS = code("HS")   # handshake
CN = code("CN")   # login
DC = code("DC")   # disconnect (count 0, no reply)
GI = code("GI")   # late SQL initialisation
TC = code("TC")   # commit
TR = code("TR")   # rollback
AN = code("AN")   # auto-commit on (no reply)
AF = code("AF")   # auto-commit off (no reply)
OE = code("OE")   # text of the last server error
Y9 = code("Y9")   # create a server object

# Gateway codes the server sends on its own initiative (count 0).
YQ = code("YQ")   # ping
Y4 = code("Y4")   # disconnect notice
Y5 = code("Y5")   # exception reply

# Sysio operation codes (message type 0xC240 + code).
SYSIO_VALUE_FUNCTION = 8
SYSIO_VALUE_CLASSMETHOD = 11
SYSIO_VOID_CLASSMETHOD = 12


def sysio_request_type(op):
    return SYSIO_REQUEST_BASE + op


def sysio_reply_type(status):
    return SYSIO_REPLY_BASE + status


def is_sysio_request(value):
    return SYSIO_REQUEST_BASE <= value < SYSIO_REQUEST_BASE + 0x100


def status_value(sqlcode):
    """Reply status as it sits in the 16-bit type field (-400 -> 0xFE70)."""
    return sqlcode & 0xFFFF


class Header:
    """Decoded header fields."""

    __slots__ = ("length", "count", "statement_id", "more", "type")

    def __init__(self, length=0, count=0, statement_id=0, more=False, type=0):
        self.length = length
        self.count = count
        self.statement_id = statement_id
        self.more = more
        self.type = type

    @classmethod
    def unpack(cls, raw):
        if len(raw) < HEADER_SIZE:
            raise ValueError("header needs %d bytes, got %d"
                             % (HEADER_SIZE, len(raw)))
        length, count, sid, mtype = _HEADER.unpack_from(raw)
        return cls(length, count, sid & STATEMENT_ID_MASK,
                   bool(sid & HIGH_BIT), mtype)

    def pack(self):
        sid = self.statement_id & STATEMENT_ID_MASK
        if self.more:
            sid |= HIGH_BIT
        return _HEADER.pack(self.length & 0xFFFFFFFF, self.count & 0xFFFFFFFF,
                            sid, self.type & 0xFFFF)

    def __repr__(self):
        return ("Header(length=%d, count=%d, statement_id=%d, more=%s, type=%s)"
                % (self.length, self.count, self.statement_id, self.more,
                   type_name(self.type)))


def pack_header(length, count, statement_id, mtype, more=False):
    return Header(length, count, statement_id, more, mtype).pack()


def build_message(mtype, count, body=b"", statement_id=0):
    return pack_header(len(body), count, statement_id, mtype) + bytes(body)


def chunk_message(mtype, count, body, statement_id, chunk_size):
    """The message as several chunks of at most chunk_size body bytes each.

    Every chunk has its own header; all but the last carry the high bit.
    """
    body = bytes(body)
    if chunk_size is None or chunk_size <= 0 or len(body) <= chunk_size:
        return [build_message(mtype, count, body, statement_id)]
    parts = []
    for start in range(0, len(body), chunk_size):
        piece = body[start:start + chunk_size]
        more = start + chunk_size < len(body)
        parts.append(pack_header(len(piece), count, statement_id, mtype, more)
                     + piece)
    return parts
