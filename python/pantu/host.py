"""The host side of the gateway: what the server may do with Python objects.

The library calls back with a code and two arguments; the extension answers
reference counting and type questions itself and hands everything that runs
Python code to ``dispatch``. A scope is (class name, instance or None,
member name). An exception raised here travels back to the server as an
error reply.

The server is not trusted. It reaches only:
- host objects the program handed to it (arguments of native calls) and the
  objects those, or allowed classes, give back;
- classes, functions and modules the program allowed by name, for the whole
  process (``allow_server_calls``) or for one connection
  (``connect(..., server_calls=[...])``); an allowed module opens its public
  contents, but not the other modules it imported;
- public members only: a member or name part that begins with "_" is never
  reached, so no ``__class__``/``__globals__`` walk leads out of an object.
Anything else is refused with an error reply that names it; the session goes
on.
"""

import importlib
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


def _allowed_now():
    serving = _pantu._serving_connection()
    with _allow_lock:
        names = set(_allowed_everywhere)
        if serving is not None:
            names |= _allowed_by_connection.get(serving, set())
    return names


def _refuse(what):
    raise ServerCallRefused("the server may not reach %r: the program did not allow it "
                            "(pantu.allow_server_calls or connect(server_calls=...))" % what)


def _check_member(member):
    if member and (not isinstance(member, str) or member.startswith("_")):
        _refuse(member)


def resolve(name):
    """The object an allowed dotted name stands for. The name is the allowed
    one, or lies inside an allowed module or class; a step that leaves an
    allowed module for another module is refused, and nothing is imported
    for a name that is not allowed."""
    if not isinstance(name, str) or not name:
        _refuse(name)
    parts = name.split(".")
    if any(not part or part.startswith("_") for part in parts):
        _refuse(name)
    allowed = _allowed_now()
    base = next((cut for cut in range(len(parts), 0, -1) if ".".join(parts[:cut]) in allowed), 0)
    if base == 0:
        _refuse(name)
    target = _import_allowed(".".join(parts[:base]))
    for depth in range(base, len(parts)):
        target = getattr(target, parts[depth])
        if isinstance(target, types.ModuleType) and ".".join(parts[:depth + 1]) not in allowed:
            _refuse(name)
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
    import builtins
    target = builtins
    for attribute in parts:
        target = getattr(target, attribute)
    return target


def _target(scope):
    class_name, instance, member = scope
    _check_member(member)
    return instance if instance is not None else resolve(class_name), member


def _collection(scope):
    target, member = _target(scope)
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
    return resolve(class_name)(*args)


def _method(scope, args):
    target, member = _target(scope)
    return getattr(target, member)(*(args or ()))


def _get_property(scope, _):
    target, member = _target(scope)
    return getattr(target, member)


def _set_property(scope, value):
    target, member = _target(scope)
    setattr(target, member, value)


def _set_index(scope, pair):
    key, value = pair
    _collection(scope)[key] = value


def _get_range(scope, window):
    offset, length = window
    return _collection(scope)[offset:offset + length]


def _set_range(scope, window):
    offset, chunk = window
    _collection(scope)[offset:offset + len(chunk)] = chunk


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
    CallbackCode.GET_COLLECTION_TYPE: lambda scope, _: _collection_type(_collection(scope)),
    CallbackCode.GET_COLLECTION_LENGTH: lambda scope, _: len(_collection(scope)),
    CallbackCode.GET_INDEX_DATA: lambda scope, key: _collection(scope)[key],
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
