"""Type objects and constructors of the DB-API."""

import datetime
import time

Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*time.localtime(ticks)[:6])


class DBAPITypeObject:
    """Compares equal to every server type code of its group."""

    def __init__(self, name, *codes):
        self.name = name
        self.codes = frozenset(codes)

    def __eq__(self, other):
        if isinstance(other, DBAPITypeObject):
            return self is other
        return other in self.codes

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "<pantu type %s>" % self.name


# Server type codes of the description's type_code.
STRING = DBAPITypeObject("STRING", 1, 12, -1, -8, -9, -10)
BINARY = DBAPITypeObject("BINARY", -2, -3, -4)
NUMBER = DBAPITypeObject("NUMBER", -7, -6, -5, 2, 3, 4, 5, 6, 7, 8, 16)
DATETIME = DBAPITypeObject("DATETIME", 9, 10, 11, 91, 92, 93, 1091, 1092, 1093)
ROWID = DBAPITypeObject("ROWID", -11)
