// A cursor of the library: statements, batches, procedures, fetching,
// scrolling and the description, each a DB-API call on the cursor handle.
// Every call that may wait on the network runs without the GIL.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Extension.h"

namespace pantu_py {

namespace {

using pantu::DBAPICode;

struct CursorHandle {
    PyObject_HEAD
    Variable* holder;            // CORE_OBJECT holding our reference to the cursor
    PyObject* connection;        // the ConnectionHandle, kept alive while the cursor lives
    HandleLock* lock;
    bool named;                  // whether the library was told that parameters are dictionaries
};

pantu::CoreObject* cursorOf(CursorHandle* self) { return self->holder ? self->holder->get_core_object() : nullptr; }

Variable* dbapiCall(CursorHandle* self, DBAPICode code, Variable* arguments) {
    Variable* result;
    pantu::CoreObject* cursor = cursorOf(self);
    Py_BEGIN_ALLOW_THREADS
    result = pantucore_executeDBAPI(code, cursor, arguments);
    Py_END_ALLOW_THREADS
    return result;
}

// Holds the cursor's lock for one call.
class Busy {
public:
    explicit Busy(CursorHandle* self) : m_self(self), m_held(self->lock->acquire()) {}
    ~Busy() {
        if (m_held) m_self->lock->release();
    }
    bool held() const { return m_held; }

private:
    CursorHandle* m_self;
    bool m_held;
};

// Dictionaries of named parameters, built for one call and freed after it:
// the library reads them through the EXT_OBJECT but never owns them.
class NamedSets {
public:
    ~NamedSets() {
        for (auto& map : m_maps) {
            for (auto& [key, value] : *map) {
                delete key;
                delete value;
            }
        }
    }
    // An EXT_OBJECT pointing at a new map of the dictionary, or null with an error set.
    Variable* add(PyObject* dict) {
        auto map = std::make_unique<pantu::NamedParameterMap>();
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                for (auto& [k, v] : *map) { delete k; delete v; }
                raiseNamed("ProgrammingError", "parameter names must be str");
                return nullptr;
            }
            Variable* name = wideText(key);
            Variable* item = name ? toVariable(value, ValueUse::Sql) : nullptr;
            if (item == nullptr) {
                delete name;
                for (auto& [k, v] : *map) { delete k; delete v; }
                return nullptr;
            }
            (*map)[name] = item;
        }
        Variable* ext = Variable::new_extension_object(map.get());
        m_maps.push_back(std::move(map));
        return ext;
    }

private:
    std::vector<std::unique_ptr<pantu::NamedParameterMap>> m_maps;
};

bool setNamed(CursorHandle* self, bool named) {
    if (self->named == named) return true;
    Owned flag(Variable::new_bool(named));
    Owned done(dbapiCall(self, DBAPICode::SET_NAMED_PARAMSTYLE, flag.get()));
    if (!done) {
        raiseLastError();
        return false;
    }
    self->named = named;
    return true;
}

// One parameter set: a dictionary (named), a list or tuple, or, in a batch,
// a single value for a statement with one marker.
Variable* parameterSet(CursorHandle*, PyObject* set, NamedSets& maps, bool batch) {
    if (PyDict_Check(set)) return maps.add(set);
    if (PyList_Check(set) || PyTuple_Check(set)) return sequenceToArray(set, ValueUse::Sql);
    // Text and bytes of any kind are single values, not sequences of values.
    if (batch && !PyUnicode_Check(set) && !PyBytes_Check(set) && !PyByteArray_Check(set) && !PyMemoryView_Check(set) &&
        PySequence_Check(set)) {
        return sequenceToArray(set, ValueUse::Sql);
    }
    if (batch) return toVariable(set, ValueUse::Sql);
    raiseNamed("ProgrammingError", "parameters must be a list, a tuple or a dict");
    return nullptr;
}

