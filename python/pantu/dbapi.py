"""Connections and cursors of the DB-API, over the library's handles."""

import collections
import collections.abc

from . import _pantu
from .errors import (Error, InterfaceError, ProgrammingError, NotSupportedError,
                     ERROR_UNIMPL, batch_failure)
from .rows import make_all, tuple_row
from .transaction import Transaction, check_isolation

# The port a server listens on unless told otherwise: a number of this
# driver's own, which IANA's registry gives no other service.
DEFAULT_PORT = 7264


def connect(host="127.0.0.1", port=DEFAULT_PORT, namespace="PANTU", user="", password="", *,
            timeout=10, tls=None, autocommit=False, isolation=0, features=None,
            logfile=None, hosts=None, load_balance=False, server_calls=None,
            refuse_plain_login=False, row_factory=None):
    """Connect and log in; returns a Connection.

    ``tls`` is None (plain TCP), or the name of a TLS configuration;
    ``timeout`` the seconds a connect may wait; ``autocommit`` the initial
    setting. Use it as a context manager to commit (or roll back on an
    exception) and close at the end of the block.

    ``hosts``, a list of ``(host, port)`` pairs, replaces ``host`` and
    ``port``: the servers are tried in order (shuffled with
    ``load_balance``) within the one ``timeout``; the connection's
    ``server_address`` tells which one answered.

    ``server_calls`` names the classes, functions and modules (names or the
    objects themselves) this connection's server may construct, call or
    import on this host, besides those given to
    ``pantu.allow_server_calls``; nothing else is reachable.

    ``refuse_plain_login=True`` makes the connect fail, before anything is
    sent, when the link is neither TLS nor to this machine: the login's
    scrambling of user name and password is a fixed formula that anyone
    reading the bytes can undo.

    ``isolation`` is a ``pantu.IsolationLevel`` (or its number; None or 0
    leaves the choice to the server); ``row_factory`` what the connection's
    cursors make of a row (``pantu.rows``; tuples by default).
    """
    from . import host as host_side
    isolation = check_isolation(isolation)
    names = list(server_calls or ())
    for entry in names:
        host_side._name_of(entry)  # refuse a bad entry before connecting

    def connect_one(host, port, timeout):
        return _pantu.connect(host, port, namespace, user, password, timeout, tls,
                              bool(autocommit), int(isolation), features, logfile,
                              bool(refuse_plain_login))

    # Several servers: see failover.py.
    if hosts is not None or load_balance:
        from . import failover
        handle, address = failover.connect_first(
            failover.check_hosts([(host, port)] if hosts is None else hosts), load_balance,
            failover.check_timeout(timeout), connect_one)
    else:
        handle, address = connect_one(host, port, timeout), (host, port)
    host_side.allow_for_connection(handle, names)
    connection = Connection(handle)
    connection.server_address = address
    connection._isolation = isolation
    if row_factory is not None:
        connection.row_factory = row_factory
    return connection


class Connection:
    """A session with the server."""

    from .errors import (Warning, Error, InterfaceError, DatabaseError, DataError,  # noqa: E501
                         OperationalError, IntegrityError, InternalError, ProgrammingError,
                         NotSupportedError)

    def __init__(self, handle):
        self._handle = handle
        self._native = None
        self.row_factory = tuple_row  # what the cursors made from now on make of a row
        self._isolation = None
        self._transactions = []  # the transaction() blocks entered, innermost last
        # Whether statements may have run since the last commit or rollback
        # (with auto-commit off: a transaction is open on the server).
        self._work_pending = False

    def _open(self):
        if self._handle is None or self._handle.is_closed():
            raise InterfaceError("Connection is closed")
        return self._handle

    @property
    def closed(self):
        return self._handle is None or self._handle.is_closed()

    def cursor(self, *, row_factory=None):
        """A new cursor; ``row_factory`` (default: the connection's) says
        what its rows are."""
        return Cursor(self, self._open().cursor(), row_factory or self.row_factory)

    def execute(self, operation, parameters=None, *, row_factory=None):
        """Run one statement on a new cursor and return that cursor."""
        return self.cursor(row_factory=row_factory).execute(operation, parameters)

    def _no_block(self, what):
        if self._transactions:
            raise ProgrammingError("%s is not allowed inside a transaction() block: leave the block "
                                   "(or raise pantu.Rollback to undo it)" % what)

    def commit(self):
        self._no_block("commit()")
        self._open().commit()
        self._work_pending = False

    def rollback(self):
        self._no_block("rollback()")
        self._open().rollback()
        self._work_pending = False

    def transaction(self, savepoint_name=None, force_rollback=False):
        """A block (``with conn.transaction():``) that commits at its end
        and rolls back on an exception; blocks inside it are savepoints.
        ``force_rollback`` rolls back even without one. See
        ``pantu.transaction``."""
        self._open()
        return Transaction(self, savepoint_name, force_rollback)

    def _end_transaction(self, commit):
        # The outermost transaction() block ends: commit or roll back.
        handle = self._open()
        if commit:
            handle.commit()
        else:
            handle.rollback()
        self._work_pending = False

    def close(self):
        """Disconnect; closing twice is harmless."""
        if self._handle is not None:
            self._handle.close()

    @property
    def autocommit(self):
        return bool(self._open().get_autocommit())

    @autocommit.setter
    def autocommit(self, on):
        self._no_block("changing autocommit")
        self._open().set_autocommit(bool(on))
        self._work_pending = False

    @property
    def isolation_level(self):
        """The ``pantu.IsolationLevel`` the login asked for (chosen at
        connect)."""
        return self._isolation

    @property
    def native(self):
        """The native API of this connection (globals, class methods, objects)."""
        if self._native is None:
            from .native import Native
            self._native = Native(self._open())
        return self._native

    @property
    def server_version(self):
        return self._open().info(7)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if not self.closed:
                if kind is None:
                    self.commit()
                else:
                    self.rollback()
        finally:
            self.close()
        return False


