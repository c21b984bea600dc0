// What the parts of the pantu._pantu extension share: the handle types, the
// value conversions and the raising of errors. The extension reaches the
// library only through pantucore.h.
#ifndef PANTU_PYTHON_EXTENSION_H
#define PANTU_PYTHON_EXTENSION_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include <memory>
#include <vector>

#include "pantucore.h"

namespace pantu_py {

using pantu::Variable;
using Owned = std::unique_ptr<Variable>;

// ---- errors (Errors.cpp) ---------------------------------------------------------------
// Raises the calling thread's last library error as the class the Python
// layer's classifier picks; returns null for `return raiseLastError();`.
PyObject* raiseLastError();
// Raises one of the DB-API classes by name ("InterfaceError", ...) with a text.
PyObject* raiseNamed(const char* className, const char* text);
// The module-level setters the Python layer calls once at import.
PyObject* setErrorClassifier(PyObject* self, PyObject* args);

// ---- values (Values.cpp) -----------------------------------------------------------------
// What a Python value may become.
enum class ValueUse {
    Sql,     // a statement parameter: plain values only
    Native,  // a native-call argument: host objects travel as EXT_OBJECT, by-reference cells as themselves
    Result,  // handed back to the library as a callback result: host objects carry a new reference
};
bool initValues();
// A new Variable for the value, or null with a Python error set.
Variable* toVariable(PyObject* value, ValueUse use);
// An ARRAY Variable of the sequence's items, or null with a Python error set.
Variable* sequenceToArray(PyObject* sequence, ValueUse use);
// The Python value of a Variable, or null with a Python error set. With
// `stealObjects`, an EXT_OBJECT carries a reference the caller now owns.
PyObject* fromVariable(const Variable* v, bool stealObjects);
// A row (an ARRAY of values) as a tuple.
PyObject* rowToTuple(const Variable* row);
// A WCHARS Variable of a Python str, or null with a Python error set.
Variable* wideText(PyObject* text);

// A type object with every slot empty and the header a static type needs.
inline PyTypeObject blankType() {
    PyTypeObject t = {};
    t.ob_base.ob_base.ob_refcnt = 1;
    return t;
}

// ---- enumerations (Enumerations.cpp) ----------------------------------------------------
// Adds the header's enumerations to the module as dicts of name -> number
// (META_TYPES, NATIVE_CODES, CALLBACK_CODES, ERROR_CODES, COLLECTION_TYPES); false
// with a Python error set.
bool addEnumerations(PyObject* module);

// ---- handle types ---------------------------------------------------------------------
extern PyTypeObject ConnectionHandleType;
extern PyTypeObject ReferenceType;

struct ConnectionHandle {
    PyObject_HEAD
    pantu::CoreObject* handle;  // one reference, ours
    PyObject* native;           // NativeHandle, made on first use
    PyObject* weakrefs;
    bool closed;
};
// The Python object of a connection handle the library names in a callback
// (borrowed), or null.
ConnectionHandle* connectionOf(pantu::CoreObject* handle);

struct Reference {
    PyObject_HEAD
    Variable* holder;  // VARNREFERENCE holding our reference
};

// A lock per handle: one thread at a time drives a cursor or a native-call
// executor; another waits (without the GIL) instead of corrupting its state.
// A re-entrant lock (a native-call executor's) may be taken again by the
// thread holding it: host code the server runs while that thread waits for a
// reply may call the server through the same handle. A cursor's is not: its
// state is mid-operation then.
class HandleLock {
public:
    explicit HandleLock(bool reentrant = false);
    ~HandleLock();
    bool acquire();  // false with a Python error set
    void release();

private:
    PyThread_type_lock m_lock;
    bool m_reentrant;
    std::atomic<unsigned long> m_owner{0};  // thread ident of the holder, 0 when free
    int m_depth = 0;                        // touched by the holder only
};

// ---- the host callback (HostCallback.cpp) ---------------------------------------------------
Variable* hostCallback(pantu::ExtensionCallbackCode code, Variable* arg1, Variable* arg2);
PyObject* setHostHooks(PyObject* self, PyObject* args);
PyObject* servingConnection(PyObject* self, PyObject* args);
PyObject* hostCallForTest(PyObject* self, PyObject* args);

// The function pointer the library stores.
inline void* callbackPointer() { return reinterpret_cast<void*>(&hostCallback); }

}  // namespace pantu_py

#endif
