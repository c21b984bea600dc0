"""Strict reading of a request's body: each element must have the type its
field needs, every field must be there and nothing may follow the last one.
A request that breaks this raises Malformed, an SqlError the handlers answer
like any other failed statement."""

import decimal

from . import listelement as le
from . import sql
from .sql import SqlError

_TYPE_NAMES = {
    le.ITEM_PLACEHOLDER: "a placeholder", le.ITEM_BYTES: "8-bit text",
    le.ITEM_UNICODE: "UTF-16 text", le.ITEM_POSINT: "an integer",
    le.ITEM_NEGINT: "an integer", le.ITEM_POSNUM: "a decimal",
    le.ITEM_NEGNUM: "a decimal", le.ITEM_DOUBLE: "a double",
    le.ITEM_COMPACT_DOUBLE: "a double", le.ITEM_OREF_BYTES: "an object reference",
    le.ITEM_OREF_UNICODE: "an object reference", le.ITEM_UNDEF: "undefined",
}


def _describe_element(e):
    if e.type == le.ITEM_BYTES and not e.data:
        return "null"
    name = _TYPE_NAMES.get(e.type, "type %d" % e.type)
    return name + (" passed by reference" if e.by_reference else "")


class Malformed(SqlError):
    def __init__(self, request_name, text, label=None):
        SqlError.__init__(self, sql.SQLCODE_GENERAL, "Malformed %s: %s" % (
            label or "%s request" % request_name, text))


class Fields:
    """Strict sequential reading of a request body."""

    def __init__(self, session, request, label=None):
        self.reader = le.ListReader(request.body, session.codec)
        self.name = request.type_name
        self.label = label
        self.codec = session.codec

    def malformed(self, text):
        return Malformed(self.name, text, self.label)

    def element(self, field):
        if self.reader.at_end():
            raise self.malformed("it ends before the %s" % field)
        try:
            return self.reader.next_element()
        except le.ListFormatError as e:
            raise self.malformed("the %s is not a list element (%s)"
                                 % (field, e))

    def _wrong(self, field, wanted, e):
        return self.malformed("the %s must be %s, not %s"
                              % (field, wanted, _describe_element(e)))

    def int(self, field):
        e = self.element(field)
        if e.type not in (le.ITEM_POSINT, le.ITEM_NEGINT) or e.by_reference:
            raise self._wrong(field, "an integer", e)
        try:
            return le.decode_int_data(e.type, e.data)
        except le.ListFormatError as x:
            raise self.malformed("the %s: %s" % (field, x))

    def text(self, field):
        e = self.element(field)
        if e.type not in (le.ITEM_BYTES, le.ITEM_UNICODE) or e.by_reference:
            raise self._wrong(field, "text", e)
        try:
            return le.decode_text_data(e.type, e.data, self.codec)
        except le.ListFormatError as x:
            raise self.malformed("the %s: %s" % (field, x))

    def text_or_null(self, field):
        """Text where the client writes an empty string as a null element."""
        e = self.element(field)
        if e.type == le.ITEM_BYTES and not e.data and not e.by_reference:
            return ""
        self.reader.offset = e.offset
        return self.text(field)

    def null(self, field):
        e = self.element(field)
        if e.type != le.ITEM_BYTES or e.data or e.by_reference:
            raise self._wrong(field, "null", e)

    def value(self, field):
        """A parameter value as it is bound."""
        e = self.element(field)
        if e.by_reference or e.type in (le.ITEM_OREF_BYTES,
                                        le.ITEM_OREF_UNICODE):
            raise self._wrong(field, "a plain value", e)
        if e.type == le.ITEM_BYTES and e.data == b"\x00":
            return ""  # the SQL empty string
        try:
            v = le.decode_value(e, self.codec)
        except le.ListFormatError as x:
            raise self.malformed("the %s: %s" % (field, x))
        if isinstance(v, decimal.Decimal):
            return sql.bindable_decimal(v)
        return v

    def set_counts(self, least, allow_batch, refusal, empty_batch=True):
        """The number of parameter sets and of values in each, checked
        against the bytes left: every value takes at least one byte, so a
        count that cannot fit is refused before anything is built for it."""
        sets = self.int("number of parameter sets")
        if sets < least or (sets != 1 and not allow_batch):
            raise self.malformed(refusal % sets)
        count = self.int("number of parameters")
        if not 0 <= count <= 32766:
            raise self.malformed("parameter count %d is out of range" % count)
        room = len(self.reader.buf) - self.reader.offset
        if (count == 0 and sets > 1 and not empty_batch) or sets * count > room:
            raise self.malformed("%d sets of %d values do not fit in the %d "
                                 "bytes left" % (sets, count, room))
        return sets, count

    def end(self):
        if not self.reader.at_end():
            raise self.malformed("%d bytes follow the last field"
                                 % (len(self.reader.buf) - self.reader.offset))
