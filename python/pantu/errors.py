"""The DB-API exception hierarchy, and how a library failure is classified.

Every exception carries ``code`` (the library's error code, 0 for checks
made here), ``sqlcode`` (the server's SQLCODE when the server refused the
request, else None) and ``text`` (the library's or the server's message,
unchanged).

A failure the server reported takes its class from its SQLCODE, in the one
table SQLCODE_CLASSES below; the library's own failures (a broken link, a
bad argument, a conversion) take theirs from the library's error code.
"""

import re
from enum import IntEnum

from . import _pantu


class Warning(Exception):  # noqa: A001 - the DB-API name
    """Important warnings (not raised by this module)."""


class Error(Exception):
    """Base of every error of this module."""

    def __init__(self, text="", code=0, sqlcode=None):
        Exception.__init__(self, text)
        self.text = text
        self.code = code
        self.sqlcode = sqlcode

    def __str__(self):
        prefix = "[%d] " % self.code if self.code else ""
        return prefix + self.text


class InterfaceError(Error):
    """Misuse of the module itself: a closed connection or cursor."""


class DatabaseError(Error):
    """An error reported by or about the database."""


class DataError(DatabaseError):
    """A value that cannot be converted, stored or represented."""


class OperationalError(DatabaseError):
    """The link to the server failed, timed out or was closed."""


class IntegrityError(DatabaseError):
    """A constraint refused the change."""


class InternalError(DatabaseError):
    """The library or the server is in a state it should not be in."""


class ProgrammingError(DatabaseError):
    """A wrong statement, wrong arguments, an unknown table or column."""


class NotSupportedError(DatabaseError):
    """A feature the library or the server does not offer."""


CLASSES = {c.__name__: c for c in (
    Warning, Error, InterfaceError, DatabaseError, DataError, OperationalError,
    IntegrityError, InternalError, ProgrammingError, NotSupportedError)}

# The library's error codes (from the header, through the extension) and
# the class each family of them raises: first to last code of a family.
ErrorCode = IntEnum("ErrorCode", _pantu.ERROR_CODES)
ERROR_GENERAL, ERROR_SYSTEM, ERROR_UNIMPL = ErrorCode.ERROR_GENERAL, ErrorCode.ERROR_SYSTEM, ErrorCode.ERROR_UNIMPL
ERROR_CONNECTION_CLOSED = ErrorCode.ERROR_CONNECTION_CLOSED


def _family(first, last):
    return range(ErrorCode[first], ErrorCode[last] + 1)


_BY_CODE = [
    (_family("ERROR_SERVER_TIMEOUT", "ERROR_LINK_FAILURE"), OperationalError),       # communication link
    (_family("ERROR_CONNECTION_CLOSED", "ERROR_CONNECTION_CLOSED"), InterfaceError),  # connection closed
    (_family("ERROR_BAD_ARG", "ERROR_UNTERM_ARG"), ProgrammingError),                 # arguments
    (_family("ERROR_NUM", "ERROR_INF_TO_INT"), DataError),                            # numbers and decimals
    (_family("ERROR_OLD_PROTOCOL", "ERROR_UNIMPL"), NotSupportedError),  # protocol, 8-bit server, unimplemented
    (_family("ERROR_UNKNOWN", "ERROR_UNKNOWN"), DatabaseError),                       # unknown
    (_family("ERROR_NOT_LIST", "ERROR_COMP_DOUBLE"), DataError),                      # list contents
    (_family("ERROR_MESSAGE_TYPE", "ERROR_MESSAGE_TOO_LARGE"), OperationalError),     # messages
    (_family("ERROR_BUFFER_TOO_SMALL", "ERROR_MEMORY_NREALLOC"), InternalError),      # buffers
]

# The class of a failure the server reported, by its SQLCODE; any SQLCODE
# not listed is a DatabaseError.
SQLCODE_CLASSES = {
    -1: ProgrammingError,     # the statement cannot be prepared: syntax, unknown table, column or function
    -2: ProgrammingError,     # the values sent do not fit the statement's markers or the procedure's arguments
    -104: DataError,          # a value the database cannot take: out of range, wrong type, not a number
    -110: OperationalError,   # the database stayed locked
    -111: OperationalError,   # the statement ran past its time limit, or its session ended
    -119: IntegrityError,     # a constraint refused the change: UNIQUE, NOT NULL, FOREIGN KEY, CHECK
    -400: DatabaseError,      # any other failure of the server
    -417: OperationalError,   # the login was refused
}

# The library's own checks, which carry no code of a family above.
_BY_TEXT = [
    (re.compile(r"^(Cursor is closed|Connection not open|Connection is closed)"), InterfaceError),
    (re.compile(r"Invalid number|out of range", re.I), DataError),
    (re.compile(r"Parameter|parameter|Unsupported|Missing value|Dictionary|dictionary|"
                r"Not a query|Not an update|non-query|Incorrect|Invalid|statement is empty|"
                r"Cannot use list|wrong arguments|Provide parameters|execute has not yet",
                re.I), ProgrammingError),
]


def sqlcode_class(sqlcode):
    """The exception class of a failure the server reported with `sqlcode`."""
    return SQLCODE_CLASSES.get(sqlcode, DatabaseError)


def classify(code, text, sqlcode=0):
    """The exception (an instance) for a library failure; `sqlcode` is the
    server's SQLCODE of it, 0 when the server had no part."""
    sqlcode = sqlcode or None
    cls = None
    for codes, candidate in _BY_CODE:
        if code in codes:
            cls = candidate
    if cls is None and sqlcode is not None:
        cls = sqlcode_class(sqlcode)
    if cls is None:
        for pattern, candidate in _BY_TEXT:
            if pattern.search(text):
                cls = candidate
                break
    if cls is None:
        cls = InternalError if code == ERROR_SYSTEM else DatabaseError
    return cls(text, code, sqlcode)


# A failed set of an executemany, as the library answers it:
# "Batch Row <set> [ SQLCODE: <<sqlcode>>:<the server's message>]".
_BATCH_ROW = re.compile(r"Batch Row (\d+) \[ SQLCODE: <(-?\d+)>:")


def batch_failure(results):
    """The exception for a batch some of whose sets failed (`results`, the
    per-set answers: counts, or the text of a failed set), or None when
    every set worked. Its class and ``sqlcode`` are the first failed set's;
    ``batch_results`` holds `results`."""
    failed = [r for r in results if isinstance(r, str)]
    if not failed:
        return None
    match = _BATCH_ROW.match(failed[0])
    sqlcode = (int(match.group(2)) or None) if match else None
    cls = sqlcode_class(sqlcode)
    e = cls("%d of %d parameter sets failed; the first: %s" % (len(failed), len(results), failed[0]),
            0, sqlcode)
    e.batch_results = results
    return e
