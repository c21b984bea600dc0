"""SQL on SQLite for the statement messages: marker translation, statement
classification, column metadata, type codes and value conversion.

Every statement the SQL messages run goes through two functions of
database.SessionDatabase: `execute` (runs it with bound parameters) and
`describe` (compiles it without running it, for its column metadata).
Parameter values are always bound, never written into the SQL text.

Column metadata needs the declared type, table and origin column of each
result column, which the sqlite3 module does not expose.  They are read
through ctypes from the SQLite library the sqlite3 module itself uses, on the
session's own connection (so uncommitted tables of the session are seen, and
an authorizer set on the connection applies).  Where that library cannot be
reached safely the server still works, with every column reported as VARCHAR.
"""

import ctypes
import ctypes.util
import datetime
import decimal
import functools
import logging
import os
import re
import sqlite3
import sys

from . import listelement as le

log = logging.getLogger("server")

# ----------------------------------------------------------------- errors

# SQLCODEs the server reports for SQL failures; a client classes a failure
# by them, never by its text.
SQLCODE_COMPILE = -1        # the statement could not be prepared (syntax, unknown table or column)
SQLCODE_PARAMETERS = -2     # the values sent do not fit the statement's markers or the procedure's arguments
SQLCODE_VALUE = -104        # a value SQLite cannot take or hold (range, encoding, NaN)
SQLCODE_LOCKED = -110       # the database stayed locked
SQLCODE_INTERRUPTED = -111  # the statement ran past its time limit, or its session ended
SQLCODE_CONSTRAINT = -119   # a constraint refused the change
SQLCODE_GENERAL = -400      # anything else, and malformed requests

SQLITE_BUSY, SQLITE_LOCKED, SQLITE_INTERRUPT, SQLITE_CONSTRAINT = 5, 6, 9, 19
SQLITE_TOOBIG, SQLITE_MISMATCH, SQLITE_RANGE = 18, 20, 25


class SqlError(Exception):
    """A statement failure to report: SQLCODE and text."""

    def __init__(self, sqlcode, text):
        Exception.__init__(self, text)
        self.sqlcode = sqlcode
        self.text = text


def sqlcode_for(exc, compiling=False):
    """The SQLCODE and text of an exception raised by SQLite or by binding."""
    if isinstance(exc, SqlError):
        return exc.sqlcode, exc.text
    if isinstance(exc, (OverflowError, UnicodeError)):
        return SQLCODE_VALUE, "Value cannot be stored: %s" % exc
    code = getattr(exc, "sqlite_errorcode", None)
    primary = code & 0xFF if isinstance(code, int) else None
    if primary == SQLITE_CONSTRAINT or isinstance(exc, sqlite3.IntegrityError):
        return SQLCODE_CONSTRAINT, str(exc)
    if primary in (SQLITE_BUSY, SQLITE_LOCKED):
        return SQLCODE_LOCKED, str(exc)
    # The statement guard's stop arrives re-raised with its reason, without
    # SQLite's code.
    if primary == SQLITE_INTERRUPT or (isinstance(exc, sqlite3.OperationalError)
                                       and str(exc).startswith("interrupted")):
        return SQLCODE_INTERRUPTED, str(exc)
    if primary in (SQLITE_TOOBIG, SQLITE_MISMATCH, SQLITE_RANGE) or \
            isinstance(exc, sqlite3.DataError) or str(exc) == "integer overflow":
        return SQLCODE_VALUE, str(exc)
    if compiling:
        return SQLCODE_COMPILE, str(exc)
    return SQLCODE_GENERAL, str(exc)


# --------------------------------------------------------- SQL text

# One pass over the text: quoted strings and identifiers, comments, the
# client's numbered markers and bare question marks.
_TOKENS = re.compile(r"""
      (?P<quoted>'(?:[^']|'')*'|"(?:[^"]|"")*"|`(?:[^`]|``)*`|\[[^\]]*\])
    | (?P<comment>--[^\n]*|/\*.*?\*/)
    | (?P<qpar>:%qpar\((?P<n>[0-9]+)\))
    | (?P<mark>\?(?P<num>[0-9]*))
    """, re.VERBOSE | re.DOTALL | re.IGNORECASE)


