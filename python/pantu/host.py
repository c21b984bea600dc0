"""The host side of the gateway: what the server may do with Python objects.

The library calls back with a code and two arguments; the extension answers
reference counting and type questions itself and hands everything that runs
Python code to ``dispatch``. A scope is (class name, instance or None,
member name). An exception raised here travels back to the server as an
error reply.

The server is not trusted. It reaches only:
- host objects the program handed to it (arguments of native calls) and
  the methods their classes define;
- classes, functions and modules the program allowed by name, for the whole
  process (``allow_server_calls``) or for one connection
  (``connect(..., server_calls=[...])``), judged by the connection the
  request came on; an allowed module opens what it defines itself, not the
  modules, functions or classes it imported;
- what those give back (a property read, a call's result, a list element)
  only as a value (None, booleans, numbers, text, bytes, dates and times,
  lists of those) or as an object the program allowed (see ``_hand_over``);
- public members only: a member or name part that begins with "_" is never
  reached, so no ``__class__``/``__globals__`` walk leads out of an object.
Anything else is refused with an error reply that names it; the session goes
on.
"""

import builtins
import datetime
import decimal
import importlib
import inspect
import sys
import threading
import types
import weakref
from enum import IntEnum

from . import _pantu
from . import native

# The header's enumerations come from the extension, never copied here:
# what the library asks of the host, and the kinds of collection a host
# object is (NOT_A_COLLECTION is the header's NONE).
CallbackCode = IntEnum("CallbackCode", _pantu.CALLBACK_CODES)
CollectionType = IntEnum("CollectionType", dict(_pantu.COLLECTION_TYPES,
                                                NOT_A_COLLECTION=_pantu.COLLECTION_TYPES["NONE"]))

_PLAIN = (type(None), bool, int, float, str, bytes)


class ServerCallRefused(PermissionError):
    """The server asked for a name or member the program did not allow."""


_allow_lock = threading.Lock()
_allowed_everywhere = set()                   # names allowed on every connection
_allowed_by_connection = weakref.WeakKeyDictionary()  # handle -> set of names


def _name_of(entry):
    """A dotted name for an allowed entry: the text itself, or the qualified
    name of a module, class or function."""
    if isinstance(entry, str):
        name = entry
    elif isinstance(entry, types.ModuleType):
        name = entry.__name__
    elif hasattr(entry, "__qualname__") and hasattr(entry, "__module__"):
        name = "%s.%s" % (entry.__module__, entry.__qualname__)
    else:
        raise TypeError("server_calls takes names, modules, classes or functions, not %r" % (entry,))
    if not name or any(not part or part.startswith("_") for part in name.split(".")):
        raise ValueError("%r cannot be allowed: every part of the name must be public" % name)
    return name


def allow_server_calls(*entries):
    """Let the server of every connection construct, call and import these
    (dotted names, modules, classes or functions)."""
    names = {_name_of(e) for e in entries}
    with _allow_lock:
        _allowed_everywhere.update(names)


def disallow_server_calls(*entries):
    """Take back names given to ``allow_server_calls``."""
    names = {_name_of(e) for e in entries}
    with _allow_lock:
        _allowed_everywhere.difference_update(names)


def allow_for_connection(handle, entries):
    """The names one connection's server may reach besides the process-wide ones."""
    names = {_name_of(e) for e in entries or ()}
    if names:
        with _allow_lock:
            _allowed_by_connection.setdefault(handle, set()).update(names)


class _Reach:
    """What the server of the request being served may reach: the names its
    connection allows (with the process-wide ones) and that connection."""

    __slots__ = ("names", "serving")

    def __init__(self):
        # Judged by the connection the request came on: the extension keeps
        # the serving connection per thread.
        self.serving = _pantu._serving_connection()
        with _allow_lock:
            names = set(_allowed_everywhere)
            if self.serving is not None:
                names |= _allowed_by_connection.get(self.serving, set())
        self.names = frozenset(names)