// [sql] or [sql, parameters], with the library told which style is used.
Variable* statementArguments(CursorHandle* self, PyObject* sql, PyObject* params, NamedSets& maps) {
    Owned text(wideText(sql));
    if (!text) return nullptr;
    // Named style is on only while dictionaries are given: a statement
    // without parameters is refused in that style.
    if (!setNamed(self, params != Py_None && PyDict_Check(params))) return nullptr;
    if (params == Py_None) return Variable::new_array(1, text.release());
    Variable* values = parameterSet(self, params, maps, false);
    if (values == nullptr) return nullptr;
    return Variable::new_array(2, text.release(), values);
}

PyObject* closedError() { return raiseNamed("InterfaceError", "Cursor is closed"); }

// Both the cursor and its connection are open (the server may have ended
// the session under us); false with InterfaceError raised. The checks the
// DB-API layer would make before every statement and fetch, made here where
// they cost no Python calls.
bool usable(CursorHandle* self) {
    if (!cursorOf(self)) {
        closedError();
        return false;
    }
    auto* connection = reinterpret_cast<ConnectionHandle*>(self->connection);
    if (!connection->closed && connection->handle != nullptr) {
        Owned closed(pantucore_executeVARNConnection(connection->handle, pantu::VARNConnectionCode::GET_IS_CLOSED,
                                                     nullptr));
        if (closed && closed->get_int64() != 0) connection->closed = true;
    }
    if (connection->closed || connection->handle == nullptr) {
        raiseNamed("InterfaceError", "Connection is closed");
        return false;
    }
    return true;
}

// Whether a statement text is a procedure call (CALL, {call ...}, EXEC,
// EXECUTE), which may make several result sets.
bool isCallText(PyObject* sql) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(sql);
    const int kind = PyUnicode_KIND(sql);
    const void* data = PyUnicode_DATA(sql);
    Py_ssize_t at = 0;
    while (at < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) ++at;
    char head[9] = {};
    for (Py_ssize_t i = 0; i < 8 && at + i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, at + i);
        head[i] = c < 128 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : '\x7f';
    }
    static const char* const calls[] = {"call ", "call\t", "call\n", "{", "exec ", "execute ", "exec\n", "execute\n"};
    for (const char* call : calls)
        if (std::strncmp(head, call, std::strlen(call)) == 0) return true;
    return false;
}

// The number of columns of the cursor's result (0: none), or -1 with an error raised.
long long columnCount(CursorHandle* self) {
    Owned detail(Variable::new_bool(false));
    Owned count(pantucore_executeDBAPI(DBAPICode::DESCRIPTION, cursorOf(self), detail.get()));
    if (!count) {
        raiseLastError();
        return -1;
    }
    return count->get_int64();
}

// execute(sql, params=None, direct=False) -> (columns of the result, 0 when
// none; whether the text is a procedure call).
PyObject* execute(CursorHandle* self, PyObject* args) {
    PyObject *sql, *params = Py_None;
    int direct = 0;
    if (!PyArg_ParseTuple(args, "O|Op", &sql, &params, &direct)) return nullptr;
    Busy busy(self);
    if (!busy.held() || !usable(self)) return nullptr;
    if (!PyUnicode_Check(sql)) return raiseNamed("ProgrammingError", "the statement must be a str");
    NamedSets maps;
    Owned arguments(statementArguments(self, sql, params, maps));
    if (!arguments) return nullptr;
    Owned count(dbapiCall(self, direct ? DBAPICode::DIRECT_EXECUTE : DBAPICode::EXECUTE, arguments.get()));
    if (!count) return raiseLastError();
    const long long columns = columnCount(self);
    if (columns < 0) return nullptr;
    return Py_BuildValue("(LO)", columns, isCallText(sql) ? Py_True : Py_False);
}

PyObject* columnCountMethod(CursorHandle* self, PyObject*) {
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    const long long columns = columnCount(self);
    return columns < 0 ? nullptr : PyLong_FromLongLong(columns);
}

