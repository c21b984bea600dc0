"""Procedures that clients define in SQL.

    CREATE PROCEDURE name(IN|OUT|INOUT param type, ...) [RETURNS type]
        [RESULT SETS n] BEGIN statement; ... END
    DROP PROCEDURE [IF EXISTS] name

A definition is read and checked whole when it is created: every statement of
the body is compiled by SQLite then, so a body naming a parameter that does
not exist (or a table that does not) is refused at CREATE, not at the first
call.  Definitions live in the table `pantu_procedures` of the server's
database, written in the creating session's transaction like any other
change, and are read again at every prepare: a procedure dropped or redefined
is never run from an old copy.

Inside the body a parameter is named by its bare name (it wins over a column
of the same name; qualify the column, `t.name`, to reach it):

    SELECT ...                 a result set (several: the client's nextset)
    SELECT ... INTO p, q ...   the first row's values into parameters
    SET p = expression         a parameter's new value
    RETURN [expression]        the return value; the call ends there
    anything else              run; its changed rows are the call's count

A call runs inside a savepoint, so a body that fails leaves nothing behind,
and under one statement time limit for the whole call.
"""

import re
import sqlite3

from . import procedures
from . import sql
from .sql import SqlError

TABLE = "pantu_procedures"

_TOKEN = re.compile(r"""
      (?P<blank>\s+|--[^\n]*|/\*.*?\*/)
    | (?P<quoted>'(?:[^']|'')*'|"(?:[^"]|"")*"|`(?:[^`]|``)*`|\[[^\]]*\])
    | (?P<marker>:%qpar\([0-9]+\)|\?[0-9]*)
    | (?P<word>[A-Za-z_][A-Za-z0-9_$]*)
    | (?P<number>(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)
    | (?P<other>.)
    """, re.VERBOSE | re.DOTALL)

_MODES = {"IN": procedures.MODE_IN, "OUT": procedures.MODE_OUT,
          "INOUT": procedures.MODE_INOUT}
# Statements that would end or split the transaction the call runs in.
_TRANSACTION_WORDS = frozenset(("BEGIN", "COMMIT", "END", "ROLLBACK",
                                "SAVEPOINT", "RELEASE"))

ACTION_QUERY, ACTION_INTO, ACTION_SET, ACTION_RETURN, ACTION_RUN = range(5)


class Token:
    __slots__ = ("kind", "text", "start", "end", "pos")

    def __init__(self, kind, text, start, end, pos):
        self.kind, self.text, self.start, self.end = kind, text, start, end
        self.pos = pos  # its place among the text's significant tokens

    @property
    def upper(self):
        return self.text.upper() if self.kind == "word" else self.text


def tokens(text):
    """The significant tokens of a text (blanks and comments dropped)."""
    out = []
    for m in _TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "blank":
            continue
        if kind == "other" and m.group() in "'\"`[":
            raise SqlError(sql.SQLCODE_COMPILE, "Unterminated quoted text "
                           "at offset %d" % m.start())
        out.append(Token(kind, m.group(), m.start(), m.end(), len(out)))
    return out


def _fail(text):
    return SqlError(sql.SQLCODE_COMPILE, text)


# ------------------------------------------------------------- statements


def definition_statement(text):
    """"CREATE" or "DROP" for a procedure definition statement, else None."""
    words = sql._significant_words(text, 2)
    if words[1:] == ["PROCEDURE"] and words[0] in ("CREATE", "DROP"):
        return words[0]
    return None


def restore_literals(text, values, formats):
    """The client's text with every marker replaced by its value's literal."""
    out, pos, ordinal = [], 0, 0
    for t in tokens(text):
        if t.kind != "marker":
            continue
        if t.text.startswith(":%qpar("):
            n = int(t.text[7:-1])
        elif len(t.text) > 1:
            n = int(t.text[1:])
        else:
            n = ordinal + 1
        ordinal = max(ordinal, n)
        if not 1 <= n <= len(values):
            raise _fail("Parameter markers cannot stand in a procedure "
                        "definition: name a parameter of the procedure instead")
        out.append(text[pos:t.start])
        out.append(sql.sql_literal(values[n - 1], formats[n - 1]
                               if n <= len(formats) else sql.FORMAT_NONE))
        pos = t.end
    out.append(text[pos:])
    return "".join(out)