def _allowed_now():
    return _Reach().names


def _refuse(what, kind=None):
    shown = "%r (%s)" % (what, kind) if kind else "%r" % (what,)
    raise ServerCallRefused("the server may not reach %s: the program did not allow it "
                            "(pantu.allow_server_calls or connect(server_calls=...))" % shown)


def _check_member(member):
    if member and (not isinstance(member, str) or member.startswith("_")):
        _refuse(member)


# ---- the rule: what host code may hand to a server ------------------------------
#
# Everything the server gets from host code passes here: the object a name
# resolves to (and every step on the way), the member it calls, and every
# value it reads or a call returns.
# - Values are handed over as values: None, booleans, numbers, text, bytes,
#   dates and times, and lists or tuples of those.
# - An object is handed over (as a reference the server can call) only when
#   the program allowed it: a module whose name is allowed; a class or
#   function named by an allowed name or defined inside an allowed module or
#   class; an instance of such a class; a method bound to such an object; a
#   proxy of this same server's own objects.
# Anything else (other modules, imported functions and classes, builtins such
# as getattr, instances of classes nobody allowed) is refused, wherever it
# was found.

_VALUES = (type(None), bool, int, float, decimal.Decimal, str, bytes, bytearray, memoryview,
           datetime.date, datetime.datetime, datetime.time)
_DEEPEST_LIST = 32
_MISSING = object()


def _is_value(value, depth=0):
    if isinstance(value, _VALUES):
        return True
    if isinstance(value, (list, tuple)) and depth < _DEEPEST_LIST:
        return all(_is_value(item, depth + 1) for item in value)
    return False


def _is_plain(value):
    """A value of the built-in kinds themselves: a subclass of int or str may
    carry methods of its own, so it is no step on a way to something else."""
    return type(value) in _VALUES or (type(value) in (list, tuple) and _is_value(value))


def _inside(name, names):
    """Whether a dotted name is one of ``names`` or lies inside one."""
    return any(name == allowed or name.startswith(allowed + ".") for allowed in names)


def _home(obj):
    """The dotted name a class or routine was defined under, or None."""
    try:
        module, qualname = obj.__module__, obj.__qualname__
    except AttributeError:
        return None
    if isinstance(module, str) and isinstance(qualname, str):
        return module + "." + qualname
    return None


def _lookup(name):
    """The object an allowed name stands for, if its module is loaded
    (nothing is imported to judge a value)."""
    parts = name.split(".")
    for cut in range(len(parts), 0, -1):
        target = sys.modules.get(".".join(parts[:cut]))
        if target is not None:
            break
    else:
        cut, target = 0, builtins
    for attribute in parts[cut:]:
        target = getattr(target, attribute, _MISSING)
        if target is _MISSING:
            break
    return target


def _named(obj, reach):
    """A class or routine the program allowed: named by an allowed name, or
    defined inside an allowed module or class."""
    home = _home(obj)
    if home is not None and _inside(home, reach.names):
        return True
    return any(_lookup(name) is obj for name in reach.names)


def _reachable(obj, reach):
    """Whether the server may hold ``obj`` (not a value) as an object."""
    if isinstance(obj, types.ModuleType):
        return obj.__name__ in reach.names
    if isinstance(obj, native.ServerObject):
        # The server's own objects, back to that server only.
        return reach.serving is not None and obj._connection is reach.serving
    if inspect.isclass(obj):
        return _named(obj, reach)
    if inspect.ismethod(obj):
        return _reachable(obj.__self__, reach) and _named(obj.__func__, reach)
    if inspect.isroutine(obj):
        bound = getattr(obj, "__self__", None)
        if bound is not None and not isinstance(bound, types.ModuleType) and not _reachable(bound, reach):
            return False
        return _named(obj, reach)
    return _named(type(obj), reach)


