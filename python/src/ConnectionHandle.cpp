// A logged-in connection: connect, commit, rollback, auto-commit, close, and
// the cursors and native-call executor made on it.
#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "Extension.h"

namespace pantu_py {

namespace {

using pantu::VARNConnectionCode;

// Handles the library may name in a callback, to their Python objects. Only
// touched with the GIL held.
std::unordered_map<pantu::CoreObject*, ConnectionHandle*>& liveConnections() {
    // Function-local static, so the map exists before its first use from any translation unit.
    static std::unordered_map<pantu::CoreObject*, ConnectionHandle*> map;
    return map;
}

PyObject* closedError() { return raiseNamed("InterfaceError", "Connection is closed"); }

// One connection operation that may wait on the network, without the GIL.
Variable* connectionCall(ConnectionHandle* self, VARNConnectionCode code, Variable* value) {
    // The GIL is released around the library call so other Python threads run while it waits on
    // the network.
    Variable* result;
    Py_BEGIN_ALLOW_THREADS
    result = pantucore_executeVARNConnection(self->handle, code, value);
    Py_END_ALLOW_THREADS
    return result;
}

void disconnect(ConnectionHandle* self) {
    // closed is set before the call, so a second close or the later dealloc does nothing; the
    // result Variable is deleted unread.
    if (self->closed || self->handle == nullptr) return;
    self->closed = true;
    delete connectionCall(self, VARNConnectionCode::DISCONNECT, nullptr);
}

// Clears weak references first, then releases the native executor, then disconnects, and only then
// removes the handle from the callback map and drops this object's reference to it.
void dealloc(ConnectionHandle* self) {
    if (self->weakrefs) PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
    Py_CLEAR(self->native);
    disconnect(self);
    if (self->handle) {
        // Removed from the map before the reference is dropped, so a later callback naming this
        // handle finds no Python object.
        liveConnections().erase(self->handle);
        pantucore_decrementReferenceCount(self->handle);
    }
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

// Shared path for operations on an open connection: a null result raises the library's last error,
// otherwise the Variable is converted to Python.
PyObject* simple(ConnectionHandle* self, VARNConnectionCode code, Variable* value = nullptr) {
    if (self->closed) return closedError();
    Owned result(connectionCall(self, code, value));
    if (!result) return raiseLastError();
    return fromVariable(result.get(), false);
}

PyObject* commit(ConnectionHandle* self, PyObject*) { return simple(self, VARNConnectionCode::COMMIT); }
PyObject* rollback(ConnectionHandle* self, PyObject*) { return simple(self, VARNConnectionCode::ROLLBACK); }

PyObject* close(ConnectionHandle* self, PyObject*) {
    disconnect(self);
    Py_RETURN_NONE;
}

PyObject* setAutocommit(ConnectionHandle* self, PyObject* on) {
    // Only a result of exactly 1 from PyObject_IsTrue turns auto-commit on.
    Owned value(Variable::new_bool(PyObject_IsTrue(on) == 1));
    return simple(self, VARNConnectionCode::SET_AUTO_COMMIT, value.get());
}

PyObject* getAutocommit(ConnectionHandle* self, PyObject*) { return simple(self, VARNConnectionCode::GET_AUTO_COMMIT); }

PyObject* info(ConnectionHandle* self, PyObject* code) {
    long n = PyLong_AsLong(code);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // Accepted codes run from 0 to TO_STRING inclusive.
    if (n < 0 || n > static_cast<long>(VARNConnectionCode::TO_STRING)) {
        return raiseNamed("ProgrammingError", "unknown connection information code");
    }
    // Only the handle is tested, not closed, so properties stay readable after close.
    if (self->handle == nullptr) return closedError();
    Owned result(pantucore_executeVARNConnection(self->handle, static_cast<VARNConnectionCode>(n), nullptr));
    if (!result) return raiseLastError();
    return fromVariable(result.get(), false);
}

}  // namespace
PyObject* connectionCursor(ConnectionHandle* self);
PyObject* connectionNative(ConnectionHandle* self);
namespace {

PyObject* newCursor(ConnectionHandle* self, PyObject*) {
    if (self->closed) return closedError();
    return connectionCursor(self);
}

PyObject* native(ConnectionHandle* self, PyObject*) {
    if (self->closed) return closedError();
    // Made on first use and cached; each call returns a new reference to the same object. If
    // creation fails, native stays null and the null is returned with the error set.
    if (self->native == nullptr) self->native = connectionNative(self);
    return Py_XNewRef(self->native);
}

PyObject* isClosed(ConnectionHandle* self, PyObject*) {
    // The library is asked only while the flag says open; once it reports closed, the flag stays
    // set, and a failed query leaves it unchanged.
    if (!self->closed && self->handle) {
        // The server may have ended the session under us.
        Owned closed(pantucore_executeVARNConnection(self->handle, VARNConnectionCode::GET_IS_CLOSED, nullptr));
        if (closed && closed->get_int64() != 0) self->closed = true;
    }
    return PyBool_FromLong(self->closed);
}

PyObject* releaseProxy(ConnectionHandle* self, PyObject* reference) {
    // A server object's proxy is gone: the server may free the object.
    if (self->handle == nullptr) Py_RETURN_NONE;
    // The reference is converted as for SQL use; a failed conversion returns with the Python error
    // set.
    Owned text(toVariable(reference, ValueUse::Sql));
    if (!text) return nullptr;
    pantucore_removeVARNObject(self->handle, text.get());
    Py_RETURN_NONE;
}

// The method table, ended by the all-null sentinel entry.
PyMethodDef methods[] = {
    {"cursor", reinterpret_cast<PyCFunction>(newCursor), METH_NOARGS, "A new cursor handle."},
    {"native", reinterpret_cast<PyCFunction>(native), METH_NOARGS, "The connection's native-call executor."},
    {"commit", reinterpret_cast<PyCFunction>(commit), METH_NOARGS, "Commit."},
    {"rollback", reinterpret_cast<PyCFunction>(rollback), METH_NOARGS, "Roll back."},
    {"close", reinterpret_cast<PyCFunction>(close), METH_NOARGS, "Disconnect (harmless when closed)."},
    {"set_autocommit", reinterpret_cast<PyCFunction>(setAutocommit), METH_O, "Turn auto-commit on or off."},
    {"get_autocommit", reinterpret_cast<PyCFunction>(getAutocommit), METH_NOARGS, "The auto-commit setting."},
    {"info", reinterpret_cast<PyCFunction>(info), METH_O, "A connection property by its code."},
    {"is_closed", reinterpret_cast<PyCFunction>(isClosed), METH_NOARGS, "Whether the connection is closed."},
    {"release_proxy", reinterpret_cast<PyCFunction>(releaseProxy), METH_O, "Forget a server object reference."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The Python object for a library handle, or null when no live connection has it.
ConnectionHandle* connectionOf(pantu::CoreObject* handle) {
    auto found = liveConnections().find(handle);
    return found == liveConnections().end() ? nullptr : found->second;
}


// Built once during static initialisation; tp_weaklistoffset lets Python weak references point at
// connections.
PyTypeObject ConnectionHandleType = [] {
    PyTypeObject t = blankType();
    t.tp_name = "pantu._pantu.ConnectionHandle";
    t.tp_basicsize = sizeof(ConnectionHandle);
    t.tp_dealloc = reinterpret_cast<destructor>(dealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A connection of the library (made by connect()).";
    t.tp_methods = methods;
    t.tp_weaklistoffset = offsetof(ConnectionHandle, weakrefs);
    return t;
}();

// connect(host, port, namespace, user, password, timeout, tls, autocommit,
//         isolation, features, logfile, refuse_plain_login)
PyObject* connectFunction(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"host",     "port",      "namespace", "user",    "password",
                                     "timeout",  "tls",       "autocommit", "isolation", "features",
                                     "logfile",  "refuse_plain_login", nullptr};
    PyObject *host, *ns, *user, *password, *tls = Py_None, *features = Py_None, *logfile = Py_None;
    // Defaults: timeout 10 seconds, auto-commit on, isolation 0, plain login allowed.
    int port, timeout = 10, autocommit = 1, isolation = 0, refusePlainLogin = 0;
    // host, namespace, user and password must be str and port an int; after '|' come the optional
    // ones, with autocommit and refuse_plain_login read by truthiness.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UiUUU|iOpiOOp", const_cast<char**>(keywords), &host, &port, &ns,
                                     &user, &password, &timeout, &tls, &autocommit, &isolation, &features, &logfile,
                                     &refusePlainLogin)) {
        return nullptr;
    }
    if (timeout < 0) return raiseNamed("ProgrammingError", "timeout must be 0 or more seconds");
    // Turns str into a newly allocated wide string and None into null; anything else sets
    // TypeError.
    auto wide = [](PyObject* o, wchar_t** out) {
        *out = nullptr;
        if (o == Py_None) return true;
        if (!PyUnicode_Check(o)) {
            PyErr_SetString(PyExc_TypeError, "text expected");
            return false;
        }
        *out = PyUnicode_AsWideCharString(o, nullptr);
        return *out != nullptr;
    };
    wchar_t *h = nullptr, *n = nullptr, *u = nullptr, *p = nullptr, *t = nullptr, *f = nullptr, *l = nullptr;
    // Stops at the first failed conversion; the strings made before it are still freed below.
    bool ok = wide(host, &h) && wide(ns, &n) && wide(user, &u) && wide(password, &p) && wide(tls, &t) &&
              wide(features, &f) && wide(logfile, &l);
    pantu::CoreObject* handle = nullptr;
    if (ok) {
        // The GIL is released for the login, which may wait on the network.
        Py_BEGIN_ALLOW_THREADS
        handle = pantucore_createConnection(callbackPointer(), h, port, n, u, p, timeout, false, l, t,
                                            autocommit != 0, isolation, f, refusePlainLogin != 0);
        Py_END_ALLOW_THREADS
    }
    // The password's copy is cleared before it goes back to the allocator.
    if (p != nullptr) ::explicit_bzero(p, std::wcslen(p) * sizeof(wchar_t));
    // PyMem_Free does nothing for the entries left null.
    for (wchar_t* w : {h, n, u, p, t, f, l}) PyMem_Free(w);
    if (!ok) return nullptr;
    // A null handle means the library refused or failed; its last error becomes the Python
    // exception.
    if (handle == nullptr) return raiseLastError();
    ConnectionHandle* self = PyObject_New(ConnectionHandle, &ConnectionHandleType);
    if (self == nullptr) {
        // The library handle is released when the Python object cannot be made, so nothing holds
        // the session.
        pantucore_decrementReferenceCount(handle);
        return nullptr;
    }
    self->handle = handle;
    self->native = nullptr;
    self->weakrefs = nullptr;
    self->closed = false;
    // Registered so callbacks naming this handle find the Python object; dealloc removes the
    // entry.
    liveConnections()[handle] = self;
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace pantu_py
