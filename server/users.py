"""The users table: who may log in, with which password, into which namespaces.

User names compare without regard to case (as the server's security database
does); passwords compare exactly.
"""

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

# Users the server treats as administrators (its diagnostics class); more
# with --admin.
DEFAULT_ADMINS = ("LedgerAdmin",)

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
            raise UsersError("expected name:password, got %r" % line)
        password, sep, ns = rest.partition(":")
        namespaces = tuple(n.strip() for n in ns.split(",") if n.strip()) \
            if sep else None
        return name, password, namespaces or None

    @classmethod
    def from_file(cls, path):
        """A users file: one 'name:password[:NS1,NS2]' per line, # comments."""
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
        return cls(entries)
