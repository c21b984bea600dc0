"""The native API as Python objects: globals with subscripts, class methods,
routines, server objects as proxies, by-reference arguments, locks and
transactions.

    n = connection.native
    ledger = n.globals["Ledger"]         # or n.global_("^Ledger")
    ledger[2026, "opened"] = "yes"
    ledger[2026, "opened"]               # 'yes' (None for a node without a value)
    n.classes["Pantu.Calc"].Add(2, 3)     # 5
    person = n.classes["Pantu.Registry"].NewPerson("Ada Quill", 37)
    person.Name, person.Greet("Hi")      # properties and methods as attributes
    q, r = pantu.Ref(), pantu.Ref()
    n.classes["Pantu.Calc"].DivMod(17, 5, q, r)   # q.value 3, r.value 2
"""

from enum import IntEnum

from . import _pantu
from .errors import DatabaseError, ProgrammingError

# The header's enumerations come from the extension, never copied here.
# Operation codes of a native call.
NativeCode = IntEnum("NativeCode", _pantu.NATIVE_CODES)
# Declared types of returned values and of by-reference arguments; LIST is
# this module's name for a list of values (the header's VARNLIST).
MetaType = IntEnum("MetaType", dict(_pantu.META_TYPES, LIST=_pantu.META_TYPES["VARNLIST"]))


def _subscripts(key):
    if key is None:
        return []
    if isinstance(key, tuple):
        return list(key)
    return [key]


class Native:
    """The native calls of one connection."""

    def __init__(self, connection_handle):
        self._executor = connection_handle.native()
        self.globals = _Named(self.global_)
        self.classes = _Named(self.cls)

    def _call(self, code, return_type=MetaType.VARIANT, primary=None, secondary=None, args=None,
              post=None):
        return self._executor.call(code, return_type, primary, secondary, args, post)

    # ---- globals -------------------------------------------------------------
    def global_(self, name):
        """The global called ``name`` (with or without its leading ``^``)."""
        if not isinstance(name, str) or not name.lstrip("^"):
            raise ProgrammingError("a global name must be a non-empty str")
        return Global(self, name)

    # ---- server code ----------------------------------------------------------
    def cls(self, name):
        """A server class; its class methods are attributes."""
        return ServerClass(self, name)

    def classmethod(self, class_name, method, *args):
        """Call a class method; returns its value (server objects as proxies)."""
        return self._call(NativeCode.VALUE_CLASSMETHOD, MetaType.VARIANT, class_name, method, list(args))

    def classmethod_void(self, class_name, method, *args):
        self._call(NativeCode.VOID_CLASSMETHOD, MetaType.NONE, class_name, method, list(args))

    def function(self, routine, label, *args):
        """Call a routine's label for its value."""
        return self._call(NativeCode.VALUE_FUNCTION, MetaType.VARIANT, routine, label, list(args))

    def routine(self, routine, label, *args):
        """Call a routine's label for its effect."""
        self._call(NativeCode.VOID_ROUTINE, MetaType.NONE, routine, label, list(args))

    def procedure(self, routine, label, *args):
        self._call(NativeCode.VOID_PROCEDURE, MetaType.NONE, routine, label, list(args))

    # ---- transactions and locks -------------------------------------------------
    def tstart(self):
        return self._call(NativeCode.TSTART, MetaType.INTEGER)

    def tcommit(self):
        return self._call(NativeCode.TCOMMIT, MetaType.INTEGER)

    def trollback(self):
        return self._call(NativeCode.TROLLBACK, MetaType.INTEGER)

    def trollback_one(self):
        return self._call(NativeCode.TROLLBACK_ONE, MetaType.INTEGER)

    @property
    def tlevel(self):
        return self._call(NativeCode.GET_TLEVEL, MetaType.INTEGER)

    def unlock_all(self):
        self._call(NativeCode.UNLOCK_ALL, MetaType.NONE)


class _Named:
    """``native.globals["Ledger"]``, ``native.classes["Pantu.Calc"]``."""

    def __init__(self, make):
        self._make = make

    def __getitem__(self, name):
        return self._make(name)