def _kind(obj):
    if isinstance(obj, types.ModuleType):
        return "module %s" % obj.__name__
    if inspect.isclass(obj):
        return "class %s" % (_home(obj) or obj.__name__)
    if inspect.isroutine(obj):
        return "function %s" % (_home(obj) or getattr(obj, "__qualname__", "?"))
    return "object of class %s" % (_home(type(obj)) or type(obj).__name__)


def _hand_over(value, what, reach, holder=None):
    """A value or object host code gives the server, once the rule allows it;
    ``holder`` is the object the server already holds (it may be given back)."""
    if _is_value(value) or (holder is not None and value is holder) or _reachable(value, reach):
        return value
    _refuse(what, _kind(value))


def _own_method(target, member, value):
    """A method the object's class defines, bound to the object: what the
    server may call on an object it holds, whatever its class."""
    if inspect.isclass(target) or isinstance(target, types.ModuleType):
        return False
    if getattr(value, "__self__", None) is not target:
        return False
    try:
        found = inspect.getattr_static(type(target), member)
    except AttributeError:
        return False
    return isinstance(found, (types.FunctionType, types.MethodDescriptorType, types.WrapperDescriptorType))


def resolve(name, reach=None):
    """The object an allowed dotted name stands for. The name is the allowed
    one, or lies inside an allowed module or class; each step past the
    allowed name must itself be reachable (so an allowed module does not open
    the modules, functions or classes it imported), and nothing is imported
    for a name that is not allowed."""
    if not isinstance(name, str) or not name:
        _refuse(name)
    parts = name.split(".")
    if any(not part or part.startswith("_") for part in parts):
        _refuse(name)
    reach = reach or _Reach()
    base = next((cut for cut in range(len(parts), 0, -1) if ".".join(parts[:cut]) in reach.names), 0)
    if base == 0:
        _refuse(name)
    target = _import_allowed(".".join(parts[:base]))
    for depth in range(base, len(parts)):
        target = getattr(target, parts[depth])
        if not _is_plain(target) and not _reachable(target, reach):
            _refuse(name, _kind(target))
    return target


def _import_allowed(name):
    """An allowed name: a module, or an attribute chain inside one; a bare
    name is a built-in."""
    parts = name.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for attribute in parts[cut:]:
            target = getattr(target, attribute)
        return target
    target = builtins
    for attribute in parts:
        target = getattr(target, attribute)
    return target


def _target(scope, reach):
    class_name, instance, member = scope
    _check_member(member)
    return instance if instance is not None else resolve(class_name, reach), member


def _shown(scope):
    class_name, instance, member = scope
    owner = class_name if instance is None else "%s object" % (class_name or type(instance).__name__)
    return "%s.%s" % (owner, member) if member else str(owner)


def _collection(scope, reach):
    target, member = _target(scope, reach)
    return getattr(target, member) if member else target


def _collection_type(value):
    if isinstance(value, (bytes, bytearray)):
        return CollectionType.BYTE_STREAM
    if isinstance(value, str):
        return CollectionType.CHAR_STREAM
    if isinstance(value, (list, tuple)):
        plain = [isinstance(v, _PLAIN) for v in value]
        if all(plain):
            return CollectionType.DATATYPE_LIST
        return CollectionType.OBJECT_LIST if not any(plain) else CollectionType.MIXED_LIST
    return CollectionType.NOT_A_COLLECTION


def _constructor(class_name, args):
    reach = _Reach()
    return _hand_over(resolve(class_name, reach)(*args), class_name, reach)


def _method(scope, args):
    reach = _Reach()
    target, member = _target(scope, reach)
    function = getattr(target, member)
    if not _own_method(target, member, function) and not _reachable(function, reach):
        _refuse(_shown(scope), _kind(function))
    return _hand_over(function(*(args or ())), _shown(scope) + "()", reach, holder=scope[1])


def _get_property(scope, _):
    reach = _Reach()
    target, member = _target(scope, reach)
    return _hand_over(getattr(target, member), _shown(scope), reach, holder=scope[1])