def translate(text):
    """(SQLite text, number of markers) for the text the client sends.

    `:%qpar(n)` becomes `?n`; a bare `?` takes the number after the highest
    seen so far.  Markers inside quotes and comments are left alone.
    """
    out, pos, highest, count = [], 0, 0, 0
    for m in _TOKENS.finditer(text):
        if m.group("qpar") is None and m.group("mark") is None:
            continue
        out.append(text[pos:m.start()])
        pos = m.end()
        if m.group("qpar") is not None:
            n = int(m.group("n"))
        elif m.group("num"):
            n = int(m.group("num"))
        else:
            n = highest + 1
        if n < 1 or n > 32766:
            raise SqlError(SQLCODE_COMPILE, "Parameter marker number %d is "
                           "out of range" % n)
        highest = max(highest, n)
        count += 1
        out.append("?%d" % n)
    out.append(text[pos:])
    return "".join(out), count, highest


def restore_markers(text, render):
    """The text with each numbered marker `?n` (outside quotes and comments)
    replaced by render(n): a result column named after an expression shows
    what the client wrote rather than the server's markers."""
    out, pos = [], 0
    for m in _TOKENS.finditer(text):
        if m.group("mark") is None or not m.group("num"):
            continue
        out.append(text[pos:m.start()])
        out.append(render(int(m.group("num"))))
        pos = m.end()
    out.append(text[pos:])
    return "".join(out)


_BLANK = re.compile(r"\s+|--[^\n]*|/\*.*?\*/", re.DOTALL)
_WORD = re.compile(r"[A-Za-z_%][A-Za-z0-9_%$]*|.", re.DOTALL)


def _significant_words(text, n=2):
    """The first n words or symbols after leading blanks and comments."""
    words, pos = [], 0
    while len(words) < n and pos < len(text):
        m = _BLANK.match(text, pos)
        if m and m.end() > pos:
            pos = m.end()
            continue
        w = _WORD.match(text, pos)
        words.append(w.group(0).upper())
        pos = w.end()
    return words


_QUOTED = re.compile(r"""'(?:[^']|'')*'|"(?:[^"]|"")*"|`(?:[^`]|``)*`|\[[^\]]*\]""")
_QUERY_WORDS = ("SELECT", "VALUES")


def _words(text):
    """The words and symbols of the text past blanks and comments, quoted
    text as one (upper case)."""
    pos = 0
    while pos < len(text):
        m = _BLANK.match(text, pos)
        if m and m.end() > pos:
            pos = m.end()
            continue
        m = _QUOTED.match(text, pos) or _WORD.match(text, pos)
        yield m.group(0).upper()
        pos = m.end()


def _query_after(first, words):
    """Whether the statement that starts with `first` makes rows: SELECT,
    VALUES, or either in parentheses."""
    while first == "(":
        first = next(words, None)
    return first in _QUERY_WORDS


def _with_makes_rows(words):
    """Whether the statement after a WITH clause's definitions (the first
    token after a parenthesis closed back to the outermost level that is
    neither a comma nor AS) makes rows."""
    depth, closed = 0, False
    for w in words:
        if closed and w not in (",", "AS"):
            if w == "(":
                return _query_after(w, words)
            return w in _QUERY_WORDS
        closed = False
        if w == "(":
            depth += 1
        elif w == ")" and depth > 0:
            depth -= 1
            closed = depth == 0
    return False


def is_query(text):
    """A statement the client treats as a query: SELECT or VALUES, either in
    parentheses, or a WITH clause followed by one of these."""
    words = _words(text)
    first = next(words, None)
    if first == "WITH":
        return _with_makes_rows(words)
    return _query_after(first, words)