class Global:
    """A global: subscripts are item keys, ``g[()]`` is the top node."""

    def __init__(self, native, name):
        self._native = native
        self.name = name

    def __repr__(self):
        return "<pantu global %s>" % self.name

    def _call(self, code, return_type, key, post=None):
        return self._native._call(code, return_type, self.name, None, _subscripts(key), post)

    def __getitem__(self, key):
        return self._call(NativeCode.GET_NODE, MetaType.VARIANT, key)

    def get(self, key=None, default=None):
        value = self[key]
        return default if value is None else value

    def __setitem__(self, key, value):
        self._call(NativeCode.SET_NODE, MetaType.NONE, key, value)

    def __delitem__(self, key):
        self._call(NativeCode.KILL_NODE, MetaType.NONE, key)

    def data(self, key=None):
        """0 (nothing), 1 (a value), 10 (children) or 11 (both)."""
        return self._call(NativeCode.DATA, MetaType.INTEGER, key)

    def __contains__(self, key):
        return self.data(key) in (1, 11)

    def order(self, key, direction=1):
        """The next subscript after the last one of ``key`` ("" starts at an end); "" at the end."""
        return self._call(NativeCode.ORDER, MetaType.VARIANT, key, direction)

    def keys(self, key=None, reverse=False):
        """The subscripts of the level below ``key``, in order."""
        prefix = _subscripts(key)
        sub = ""
        while True:
            sub = self.order(tuple(prefix + [sub]), -1 if reverse else 1)
            if sub == "" or sub is None:
                return
            yield sub

    def __iter__(self):
        return self.keys()

    def items(self, key=None):
        """(subscript, value) pairs of the level below ``key`` (value None without one)."""
        flat = self._call(NativeCode.GET_SUBNODES, MetaType.LIST, key) or []
        return [(flat[i], flat[i + 1]) for i in range(0, len(flat) - 1, 2)]

    def increment(self, key=None, by=1):
        """Add ``by`` atomically; returns the new value."""
        return self._call(NativeCode.INCREMENT, MetaType.VARIANT, key, by)

    def lock(self, key=None, shared=False, timeout=None):
        """Lock the node's subtree; False when the time-out passed first."""
        post = ["S" if shared else "E"] + ([] if timeout is None else [timeout])
        return bool(self._call(NativeCode.LOCK, MetaType.INTEGER, key, post))

    def unlock(self, key=None, shared=False):
        self._call(NativeCode.UNLOCK, MetaType.NONE, key, "S" if shared else "E")


class ServerClass:
    """A server class: ``cls.Method(*args)`` calls a class method for its value."""

    def __init__(self, native, name):
        self._native = native
        self._name = name

    def __repr__(self):
        return "<pantu class %s>" % self._name

    def __getattr__(self, method):
        if method.startswith("_"):
            raise AttributeError(method)

        def call(*args):
            return self._native.classmethod(self._name, method, *args)
        call.__name__ = method
        return call


_PROPERTY_MISSING = "does not exist"


class ServerObject:
    """The proxy of a server object. Attributes are its properties, or, when
    no property has that name, its methods; ``_get``, ``_set`` and
    ``_invoke`` say which explicitly. The server forgets the object once the
    last proxy reference is gone."""

    __slots__ = ("_connection", "_reference", "_methods", "__weakref__")

    def __init__(self, connection_handle, reference):
        object.__setattr__(self, "_connection", connection_handle)
        object.__setattr__(self, "_reference", reference)
        object.__setattr__(self, "_methods", set())

    def _native(self):
        return self._connection.native()

    def __repr__(self):
        return "<pantu server object %s>" % self._reference

    def _get(self, name):
        return self._native().call(NativeCode.GET_PROPERTY, MetaType.VARIANT, self, name, None, None)

    def _set(self, name, value):
        self._native().call(NativeCode.SET_PROPERTY, MetaType.NONE, self, name, None, value)

    def _invoke(self, name, *args):
        return self._native().call(NativeCode.VALUE_METHOD, MetaType.VARIANT, self, name, list(args), None)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name not in self._methods:
            try:
                return self._get(name)
            except DatabaseError as e:
                if "Property" not in e.text or _PROPERTY_MISSING not in e.text:
                    raise
                self._methods.add(name)

        def call(*args):
            return self._invoke(name, *args)
        call.__name__ = name
        return call

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError("server objects take no private attributes")
        self._set(name, value)

    def __del__(self):
        try:
            self._connection.release_proxy(self._reference)
        except Exception:  # the connection may already be gone
            pass


Ref = _pantu.Ref