class _Reader:
    """Walks the tokens of a definition."""

    def __init__(self, text):
        self.text = text
        self.toks = tokens(text)
        self.i = 0

    def peek(self, ahead=0):
        j = self.i + ahead
        return self.toks[j] if j < len(self.toks) else None

    def next(self, what):
        t = self.peek()
        if t is None:
            raise _fail("The definition ends where %s should be" % what)
        self.i += 1
        return t

    def word(self, what):
        t = self.next(what)
        if t.kind != "word":
            raise _fail("Expected %s, found %s" % (what, t.text))
        return t.text

    def expect(self, text, what=None):
        t = self.next(what or text)
        if t.upper != text:
            raise _fail("Expected %s, found %s" % (what or text, t.text))

    def name(self):
        parts = [self.word("the procedure name")]
        while self.peek() is not None and self.peek().text == ".":
            self.i += 1
            parts.append(self.word("a name after '.'"))
        return ".".join(parts)

    def type_text(self, stops):
        """Tokens of a type up to a stop at depth 0, as written."""
        start, depth = self.peek(), 0
        while True:
            t = self.peek()
            if t is None or (depth == 0 and t.upper in stops):
                break
            depth += {"(": 1, ")": -1}.get(t.text, 0)
            if depth < 0:
                break
            self.i += 1
        if start is None or self.peek() is start:
            return ""
        last = self.toks[self.i - 1]
        return self.text[start.start:last.end]


# --------------------------------------------------------- the definition


class BodyStatement:
    __slots__ = ("action", "sqlite_text", "highest", "targets", "number")


class Definition:
    """A parsed and checked procedure definition."""

    def __init__(self, text):
        self.text = text
        self.name = None
        self.params = []          # procedures.Param
        self.returns = None       # type code
        self.declared_sets = None
        self.statements = []      # BodyStatement

    @property
    def query_count(self):
        n = 0
        for st in self.statements:
            if st.action == ACTION_RETURN:
                break
            n += st.action == ACTION_QUERY
        return n


def parse(text):
    """The Definition of a CREATE PROCEDURE text (not yet compiled)."""
    r = _Reader(text)
    d = Definition(text)
    r.expect("CREATE")
    r.expect("PROCEDURE")
    d.name = r.name()
    _parse_params(r, d)
    while r.peek() is not None and r.peek().upper in ("RETURNS", "RESULT"):
        if r.next("RETURNS").upper == "RETURNS":
            if d.returns is not None:
                raise _fail("RETURNS is given twice")
            decl = r.type_text(("RESULT", "BEGIN"))
            if not decl:
                raise _fail("RETURNS needs a type")
            d.returns = sql.type_of(decl)[0]
        else:
            r.expect("SETS", "SETS after RESULT")
            t = r.next("the number of result sets")
            if t.kind != "number" or not t.text.isdigit():
                raise _fail("RESULT SETS needs a whole number, not %s" % t.text)
            d.declared_sets = int(t.text)
    r.expect("BEGIN", "BEGIN (the body)")
    body_start = r.i
    end = len(r.toks)
    if end > body_start and r.toks[end - 1].text == ";":
        end -= 1
    if end <= body_start or r.toks[end - 1].upper != "END":
        raise _fail("Procedure %s: the body is not terminated: it must end "
                    "with END" % d.name)
    body = r.toks[body_start:end - 1]
    _parse_body(d, text, body)
    return d


def _parse_params(r, d):
    r.expect("(", "'(' after the procedure name")
    if r.peek() is not None and r.peek().text == ")":
        r.i += 1
        return
    seen = set()
    while True:
        n = len(d.params) + 1
        mode = r.next("the mode of parameter %d" % n)
        if mode.upper not in _MODES:
            raise _fail("Parameter %d has the unknown mode %s: give IN, OUT "
                        "or INOUT" % (n, mode.text))
        pname = r.word("the name of parameter %d" % n)
        if pname.upper() in seen:
            raise _fail("Parameter %s is declared twice" % pname)
        seen.add(pname.upper())
        decl = r.type_text((",", ")"))
        if not decl:
            raise _fail("Parameter %s has no type" % pname)
        d.params.append(procedures.Param(pname, _MODES[mode.upper],
                                         sql.type_of(decl)[0]))
        t = r.next("',' or ')' after parameter %s" % pname)
        if t.text == ")":
            return
        if t.text != ",":
            raise _fail("Expected ',' or ')' after parameter %s, found %s"
                        % (pname, t.text))


