"""The statement messages: prepare ("PP"), direct query and update ("DQ",
"DU"), prepared query and update ("PQ", "PU"), more rows ("FD") and the
streams of long columns (size "SS", content "JS"); the stored procedure
messages, which share this module's reply parts, are in prochandlers.py.

Statements are kept per session under the statement id the client chose;
result sets under the id of the query that opened them.  Every request is
read strictly (fields.py).  A request that breaks this, and any statement
SQLite refuses, gets an error reply and the session goes on.
"""

import array
import logging
import sqlite3

from . import listelement as le
from . import message as msg
from . import sql
from . import userprocs
from .fields import Fields, Malformed
from .replies import Encoded, Reply, reply_of
from .sql import SqlError
from .sqlstate import Column, Prepared, ResultSet, state_of

log = logging.getLogger("server")

STATUS_MORE = 0
STATUS_LAST = 100
STATUS_NOT_PREPARED = 404

# Bits of the parameter metadata flags: the statement stays prepared here;
# a batch's reply lists its failed sets (sessions of protocol 66 and later).
FLAG_STATEMENT_CACHED = 1
FLAG_BATCH_INSERT_ERRORS = 4
BATCH_ERRORS_PROTOCOL_VERSION = 66
# The count of a set that failed in a batch answered with plain counts.
BATCH_SET_FAILED = -3

# A reply of rows stops after the row that reaches this size (wide rows need
# no huge replies); the fetch size bounds it in rows.
MAX_REPLY_BYTES = 1 << 20
STATUS_NO_STREAM = 403


def _column(info):
    c = Column()
    # SQLite names an expression after its text, with the server's markers
    # in it: the name shown puts back what the client wrote where it is
    # known ("?" until then), and a column whose type SQLite does not
    # declare takes it from its values (_describe_from).
    c.sqlite_name = info.name
    c.markers = _markers_in(info.name)
    c.name = sql.restore_markers(info.name, lambda n: "?")
    c.from_values = not info.decltype
    c.code, c.precision, c.scale = sql.type_of(info.decltype)
    rowid = info.pk and c.code == sql.INTEGER and \
        (info.decltype or "").strip().upper() == "INTEGER"
    c.nullable = 0 if (info.notnull or rowid) else 1
    c.table = info.table or ""
    c.schema = info.database or ""
    textual = c.code in (sql.VARCHAR, sql.CHAR) and bool(info.table)
    case_sensitive = textual and (info.collation or "BINARY").upper() != "NOCASE"
    currency = (info.decltype or "").strip().upper().startswith("MONEY")
    flags = [info.autoinc, case_sensitive, currency, not info.table]
    flags += [False] * 7 + [rowid]
    c.flags = "".join("\x01" if f else "\x00" for f in flags)
    return c


# ------------------------------------------------------- reading requests


def statement_id(request):
    sid = request.header.statement_id
    if sid == 0:
        raise Malformed(request.type_name, "the header carries statement id 0")
    return sid


def _read_parameter_info(f):
    count = f.int("parameter count of the parameter information")
    if not 0 <= count <= 32766:
        raise f.malformed("parameter count %d is out of range" % count)
    kinds, formats = [], []
    for i in range(1, count + 1):
        kind = f.text("kind of parameter %d" % i)
        if kind not in ("c", "?"):
            raise f.malformed('the kind of parameter %d must be "c" or "?", '
                              'not %r' % (i, kind))
        fmt = f.int("format of parameter %d" % i)
        if fmt not in sql.FORMATS:
            raise f.malformed("parameter %d has the unknown format %d"
                              % (i, fmt))
        kinds.append(kind)
        formats.append(fmt)
    return kinds, formats


class ParameterSets:
    """The parameter sets of a request over one flat list of values: a set
    is cut out when it is used, so a batch of a million sets is held once,
    not once per stage."""

    def __init__(self, values, count, sets):
        self.values, self.count, self.sets = values, count, sets

    def __len__(self):
        return self.sets

    def __getitem__(self, j):
        if not 0 <= j < self.sets:
            raise IndexError(j)
        return self.values[j * self.count:(j + 1) * self.count]

    def __iter__(self):
        for j in range(self.sets):
            yield self[j]


class BoundSets:
    """Parameter sets with each character value put in its format, as each
    set is used."""

    def __init__(self, prepared, sets):
        self.prepared, self.sets = prepared, sets

    def __len__(self):
        return len(self.sets)

    def _bound(self, values):
        p = self.prepared
        return [sql.apply_format(v, fmt) if kind == "c" else v
                for v, kind, fmt in zip(values, p.kinds, p.formats)]

    def __getitem__(self, j):
        return self._bound(self.sets[j])

    def __iter__(self):
        for values in self.sets:
            yield self._bound(values)


