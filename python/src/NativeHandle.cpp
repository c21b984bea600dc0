// The native-call executor of a connection: globals, class methods,
// routines, server objects, locks and transactions, one call at a time.
#include "Extension.h"

namespace pantu_py {

namespace {

// Each instance wraps one library executor made from a connection's handle, with a lock that
// serialises its calls.
struct NativeHandle {
    PyObject_HEAD
    pantu::CoreObject* varn;  // one reference, ours
    // Held so the connection outlives the executor made from its handle.
    PyObject* connection;     // the ConnectionHandle
    // Owned by this object and deleted in dealloc.
    HandleLock* lock;
};

// An argument slot: None stays absent (null), a list or tuple becomes an
// ARRAY, anything else one value.
bool slot(PyObject* value, Owned& out) {
    if (value == Py_None) return true;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        out.reset(sequenceToArray(value, ValueUse::Native));
    } else {
        out.reset(toVariable(value, ValueUse::Native));
    }
    // False means the conversion failed with a Python error set. A None slot leaves out untouched
    // and counts as success.
    return out != nullptr;
}

// call(code, return_type, primary, secondary, args, post_values)
PyObject* call(NativeHandle* self, PyObject* args) {
    int code, returnType;
    PyObject *primaryObject, *secondaryObject, *argsObject, *postObject;
    if (!PyArg_ParseTuple(args, "iiOOOO", &code, &returnType, &primaryObject, &secondaryObject, &argsObject,
                          &postObject)) {
        return nullptr;
    }
    Owned primary, secondary, arguments, post;
    // Here a list is not turned into an ARRAY: with ValueUse::Native, toVariable passes a
    // non-plain value on as a host object or a reference.
    if (primaryObject != Py_None) {
        primary.reset(toVariable(primaryObject, ValueUse::Native));
        if (!primary) return nullptr;
    }
    if (secondaryObject != Py_None) {
        secondary.reset(toVariable(secondaryObject, ValueUse::Native));
        if (!secondary) return nullptr;
    }
    if (!slot(argsObject, arguments) || !slot(postObject, post)) return nullptr;
    // The lock is taken before the GIL is let go. If it cannot be taken, the converted arguments
    // are freed by their Owned holders.
    if (!self->lock->acquire()) return nullptr;
    Variable* result;
    // The GIL is let go while the library talks to the server, so other Python threads run. The
    // handle's lock still keeps calls on this executor one at a time.
    Py_BEGIN_ALLOW_THREADS
    result = pantucore_executeNative(self->varn, static_cast<pantu::NativeCode>(code),
                                     static_cast<pantu::MetaType>(returnType), primary.get(), secondary.get(),
                                     arguments.get(), post.get());
    Py_END_ALLOW_THREADS
    self->lock->release();
    Owned owned(result);
    // A null result is a library failure, which raiseLastError turns into a Python exception.
    if (!owned) return raiseLastError();
    // A server object's proxy arrives with a reference taken for us.
    return fromVariable(owned.get(), true);
}

PyObject* writeOutput(NativeHandle* self, PyObject* text) {
    // The text goes through the same Native conversion as call's arguments, so any object is
    // accepted that toVariable accepts.
    Owned argument(toVariable(text, ValueUse::Native));
    if (!argument) return nullptr;
    if (!self->lock->acquire()) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    pantucore_writeRedirectedOutput(self->varn, 0, argument.get());
    Py_END_ALLOW_THREADS
    self->lock->release();
    Py_RETURN_NONE;
}

void dealloc(NativeHandle* self) {
    // The executor's reference is released before the connection reference is dropped, so the
    // handle it was made from is still alive at that point.
    if (self->varn) pantucore_decrementReferenceCount(self->varn);
    delete self->lock;
    Py_CLEAR(self->connection);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyMethodDef methods[] = {
    {"call", reinterpret_cast<PyCFunction>(call), METH_VARARGS,
     "call(code, return_type, primary, secondary, args, post_values) -> value"},
    {"write_output", reinterpret_cast<PyCFunction>(writeOutput), METH_O, "Send host output to the server."},
    {nullptr, nullptr, 0, nullptr},
};

// The type is filled in once, at static initialisation. Instances are made by connectionNative,
// which sets every field.
PyTypeObject NativeType = [] {
    PyTypeObject t = blankType();
    t.tp_name = "pantu._pantu.NativeHandle";
    t.tp_basicsize = sizeof(NativeHandle);
    t.tp_dealloc = reinterpret_cast<destructor>(dealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "The native-call executor of a connection.";
    t.tp_methods = methods;
    return t;
}();

}  // namespace

bool readyNativeType() { return PyType_Ready(&NativeType) == 0; }

// On success the executor's library reference passes to the new object. If the allocation fails,
// that reference is released here so it is not lost.
PyObject* connectionNative(ConnectionHandle* connection) {
    pantu::CoreObject* varn = pantucore_createVARN(connection->handle);
    if (varn == nullptr) return raiseLastError();
    NativeHandle* self = PyObject_New(NativeHandle, &NativeType);
    if (self == nullptr) {
        pantucore_decrementReferenceCount(varn);
        return nullptr;
    }
    self->varn = varn;
    self->connection = Py_NewRef(reinterpret_cast<PyObject*>(connection));
    // PyObject_New leaves fields unset, so all three are written before the object is returned.
    self->lock = new HandleLock(true);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace pantu_py
