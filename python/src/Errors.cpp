// Library failures become the DB-API exception the Python layer chooses:
// the classifier there sees the library's code, text and the server's
// SQLCODE (0 when the server had no part), so the mapping
// lives in one readable place (pantu/errors.py).
#include <string>

#include "Extension.h"

namespace pantu_py {

namespace {

PyObject* classifier = nullptr;   // callable (code, text, sqlcode) -> exception instance
PyObject* errorClasses = nullptr;  // dict name -> class

void raiseInstance(PyObject* instance) {
    if (instance == nullptr) return;  // the classifier's own error stands
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    Py_DECREF(instance);
}

}  // namespace

PyObject* setErrorClassifier(PyObject*, PyObject* args) {
    PyObject* function;
    PyObject* classes;
    if (!PyArg_ParseTuple(args, "OO!", &function, &PyDict_Type, &classes)) return nullptr;
    Py_XSETREF(classifier, Py_NewRef(function));
    Py_XSETREF(errorClasses, Py_NewRef(classes));
    Py_RETURN_NONE;
}

PyObject* raiseLastError() {
    const pantu::ErrorDescriptor* last = pantucore_getLastError();
    const int code = last ? static_cast<int>(last->errorCode) : 0;
    const int sqlcode = last ? static_cast<int>(last->sqlcode) : 0;
    PyObject* text = last ? PyUnicode_FromWideChar(last->errorMessage.data(),
                                                   static_cast<Py_ssize_t>(last->errorMessage.size()))
                          : PyUnicode_FromString("");
    if (text == nullptr) return nullptr;
    if (classifier == nullptr) {
        PyErr_SetObject(PyExc_RuntimeError, text);
        Py_DECREF(text);
        return nullptr;
    }
    raiseInstance(PyObject_CallFunction(classifier, "iOi", code, text, sqlcode));
    Py_DECREF(text);
    return nullptr;
}

PyObject* raiseNamed(const char* className, const char* text) {
    PyObject* cls = errorClasses ? PyDict_GetItemString(errorClasses, className) : nullptr;
    PyErr_SetString(cls ? cls : PyExc_RuntimeError, text);
    return nullptr;
}

}  // namespace pantu_py
