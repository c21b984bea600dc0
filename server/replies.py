"""What a handler answers, and how the values of a reply are encoded for the
session: the one place every family of messages builds its replies."""

from . import listelement as le


class Reply:
    """What a handler answers: a message type (or status) and a body.

    close_after ends the session once the reply is sent (a refused login).
    """

    __slots__ = ("type", "body", "close_after")

    def __init__(self, mtype=0, body=b"", close_after=False):
        self.type = mtype
        self.body = bytes(body)
        self.close_after = close_after


def reply(session, mtype=0, values=(), close_after=False):
    body = b"".join(encode(session, v) for v in values)
    return Reply(mtype, body, close_after)


def reply_of(session, mtype, values):
    """A reply whose body is the given values, encoded for the session."""
    return reply(session, mtype, values)


class Encoded(bytes):
    """Bytes that are already list elements (unlike a bytes value, which is
    encoded as one 8-bit element)."""


SQL_EMPTY = Encoded(le.SQL_EMPTY_STRING)


def encode(session, value):
    if isinstance(value, Encoded):
        return value
    return le.encode_value(value, session.codec, session.compact_double)

