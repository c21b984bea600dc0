"""The users table: who may log in, with which password, into which namespaces.

User names compare without regard to case (as the server's security database
does); passwords compare exactly.  Passwords come from a users file or from
the environment, never from the command line, where any local user could
read them.  The built-in accounts are for tests and the demo: a server whose
operator names users has only those.
"""

import os
import re

DEFAULT_NAMESPACES = ("PANTU", "VAULT", "EXAMPLES")

# name, password, namespaces (None: every namespace the server has)
DEFAULT_USERS = (
    ("LedgerAdmin", "Ledger7", None),
    ("LedgerOwner", "Ledger7", None),
    ("test", "test", None),
    ("demo", "demo", ("PANTU", "EXAMPLES")),
    ("nopassword", "", None),
    # Characters above U+00FF travel as UTF-16 and keep their high byte while
    # scrambled; this account exercises that path.
    ("\u03b4\u03bf\u03ba\u03b9\u03bc\u03ae", "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2", None),
    # A character outside the BMP: a surrogate pair that scrambling turns round.
    ("emoji", "pass\U0001F511word", None),
)

# Users the server treats as administrators (its diagnostics class) while
# the built-in accounts are in use; more with --admin.
DEFAULT_ADMINS = ("LedgerAdmin",)

# A --user's password is read from this variable followed by the name.
PASSWORD_VARIABLE_PREFIX = "PANTU_PASSWORD_"

ACCESS_DENIED = "Access Denied"


class UsersError(ValueError):
    pass


class Users:
    def __init__(self, entries=DEFAULT_USERS, admins=DEFAULT_ADMINS):
        self._users = {}
        self._admins = set()
        for name, password, namespaces in entries:
            self.add(name, password, namespaces)
        for name in admins:
            self.make_admin(name)

    def make_admin(self, name):
        self._admins.add(name.upper())

    def is_admin(self, name):
        return bool(name) and name.upper() in self._admins

    def add(self, name, password, namespaces=None):
        if not name:
            raise UsersError("a user needs a name")
        self._users[name.upper()] = (
            name, password,
            None if namespaces is None else frozenset(n.upper() for n in namespaces))

    def add_builtin(self):
        """The built-in accounts and their administrator, beside the others."""
        for name, password, namespaces in DEFAULT_USERS:
            self.add(name, password, namespaces)
        for name in DEFAULT_ADMINS:
            self.make_admin(name)

    def names(self):
        return sorted(entry[0] for entry in self._users.values())

    def check(self, name, password, namespace):
        """None when the login is allowed, else the refusal text."""
        entry = self._users.get(name.upper())
        if entry is None or entry[1] != password:
            return ACCESS_DENIED
        allowed = entry[2]
        if allowed is not None and namespace.upper() not in allowed:
            return ACCESS_DENIED
        return None

    @classmethod
    def parse_line(cls, line):
        """'name:password[:NS1,NS2]' -> (name, password, namespaces)."""
        name, sep, rest = line.partition(":")
        if not sep:
            raise UsersError("expected name:password")
        password, sep, ns = rest.partition(":")
        namespaces = tuple(n.strip() for n in ns.split(",") if n.strip()) \
            if sep else None
        return name, password, namespaces or None

    @staticmethod
    def password_variable(name):
        """The environment variable holding a --user's password:
        PANTU_PASSWORD_ and the name in capitals, anything but A-Z and 0-9
        written as _."""
        return PASSWORD_VARIABLE_PREFIX + re.sub("[^A-Z0-9]", "_", name.upper())

    @staticmethod
    def parse_user_option(entry, environ=None):
        """'name[:NS1,NS2]' with the password from the environment ->
        (name, password, namespaces).  The text itself never holds the
        password, so it is never repeated in a message."""
        environ = os.environ if environ is None else environ
        name, sep, ns = entry.partition(":")
        if not name:
            raise UsersError("--user needs a name: NAME[:NS1,NS2]")
        variable = Users.password_variable(name)
        if variable not in environ:
            raise UsersError(
                "--user %s: no password; set it in the environment variable %s "
                "(passwords do not go on the command line) or use --users FILE"
                % (name, variable))
        namespaces = tuple(n.strip() for n in ns.split(",") if n.strip()) \
            if sep else None
        return name, environ[variable], namespaces or None

    @classmethod
    def from_file(cls, path):
        """A users file: one 'name:password[:NS1,NS2]' per line, # comments.
        No built-in account and no administrator come with it."""
        entries = []
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.rstrip("\r\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                try:
                    entries.append(cls.parse_line(line))
                except UsersError as e:
                    raise UsersError("%s:%d: %s" % (path, number, e))
        return cls(entries, admins=())