// The library's refusal of a parameter set source for a procedure call
// (the library reads more call forms than isCallText() knows).
bool refusedForCall() {
    return pantucore_getLastError()->errorMessage.find(L"parameter set source does not serve a procedure call") !=
           std::wstring::npos;
}

// The sets read one at a time by the library; NotImplemented when they must
// go as an ARRAY of sets instead (named sets, shapes the source does not
// read, procedure calls, or sets that do not fit the statement's markers,
// so that the library answers exactly as for that form).
PyObject* executemanyFromSource(CursorHandle* self, PyObject* sql, PyObject* sets) {
    if (isCallText(sql)) Py_RETURN_NOTIMPLEMENTED;
    const size_t width = SetSource::widthOf(sets);
    if (width == 0) Py_RETURN_NOTIMPLEMENTED;
    if (!setNamed(self, false)) return nullptr;
    Owned text(wideText(sql));
    if (!text) return nullptr;
    SetSource source(sets, width);
    Owned arguments(Variable::new_array(2, text.release(), Variable::new_extension_object(source.source())));
    Owned result(source.run(cursorOf(self), arguments.get()));
    if (!result) {
        if (PyErr_Occurred()) return nullptr;
        if (source.misfit() || (source.read() == 0 && refusedForCall())) Py_RETURN_NOTIMPLEMENTED;
        // A fast-insert connection answers no counts: nothing, not a failure.
        if (pantucore_getLastError()->errorCode == pantu::ERROR_NO_ERROR) Py_RETURN_NONE;
        return raiseLastError();
    }
    return fromVariable(result.get(), false);
}

// executemany(sql, sets, as_array=False): `sets` a list or tuple. Read set
// by set where the library can; with as_array (after NotImplemented), every
// set is converted first and handed over as an ARRAY of sets.
PyObject* executemany(CursorHandle* self, PyObject* args) {
    PyObject *sql, *sets;
    int asArray = 0;
    if (!PyArg_ParseTuple(args, "UO|p", &sql, &sets, &asArray)) return nullptr;
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    if (!asArray && (PyList_CheckExact(sets) || PyTuple_CheckExact(sets))) return executemanyFromSource(self, sql, sets);
    PyObject* fast = PySequence_Fast(sets, "executemany needs a sequence of parameter sets");
    if (fast == nullptr) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    NamedSets maps;
    Owned array(Variable::new_array(static_cast<size_t>(n)));
    bool named = n > 0 && PyDict_Check(PySequence_Fast_GET_ITEM(fast, 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Variable* set = parameterSet(self, PySequence_Fast_GET_ITEM(fast, i), maps, true);
        if (set == nullptr) {
            Py_DECREF(fast);
            return nullptr;
        }
        delete array->set_array_item(static_cast<size_t>(i), set);
    }
    Py_DECREF(fast);
    if (!setNamed(self, named)) return nullptr;
    Owned text(wideText(sql));
    if (!text) return nullptr;
    Owned arguments(Variable::new_array(2, text.release(), array.release()));
    Owned result(dbapiCall(self, DBAPICode::EXECUTEMANY, arguments.get()));
    if (!result) {
        // A fast-insert connection answers no counts: nothing, not a failure.
        if (pantucore_getLastError()->errorCode == pantu::ERROR_NO_ERROR) Py_RETURN_NONE;
        return raiseLastError();
    }
    return fromVariable(result.get(), false);
}

PyObject* callproc(CursorHandle* self, PyObject* args) {
    PyObject *sql, *params = Py_None;
    if (!PyArg_ParseTuple(args, "U|O", &sql, &params)) return nullptr;
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    NamedSets maps;
    Owned arguments(statementArguments(self, sql, params, maps));
    if (!arguments) return nullptr;
    Owned result(dbapiCall(self, DBAPICode::CALLPROC, arguments.get()));
    if (!result) return raiseLastError();
    return fromVariable(result.get(), false);
}

// The values of a row handle as a tuple (the row released afterwards).
PyObject* rowHandleToTuple(Variable* holder) {
    pantu::CoreObject* row = holder->get_core_object();
    if (row == nullptr) Py_RETURN_NONE;
    Owned length(pantucore_executeDBAPI_dataRowLength(row));
    if (!length) return raiseLastError();
    const long long n = length->get_int64();
    Owned slice(Variable::new_array(4, Variable::new_integer(0LL), Variable::new_integer(n), Variable::new_integer(1LL),
                                    Variable::new_integer(n)));
    Owned selector(Variable::new_array(1, slice.release()));
    Owned values(pantucore_executeDBAPI_fetchvalue(row, selector.get()));
    if (!values) return raiseLastError();
    return rowToTuple(values.get());
}

PyObject* fetchone(CursorHandle* self, PyObject*) {
    Busy busy(self);
    if (!busy.held() || !usable(self)) return nullptr;
    return fetchInto(cursorOf(self), 1, nullptr);
}

// The cyclic collector would walk the growing result again and again while
// millions of tuples are made; rows hold no cycles, so it waits until the
// list is complete.
class CollectorPause {
public:
    CollectorPause() : m_was(PyGC_Disable()) {}
    ~CollectorPause() {
        if (m_was) PyGC_Enable();
    }

private:
    int m_was;
};

// A row of plain values can never be part of a cycle: it is taken off the
// collector's list at once instead of being walked by every later collection.
PyObject* untracked(PyObject* row) {
    const Py_ssize_t n = PyTuple_GET_SIZE(row);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyObject_GC_IsTracked(PyTuple_GET_ITEM(row, i))) return row;
    }
    PyObject_GC_UnTrack(row);
    return row;
}

