"""Globals: persistent sorted trees of subscripted values, their locks and the
transactions that can undo changes made to them.

A global is a tree: each node may hold a value and may have children, one per
subscript.  Subscripts sort the way users of such databases expect: canonical
numbers first, in numeric order, then strings by code point.  A string that
is the canonical form of a number ("12", "-3.5", ".5") is that number.

One GlobalStore serves every session of a server, so changes are seen at once
by everyone (there is no isolation between sessions, only undo); with a
database path the trees live in a table of that SQLite file and survive a
restart.  LockTable holds the locks of all sessions; a Transaction belongs to
one session and records what it changed so it can be rolled back.
"""

import bisect
import decimal
import json
import re
import sqlite3
import threading
import time

# Marks a node without a value (a node may have children only).
NO_VALUE = object()

_CANONICAL_NUMBER = re.compile(r"-?(0|[1-9][0-9]*)$|-?([1-9][0-9]*)?\.[0-9]*[1-9]$")
_NAME = re.compile(r"%?[A-Za-z][A-Za-z0-9.]*$")
# Decimal work keeps more digits than any client sends.
_CONTEXT = decimal.Context(prec=40)


class GlobalError(ValueError):
    """A request the globals cannot serve; its text goes to the client."""


# ---------------------------------------------------------------- values


def _number(value):
    """An int when integral, else a normalised Decimal."""
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise GlobalError("%r is not a number a global can hold" % value)
        value = decimal.Decimal(repr(value))
    if isinstance(value, decimal.Decimal):
        if value == value.to_integral_value():
            return int(value)
        return value.normalize(_CONTEXT)
    return value


