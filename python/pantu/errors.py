"""The DB-API exception hierarchy, and how a library failure is classified.

Every exception carries ``code`` (the library's error code, 0 for checks
made here), ``sqlcode`` (the SQLCODE when the text names one, else None) and
``text`` (the library's or the server's message, unchanged).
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

# SQLCODEs as the server reports them.
_BY_SQLCODE = {-1: ProgrammingError, -104: DataError, -110: OperationalError,
               -119: IntegrityError, -400: DatabaseError}

# The cursor's own checks and the texts servers give for common failures.
_BY_TEXT = [
    (re.compile(r"^(Cursor is closed|Connection not open|Connection is closed)"), InterfaceError),
    (re.compile(r"constraint failed|UNIQUE|NOT NULL constraint|FOREIGN KEY|CHECK constraint",
                re.I), IntegrityError),
    (re.compile(r"Value cannot be stored|datatype mismatch|too big|out of range|"
                r"Division by zero|Invalid number", re.I), DataError),
    (re.compile(r"database is locked|timed? ?out", re.I), OperationalError),
    (re.compile(r"no such (table|column|function)|syntax error|Parameter|parameter|"
                r"Unsupported|Missing value|Dictionary|dictionary|Not a query|Not an update|"
                r"non-query|Incorrect|Invalid|already exists|not exist|statement is empty|"
                r"Cannot use list|wrong arguments|Provide parameters|execute has not yet",
                re.I), ProgrammingError),
]

_SQLCODE = re.compile(r"SQLCODE:? *<?(-?\d+)")


def classify(code, text):
    """The exception (an instance) for a library failure."""
    match = _SQLCODE.search(text)
    sqlcode = int(match.group(1)) if match else None
    cls = None
    for codes, candidate in _BY_CODE:
        if code in codes:
            cls = candidate
    if cls is None and sqlcode is not None:
        cls = _BY_SQLCODE.get(sqlcode if sqlcode < 0 else -sqlcode)
    if cls is None:
        for pattern, candidate in _BY_TEXT:
            if pattern.search(text):
                cls = candidate
                break
    if cls is None:
        cls = InternalError if code == ERROR_SYSTEM else DatabaseError
    return cls(text, code, sqlcode)
