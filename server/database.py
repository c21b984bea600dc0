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
        return SessionDatabase(self.connect(), autocommit)

    def close(self):
        if self._tempdir is not None:
            shutil.rmtree(self._tempdir, ignore_errors=True)
            self._tempdir = None


class SessionDatabase:
    """One session's SQLite connection and its transaction state."""

    def __init__(self, conn, autocommit=True):
        self.conn = conn
        self.autocommit = autocommit

    @property
    def in_transaction(self):
        return self.conn.in_transaction

    def before_statement(self):
        """Open the session's transaction when auto-commit is off."""
        if not self.autocommit and not self.conn.in_transaction:
            self.conn.execute("BEGIN")

    def execute(self, sql, params=()):
        self.before_statement()
        return self.conn.execute(sql, params)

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