def subscript(value):
    """The stored form of a subscript the client sent."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, (int, float, decimal.Decimal)):
        return _number(value)
    if isinstance(value, str):
        if not value:
            raise GlobalError("Null subscript")
        if _CANONICAL_NUMBER.match(value):
            return _number(decimal.Decimal(value))
        return value
    raise GlobalError("Invalid subscript type %s" % type(value).__name__)


def collation_key(sub):
    """Numbers before strings; numbers by value, strings by code point."""
    return (1, sub) if isinstance(sub, str) else (0, sub)


def global_name(text):
    """"^Ledger" or "Ledger" -> "Ledger"; refuses anything else."""
    if not isinstance(text, str):
        raise GlobalError("Global name must be text")
    name = text[1:] if text.startswith("^") else text
    if not _NAME.match(name):
        raise GlobalError("Invalid global name %r" % text)
    return name


def to_number(value):
    """A value used as a number: strings by their leading numeric part, as
    such databases do ("12abc" is 12, "abc" is 0)."""
    if value is NO_VALUE or value is None:
        return 0
    if isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool):
        return _number(value)
    if isinstance(value, bool):
        return int(value)
    m = re.match(r"\s*[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)", str(value))
    return _number(decimal.Decimal(m.group(0).strip())) if m else 0


def add(a, b):
    if isinstance(a, int) and isinstance(b, int):
        return a + b
    return _number(_CONTEXT.add(decimal.Decimal(a), decimal.Decimal(b)))


# ---------------------------------------------------------------- trees


class Node:
    __slots__ = ("value", "children", "_order")

    def __init__(self):
        self.value = NO_VALUE
        self.children = {}
        self._order = []  # collation keys of the children, or None when stale

    def child(self, sub, create=False):
        node = self.children.get(sub)
        if node is None and create:
            node = self.children[sub] = Node()
            key = collation_key(sub)
            if self._order is not None:
                # Subscripts mostly arrive in order: appending keeps the list
                # sorted without sorting it again.
                if not self._order or self._order[-1] < key:
                    self._order.append(key)
                else:
                    self._order = None
        return node

    def drop(self, sub):
        del self.children[sub]
        self._order = None

    def order(self):
        if self._order is None:
            self._order = sorted(collation_key(s) for s in self.children)
        return self._order

    def empty(self):
        return self.value is NO_VALUE and not self.children


def _encode_tagged(v):
    if isinstance(v, bool):
        return ["i", int(v)]
    if isinstance(v, int):
        return ["i", str(v)]
    if isinstance(v, decimal.Decimal):
        return ["d", str(v)]
    if isinstance(v, float):
        return ["f", repr(v)]
    if isinstance(v, (bytes, bytearray)):
        return ["b", bytes(v).hex()]
    return ["s", str(v)]


def _decode_tagged(t):
    kind, text = t
    if kind == "i":
        return int(text)
    if kind == "d":
        return decimal.Decimal(text)
    if kind == "f":
        return float(text)
    if kind == "b":
        return bytes.fromhex(text)
    return text


class GlobalStore:
    """Every global of a server, behind one lock."""

    def __init__(self, db_path=None):
        self.lock = threading.RLock()
        self._roots = {}
        self._db = None
        if db_path is not None:
            self._db = sqlite3.connect(db_path, isolation_level=None,
                                       check_same_thread=False, timeout=10.0)
            # Each change commits on its own; the log is synced at
            # checkpoints rather than at every one of them.
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
            self._db.execute("CREATE TABLE IF NOT EXISTS pantu_globals ("
                             "name TEXT NOT NULL, subscripts TEXT NOT NULL, "
                             "value TEXT NOT NULL, "
                             "PRIMARY KEY (name, subscripts))")
            self._load()

    def _load(self):
        rows = self._db.execute(
            "SELECT name, subscripts, value FROM pantu_globals").fetchall()
        for name, subs, value in rows:
            path = tuple(_decode_tagged(t) for t in json.loads(subs))
            self._node(name, path, create=True).value = _decode_tagged(json.loads(value))

    def _persist(self, name, path, value):
        if self._db is None:
            return
        subs = json.dumps([_encode_tagged(s) for s in path])
        if value is NO_VALUE:
            self._db.execute("DELETE FROM pantu_globals WHERE name=? AND subscripts=?",
                             (name, subs))
        else:
            self._db.execute("INSERT OR REPLACE INTO pantu_globals VALUES (?, ?, ?)",
                             (name, subs, json.dumps(_encode_tagged(value))))

    def close(self):
        if self._db is not None:
            self._db.close()
            self._db = None

    # ---- tree walking (callers hold the lock)

    def _node(self, name, path, create=False):
        node = self._roots.get(name)
        if node is None:
            if not create:
                return None
            node = self._roots[name] = Node()
        for sub in path:
            node = node.child(sub, create)
            if node is None:
                return None
        return node

    def _prune(self, name, path):
        """Removes nodes left without value or children, bottom up."""
        chain = [self._roots.get(name)]
        for sub in path:
            if chain[-1] is None:
                return
            chain.append(chain[-1].children.get(sub))
        for depth in range(len(path), 0, -1):
            node = chain[depth]
            if node is None or not node.empty():
                return
            chain[depth - 1].drop(path[depth - 1])
        if chain[0] is not None and chain[0].empty():
            del self._roots[name]

    def _walk(self, node, path):
        """(path, value) of every node with a value under node, node included."""
        if node.value is not NO_VALUE:
            yield path, node.value
        for sub, child in node.children.items():
            yield from self._walk(child, path + (sub,))

    # ---- primitives every change goes through (so undo can replay them)

    def put(self, name, path, value, journal=None):
        with self.lock:
            node = self._node(name, path, create=True)
            if journal is not None:
                journal.append((name, path, node.value))
            node.value = value
            self._persist(name, path, value)

    def remove_value(self, name, path, journal=None):
        with self.lock:
            node = self._node(name, path)
            if node is None or node.value is NO_VALUE:
                return
            if journal is not None:
                journal.append((name, path, node.value))
            node.value = NO_VALUE
            self._persist(name, path, NO_VALUE)
            self._prune(name, path)

    # ---- operations

    def get(self, name, path):
        with self.lock:
            node = self._node(name, path)
            return NO_VALUE if node is None else node.value

    def kill(self, name, path, journal=None):
        with self.lock:
            node = self._node(name, path)
            if node is None:
                return
            for sub_path, value in list(self._walk(node, path)):
                if journal is not None:
                    journal.append((name, sub_path, value))
                self._persist(name, sub_path, NO_VALUE)
            if path:
                self._node(name, path[:-1]).drop(path[-1])
                self._prune(name, path[:-1])
            else:
                del self._roots[name]

    def data(self, name, path):
        with self.lock:
            node = self._node(name, path)
            if node is None:
                return 0
            return (1 if node.value is not NO_VALUE else 0) + (10 if node.children else 0)

    def order(self, name, path, start, direction):
        """The subscript after (direction 1) or before (-1) `start` among the
        children of `path`; "" for none.  `start` "" begins at either end."""
        with self.lock:
            node = self._node(name, path)
            if node is None or not node.children:
                return ""
            keys = node.order()
            if direction > 0:
                i = 0 if start == "" else bisect.bisect_right(keys, collation_key(start))
                return keys[i][1] if i < len(keys) else ""
            i = len(keys) if start == "" else bisect.bisect_left(keys, collation_key(start))
            return keys[i - 1][1] if i > 0 else ""

    def subnodes(self, name, path):
        """[(subscript, value or NO_VALUE)] of the children, in order."""
        with self.lock:
            node = self._node(name, path)
            if node is None:
                return []
            return [(k[1], node.children[k[1]].value) for k in node.order()]

    def increment(self, name, path, amount, journal=None):
        with self.lock:
            new = add(to_number(self.get(name, path)), to_number(amount))
            self.put(name, path, new, journal)
            return new


# ---------------------------------------------------------------- locks


class LockTable:
    """Locks on nodes of globals.  A lock covers the node and its subtree, so
    two locks conflict when one path starts with the other, they belong to
    different sessions and either is exclusive.  A session may take the same
    lock more than once; each take needs its own release."""

    def __init__(self):
        self._cond = threading.Condition()
        self._held = {}  # (name, path, shared) -> {owner: count}

    def _conflicts(self, owner, name, path, shared):
        for (n, p, s), owners in self._held.items():
            if n != name or (shared and s):
                continue
            if p[:len(path)] != path and path[:len(p)] != p:
                continue
            if any(o is not owner for o in owners):
                return True
        return False

    def acquire(self, owner, name, path, shared, timeout):
        """True when taken; False when `timeout` seconds (None: no limit)
        passed first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while self._conflicts(owner, name, path, shared):
                if deadline is None:
                    self._cond.wait()
                    continue
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            owners = self._held.setdefault((name, path, shared), {})
            owners[owner] = owners.get(owner, 0) + 1
            return True

    def release(self, owner, name, path, shared):
        with self._cond:
            owners = self._held.get((name, path, shared))
            if not owners or owner not in owners:
                return
            owners[owner] -= 1
            if owners[owner] <= 0:
                del owners[owner]
            if not owners:
                del self._held[(name, path, shared)]
            self._cond.notify_all()

    def release_all(self, owner):
        with self._cond:
            for key in list(self._held):
                owners = self._held[key]
                if owners.pop(owner, None) is not None and not owners:
                    del self._held[key]
            self._cond.notify_all()

    def held_by(self, owner):
        with self._cond:
            return sorted((n, p, s) for (n, p, s), o in self._held.items() if owner in o)