def _split(body):
    statements, current = [], []
    for t in body:
        if t.text == ";":
            if current:
                statements.append(current)
            current = []
        else:
            current.append(t)
    if current:
        statements.append(current)
    return statements


def _param_index(d):
    return {p.name.upper(): i for i, p in enumerate(d.params, 1)}


def _parse_body(d, text, body):
    index = _param_index(d)
    for number, toks in enumerate(_split(body), 1):
        st = BodyStatement()
        st.number, st.targets = number, []
        first = toks[0].upper
        where = "Procedure %s, statement %d" % (d.name, number)
        if any(t.kind == "marker" for t in toks):
            raise _fail("%s: parameter markers cannot stand in a procedure "
                        "body: name a parameter instead" % where)
        if first in _TRANSACTION_WORDS:
            raise _fail("%s: %s cannot stand in a procedure body (a call "
                        "runs in the caller's transaction)" % (where, first))
        if first == "SET":
            if len(toks) < 4 or toks[1].kind != "word" or toks[2].text != "=":
                raise _fail("%s: write SET parameter = expression" % where)
            st.action = ACTION_SET
            st.targets = [_target(d, index, toks[1].text, where)]
            expr = toks[3:]
        elif first == "RETURN":
            if d.returns is None:
                raise _fail("%s: RETURN in a procedure without RETURNS"
                            % where)
            st.action = ACTION_RETURN
            expr = toks[1:]
        else:
            expr = None
        if expr is not None:
            st.sqlite_text, st.highest = _substitute(text, expr, index)
            st.sqlite_text = "SELECT " + (st.sqlite_text or "NULL")
        elif first == "SELECT" and _into(toks) is not None:
            at, after = _into(toks)
            st.action = ACTION_INTO
            st.targets = [_target(d, index, t.text, where)
                          for t in toks[at + 1:after] if t.text != ","]
            if not st.targets:
                raise _fail("%s: INTO names no parameter" % where)
            st.sqlite_text, st.highest = _substitute(
                text, toks[:at] + toks[after:], index)
        else:
            st.action = ACTION_RUN  # a query is told apart when compiled
            st.sqlite_text, st.highest = _substitute(text, toks, index)
        d.statements.append(st)


def _target(d, index, name, where):
    if name.upper() not in index:
        raise _fail("%s: %s is not a parameter of the procedure"
                    % (where, name))
    return index[name.upper()] - 1


def _into(toks):
    """(position of INTO, position after its targets) in a SELECT at
    parenthesis depth 0, or None."""
    depth = 0
    for i, t in enumerate(toks):
        depth += {"(": 1, ")": -1}.get(t.text, 0)
        if depth == 0 and t.upper == "INTO":
            j = i + 1
            while j < len(toks) and (toks[j].text == "," or (
                    toks[j].kind == "word" and toks[j].upper not in
                    ("FROM", "WHERE", "GROUP", "ORDER", "LIMIT", "UNION"))):
                j += 1
            return i, j
    return None


# After these a name is a table, a column of a table or an alias, never a
# parameter.
_NAMES_FOLLOW = frozenset((".", "FROM", "JOIN", "INTO", "UPDATE", "TABLE",
                           "AS"))


def _column_positions(toks):
    """Places of the tokens that can only be columns: the list after
    INSERT INTO table, and the targets of UPDATE ... SET a = ..., b = ..."""
    found = set()
    update = bool(toks) and toks[0].upper == "UPDATE"
    depth = 0
    for k, t in enumerate(toks):
        depth += {"(": 1, ")": -1}.get(t.text, 0)
        after = toks[k + 1].text if k + 1 < len(toks) else ""
        if update and depth == 0 and after == "=" and k and \
                toks[k - 1].upper in ("SET", ","):
            found.add(k)
        if t.upper == "INTO":
            j = k + 2
            while j + 1 < len(toks) and toks[j].text == ".":
                j += 2
            if j < len(toks) and toks[j].text == "(":
                inner = 0
                for m in range(j, len(toks)):
                    inner += {"(": 1, ")": -1}.get(toks[m].text, 0)
                    if inner == 0:
                        break
                    found.add(m)
    return found