def _is_call_text(text):
    """Whether a statement text is a procedure call (which may make several result sets)."""
    head = text.lstrip()[:8].lower()
    return head.startswith(("call ", "call\t", "call\n", "{", "exec ", "execute ", "exec\n", "execute\n"))


def _unwrap_single(parameter_set):
    """A set of one positional value as that value; any other set as it is."""
    if isinstance(parameter_set, (str, bytes, bytearray, memoryview, dict)):
        return parameter_set
    if isinstance(parameter_set, (list, tuple)) or (
            isinstance(parameter_set, collections.abc.Sequence)
            and not isinstance(parameter_set, collections.abc.Mapping)):
        if len(parameter_set) == 1:
            return parameter_set[0]
    return parameter_set


# The description of a result set not asked for yet: most programs never
# read it, so it is built on first use.
_UNREAD = object()

# Parameter containers handed to the extension as they are.
_PLAIN_PARAMETERS = (tuple, list, dict)


Column = collections.namedtuple(
    "Column", ["name", "type_code", "display_size", "internal_size", "precision", "scale", "null_ok"])
Column.__doc__ = "One column of a cursor's description."


class Cursor:
    """Runs statements and fetches their rows."""

    def __init__(self, connection, handle, row_factory=tuple_row):
        self.connection = connection
        self._handle = handle
        self._row_factory = row_factory
        self._make_row = None  # what row_factory made for the current result set
        self.arraysize = 1
        self._rownumber = None
        self._description = None
        self._results = None
        self._pending = None  # a row read ahead by scroll(0, "absolute"), handed out next
        self._executed = False  # whether a statement or call has run on this cursor
        self._call = False  # whether the last one was a procedure call (it may have more sets)
        self._total = None  # the number of rows of the result set, once all are read
        self._count = None  # a row count known here, not asked of the library

    # ---- state --------------------------------------------------------------
    def _open(self):
        if self._handle is None or self._handle.is_closed():
            raise InterfaceError("Cursor is closed")
        if self.connection.closed:
            raise InterfaceError("Connection is closed")
        return self._handle

    @property
    def closed(self):
        return self._handle is None or self._handle.is_closed()

    @property
    def description(self):
        """Per column a Column: (name, type_code, display_size None,
        internal_size None, precision, scale, null_ok), by index or by name."""
        if self._description is _UNREAD:
            self._description = self._built_description()
        return self._description

    def _built_description(self):
        try:
            columns = self._handle.description()
        except Error:
            return None  # the cursor or its connection closed before it was read
        if not columns:
            return None
        return [Column(c[0], c[1], None, None, c[4], c[5], bool(c[6])) for c in columns]

    @property
    def row_factory(self):
        """What a fetched row is made into (``pantu.rows``); settable, also
        between fetches."""
        return self._row_factory

    @row_factory.setter
    def row_factory(self, factory):
        self._row_factory = factory
        self._make_row = None

    def _maker(self):
        """The row maker of the current result set, made on first use."""
        make = self._make_row
        if make is None:
            make = self._make_row = self._row_factory(self)
        return make

    @property
    def rowcount(self):
        """Rows changed by the last statement; for a result set, its number
        of rows once they are all read; -1 while that is not known, and
        after a statement that changes no rows (a definition, a transaction
        statement)."""
        if self._handle is None or self._handle.is_closed():
            return -1
        if self._description is not None:
            return -1 if self._total is None else self._total
        if self._count is not None:
            return self._count
        return self._handle.rowcount()

    @property
    def rownumber(self):
        """0-based index of the next row of the result set, None without one."""
        return self._rownumber

    @property
    def lastrowid(self):
        return None

    @property
    def batch_results(self):
        """What the last executemany answered per set: counts, or 1 and error texts."""
        return self._results

    def _read_description(self, columns=None):
        """A new result set (of `columns` columns, asked when not given) or none."""
        self._pending = None
        self._total = None
        self._make_row = None
        if columns is None:
            columns = self._handle.column_count()
        if not columns:
            self._description = None
            self._rownumber = None
            return
        self._description = _UNREAD
        self._rownumber = 0

    def _no_result(self):
        self._make_row = None
        self._description = None
        self._rownumber = None
        self._pending = None
        self._total = None
        self._count = None

    def _result(self):
        """The handle, when the last statement made a result set to read."""
        handle = self._open()
        if self._description is None:
            raise ProgrammingError("no result set: no statement has run on this cursor, or the last "
                                   "one made no rows to fetch")
        return handle

    # ---- statements ---------------------------------------------------------
    @staticmethod
    def _check_params(params):
        if params is None or isinstance(params, (list, tuple, dict)):
            return params
        if isinstance(params, collections.abc.Mapping):
            return dict(params)
        if isinstance(params, (str, bytes)) or not isinstance(params, collections.abc.Sequence):
            raise ProgrammingError("parameters must be a list, a tuple or a dict, not %s"
                                   % type(params).__name__)
        return list(params)

    def execute(self, operation, parameters=None):
        """Run one statement: ``?`` markers with a sequence, ``:name`` with a dict."""
        if parameters is not None and type(parameters) not in _PLAIN_PARAMETERS:
            self._open()
            parameters = self._check_params(parameters)
        self._results = None
        self._no_result()
        self._executed = True
        self._call = False
        self.connection._work_pending = True
        # The extension checks that the cursor and its connection are open
        # and that the statement is a str, and tells whether it is a call.
        columns, self._call = self._handle.execute(operation, parameters)
        self._read_description(columns)
        return self

    def executemany(self, operation, seq_of_parameters):
        """Run one statement for every parameter set, in one request.

        When any set fails, the others still run, and the error is raised
        after the batch: its class and ``sqlcode`` are those of the first
        set that failed, its ``batch_results`` the answer of every set (as
        ``batch_results`` of the cursor: a count, or the text of a failed
        set). The sets that worked stay in the transaction, and
        ``rowcount`` counts them: ``rollback()`` undoes them, ``commit()``
        keeps them. An error of the statement as a whole (one that cannot
        be prepared, a batch of one set) carries ``batch_results`` None.
        """
        handle = self._open()
        if not isinstance(operation, str):
            raise ProgrammingError("the statement must be a str")
        if isinstance(seq_of_parameters, (str, bytes, bytearray)):
            raise ProgrammingError("executemany takes a sequence of parameter sets, not %s"
                                   % type(seq_of_parameters).__name__)
        # An iterator is read once, here: what it raises comes before anything runs.
        sets = seq_of_parameters if type(seq_of_parameters) in (list, tuple) else list(seq_of_parameters)
        self._results = None
        self._no_result()
        self._executed = True
        self._call = False
        self.connection._work_pending = True
        if not sets:
            # Nothing to run: the statement runs once per set.
            self._results = []
            self._count = 0
            return self
        try:
            # The extension reads plain sets one at a time; any other shape
            # comes back NotImplemented and goes as a list of sets, each a
            # sequence (or a mapping), a set of one value as the value itself.
            results = handle.executemany(operation, sets)
            if results is NotImplemented:
                results = handle.executemany(operation, [_unwrap_single(s) for s in sets], True)
            self._results = results
        except Error as e:
            if e.code == ERROR_UNIMPL:
                raise NotSupportedError(e.text, e.code) from None
            # The statement failed as a whole (or its one set did): no per-set answers.
            e.batch_results = None
            raise
        if results:
            # Some sets failed: raised after the batch, with every set's
            # answer. The sets that worked stay in the transaction.
            failure = batch_failure(results)
            if failure is not None:
                raise failure
        return self

    def callproc(self, procname, parameters=()):
        """Call a stored procedure; returns the procedure's output values.

        ``procname`` is a name (a CALL with one marker per parameter is
        made) or a whole call text (CALL, ``{call ...}``, EXEC) with its
        own markers and arguments.
        """
        handle = self._open()
        if "(" in procname or _is_call_text(procname):
            text = procname
        else:
            text = "CALL %s(%s)" % (procname, ",".join("?" * len(parameters)))
        params = self._check_params(parameters)
        self._results = None
        self._no_result()
        self._executed = True
        self._call = True
        self.connection._work_pending = True
        try:
            result = handle.callproc(text, list(params) if isinstance(params, tuple) else params)
        except Error as e:
            if e.code == ERROR_UNIMPL:
                raise NotSupportedError(e.text, e.code) from None
            raise
        self._read_description()
        if result is None or isinstance(result, bool):
            # No values came back (the procedure has no outputs, or its
            # results are sets to fetch): the arguments as they were given.
            if params is None:
                return []
            return dict(params) if isinstance(params, dict) else list(params)
        return result

    def nextset(self):
        """True when the next result set is ready to fetch; None when there is none."""
        handle = self._open()
        if not self._executed:
            raise ProgrammingError("nextset: no statement has run on this cursor")
        if self._description is None and not self._call:
            raise ProgrammingError("nextset: the last statement made no result set")
        more = handle.nextset()
        if more:
            self._read_description()
            return True
        return None

    # ---- rows ---------------------------------------------------------------
    def _advance(self, n):
        if self._rownumber is not None:
            self._rownumber += n

    def _take_pending(self):
        row, self._pending = self._pending, None
        return row

    def _at_end(self):
        # Every row has been read: the result set's size is known.
        if self._rownumber is not None and self._pending is None:
            self._total = self._rownumber

    def fetchone(self):
        if self._description is None or self._pending is not None:
            handle = self._result()
            row = self._take_pending() if self._pending is not None else handle.fetchone()
        else:
            # The extension checks that the cursor and its connection are open.
            row = self._handle.fetchone()
        if row is not None:
            self._advance(1)
            if self._row_factory is not tuple_row:
                return self._maker()(row)
        else:
            self._at_end()
        return row

    def fetchmany(self, size=None):
        handle = self._result()
        size = self.arraysize if size is None else size
        if not isinstance(size, int) or size < 0:
            raise ProgrammingError("fetchmany size must be an int of 0 or more")
        rows = []
        wanted = size
        if self._pending is not None and size > 0:
            rows.append(self._take_pending())
            size -= 1
        if size > 0:
            rows += handle.fetchmany(size)
        self._advance(len(rows))
        if len(rows) < wanted:
            self._at_end()
        if self._row_factory is not tuple_row and rows:
            return make_all(self._maker(), rows)
        return rows

    def fetchall(self):
        handle = self._result()
        rows = [self._take_pending()] if self._pending is not None else []
        rows += handle.fetchall()
        self._advance(len(rows))
        self._at_end()
        if self._row_factory is not tuple_row and rows:
            return make_all(self._maker(), rows)
        return rows

    def scroll(self, value, mode="relative"):
        """Move the position: relative to the current row, or to an absolute 0-based index."""
        handle = self._result()
        if mode not in ("relative", "absolute"):
            raise ProgrammingError("scroll mode must be 'relative' or 'absolute'")
        if not isinstance(value, int):
            raise ProgrammingError("scroll value must be an int")
        if self._rownumber is None:
            raise ProgrammingError("no result set to scroll")
        target = value if mode == "absolute" else self._rownumber + value
        if target < 0:
            raise IndexError("scroll target %d lies before the first row" % target)
        self._pending = None
        if target == 0:
            # The library cannot stand before the first row: it lands on the
            # first row, which the next fetch hands out from here.
            first = handle.scroll(1, "absolute")
            self._pending = first
            self._rownumber = 0
            return
        # The library lands on the row before the target, so the next fetch reads the target.
        if handle.scroll(target, "absolute") is None:
            raise IndexError("scroll target %d lies beyond the result set" % target)
        self._rownumber = target

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    # ---- no-ops and closing -------------------------------------------------
    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def close(self):
        if self._handle is not None:
            # The description stays readable after the close.
            if self._description is _UNREAD:
                self._description = self._built_description()
            self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()
        return False
