"""SQLite behind the server: one database, one SQLite connection per session.

Transactions are driven explicitly (the sqlite3 module's own implicit BEGIN is
switched off) so that the session decides when one starts and ends:

- auto-commit on: every statement commits on its own;
- auto-commit off: the first statement that needs a transaction opens one
  (`before_statement`), and it stays open until commit or rollback;
- a session that ends without committing is rolled back.
"""

import os
import shutil
import sqlite3
import tempfile

from . import sql

BUSY_TIMEOUT_SECONDS = 10.0


class Database:
    """The server's database file.  Without a path: a private temporary file
    that lives as long as the server (an embedded default database shared by
    all sessions, unlike ":memory:", which would give each its own)."""

    def __init__(self, path=None):
        self._tempdir = None
        if path is None:
            self._tempdir = tempfile.mkdtemp(prefix="pantu-server-")
            path = os.path.join(self._tempdir, "default.db")
        self.path = path
        conn = self.connect()
        try:
            conn.execute("PRAGMA journal_mode=WAL")
        finally:
            conn.close()

    def connect(self):
        conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS,
                               isolation_level=None, check_same_thread=False)
        return conn

    def session(self, autocommit=True):
        return SessionDatabase(self.connect(), autocommit, self.path)

    def close(self):
        if self._tempdir is not None:
            shutil.rmtree(self._tempdir, ignore_errors=True)
            self._tempdir = None


class SessionDatabase:
    """One session's SQLite connection and its transaction state."""

    def __init__(self, conn, autocommit=True, path=None):
        self.conn = conn
        self.autocommit = autocommit
        self._handle = None
        if path is not None:
            self._handle = sql.library().handle(conn, path)
        conn.set_authorizer(sql.authorize)

    @property
    def in_transaction(self):
        return self.conn.in_transaction

    def before_statement(self):
        """Open the session's transaction when auto-commit is off."""
        if not self.autocommit and not self.conn.in_transaction:
            self.conn.execute("BEGIN")

    def execute(self, text, params=()):
        """Run one statement with bound parameters (the one way statements
        run; hooks on the connection apply here)."""
        self.before_statement()
        return self.conn.execute(text, params)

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
        if self.conn.in_transaction:
            self.conn.execute("COMMIT")

    def rollback(self):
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