# Statements of the client's SQL dialect that SQLite has no syntax for.
# SET OPTION and SET TRANSACTION are accepted and change nothing (SQLite's
# transactions are serializable; its options are its own); START TRANSACTION
# is SQLite's BEGIN.
_SET_OPTION = re.compile(r"\s*SET\s+(OPTION\s+[A-Za-z_%][A-Za-z0-9_%]*\s*=\s*"
                         r"[A-Za-z0-9_.'-]+|TRANSACTION\b[^;]*)\s*;?\s*$",
                         re.IGNORECASE)
_START_TRANSACTION = re.compile(r"\s*START\s+TRANSACTION\s*;?\s*$",
                                re.IGNORECASE)
NO_OP = ""


def dialect_statement(text):
    """The SQLite text for a statement SQLite has no syntax for (NO_OP when
    there is nothing to run), or None for any other statement."""
    if _SET_OPTION.match(text):
        return NO_OP
    if _START_TRANSACTION.match(text):
        return "BEGIN"
    return None


# ----------------------------------------------------------- authorizer

# Pragmas a client may use.  Their argument names a table or an index:
_LOOKUP_PRAGMAS = frozenset((
    "table_info", "table_xinfo", "table_list", "index_list", "index_info",
    "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check",
    "quick_check"))
# Read only, without an argument (setting some would damage the file):
_STATE_PRAGMAS = frozenset((
    "schema_version", "user_version", "encoding", "database_list",
    "collation_list", "function_list", "pragma_list"))
# Settings of the session's own connection:
_SESSION_PRAGMAS = frozenset(("foreign_keys", "case_sensitive_like"))


def authorize(action, arg1, arg2, database, source):
    """SQLite authorizer of every session connection: statements from clients
    may not reach other files (ATTACH, DETACH), load code, or change pragmas
    beyond the session's own settings."""
    if action in (sqlite3.SQLITE_ATTACH, sqlite3.SQLITE_DETACH):
        return sqlite3.SQLITE_DENY
    if action == sqlite3.SQLITE_PRAGMA:
        name = (arg1 or "").lower()
        if name in _LOOKUP_PRAGMAS or name in _SESSION_PRAGMAS or \
                (name in _STATE_PRAGMAS and arg2 is None):
            return sqlite3.SQLITE_OK
        return sqlite3.SQLITE_DENY
    if action == sqlite3.SQLITE_FUNCTION and \
            (arg2 or "").lower() == "load_extension":
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


# --------------------------------------------------- SQLite C library