def _substitute(text, toks, index):
    """The tokens' stretch of the text for SQLite, as written (a stretch
    taken out, INTO's targets, becomes a space) but with each bare parameter
    name a numbered marker, and the highest parameter number it uses.  A name
    after '.', FROM, JOIN, INTO, UPDATE, TABLE or AS, or before '.' or '(',
    is a table, column, alias or function."""
    out, highest = [], 0
    columns = _column_positions(toks)
    for k, t in enumerate(toks):
        if k:
            prev = toks[k - 1]
            out.append(text[prev.end:t.start] if t.pos == prev.pos + 1
                       else " ")
        piece = t.text
        if t.kind == "word" and t.upper in index and k not in columns:
            before = toks[k - 1].upper if k else ""
            after = toks[k + 1].text if k + 1 < len(toks) else ""
            if before not in _NAMES_FOLLOW and after not in (".", "("):
                piece = "?%d" % index[t.upper]
                highest = max(highest, index[t.upper])
        out.append(piece)
    return "".join(out), highest


# ------------------------------------------------------- compile, persist


def check(session, d):
    """Compiles every statement of the body on the session's connection:
    SQLite's refusal (an unknown name among them) refuses the definition."""
    for st in d.statements:
        try:
            infos, _ = session.db.describe(st.sqlite_text, st.highest)
        except SqlError as e:
            raise _fail("Procedure %s, statement %d: %s"
                        % (d.name, st.number, e.text))
        except (sqlite3.Error, OverflowError, UnicodeError) as e:
            raise _fail("Procedure %s, statement %d: %s"
                        % (d.name, st.number, e))
        if st.action == ACTION_RUN and infos:
            st.action = ACTION_QUERY
        if st.action == ACTION_INTO and len(infos) != len(st.targets):
            raise _fail("Procedure %s, statement %d: %d columns INTO %d "
                        "parameters" % (d.name, st.number, len(infos),
                                        len(st.targets)))
    if d.declared_sets is not None and d.declared_sets != d.query_count:
        raise _fail("Procedure %s declares %d result sets; its body makes %d"
                    % (d.name, d.declared_sets, d.query_count))


def _ensure_table(db):
    db.execute("CREATE TABLE IF NOT EXISTS %s (name TEXT PRIMARY KEY "
               "COLLATE NOCASE, definition TEXT NOT NULL)" % TABLE)


def stored_text(session, name):
    """The stored definition of a procedure, or None."""
    try:
        row = session.db.execute(
            "SELECT definition FROM %s WHERE name = ?" % TABLE,
            (name.strip(),)).fetchone()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e):
            return None
        raise
    return row[0] if row else None


def _syntax(fn, text):
    try:
        return fn(text)
    except SqlError as e:
        raise _fail("Syntax error in a procedure definition: %s" % e.text)


def create(session, text):
    d = _syntax(parse, text)
    if d.name.upper() in procedures.REGISTRY:
        raise _fail("Procedure %s already exists (it is built in)" % d.name)
    check(session, d)
    db = session.db
    _ensure_table(db)
    try:
        db.execute("INSERT INTO %s VALUES (?, ?)" % TABLE, (d.name, text))
    except sqlite3.IntegrityError:
        raise _fail("Procedure %s already exists" % d.name)
    return 0


def _parse_drop(text):
    """(name, IF EXISTS given) of a DROP PROCEDURE text."""
    r = _Reader(text)
    r.expect("DROP")
    r.expect("PROCEDURE")
    if_exists = r.peek() is not None and r.peek().upper == "IF"
    if if_exists:
        r.i += 1
        r.expect("EXISTS", "EXISTS after IF")
    name = r.name()
    if r.peek() is not None and r.peek().text != ";":
        raise _fail("Unexpected %s after the procedure name" % r.peek().text)
    return name, if_exists


def drop(session, text):
    name, if_exists = _syntax(_parse_drop, text)
    if name.upper() in procedures.REGISTRY:
        raise _fail("Procedure %s is built in and cannot be dropped" % name)
    if stored_text(session, name) is None:
        if if_exists:
            return 0
        raise _fail("No such procedure: %s" % name)
    session.db.execute("DELETE FROM %s WHERE name = ?" % TABLE, (name,))
    return 0


def run_definition(session, text, values=(), formats=()):
    """Runs a CREATE or DROP PROCEDURE statement with the values of its
    replaced literals; its count (0)."""
    if values:
        text = _syntax(lambda t: restore_literals(t, list(values),
                                                  list(formats)), text)
    if definition_statement(text) == "CREATE":
        return create(session, text)
    return drop(session, text)


# ------------------------------------------------------------------ calls


