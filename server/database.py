"""SQLite behind the server: one database, one SQLite connection per session.

Transactions are driven explicitly (the sqlite3 module's own implicit BEGIN is
switched off) so that the session decides when one starts and ends:

- auto-commit on: every statement commits on its own;
- auto-commit off: the first statement that needs a transaction opens one
  (`before_statement`), and it stays open until commit or rollback;
- a session that ends without committing is rolled back.

Every SQLite connection the server opens comes from `Database.connect`, which
puts the same guards on it, whatever SQL a client gets run:

- an authorizer (`sql.authorize`) that refuses ATTACH and DETACH (and so
  VACUUM INTO), loading extensions, and every pragma but lookups and the
  session's own settings (so none touches files or the schema's storage);
- a progress handler that stops a statement once the session that runs it has
  ended (its client gone, the server stopping) or once it has run longer than
  the configured limit.
"""

import os
import shutil
import sqlite3
import tempfile
import time

from . import sql

BUSY_TIMEOUT_SECONDS = 10.0
# Default limit on one statement's running time, in seconds.
DEFAULT_STATEMENT_SECONDS = 30.0
# SQLite virtual-machine steps between two looks at the guard.
PROGRESS_STEPS = 20000

class StatementGuard:
    """When the statements of one connection must stop.

    `ended` is asked (at most a few times a second) whether the session is
    over; `limit` is the longest SQLite may work for one statement, or one
    request of the client (fetching rows of an open statement), in seconds
    (None or 0: no limit). `start()` starts that clock: the session does so
    for every request it serves, `SessionDatabase.execute` for every
    statement.
    """

    def __init__(self, ended=None, limit=DEFAULT_STATEMENT_SECONDS):
        self.ended = ended
        self.limit = limit
        self.started = None
        self.reason = None
        self._next_look = 0.0

    def start(self):
        self.started = time.monotonic()
        self.reason = None

    def should_stop(self):
        now = time.monotonic()
        if self.limit and self.started is not None and now - self.started > self.limit:
            self.reason = "statement ran longer than %g s" % self.limit
            return 1
        if self.ended is not None and now >= self._next_look:
            self._next_look = now + 0.2
            if self.ended():
                self.reason = "session ended"
                return 1
        return 0


def create_private(path):
    """Creates a database file that only the server's user can read and
    write, unless the file is there already (its owner chose its mode).
    SQLite gives its journal and WAL files the mode of the database file."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                     | getattr(os, "O_CLOEXEC", 0), 0o600)
    except FileExistsError:
        return
    os.close(fd)


class Database:
    """The server's database file.  Without a path: a private temporary file
    that lives as long as the server (an embedded default database shared by
    all sessions, unlike ":memory:", which would give each its own)."""

    def __init__(self, path=None, statement_seconds=DEFAULT_STATEMENT_SECONDS):
        self.statement_seconds = statement_seconds
        self._tempdir = None
        if path is None:
            self._tempdir = tempfile.mkdtemp(prefix="pantu-server-")
            path = os.path.join(self._tempdir, "default.db")
        else:
            create_private(path)
        self.path = path
        # The server's own set-up, before any guard: the one pragma that the
        # guards refuse to clients.
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS,
                               isolation_level=None)
        try:
            conn.execute("PRAGMA journal_mode=WAL")
        finally:
            conn.close()

    def connect(self, guard=None):
        """A guarded SQLite connection (see the module's description); without
        a guard, one that only the statement time limit stops."""
        if guard is None:
            guard = StatementGuard(limit=self.statement_seconds)
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS,
                               isolation_level=None, check_same_thread=False)
        conn.set_authorizer(sql.authorize)
        conn.set_progress_handler(guard.should_stop, PROGRESS_STEPS)
        return conn

    def session(self, autocommit=True, ended=None):
        """One session's database; `ended` tells when the session is over."""
        guard = StatementGuard(ended, self.statement_seconds)
        return SessionDatabase(self.connect(guard), autocommit, guard, self.path)

    def close(self):
        if self._tempdir is not None:
            shutil.rmtree(self._tempdir, ignore_errors=True)
            self._tempdir = None


class SessionDatabase:
    """One session's SQLite connection and its transaction state."""

    def __init__(self, conn, autocommit=True, guard=None, path=None):
        self.conn = conn
        self.autocommit = autocommit
        self.guard = guard or StatementGuard(limit=None)
        self._handle = None
        if path is not None:
            self._handle = sql.library().handle(conn, path)

    @property
    def in_transaction(self):
        return self.conn.in_transaction

    def before_statement(self):
        """Open the session's transaction when auto-commit is off."""
        if not self.autocommit and not self.conn.in_transaction:
            self.conn.execute("BEGIN")

    def execute(self, text, params=(), restart_clock=True):
        """Run a client's statement with bound parameters (the one way
        statements run; the connection's hooks apply here): its time limit
        starts now, unless `restart_clock` is false (a statement of a
        procedure's body, which shares the call's one limit). A statement
        the guard stopped fails with sqlite3.OperationalError saying why."""
        sql.refuse_unstorable(params)
        if restart_clock:
            self.guard.start()
        self.before_statement()
        try:
            return self.conn.execute(text, params)
        except sqlite3.OperationalError as e:
            if self.guard.reason is not None and "interrupted" in str(e):
                raise sqlite3.OperationalError("interrupted: %s" % self.guard.reason)
            raise
    def describe(self, text, marker_count):
        """(columns, parameter count) of a statement, compiled but not run.

        Without the SQLite library handle, a query's column names come from
        running it inside a subquery that yields no row (parameters bound to
        NULL), and nothing is known of their types.
        """
        if self._handle is not None:
            return sql.describe_with_library(self._handle, text)
        nulls = [None] * marker_count
        self.conn.execute("EXPLAIN " + text, nulls).fetchall()
        if not sql.is_query(text):
            return [], marker_count
        cur = self.conn.execute("SELECT * FROM (" + text + ") LIMIT 0", nulls)
        return [sql.ColumnInfo(d[0]) for d in cur.description], marker_count

    def add_function(self, name, arg_count, fn):
        self.conn.create_function(name, arg_count, fn)

    def commit(self):
        self.guard.start()
        if self.conn.in_transaction:
            self.conn.execute("COMMIT")

    def rollback(self):
        self.guard.start()
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")

    def set_autocommit(self, on):
        # Turning auto-commit on ends the open transaction by committing it,
        # as a client switching modes expects its work so far to be kept.
        if on and not self.autocommit:
            self.commit()
        self.autocommit = on

    def close(self):
        try:
            self.rollback()
        except sqlite3.Error:
            pass
        self.conn.close()