class _Library:
    """The SQLite library of the sqlite3 module, reached through ctypes."""

    def __init__(self):
        self.lib = None
        self.reason = None
        try:
            self._load()
        except (OSError, AttributeError, ValueError) as e:
            self.lib, self.reason = None, str(e)
        if self.lib is None:
            log.warning("column metadata unavailable (%s): every column is "
                        "reported as VARCHAR", self.reason)

    def _load(self):
        if sys.implementation.name != "cpython":
            self.reason = "not CPython"
            return
        name = ctypes.util.find_library("sqlite3")
        if name is None:
            self.reason = "no SQLite library found"
            return
        lib = ctypes.CDLL(name)
        lib.sqlite3_libversion.restype = ctypes.c_char_p
        if lib.sqlite3_libversion().decode() != sqlite3.sqlite_version:
            self.reason = "the sqlite3 module uses another SQLite"
            return
        if not self._module_links_shared_library():
            self.reason = "the sqlite3 module has its own copy of SQLite"
            return
        vp, cp, ip = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        sigs = {
            "sqlite3_db_filename": (cp, [vp, cp]),
            "sqlite3_prepare_v2": (ip, [vp, cp, ip, ctypes.POINTER(vp),
                                        ctypes.POINTER(vp)]),
            "sqlite3_finalize": (ip, [vp]),
            "sqlite3_errmsg": (cp, [vp]),
            "sqlite3_extended_errcode": (ip, [vp]),
            "sqlite3_column_count": (ip, [vp]),
            "sqlite3_bind_parameter_count": (ip, [vp]),
            "sqlite3_column_name": (cp, [vp, ip]),
            "sqlite3_column_decltype": (cp, [vp, ip]),
            "sqlite3_column_database_name": (cp, [vp, ip]),
            "sqlite3_column_table_name": (cp, [vp, ip]),
            "sqlite3_column_origin_name": (cp, [vp, ip]),
            "sqlite3_table_column_metadata": (
                ip, [vp, cp, cp, cp, ctypes.POINTER(cp), ctypes.POINTER(cp),
                     ctypes.POINTER(ip), ctypes.POINTER(ip),
                     ctypes.POINTER(ip)]),
        }
        for fname, (res, args) in sigs.items():
            fn = getattr(lib, fname)
            fn.restype, fn.argtypes = res, args
        self.lib = lib

    @staticmethod
    def _module_links_shared_library():
        import _sqlite3  # noqa: F401  (maps the library it links)
        try:
            with open("/proc/self/maps") as f:
                return "libsqlite3" in f.read()
        except OSError:
            return False

    def handle(self, conn, path):
        """The sqlite3* of a sqlite3.Connection, checked against its file."""
        if self.lib is None:
            return None
        # A CPython connection object keeps its sqlite3* right after the
        # object header; the file name read through it confirms the pointer.
        db = ctypes.c_void_p.from_address(id(conn) + object.__basicsize__).value
        if not db:
            return None
        name = self.lib.sqlite3_db_filename(db, b"main")
        if name is None or os.path.realpath(name.decode("utf-8", "replace")) \
                != os.path.realpath(path):
            log.warning("column metadata unavailable: connection handle "
                        "does not match the database file")
            return None
        return db


LIBRARY = None


def library():
    global LIBRARY
    if LIBRARY is None:
        LIBRARY = _Library()
    return LIBRARY


class ColumnInfo:
    """What SQLite says about one result column."""

    __slots__ = ("name", "decltype", "database", "table", "origin",
                 "notnull", "pk", "autoinc", "collation")

    def __init__(self, name, decltype=None, database="", table="", origin="",
                 notnull=False, pk=False, autoinc=False, collation=None):
        self.name = name
        self.decltype = decltype
        self.database = database
        self.table = table
        self.origin = origin
        self.notnull = notnull
        self.pk = pk
        self.autoinc = autoinc
        self.collation = collation


def _text(raw):
    return raw.decode("utf-8", "replace") if raw is not None else None


def describe_with_library(db, sql):
    """(columns, parameter count) of a statement, compiled and not run."""
    lib = library().lib
    data = sql.encode("utf-8", "surrogatepass")
    buf = ctypes.create_string_buffer(data)
    stmt, tail = ctypes.c_void_p(), ctypes.c_void_p()
    rc = lib.sqlite3_prepare_v2(db, buf, len(data) + 1, ctypes.byref(stmt),
                                ctypes.byref(tail))
    try:
        if rc != 0:
            err = sqlite3.OperationalError(_text(lib.sqlite3_errmsg(db)))
            err.sqlite_errorcode = lib.sqlite3_extended_errcode(db)
            raise err
        if not stmt.value:
            raise SqlError(SQLCODE_COMPILE, "The statement is empty")
        rest = data[tail.value - ctypes.addressof(buf):] if tail.value else b""
        if _significant_words(rest.decode("utf-8", "replace").replace(";", " "), 1):
            raise SqlError(SQLCODE_COMPILE,
                           "Only one statement can be run at a time")
        columns = [_column(lib, db, stmt, i)
                   for i in range(lib.sqlite3_column_count(stmt))]
        return columns, lib.sqlite3_bind_parameter_count(stmt)
    finally:
        if stmt.value:
            lib.sqlite3_finalize(stmt)