def load(session, name):
    """The Procedure a stored definition makes, or None."""
    text = stored_text(session, name)
    if text is None:
        return None
    d = parse(text)
    check(session, d)
    result_sets = [_result_columns(session, d, st) for st in
                   _queries(d)]
    proc = procedures.Procedure(d.name, d.params,
                                lambda s, args: _call(s, d, args),
                                returns=d.returns, result_sets=result_sets)
    proc.definition = text
    return proc


def lookup(name, session):
    """A built-in procedure, or one defined in SQL (read from the session's
    database, so it is always the current definition)."""
    proc = procedures.REGISTRY.get(name.strip().upper())
    if proc is None:
        proc = load(session, name)
    if proc is None:
        raise SqlError(sql.SQLCODE_COMPILE, "No such procedure: %s" % name)
    return proc


def _queries(d):
    for st in d.statements:
        if st.action == ACTION_RETURN:
            return
        if st.action == ACTION_QUERY:
            yield st


def _result_columns(session, d, st):
    infos, _ = session.db.describe(st.sqlite_text, st.highest)
    names = [p.name for p in d.params]
    return [(sql.restore_markers(i.name, lambda n: names[n - 1]
                                 if n <= len(names) else "?"),
             sql.type_of(i.decltype)[0]) for i in infos]


def _coerce(value, code):
    """A value given to an output as its declared type holds it."""
    if value is None or isinstance(value, (bytes, bytearray)):
        return value
    try:
        if code in (sql.INTEGER, sql.BIGINT, sql.SMALLINT, sql.TINYINT,
                    sql.BIT):
            if isinstance(value, float) and value.is_integer():
                return int(value)
            if isinstance(value, str) and re.fullmatch(r"\s*[-+]?[0-9]+\s*",
                                                       value):
                return int(value)
        elif code == sql.DOUBLE and isinstance(value, (int, str)):
            return float(value)
        elif code in (sql.VARCHAR, sql.CHAR, sql.LONGVARCHAR) and \
                isinstance(value, (int, float)):
            return str(value)
    except (ValueError, OverflowError):
        pass
    return value


def _call(session, d, args):
    db = session.db
    values = [args[p.name] for p in d.params]
    results, returned, count = [], None, 0
    db.before_statement()
    db.conn.execute("SAVEPOINT pantu_procedure")
    try:
        for st in d.statements:
            before = db.conn.total_changes
            rows = _run_statement(session, d, st, values)
            if st.action == ACTION_QUERY:
                results.append(rows)
            elif st.action == ACTION_RUN:
                count += db.conn.total_changes - before
            elif st.action == ACTION_RETURN:
                returned = _coerce(rows[0][0] if rows else None, d.returns)
                break
            else:
                for k, target in enumerate(st.targets):
                    values[target] = _coerce(rows[0][k] if rows else None,
                                             d.params[target].code)
    except BaseException:
        db.conn.execute("ROLLBACK TO pantu_procedure")
        db.conn.execute("RELEASE pantu_procedure")
        raise
    db.conn.execute("RELEASE pantu_procedure")
    outputs = {p.name: v for p, v in zip(d.params, values)
               if p.mode != procedures.MODE_IN}
    return procedures.Call(outputs, returned, results, count)


# A procedure's result sets are read whole when it runs: each holds at most
# this many rows (a body cannot make the server hold rows without bound).
MAX_RESULT_ROWS = 1000000


def _run_statement(session, d, st, values):
    """The rows of one statement of the body (all of a result set, the
    first of any other), under the call's one time limit."""
    db = session.db
    wanted = MAX_RESULT_ROWS + 1 if st.action == ACTION_QUERY else 1
    try:
        cur = db.execute(st.sqlite_text, values[:st.highest],
                         restart_clock=False)
        try:
            rows = []
            while len(rows) < wanted:
                batch = cur.fetchmany(min(10000, wanted - len(rows)))
                if not batch:
                    break
                rows += batch
        finally:
            cur.close()
    except (sqlite3.Error, OverflowError, UnicodeError) as e:
        code, text = sql.sqlcode_for(e)
        if db.guard.reason is not None and "interrupted" in text and \
                db.guard.reason not in text:
            text = "interrupted: %s" % db.guard.reason
        raise SqlError(code, "Procedure %s, statement %d: %s"
                       % (d.name, st.number, text))
    if len(rows) > MAX_RESULT_ROWS:
        raise SqlError(sql.SQLCODE_GENERAL, "Procedure %s, statement %d: a "
                       "result set of a procedure holds at most %d rows"
                       % (d.name, st.number, MAX_RESULT_ROWS))
    return rows