PyObject* rowsToList(const Variable* rows) {
    if (rows == nullptr || rows->get_type() != Variable::ARRAY) return PyList_New(0);
    CollectorPause pause;
    const Py_ssize_t n = static_cast<Py_ssize_t>(rows->get_length());
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = rowToTuple(rows->get_array_item(static_cast<size_t>(i)));
        if (row == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, untracked(row));
    }
    return list;
}

PyObject* fetchmany(CursorHandle* self, PyObject* size) {
    long long n = PyLong_AsLongLong(size);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) return raiseNamed("ProgrammingError", "fetchmany size must be 0 or more");
    Busy busy(self);
    if (!busy.held() || !usable(self)) return nullptr;
    PyObject* rows = PyList_New(0);
    if (rows == nullptr || n == 0) return rows;
    PyObject* done = fetchInto(cursorOf(self), n, rows);
    Py_DECREF(rows);
    return done;
}

PyObject* fetchall(CursorHandle* self, PyObject*) {
    Busy busy(self);
    if (!busy.held() || !usable(self)) return nullptr;
    PyObject* rows = PyList_New(0);
    if (rows == nullptr) return nullptr;
    PyObject* done = fetchInto(cursorOf(self), LLONG_MAX, rows);
    Py_DECREF(rows);
    return done;
}

PyObject* scroll(CursorHandle* self, PyObject* args) {
    long long value;
    const char* mode = "relative";
    if (!PyArg_ParseTuple(args, "L|s", &value, &mode)) return nullptr;
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    Owned arguments(Variable::new_array(2, Variable::new_integer(value), Variable::new_string(mode)));
    Owned row(dbapiCall(self, DBAPICode::SCROLL, arguments.get()));
    if (!row) return raiseLastError();
    return rowHandleToTuple(row.get());
}

PyObject* plain(CursorHandle* self, DBAPICode code) {
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    Owned result(dbapiCall(self, code, nullptr));
    if (!result) return raiseLastError();
    return fromVariable(result.get(), false);
}

PyObject* nextset(CursorHandle* self, PyObject*) { return plain(self, DBAPICode::NEXTSET); }
PyObject* rowcount(CursorHandle* self, PyObject*) { return plain(self, DBAPICode::ROWCOUNT); }

