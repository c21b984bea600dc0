// A by-reference argument of a native call: a cell the call updates.
#include "Extension.h"

namespace pantu_py {

namespace {

using pantu::VARNReferenceCode;

// The value is converted as ValueUse::Sql, so only plain values pass; a list or host object fails
// with TypeError. The library then makes a holder of the requested type that starts with that
// value.
int init(Reference* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"value", "type", nullptr};
    PyObject* value = Py_None;
    int type = static_cast<int>(pantu::MetaType::VARIANT);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oi", const_cast<char**>(keywords), &value, &type)) return -1;
    Owned initial(toVariable(value, ValueUse::Sql));
    if (!initial) return -1;
    Variable* made = pantucore_executeVARNReference(VARNReferenceCode::NEW, nullptr, static_cast<pantu::MetaType>(type),
                                                    initial.get());
    if (made == nullptr) {
        raiseLastError();
        return -1;
    }
    // The old holder is dropped only after the new one exists, so a failed re-initialisation keeps
    // the previous value.
    delete self->holder;
    self->holder = made;
    return 0;
}

// Reading takes two library calls. First comes the holder's current type as an integer, then its
// value read as that type; for example, a holder whose type the call changed gives back a value of
// the new kind.
PyObject* getValue(Reference* self, void*) {
    if (self->holder == nullptr) Py_RETURN_NONE;
    Owned type(pantucore_executeVARNReference(VARNReferenceCode::GET_TYPE, self->holder->get_core_object(),
                                              pantu::MetaType::NONE, nullptr));
    if (!type) return raiseLastError();
    Owned value(pantucore_executeVARNReference(VARNReferenceCode::GET_VALUE, self->holder->get_core_object(),
                                               static_cast<pantu::MetaType>(type->get_int64()), nullptr));
    if (!value) return raiseLastError();
    return fromVariable(value.get(), false);
}

// A null value comes from del ref.value and is written as None.
int setValue(Reference* self, PyObject* value, void*) {
    if (self->holder == nullptr) {
        PyErr_SetString(PyExc_ValueError, "uninitialised reference");
        return -1;
    }
    Owned v(toVariable(value ? value : Py_None, ValueUse::Sql));
    if (!v) return -1;
    Owned done(pantucore_executeVARNReference(VARNReferenceCode::SET_VALUE, self->holder->get_core_object(),
                                              pantu::MetaType::NONE, v.get()));
    if (!done) {
        raiseLastError();
        return -1;
    }
    return 0;
}

// This reuses getValue, so an uninitialised Ref shows as Ref(None), and a failed read propagates
// its exception.
PyObject* repr(Reference* self) {
    PyObject* value = getValue(self, nullptr);
    if (value == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("Ref(%R)", value);
    Py_DECREF(value);
    return text;
}

// The holder may be null when __init__ never ran or failed, and deleting null is a no-op.
void dealloc(Reference* self) {
    delete self->holder;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyGetSetDef accessors[] = {
    {"value", reinterpret_cast<getter>(getValue), reinterpret_cast<setter>(setValue),
     "The current value (updated by the native call it was passed to).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// PyType_GenericNew zero-fills the object, so holder starts null until __init__ succeeds.
PyTypeObject ReferenceType = [] {
    PyTypeObject t = blankType();
    t.tp_name = "pantu.Ref";
    t.tp_basicsize = sizeof(Reference);
    t.tp_dealloc = reinterpret_cast<destructor>(dealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Ref(value=None, type=VARIANT): an argument passed by reference to a native call.";
    t.tp_getset = accessors;
    t.tp_init = reinterpret_cast<initproc>(init);
    t.tp_new = PyType_GenericNew;
    t.tp_repr = reinterpret_cast<reprfunc>(repr);
    return t;
}();

}  // namespace pantu_py