def _column(lib, db, stmt, i):
    info = ColumnInfo(_text(lib.sqlite3_column_name(stmt, i)) or "",
                      _text(lib.sqlite3_column_decltype(stmt, i)))
    table = lib.sqlite3_column_table_name(stmt, i)
    if table is None:
        return info
    dbname = lib.sqlite3_column_database_name(stmt, i)
    origin = lib.sqlite3_column_origin_name(stmt, i)
    info.database, info.table, info.origin = _text(dbname), _text(table), \
        _text(origin)
    decl, coll = ctypes.c_char_p(), ctypes.c_char_p()
    notnull, pk, autoinc = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if lib.sqlite3_table_column_metadata(
            db, dbname, table, origin, ctypes.byref(decl), ctypes.byref(coll),
            ctypes.byref(notnull), ctypes.byref(pk),
            ctypes.byref(autoinc)) == 0:
        info.notnull, info.pk = bool(notnull.value), bool(pk.value)
        info.autoinc = bool(autoinc.value)
        info.collation = _text(coll.value)
    return info


# ------------------------------------------------------------ type codes

VARCHAR, CHAR, INTEGER, BIGINT, SMALLINT, TINYINT, BIT = 12, 1, 4, -5, 5, -6, -7
DOUBLE, NUMERIC, DECIMAL, VARBINARY = 8, 2, 3, -3
# Long columns: their rows carry a stream identifier, the content is read
# with "SS" (its size) and "JS" (the bytes).
LONGVARCHAR, LONGVARBINARY = -1, -4
LONG_LENGTH = 2147483647
DATE, TIME, TIMESTAMP = 1091, 1092, 1093

UNBOUNDED_LENGTH = 32767

# First word of a declared type -> (type code, default precision, scale).
_DECLARED = {
    "INTEGER": (INTEGER, 10, 0), "INT": (INTEGER, 10, 0),
    "MEDIUMINT": (INTEGER, 10, 0), "BIGINT": (BIGINT, 19, 0),
    "SMALLINT": (SMALLINT, 5, 0), "TINYINT": (TINYINT, 3, 0),
    "BIT": (BIT, 1, 0), "BOOLEAN": (BIT, 1, 0), "BOOL": (BIT, 1, 0),
    "VARCHAR": (VARCHAR, UNBOUNDED_LENGTH, 0),
    "NVARCHAR": (VARCHAR, UNBOUNDED_LENGTH, 0),
    "TEXT": (VARCHAR, UNBOUNDED_LENGTH, 0),
    "CLOB": (LONGVARCHAR, LONG_LENGTH, 0),
    "LONGVARCHAR": (LONGVARCHAR, LONG_LENGTH, 0),
    "STRING": (VARCHAR, UNBOUNDED_LENGTH, 0),
    "CHAR": (CHAR, 1, 0), "NCHAR": (CHAR, 1, 0), "CHARACTER": (CHAR, 1, 0),
    "DOUBLE": (DOUBLE, 15, 0), "FLOAT": (DOUBLE, 15, 0), "REAL": (DOUBLE, 15, 0),
    "NUMERIC": (NUMERIC, 18, 0), "DECIMAL": (DECIMAL, 18, 0),
    "DEC": (DECIMAL, 18, 0), "MONEY": (NUMERIC, 19, 4),
    "DATE": (DATE, 10, 0), "TIME": (TIME, 8, 0),
    "TIMESTAMP": (TIMESTAMP, 19, 0), "DATETIME": (TIMESTAMP, 19, 0),
    "VARBINARY": (VARBINARY, UNBOUNDED_LENGTH, 0),
    "BINARY": (VARBINARY, 1, 0),
    "BLOB": (LONGVARBINARY, LONG_LENGTH, 0),
    "LONGVARBINARY": (LONGVARBINARY, LONG_LENGTH, 0),
}

_DECL = re.compile(r"\s*([A-Za-z_]+)(?:\s+([A-Za-z_]+))?\s*"
                   r"(?:\(\s*([0-9]+)\s*(?:,\s*([0-9]+)\s*)?\))?")