PyObject* description(CursorHandle* self, PyObject*) {
    Busy busy(self);
    if (!busy.held()) return nullptr;
    if (!cursorOf(self)) return closedError();
    Owned columns(pantucore_executeDBAPI(DBAPICode::DESCRIPTION, cursorOf(self), nullptr));
    if (!columns) return raiseLastError();
    if (columns->get_type() != Variable::ARRAY) Py_RETURN_NONE;
    return rowsToList(columns.get());
}

void closeHandle(CursorHandle* self) {
    if (self->holder == nullptr) return;
    delete dbapiCall(self, DBAPICode::CLOSE, nullptr);
    delete self->holder;  // releases our reference to the cursor
    self->holder = nullptr;
}

PyObject* close(CursorHandle* self, PyObject*) {
    Busy busy(self);
    if (!busy.held()) return nullptr;
    closeHandle(self);
    Py_RETURN_NONE;
}

PyObject* isClosed(CursorHandle* self, PyObject*) { return PyBool_FromLong(self->holder == nullptr); }

void dealloc(CursorHandle* self) {
    closeHandle(self);
    delete self->lock;
    Py_CLEAR(self->connection);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyMethodDef methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(execute), METH_VARARGS,
     "execute(sql, params=None, direct=False) -> (result columns, is a procedure call)"},
    {"executemany", reinterpret_cast<PyCFunction>(executemany), METH_VARARGS,
     "executemany(sql, sets, as_array=False) -> per-set results, or NotImplemented"},
    {"callproc", reinterpret_cast<PyCFunction>(callproc), METH_VARARGS, "callproc(text, params=None) -> values"},
    {"fetchone", reinterpret_cast<PyCFunction>(fetchone), METH_NOARGS, "The next row as a tuple, or None."},
    {"fetchmany", reinterpret_cast<PyCFunction>(fetchmany), METH_O, "Up to n rows as a list of tuples."},
    {"fetchall", reinterpret_cast<PyCFunction>(fetchall), METH_NOARGS, "Every remaining row as a list of tuples."},
    {"scroll", reinterpret_cast<PyCFunction>(scroll), METH_VARARGS, "scroll(value, mode) -> the target row or None"},
    {"nextset", reinterpret_cast<PyCFunction>(nextset), METH_NOARGS, "True when another result set is ready."},
    {"rowcount", reinterpret_cast<PyCFunction>(rowcount), METH_NOARGS, "Rows affected or fetched, -1 unknown."},
    {"description", reinterpret_cast<PyCFunction>(description), METH_NOARGS, "Per column a 7-item tuple, or None."},
    {"column_count", reinterpret_cast<PyCFunction>(columnCountMethod), METH_NOARGS, "Columns of the result, 0 when none."},
    {"close", reinterpret_cast<PyCFunction>(close), METH_NOARGS, "Close (harmless when closed)."},
    {"is_closed", reinterpret_cast<PyCFunction>(isClosed), METH_NOARGS, "Whether the cursor is closed."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject CursorType = [] {
    PyTypeObject t = blankType();
    t.tp_name = "pantu._pantu.CursorHandle";
    t.tp_basicsize = sizeof(CursorHandle);
    t.tp_dealloc = reinterpret_cast<destructor>(dealloc);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A cursor of the library (made by ConnectionHandle.cursor()).";
    t.tp_methods = methods;
    return t;
}();

}  // namespace

bool readyCursorType() { return PyType_Ready(&CursorType) == 0; }


PyObject* connectionCursor(ConnectionHandle* connection) {
    Owned made(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, connection->handle, nullptr));
    if (!made) return raiseLastError();
    CursorHandle* self = PyObject_New(CursorHandle, &CursorType);
    if (self == nullptr) return nullptr;
    self->holder = made.release();
    self->connection = Py_NewRef(reinterpret_cast<PyObject*>(connection));
    self->lock = new HandleLock();
    self->named = false;
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace pantu_py