def _set_property(scope, value):
    target, member = _target(scope, _Reach())
    setattr(target, member, value)


def _get_index(scope, key):
    reach = _Reach()
    return _hand_over(_collection(scope, reach)[key], "%s[%r]" % (_shown(scope), key), reach)


def _set_index(scope, pair):
    key, value = pair
    _collection(scope, _Reach())[key] = value


def _get_range(scope, window):
    reach = _Reach()
    offset, length = window
    return _hand_over(_collection(scope, reach)[offset:offset + length], _shown(scope), reach)


def _set_range(scope, window):
    offset, chunk = window
    _collection(scope, _Reach())[offset:offset + len(chunk)] = chunk


def _load(name, _):
    # Importing runs the module's code: only what the program allowed.
    if not isinstance(name, str) or name not in _allowed_now() or any(
            not p or p.startswith("_") for p in name.split(".")):
        _refuse(name)
    importlib.import_module(name)


class ServerOutput:
    """A text stream whose writes go to the server (while it runs host code)."""

    def __init__(self, connection_handle):
        self._executor = connection_handle.native()

    def write(self, text):
        if text:
            self._executor.write_output(str(text))
        return len(text)

    def flush(self):
        pass


_redirected = []  # the streams replaced, innermost last


def _register_redirect(connection_handle, _):
    if connection_handle is None:
        return
    _redirected.append(sys.stdout)
    sys.stdout = ServerOutput(connection_handle)


def _unregister_redirect(*_):
    if _redirected:
        sys.stdout = _redirected.pop()


_thread_exit_handlers = []
_process_exit_handlers = []


def on_thread_exit(handler):
    """Call ``handler()`` when a gateway worker thread ends."""
    _thread_exit_handlers.append(handler)
    return handler


def on_process_exit(handler):
    """Call ``handler()`` when the gateway server ends."""
    _process_exit_handlers.append(handler)
    return handler


def _run_all(handlers):
    # Every handler runs; the first failure is reported after the others.
    failure = None
    for handler in list(handlers):
        try:
            handler()
        except Exception as e:  # noqa: BLE001 - reported below
            failure = failure or e
    if failure is not None:
        raise failure


CALL_GATEWAY_THREAD_EXIT_HANDLERS, CALL_GATEWAY_PROCESS_EXIT_HANDLERS = 25, 26

_HANDLERS = {
    CALL_GATEWAY_THREAD_EXIT_HANDLERS: lambda *_: _run_all(_thread_exit_handlers),
    CALL_GATEWAY_PROCESS_EXIT_HANDLERS: lambda *_: _run_all(_process_exit_handlers),
    CallbackCode.REGISTER_OUTPUT_REDIRECT: _register_redirect,
    CallbackCode.UNREGISTER_OUTPUT_REDIRECT: _unregister_redirect,
    CallbackCode.LOAD_PACKAGE: _load,
    CallbackCode.EXECUTE_CONSTRUCTOR: _constructor,
    CallbackCode.EXECUTE_METHOD: _method,
    CallbackCode.EXECUTE_GET_PROPERTY: _get_property,
    CallbackCode.EXECUTE_SET_PROPERTY: _set_property,
    CallbackCode.GET_COLLECTION_TYPE: lambda scope, _: _collection_type(_collection(scope, _Reach())),
    CallbackCode.GET_COLLECTION_LENGTH: lambda scope, _: len(_collection(scope, _Reach())),
    CallbackCode.GET_INDEX_DATA: _get_index,
    CallbackCode.SET_INDEX_DATA: _set_index,
    CallbackCode.GET_RANGE_DATA: _get_range,
    CallbackCode.SET_RANGE_DATA: _set_range,
}


def dispatch(code, first, second):
    """One callback that runs Python code; other codes answer None."""
    handler = _HANDLERS.get(code)
    return None if handler is None else handler(first, second)


def make_proxy(connection_handle, reference):
    return native.ServerObject(connection_handle, reference)
