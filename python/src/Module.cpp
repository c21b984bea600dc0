// The module pantu._pantu: connect() and the handle types; the DB-API and
// native layers in pantu/ are written over it.
#include "Extension.h"

namespace pantu_py {

// readyNativeType returns true when PyType_Ready succeeds on the executor type, and PyInit__pantu
// needs every type ready before it creates the module.
PyObject* connectFunction(PyObject*, PyObject* args, PyObject* kwargs);
bool readyNativeType();
bool readyCursorType();

namespace {

PyObject* version(PyObject*, PyObject*) {
    return Py_BuildValue("(iii)", pantucore_getMajorVersion(), pantucore_getMinorVersion(), pantucore_getPatchVersion());
}

// Code and value are parsed as an int and a 64-bit integer. The value goes to the library as an
// integer Variable that Owned frees after the call, and None is returned once parsing succeeds.
PyObject* setCoreOption(PyObject*, PyObject* args) {
    int code;
    long long value;
    if (!PyArg_ParseTuple(args, "iL", &code, &value)) return nullptr;
    Owned v(Variable::new_integer(value));
    pantucore_setCoreOption(static_cast<pantu::CoreOptionCode>(code), v.get());
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"set_core_option", setCoreOption, METH_VARARGS, "set_core_option(code, value): a process-wide library option."},
    {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connectFunction)),
     METH_VARARGS | METH_KEYWORDS, "connect(host, port, namespace, user, password, ...) -> ConnectionHandle"},
    {"library_version", version, METH_NOARGS, "(major, minor, patch) of the loaded libpantucore."},
    {"_set_error_classifier", setErrorClassifier, METH_VARARGS, "Install the error classifier and classes."},
    {"_set_host_hooks", setHostHooks, METH_VARARGS, "Install the proxy factory and the host dispatcher."},
    {"_serving_connection", servingConnection, METH_NOARGS, "The connection whose server calls the host now, or None."},
    {"_host_call", hostCallForTest, METH_VARARGS, "Run the host callback as the library would (tests)."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 declares global module state: the module cannot be re-initialised per
// sub-interpreter.
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_pantu", "The C part of pantu, over libpantucore.", -1, functions,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace pantu_py

extern "C" PyMODINIT_FUNC PyInit__pantu() {
    using namespace pantu_py;
    // This must run first: it loads the datetime C API and the Decimal type that every value
    // conversion relies on.
    if (!initValues()) return nullptr;
    if (PyType_Ready(&ConnectionHandleType) < 0 || PyType_Ready(&ReferenceType) < 0 || !readyNativeType() || !readyCursorType()) {
        return nullptr;
    }
    PyObject* m = PyModule_Create(&pantu_py::module);
    if (m == nullptr) return nullptr;
    // PyModule_AddObjectRef takes its own reference, so the static ReferenceType is never freed.
    // On failure, dropping the module releases whatever was already added.
    if (PyModule_AddObjectRef(m, "Ref", reinterpret_cast<PyObject*>(&ReferenceType)) < 0 || !addEnumerations(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