def _read_values(f, allow_batch):
    """The parameter sets (a ParameterSets) and the values in each."""
    sets, count = f.set_counts(0, allow_batch, "%d parameter sets",
                               empty_batch=False)
    fast = count and le.decode_plain_values(f.reader.buf, f.reader.offset,
                                            sets * count, f.codec)
    if fast:
        values, f.reader.offset = fast
    else:
        values = [f.value("value of parameter %d of set %d" % (k % count + 1, k // count + 1))
                  for k in range(sets * count)] if count else []
    return ParameterSets(values, count, sets if count else 0), count


def _bind(prepared, sets, count):
    if count != prepared.param_count:
        raise SqlError(sql.SQLCODE_PARAMETERS,
                       "The statement has %d parameters; the request carries "
                       "%d values" % (prepared.param_count, count))
    if not sets:
        if prepared.param_count:
            raise SqlError(sql.SQLCODE_PARAMETERS, "No parameter values for a "
                           "statement with %d parameters" % prepared.param_count)
        return [[]]
    return BoundSets(prepared, sets)


# ------------------------------------------------------------- compiling


def _compile(session, text, kinds, formats):
    if not text.strip():
        raise SqlError(sql.SQLCODE_COMPILE, "The statement is empty")
    p = Prepared()
    p.definition, p.named_values, p.rows_seen = None, (), True
    if userprocs.definition_statement(text):
        # CREATE / DROP PROCEDURE: SQLite has no such statement; the server
        # runs it itself, with the values of any replaced literals.
        p.text, p.sqlite_text, p.kinds, p.formats = text, sql.NO_OP, kinds, \
            formats
        p.query, p.columns, p.definition = False, [], userprocs.run_definition
        return p
    dialect = sql.dialect_statement(text)
    if dialect is not None and not kinds:
        p.text, p.sqlite_text, p.kinds, p.formats = text, dialect, [], []
        p.query, p.columns = False, []
        return p
    sqlite_text, markers, highest = sql.translate(text)
    if markers != len(kinds) or highest > len(kinds):
        raise SqlError(sql.SQLCODE_PARAMETERS,
                       "The statement has %d parameter markers (highest %d); "
                       "the parameter information describes %d"
                       % (markers, highest, len(kinds)))
    try:
        infos, _ = session.db.describe(sqlite_text, len(kinds))
    except (sqlite3.Error, OverflowError, UnicodeError) as e:
        raise SqlError(*sql.sqlcode_for(e, compiling=True))
    p.text, p.sqlite_text, p.kinds, p.formats = text, sqlite_text, kinds, formats
    p.query = sql.is_query(text)
    p.columns = [_column(i) for i in infos] if p.query else []
    p.rows_seen = False
    p.named_values = () if not _literals_named(p) else None
    return p


def _markers_in(name):
    found = []
    sql.restore_markers(name, lambda n: found.append(n) or "")
    return found


def _literals_named(p):
    """Numbers of the replaced literals that column names show."""
    return sorted({n for c in p.columns for n in c.markers
                   if 0 < n <= len(p.kinds) and p.kinds[n - 1] == "c"})


def _named_values(p, values):
    return tuple((values[n - 1], p.formats[n - 1])
                 for n in _literals_named(p) if n <= len(values))


def _needs_description(p, values):
    """Whether the columns the client holds for a prepared query would be
    wrong for these values: types not yet seen in any row, or names that
    show other literals.  The client then runs it directly ("DQ"), whose
    reply describes it from these values and the first rows."""
    if any(c.from_values for c in p.columns) and not p.rows_seen:
        return True
    return p.named_values != _named_values(p, values)


_VALUE_TYPES = ((int, (sql.BIGINT, 19)), (float, (sql.DOUBLE, 15)),
                (str, (sql.VARCHAR, sql.UNBOUNDED_LENGTH)),
                (bytes, (sql.VARBINARY, sql.UNBOUNDED_LENGTH)))


def _type_of_values(values):
    """(code, precision) from SQLite storage classes: integers, doubles
    (integers among doubles too), text, bytes; None when no value says."""
    kinds = set()
    for v in values:
        if v is None:
            continue
        for py, typ in _VALUE_TYPES:
            if isinstance(v, py):
                kinds.add(py)
                break
    if not kinds:
        return None
    if kinds <= {int, float}:
        return dict(_VALUE_TYPES)[float if float in kinds else int]
    if len(kinds) == 1:
        return dict(_VALUE_TYPES)[kinds.pop()]
    return sql.VARCHAR, sql.UNBOUNDED_LENGTH


def _typed_by_values(p):
    return any(c.from_values for c in p.columns)


def _described_otherwise(p, rows):
    """Whether these rows give a column typed from values another type than
    the one described."""
    for i, c in enumerate(p.columns):
        if c.from_values:
            typ = _type_of_values(row[i] for row in rows)
            if typ is not None and typ[0] != c.code:
                return True
    return False


def _describe_from(p, values, rows):
    """Names with the literals of these values, and the types of columns
    SQLite declares none for from the first rows."""
    for i, c in enumerate(p.columns):
        if c.markers:
            c.name = sql.restore_markers(
                c.sqlite_name, lambda n: sql.sql_literal(values[n - 1],
                                                         p.formats[n - 1])
                if n <= len(values) and p.kinds[n - 1] == "c" else "?")
        typ = _type_of_values(row[i] for row in rows) if c.from_values \
            else None
        if typ is not None:
            c.code, c.precision = typ
            c.scale = 0
    p.named_values = _named_values(p, values)
    p.rows_seen = p.rows_seen or bool(rows)


# ---------------------------------------------------------- reply parts


# Feature bits of the client's request that make a reply carry the
# statement-feature integer: any fast option for "PP", fast select for
# "DQ", fast insert for "DU".
FEATURE_ASKED_PREPARE = 3
FEATURE_ASKED_QUERY = 1
FEATURE_ASKED_UPDATE = 2


def _feature(session, state, prepared, asked):
    if not session.requested_features & asked:
        return []
    if prepared.query and state.fast_select:
        return [1, len(prepared.columns)]
    return [0]


def column_metadata(state, prepared):
    values = [len(prepared.columns)]
    for slot, c in enumerate(prepared.columns, 1):
        values += [c.name, c.code, c.precision, c.scale, c.nullable, c.name,
                   c.table, c.schema, "", c.flags]
        if state.fast_select:
            values.append(slot)
    return values


_PARAM_TYPES = {
    sql.FORMAT_INT: (sql.BIGINT, 19, 0),
    sql.FORMAT_NUM: (sql.NUMERIC, 18, 0),
}


def _batch_errors(session):
    return (session.protocol_version or 0) >= BATCH_ERRORS_PROTOCOL_VERSION


def _parameter_metadata(state, prepared, session=None):
    values = [prepared.param_count]
    for kind, fmt in zip(prepared.kinds, prepared.formats):
        code, precision, scale = _PARAM_TYPES.get(
            fmt, (sql.VARCHAR, sql.UNBOUNDED_LENGTH, 0))
        values += [code, precision, scale, 1]
    flags = FLAG_STATEMENT_CACHED if state.cache_flag else 0
    if session is not None and _batch_errors(session):
        flags |= FLAG_BATCH_INSERT_ERRORS
    values.append(flags)
    return values


def reply_rows(session, state, sid, rs):
    try:
        rows = rs.take(state.fetch_size)
    except (sqlite3.Error, OverflowError, UnicodeError) as e:
        state.close_result(sid)
        raise SqlError(*sql.sqlcode_for(e))
    codec, compact = session.codec, session.compact_double
    cols = [(c.code, c.scale) for c in rs.columns]
    parts, size = [], 0
    for n, row in enumerate(rows, 1):
        cells = [_stream_cell(state, v, code) if code in _LONG_TYPES else
                 sql.encode_cell(v, code, scale, codec, compact)
                 for v, (code, scale) in zip(row, cols)]
        if state.fast_select:
            while len(cells) > 1 and cells[-1] == le.NULL:
                cells.pop()
            cells = [le.element(le.ITEM_BYTES, b"".join(cells))]
        parts.extend(cells)
        size += sum(map(len, cells))
        if size >= MAX_REPLY_BYTES and n < len(rows):
            # Wide rows: the rest waits for the next "FD".
            rs.give_back(rows[n:])
            break
    if rs.done:
        state.results.pop(sid, None)
    status = STATUS_LAST if rs.done else STATUS_MORE
    return _body_reply(status, b"".join(parts))


_LONG_TYPES = (sql.LONGVARBINARY, sql.LONGVARCHAR)


def _stream_cell(state, value, code):
    """A long value's stream identifier (NULL stays NULL).  Binary streams
    announce their bytes, character streams their characters; both travel
    as bytes (text as UTF-8)."""
    if value is None:
        return le.NULL
    if isinstance(value, str) and code == sql.LONGVARCHAR:
        content = value.encode("utf-8", "surrogatepass")
        size = len(value)
    elif isinstance(value, str):
        # Bytes arrive as 8-bit strings and are stored as text; they go
        # back as the same bytes.
        try:
            content = value.encode("latin-1")
        except UnicodeEncodeError:
            content = value.encode("utf-8", "surrogatepass")
        size = len(content)
    elif isinstance(value, (bytes, bytearray, memoryview)):
        content = bytes(value)
        size = len(content)
    else:
        content = str(value).encode("ascii")
        size = len(content)
    return le.encode_int(state.add_stream(content, size))


def _run_query(session, state, sid, prepared, values, check_columns=False,
               describe_with=None):
    """Runs a query and answers its first rows; with `describe_with` (the
    values as the client sent them) its columns are described from those
    values and these rows first."""
    try:
        cursor = session.db.execute(prepared.sqlite_text, values)
    except (sqlite3.Error, OverflowError, UnicodeError) as e:
        raise SqlError(*sql.sqlcode_for(e))
    if check_columns and [d[0] for d in cursor.description or ()] != \
            [c.sqlite_name for c in prepared.columns]:
        # The schema changed since the statement was prepared (SQLite
        # prepared it again): the client would read these rows with the
        # columns it cached, so the statement is dropped and the client
        # prepares it anew.
        cursor.close()
        state.prepared.pop(sid, None)
        return not_prepared(session, sid)
    rs = ResultSet(cursor, prepared.columns)
    state.open_result(sid, rs)
    if describe_with is not None or (check_columns and _typed_by_values(prepared)):
        try:
            first = rs.take(state.fetch_size)
        except (sqlite3.Error, OverflowError, UnicodeError) as e:
            state.close_result(sid)
            raise SqlError(*sql.sqlcode_for(e))
        rs.give_back(first)
        if describe_with is None and _described_otherwise(prepared, first):
            # The columns the client holds were typed from other values
            # (SELECT ? run with an integer, now with text): these rows
            # would be read against them, so the statement is dropped and
            # the client runs it directly, described from these values.
            state.close_result(sid)
            state.prepared.pop(sid, None)
            return not_prepared(session, sid)
        if describe_with is not None:
            _describe_from(prepared, describe_with, first)
    return reply_rows(session, state, sid, rs)


def _run_update(session, prepared, sets):
    counts = []
    for values in sets:
        if prepared.definition is not None:
            counts.append(prepared.definition(session, prepared.text, values,
                                              prepared.formats))
            continue
        if prepared.sqlite_text == sql.NO_OP:
            counts.append(0)
            continue
        before = session.db.conn.total_changes
        try:
            cursor = session.db.execute(prepared.sqlite_text, values)
        except (sqlite3.Error, OverflowError, UnicodeError) as e:
            raise SqlError(*sql.sqlcode_for(e))
        # The sqlite3 module counts rows only for statements that start with
        # INSERT, UPDATE, DELETE or REPLACE; "WITH ... INSERT" is counted
        # from the connection's total instead.
        count = cursor.rowcount
        if count < 0:
            count = session.db.conn.total_changes - before
        counts.append(count)
        cursor.close()
    return counts


class BatchOutcomes:
    """What each set of a batch did, compactly: a count per set (a machine
    integer each), and the SQLCODE and text of the sets that failed."""

    def __init__(self):
        self.counts = array.array("q")
        self.failures = {}  # set number from 1 -> (sqlcode, text)

    def __len__(self):
        return len(self.counts)

    def __iter__(self):
        """(count or None, sqlcode, text) per set."""
        for n, count in enumerate(self.counts, 1):
            failure = self.failures.get(n)
            yield (None,) + failure if failure else (count, 0, "")


def each_set_in_one_savepoint(session, sets, run_set):
    """run_set(values) -> count for every set, in one SQLite transaction (a
    savepoint, so an open transaction of the session takes it in); a set
    that fails is recorded and the others go on. A BatchOutcomes."""
    db = session.db
    db.before_statement()
    db.conn.execute("SAVEPOINT pantu_batch")
    outcomes = BatchOutcomes()
    try:
        for values in sets:
            try:
                count = run_set(values)
            except SqlError as e:
                outcomes.failures[len(outcomes.counts) + 1] = (e.sqlcode, e.text)
                count = 0
            outcomes.counts.append(count)
    except BaseException:
        db.conn.execute("ROLLBACK TO pantu_batch")
        db.conn.execute("RELEASE pantu_batch")
        raise
    db.conn.execute("RELEASE pantu_batch")
    return outcomes


def _run_batch(session, prepared, sets):
    """Every set of a batch of updates, as each_set_in_one_savepoint."""
    return each_set_in_one_savepoint(
        session, sets,
        lambda values: _run_update(session, prepared, [values])[0])


def batch_reply(session, outcomes, before=()):
    failed = [(n, code, text) for n, (code, text) in sorted(outcomes.failures.items())]
    if failed:
        session.last_error = failed[-1][1:]
    if _batch_errors(session):
        # The number of failed sets, then per failed set an inner list:
        # its number, the SQLCODE's magnitude (the client shows it after a
        # minus sign) and the message.
        inner = [Encoded(le.encode_bytes(le.encode_list(
            [n, abs(code), text], session.codec)))
            for n, code, text in failed]
        return values_reply(session, 0,
                            list(before) + [len(failed)] + inner)
    counts = [BATCH_SET_FAILED if c is None else c for c, _, _ in outcomes]  # protocols before 66 only
    status = msg.status_value(failed[-1][1]) if failed else 0
    return values_reply(session, status, list(before) + counts)


def _not_a_query(prepared):
    return SqlError(sql.SQLCODE_GENERAL, "Not a query: %s" % prepared.text)


# --------------------------------------------------------------- handlers


def prepare(session, request, state):
    """PP: int 1; SQL text; parameter information."""
    sid = statement_id(request)
    f = Fields(session, request)
    f.int("statement kind")
    text = f.text("SQL text")
    kinds, formats = _read_parameter_info(f)
    f.end()
    p = _compile(session, text, kinds, formats)
    state.keep(sid, p)
    values = _feature(session, state, p, FEATURE_ASKED_PREPARE)
    if p.query:
        values += column_metadata(state, p)
    values += _parameter_metadata(state, p, session)
    return values_reply(session, 0, values)


def direct_query(session, request, state):
    """DQ: int 1; SQL text; parameter information; values; int 0; int 0.
    Two replies: the metadata, then the first rows."""
    sid = statement_id(request)
    f = Fields(session, request)
    f.int("statement kind")
    text = f.text("SQL text")
    kinds, formats = _read_parameter_info(f)
    sets, count = _read_values(f, allow_batch=False)
    f.int("first trailing integer")
    f.int("second trailing integer")
    f.end()
    p = _compile(session, text, kinds, formats)
    if not p.query:
        raise _not_a_query(p)
    rows = _run_query(session, state, sid, p, _bind(p, sets, count)[0],
                      describe_with=sets[0] if sets else [])
    state.keep(sid, p)
    meta = _feature(session, state, p, FEATURE_ASKED_QUERY) \
        + column_metadata(state, p) \
        + _parameter_metadata(state, p, session)
    return [values_reply(session, 0, meta), rows]


def prepared_query(session, request, state):
    """PQ: values; int 0; int 0.  Reply: the first rows."""
    sid = statement_id(request)
    f = Fields(session, request)
    sets, count = _read_values(f, allow_batch=False)
    f.int("first trailing integer")
    f.int("second trailing integer")
    f.end()
    p = state.prepared.get(sid)
    if p is None:
        return not_prepared(session, sid)
    state.prepared.move_to_end(sid)
    if not p.query:
        raise _not_a_query(p)
    if _needs_description(p, sets[0] if sets else []):
        state.prepared.pop(sid, None)
        return not_prepared(session, sid)
    return _run_query(session, state, sid, p, _bind(p, sets, count)[0],
                      check_columns=True)


def direct_update(session, request, state):
    """DU: int 1; SQL text; parameter information; null; int 0; values."""
    sid = statement_id(request)
    f = Fields(session, request)
    f.int("statement kind")
    text = f.text("SQL text")
    kinds, formats = _read_parameter_info(f)
    f.null("null item before the values")
    f.int("integer before the values")
    sets, count = _read_values(f, allow_batch=True)
    f.end()
    p = _compile(session, text, kinds, formats)
    bound = _bind(p, sets, count)
    outcomes = _run_batch(session, p, bound) if len(bound) > 1 else None
    counts = None if outcomes else _run_update(session, p, bound)
    state.keep(sid, p)
    values = _feature(session, state, p, FEATURE_ASKED_UPDATE) \
        + _parameter_metadata(state, p, session)
    if outcomes:
        return batch_reply(session, outcomes, values)
    return values_reply(session, 0, values + counts)


def prepared_update(session, request, state):
    """PU: null; int 0; values.  Reply: one update count per set; a batch
    of several sets runs in one transaction and answers its failed sets
    (or, before protocol 66, a count per set, -3 for a failed one)."""
    sid = statement_id(request)
    f = Fields(session, request)
    f.null("null item before the values")
    f.int("integer before the values")
    sets, count = _read_values(f, allow_batch=True)
    f.end()
    p = state.prepared.get(sid)
    if p is None:
        return not_prepared(session, sid)
    state.prepared.move_to_end(sid)
    bound = _bind(p, sets, count)
    if len(bound) > 1:
        return batch_reply(session, _run_batch(session, p, bound))
    return values_reply(session, 0, _run_update(session, p, bound))


def fetch_data(session, request, state):
    """FD: no body.  Reply: the next rows of the statement's result set."""
    sid = statement_id(request)
    if request.body:
        raise Malformed(request.type_name, "it carries %d bytes; it has no "
                        "fields" % len(request.body))
    rs = state.results.get(sid)
    if rs is None:
        raise SqlError(sql.SQLCODE_GENERAL,
                       "Statement %d has no open result set" % sid)
    return reply_rows(session, state, sid, rs)


def _stream_id(f):
    e = f.element("stream identifier")
    if e.type == le.ITEM_BYTES and not e.data and not e.by_reference:
        return None
    f.reader.offset = e.offset
    return f.int("stream identifier")


def stream_size(session, request, state):
    """SS: the stream identifier.  Reply: int size (characters of a
    character stream, bytes of a binary one); status 403 for a null id."""
    f = Fields(session, request)
    sid = _stream_id(f)
    f.end()
    if sid is None:
        return values_reply(session, STATUS_NO_STREAM, [])
    return values_reply(session, 0, [state.stream(sid)[1]])


def read_stream(session, request, state):
    """JS: the stream identifier; int size.  Reply: the content itself as
    the body (not list elements)."""
    f = Fields(session, request)
    sid = _stream_id(f)
    size = f.int("stream size")
    f.end()
    if sid is None or size < -1:
        raise f.malformed("no stream to read" if sid is None
                          else "stream size %d" % size)
    content = state.stream(sid)[0]
    skew = state.stream_skew
    if skew:
        content = content + bytes(skew) if skew > 0 else content[:skew]
    return _body_reply(0, content)




# ------------------------------------------------------------- plumbing

def values_reply(session, status, values):
    return reply_of(session, status, values)


def _body_reply(status, body):
    return Reply(status, body)


def not_prepared(session, sid):
    text = "Statement %d is not prepared" % sid
    session.last_error = (STATUS_NOT_PREPARED, text)
    return values_reply(session, STATUS_NOT_PREPARED, [text])


def guarded(fn):
    def handler(session, request):
        state = state_of(session)
        try:
            return fn(session, request, state)
        except SqlError as e:
            code, text = e.sqlcode, e.text
        except le.ListFormatError as e:
            code, text = sql.SQLCODE_GENERAL, "Malformed %s request: %s" % (
                request.type_name, e)
        except (sqlite3.Error, OverflowError, UnicodeError) as e:
            code, text = sql.sqlcode_for(e)
        except Exception as e:  # a server fault must not end the session
            log.exception("job %s: %s failed", session.job, request.type_name)
            code, text = sql.SQLCODE_GENERAL, "Internal server error: %r" % (e,)
        log.info("job %s: %s id=%d: SQLCODE %d: %s", session.job,
                 request.type_name, request.header.statement_id, code, text)
        session.last_error = (code, text)
        return values_reply(session, msg.status_value(code), [text])
    handler.__name__ = fn.__name__
    handler.__doc__ = fn.__doc__
    return handler


HANDLERS = {
    msg.code("PP"): guarded(prepare),
    msg.code("DQ"): guarded(direct_query),
    msg.code("PQ"): guarded(prepared_query),
    msg.code("DU"): guarded(direct_update),
    msg.code("PU"): guarded(prepared_update),
    msg.code("FD"): guarded(fetch_data),
    msg.code("SS"): guarded(stream_size),
    msg.code("JS"): guarded(read_stream),
}