# ---------------------------------------------------------- transactions


class Transaction:
    """One session's nested transaction levels over the shared store.

    Every change made while a level is open is journalled with the value it
    replaced; rolling back replays the journal backwards through the store, so
    the undo is persisted like any other change."""

    def __init__(self, store):
        self.store = store
        self._journal = []
        self._marks = []  # journal length when each level started

    @property
    def level(self):
        return len(self._marks)

    @property
    def journal(self):
        """Where changes are recorded; None outside a transaction."""
        return self._journal if self._marks else None

    def start(self):
        self._marks.append(len(self._journal))
        return self.level

    def commit(self):
        if not self._marks:
            raise GlobalError("TCOMMIT without an open transaction")
        self._marks.pop()
        if not self._marks:
            self._journal.clear()
        return self.level

    def rollback(self, levels=None):
        """Undo the innermost `levels` levels (all when None)."""
        if not self._marks:
            return 0
        keep = 0 if levels is None else max(0, len(self._marks) - levels)
        mark = self._marks[keep] if keep < len(self._marks) else len(self._journal)
        with self.store.lock:
            while len(self._journal) > mark:
                name, path, old = self._journal.pop()
                if old is NO_VALUE:
                    self.store.remove_value(name, path)
                else:
                    self.store.put(name, path, old)
        del self._marks[keep:]
        return self.level