def type_of(decltype):
    """(type code, precision, scale) for an SQLite declared type."""
    if not decltype:
        return VARCHAR, UNBOUNDED_LENGTH, 0
    m = _DECL.match(decltype)
    if m is None:
        return VARCHAR, UNBOUNDED_LENGTH, 0
    word, second = m.group(1).upper(), (m.group(2) or "").upper()
    if word == "CHARACTER" and second == "VARYING":
        word = "VARCHAR"
    code, precision, scale = _DECLARED.get(word, (VARCHAR, UNBOUNDED_LENGTH, 0))
    if m.group(3) is not None:
        precision = int(m.group(3))
        if m.group(4) is not None:
            scale = int(m.group(4))
    if code in (TIME, TIMESTAMP) and m.group(3) is not None:
        # TIME(p) / TIMESTAMP(p): p is the number of fraction digits.
        scale = int(m.group(3))
        precision = (8 if code == TIME else 19) + (scale + 1 if scale else 0)
    return code, precision, scale


# ------------------------------------------------------- row values

HOROLOG_EPOCH = datetime.date(1840, 12, 31).toordinal()
UNIX_EPOCH = datetime.datetime(1970, 1, 1)
TIMESTAMP_FLAG = 0x1000000000000000

_DATE = re.compile(r"(-?\d{4})-(\d{2})-(\d{2})$")
_TIME = re.compile(r"(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?$")


def _micro(fraction):
    return int((fraction or "").ljust(6, "0")[:6])


@functools.lru_cache(maxsize=4096)
def horolog_date(text):
    m = _DATE.match(text.strip())
    if m is None:
        return None
    try:
        day = datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3)))
    except ValueError:
        return None
    return day.toordinal() - HOROLOG_EPOCH


@functools.lru_cache(maxsize=4096)
def horolog_time(text):
    """int seconds, or a Decimal with six fraction digits when there is one."""
    m = _TIME.match(text.strip())
    if m is None:
        return None
    h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if h > 23 or mi > 59 or s > 59:
        return None
    seconds = h * 3600 + mi * 60 + s
    micro = _micro(m.group(4))
    if not micro:
        return seconds
    return decimal.Decimal(seconds * 1000000 + micro).scaleb(-6)


