"""The host side of the gateway: what the server may do with Python objects.

The library calls back with a code and two arguments; the extension answers
reference counting and type questions itself and hands everything that runs
Python code to ``dispatch``. A scope is (class name, instance or None,
member name). An exception raised here travels back to the server as an
error reply.
"""

import importlib
import sys

from . import native

INITIALIZE_THREAD, TERMINATE_THREAD = 0, 1
REGISTER_OUTPUT_REDIRECT, UNREGISTER_OUTPUT_REDIRECT = 3, 4
LOAD_PACKAGE = 6
EXECUTE_CONSTRUCTOR, EXECUTE_METHOD, EXECUTE_GET_PROPERTY, EXECUTE_SET_PROPERTY = 10, 11, 12, 13
GET_COLLECTION_TYPE, GET_COLLECTION_LENGTH = 14, 15
GET_INDEX_DATA, SET_INDEX_DATA, GET_RANGE_DATA, SET_RANGE_DATA = 16, 17, 18, 19

# CollectionType
NOT_A_COLLECTION, BYTE_STREAM, CHAR_STREAM, DATATYPE_LIST, OBJECT_LIST, MIXED_LIST = range(6)

_PLAIN = (type(None), bool, int, float, str, bytes)


def resolve(name):
    """The object a dotted name stands for: a module attribute chain."""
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
    return instance if instance is not None else resolve(class_name), member


def _collection(scope):
    target, member = _target(scope)
    return getattr(target, member) if member else target


def _collection_type(value):
    if isinstance(value, (bytes, bytearray)):
        return BYTE_STREAM
    if isinstance(value, str):
        return CHAR_STREAM
    if isinstance(value, (list, tuple)):
        plain = [isinstance(v, _PLAIN) for v in value]
        if all(plain):
            return DATATYPE_LIST
        return OBJECT_LIST if not any(plain) else MIXED_LIST
    return NOT_A_COLLECTION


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
    REGISTER_OUTPUT_REDIRECT: _register_redirect,
    UNREGISTER_OUTPUT_REDIRECT: _unregister_redirect,
    LOAD_PACKAGE: _load,
    EXECUTE_CONSTRUCTOR: _constructor,
    EXECUTE_METHOD: _method,
    EXECUTE_GET_PROPERTY: _get_property,
    EXECUTE_SET_PROPERTY: _set_property,
    GET_COLLECTION_TYPE: lambda scope, _: _collection_type(_collection(scope)),
    GET_COLLECTION_LENGTH: lambda scope, _: len(_collection(scope)),
    GET_INDEX_DATA: lambda scope, key: _collection(scope)[key],
    SET_INDEX_DATA: _set_index,
    GET_RANGE_DATA: _get_range,
    SET_RANGE_DATA: _set_range,
}


def dispatch(code, first, second):
    """One callback that runs Python code; other codes answer None."""
    handler = _HANDLERS.get(code)
    return None if handler is None else handler(first, second)


def make_proxy(connection_handle, reference):
    return native.ServerObject(connection_handle, reference)
