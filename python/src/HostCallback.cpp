// The extension callback: how the library creates, calls, counts and
// releases Python objects. Reference counting, type descriptions and the
// error text are answered here; everything that runs Python code is handed
// to the dispatcher of pantu/host.py. A Python exception becomes a failed
// callback whose text the library asks for next, so the server gets an
// error reply and the session goes on.
#include <string>

#include "Extension.h"

namespace pantu_py {

namespace {

using pantu::ExtensionCallbackCode;
using pantu::MetaType;

PyObject* proxyFactory = nullptr;  // (ConnectionHandle, reference text) -> proxy
PyObject* dispatcher = nullptr;    // (code, arg1, arg2) -> value

thread_local std::wstring lastHostError;
// A gateway worker keeps one Python thread state from its start to its end,
// instead of one per callback.
thread_local bool workerState = false;
thread_local PyGILState_STATE workerGil;
thread_local bool hasHostError = false;
// The connection whose server requests this thread serves now. Each thread
// has its own: two connections served at once on two threads are each judged
// by their own allowed names. It holds a counted reference, so that it can
// never name a connection that is gone.
thread_local pantu::CoreObject* t_serving = nullptr;

void rememberPythonError() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::wstring text = L"Python error";
    PyObject* shown = value ? PyUnicode_FromFormat("%s: %S", Py_TYPE(value)->tp_name, value) : nullptr;
    if (shown) {
        Py_ssize_t n = 0;
        wchar_t* wide = PyUnicode_AsWideCharString(shown, &n);
        if (wide) {
            text.assign(wide, static_cast<size_t>(n));
            PyMem_Free(wide);
        }
        Py_DECREF(shown);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    lastHostError = text;
    hasHostError = true;
}

Variable* variant() { return Variable::new_metatype(MetaType::VARIANT); }

Variable* variants(int64_t count) {
    if (count < 0 || count > 4096) count = 0;
    Variable* array = Variable::new_array(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) delete array->set_array_item(static_cast<size_t>(i), variant());
    return array;
}

// An argument as Python sees it: a scope ARRAY [class, instance, member]
// becomes a tuple with None for a class-level call; host objects are borrowed.
PyObject* argument(Variable* v) {
    if (v == nullptr) Py_RETURN_NONE;
    if (v->get_type() == Variable::ARRAY) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(v->get_length());
        PyObject* tuple = PyTuple_New(n);
        for (Py_ssize_t i = 0; tuple && i < n; ++i) {
            PyObject* item = argument(v->get_array_item(static_cast<size_t>(i)));
            if (item == nullptr) Py_CLEAR(tuple);
            else PyTuple_SET_ITEM(tuple, i, item);
        }
        return tuple;
    }
    if (v->get_type() == Variable::CORE_OBJECT) {
        ConnectionHandle* connection = connectionOf(v->get_core_object());
        if (connection) return Py_NewRef(reinterpret_cast<PyObject*>(connection));
        Py_RETURN_NONE;
    }
    return fromVariable(v, false);
}

Variable* createProxy(Variable* connectionArgument, Variable* reference) {
    ConnectionHandle* connection = connectionArgument ? connectionOf(connectionArgument->get_core_object()) : nullptr;
    if (connection == nullptr || proxyFactory == nullptr) {
        lastHostError = L"no Python connection for a server object";
        hasHostError = true;
        return nullptr;
    }
    PyObject* text = fromVariable(reference, false);
    PyObject* proxy = text ? PyObject_CallFunctionObjArgs(proxyFactory, connection, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (proxy == nullptr) return nullptr;
    // The library owns this reference and releases it with DECREF.
    return Variable::new_extension_object(proxy);
}

// The previous context comes back with the reference held for it; the
// library releases it (or hands it back here to restore it).
Variable* setContext(Variable* connection) {
    pantu::CoreObject* next =
        (connection && connection->get_type() == Variable::CORE_OBJECT) ? connection->get_core_object() : nullptr;
    if (next) pantucore_incrementReferenceCount(next);
    pantu::CoreObject* previous = t_serving;
    t_serving = next;
    return previous ? Variable::new_core_object_TRANSFER(previous) : Variable::new_none();
}

Variable* dispatch(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    if (dispatcher == nullptr) return Variable::new_none();
    PyObject* a = argument(arg1);
    PyObject* b = a ? argument(arg2) : nullptr;
    PyObject* result = b ? PyObject_CallFunction(dispatcher, "iOO", static_cast<int>(code), a, b) : nullptr;
    Py_XDECREF(a);
    Py_XDECREF(b);
    if (result == nullptr) return nullptr;
    Variable* v = toVariable(result, ValueUse::Result);
    Py_DECREF(result);
    return v;
}

Variable* answer(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    switch (code) {
        case pantu::INCREF:
            if (arg1 && arg1->get_pointer()) Py_INCREF(static_cast<PyObject*>(arg1->get_pointer()));
            return Variable::new_none();
        case pantu::DECREF:
            if (arg1 && arg1->get_pointer()) Py_DECREF(static_cast<PyObject*>(arg1->get_pointer()));
            return Variable::new_none();
        case pantu::ADDED_TO_OBJECT_REGISTRY:
        case pantu::REMOVED_FROM_OBJECT_REGISTRY:
        case pantu::INITIALIZE_THREAD_DATA:
        case pantu::CLEAR_LAST_ERROR:
            return Variable::new_none();
        case pantu::GET_LAST_ERROR_MESSAGE:
            if (!hasHostError) return nullptr;
            hasHostError = false;
            return Variable::new_string(lastHostError);
        case pantu::GET_META_CONSTRUCTOR:
            return variants(arg2 ? arg2->get_int64() : 0);
        case pantu::GET_META_METHOD:
            return Variable::new_array(2, variant(), variants(arg2 ? arg2->get_int64() : 0));
        case pantu::GET_META_PROPERTY:
            return variant();
        case pantu::SET_CONTEXT_GATEWAY:
            return setContext(arg1);
        case pantu::INITIALIZE_THREAD:
            if (!workerState) {
                workerGil = PyGILState_Ensure();
                workerState = true;
            }
            return dispatch(code, arg1, arg2);
        case pantu::TERMINATE_THREAD: {
            Variable* result = dispatch(code, arg1, arg2);
            if (workerState) {
                workerState = false;
                PyGILState_Release(workerGil);
            }
            return result;
        }
        case pantu::CREATE_VARNOBJECT:
            return createProxy(arg1, arg2);
        case pantu::REGISTER_OUTPUT_REDIRECT: {
            // The host's output goes to the connection now serving the server.
            Owned context(t_serving ? Variable::new_core_object(t_serving) : nullptr);
            return dispatch(code, context.get(), nullptr);
        }
        default:
            return dispatch(code, arg1, arg2);
    }
}

}  // namespace

Variable* hostCallback(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    // While the interpreter shuts down no Python code may run; objects the
    // library still holds are left to the process exit.
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (finalizing) return code == pantu::GET_LAST_ERROR_MESSAGE ? nullptr : Variable::new_none();
    PyGILState_STATE state = PyGILState_Ensure();
    Variable* result = answer(code, arg1, arg2);
    if (result == nullptr && PyErr_Occurred()) rememberPythonError();
    PyGILState_Release(state);
    return result;
}

// _serving_connection(): the connection whose server is calling the host
// now, or None (the host checks what that connection allows).
PyObject* servingConnection(PyObject*, PyObject*) {
    ConnectionHandle* connection = t_serving ? connectionOf(t_serving) : nullptr;
    if (connection) return Py_NewRef(reinterpret_cast<PyObject*>(connection));
    Py_RETURN_NONE;
}

PyObject* setHostHooks(PyObject*, PyObject* args) {
    PyObject *factory, *dispatch;
    if (!PyArg_ParseTuple(args, "OO", &factory, &dispatch)) return nullptr;
    Py_XSETREF(proxyFactory, Py_NewRef(factory));
    Py_XSETREF(dispatcher, Py_NewRef(dispatch));
    Py_RETURN_NONE;
}

// _host_call(code, arg1, arg2): the library's side of one callback, for tests
// of the host without a gateway server. A tuple is an ARRAY (None inside a
// scope tuple is the null instance of a class-level call); other objects are
// host objects (EXT_OBJECT).
namespace {
Variable* testArgument(PyObject* value, bool scope) {
    if (value == Py_None && scope) return Variable::new_extension_object(nullptr);
    if (PyTuple_Check(value)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        Owned array(Variable::new_array(static_cast<size_t>(n)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Variable* item = testArgument(PyTuple_GET_ITEM(value, i), n == 3 && i == 1);
            if (item == nullptr) return nullptr;
            delete array->set_array_item(static_cast<size_t>(i), item);
        }
        return array.release();
    }
    return toVariable(value, ValueUse::Native);
}
}  // namespace

PyObject* hostCallForTest(PyObject*, PyObject* args) {
    int code;
    PyObject *a = Py_None, *b = Py_None;
    if (!PyArg_ParseTuple(args, "i|OO", &code, &a, &b)) return nullptr;
    Owned first(a == Py_None ? nullptr : testArgument(a, false));
    Owned second(b == Py_None ? nullptr : testArgument(b, false));
    if ((a != Py_None && !first) || (b != Py_None && !second)) return nullptr;
    Owned result(hostCallback(static_cast<ExtensionCallbackCode>(code), first.get(), second.get()));
    if (!result) {
        Owned text(hostCallback(pantu::GET_LAST_ERROR_MESSAGE, nullptr, nullptr));
        PyObject* message = text ? fromVariable(text.get(), false) : PyUnicode_FromString("Unkown Extension Error");
        if (message) {
            PyErr_SetObject(PyExc_RuntimeError, message);
            Py_DECREF(message);
        }
        return nullptr;
    }
    // The library would release a host object result with DECREF: take that reference over.
    return fromVariable(result.get(), true);
}

}  // namespace pantu_py