@functools.lru_cache(maxsize=4096)
def encoded_timestamp(text):
    text = text.strip()
    parts = re.split(r"[ T]", text, maxsplit=1)
    if len(parts) == 1:
        parts.append("00:00:00")
    dm, tm = _DATE.match(parts[0]), _TIME.match(parts[1])
    if dm is None or tm is None:
        return None
    try:
        when = datetime.datetime(int(dm.group(1)), int(dm.group(2)),
                                 int(dm.group(3)), int(tm.group(1)),
                                 int(tm.group(2)), int(tm.group(3)),
                                 _micro(tm.group(4)))
    except ValueError:
        return None
    delta = when - UNIX_EPOCH
    micros = (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds
    return micros ^ TIMESTAMP_FLAG


# Decimals further from 1 than this are never turned into integers or
# decimal elements (their digits could not be held anyway, and working them
# out would cost without bound: think of 1E+999999999).
DECIMAL_MAGNITUDE = 60


def _reasonable(d):
    return d.is_finite() and (d.is_zero() or
                              abs(d.adjusted()) <= DECIMAL_MAGNITUDE)


def _numeric(value, scale):
    if isinstance(value, int):
        d = decimal.Decimal(value)
    elif isinstance(value, float):
        d = decimal.Decimal(repr(value))
    else:
        try:
            d = decimal.Decimal(value.strip())
        except (decimal.InvalidOperation, AttributeError):
            return None
    if not _reasonable(d):
        return None
    if scale > 0 and d.as_tuple().exponent > -scale:
        try:
            d = d.quantize(decimal.Decimal(1).scaleb(-scale))
        except decimal.InvalidOperation:
            pass
    return d


def encode_cell(value, code, scale, codec, compact):
    """One result value as a list element, by its column's type code."""
    if value is None:
        return le.NULL
    if isinstance(value, str):
        if value == "":
            return le.SQL_EMPTY_STRING
        converted = None
        if code == DATE:
            converted = horolog_date(value)
        elif code == TIME:
            converted = horolog_time(value)
        elif code == TIMESTAMP:
            converted = encoded_timestamp(value)
        elif code in (NUMERIC, DECIMAL):
            converted = _numeric(value, scale)
        elif code == VARBINARY and all(ord(c) <= 0xFF for c in value):
            # Bytes arrive as 8-bit strings and are stored as text; they go
            # back as the same bytes.
            return le.encode_bytes(value.encode("latin-1"))
        if converted is not None:
            return _encode_number(converted, compact) or \
                le.encode_text(value, codec)
        return le.encode_text(value, codec)
    if isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
        return le.encode_bytes(value) if value else le.SQL_EMPTY_STRING
    if code in (NUMERIC, DECIMAL) and isinstance(value, (int, float)):
        d = _numeric(value, scale)
        if d is not None:
            encoded = _encode_number(d, compact)
            if encoded is not None:
                return encoded
    return _encode_number(value, compact) or le.encode_text(str(value), codec)


def _encode_number(value, compact):
    try:
        if isinstance(value, float):
            return le.encode_double(value, compact)
        if isinstance(value, decimal.Decimal):
            return le.encode_decimal(value)
        return le.encode_int(value)
    except (OverflowError, ValueError):
        return None


# -------------------------------------------------------- parameters

FORMAT_NONE, FORMAT_CHAR, FORMAT_INT, FORMAT_NUM = 0, 4, 10, 11
FORMATS = (FORMAT_NONE, FORMAT_CHAR, FORMAT_INT, FORMAT_NUM)


def refuse_unstorable(params):
    """SQLite stores a NaN as NULL: a value it would hold as another is
    refused, naming it, rather than stored as something it is not."""
    if isinstance(params, dict):
        return
    for n, v in enumerate(params, 1):
        if v.__class__ is float and v != v:
            raise SqlError(SQLCODE_VALUE, "Value cannot be stored: parameter %d is NaN "
                           "(not a number), which the database cannot hold" % n)


def bindable_decimal(d):
    """A decimal as SQLite can hold it without losing digits."""
    if not d.is_finite():
        raise SqlError(SQLCODE_VALUE, "Value cannot be stored: %s" % d)
    if not _reasonable(d):
        return str(d)
    sign, digits, exponent = d.as_tuple()
    if exponent >= 0:
        v = int(d)
        if le.INT64_MIN <= v <= le.INT64_MAX:
            return v
    elif len(digits) <= 15:
        return float(d)
    return str(d)


def apply_format(value, fmt):
    """A replaced literal's text as the value its format says it is."""
    if not isinstance(value, str) or fmt in (FORMAT_NONE, FORMAT_CHAR):
        return value
    try:
        d = decimal.Decimal(value.strip())
    except decimal.InvalidOperation:
        return value
    if not _reasonable(d):
        return value
    if fmt == FORMAT_INT and d == d.to_integral_value():
        v = int(d)
        if le.INT64_MIN <= v <= le.INT64_MAX:
            return v
    return bindable_decimal(d)


def sql_literal(value, fmt=FORMAT_NONE):
    """A value the client sent for a replaced literal, as SQL text again."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "X'%s'" % bytes(value).hex()
    text = str(value)
    if fmt in (FORMAT_INT, FORMAT_NUM) and \
            re.fullmatch(r"[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?",
                         text.strip()):
        # The client drops leading zeros: 0.5 arrives as .5.
        return re.sub(r"^([-+]?)\.", r"\g<1>0.", text.strip())
    return "'" + text.replace("'", "''") + "'"
