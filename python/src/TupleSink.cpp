// The row sink of the Python module: the library hands it a fetched row
// value by value (FETCH_INTO) and it builds the row's tuple directly, so no
// value is made as a Variable first and then again as a Python object.
//
// The library calls it on the thread that asked for the rows, with the GIL
// held for the whole call except while the library waits for the server:
// then waiting() lets other threads run until resumed().
#include "Extension.h"

namespace pantu_py {

namespace {

class TupleSink final : public pantu::RowSink {
public:
    // Rows go to `list`; with `list` null, the one row is kept for take().
    explicit TupleSink(PyObject* list) : m_list(list) {}
    ~TupleSink() override {
        Py_XDECREF(m_row);
        Py_XDECREF(m_kept);
    }
    TupleSink(const TupleSink&) = delete;
    TupleSink& operator=(const TupleSink&) = delete;

    bool beginRow(size_t count) override {
        Py_CLEAR(m_row);
        m_row = PyTuple_New(static_cast<Py_ssize_t>(count));
        m_count = count;
        m_filled = 0;
        m_tracked = false;
        return m_row != nullptr;
    }
    bool value(size_t index, const Variable& value) override {
        switch (value.get_type()) {
            case Variable::NONE:
                return put(index, Py_NewRef(Py_None));
            case Variable::INT64:
                return put(index, PyLong_FromLongLong(value.get_int64()));
            case Variable::DOUBLE:
                return put(index, PyFloat_FromDouble(value.get_double()));
            case Variable::DECIMAL:
                return put(index, decimalValue(value.get_int64(), value.get_scale()));
            case Variable::CCHARS:
                return put(index, narrowText(value.get_char_buffer(), static_cast<size_t>(value.get_length())));
            case Variable::ARRAY:
            case Variable::VARNLIST:
            case Variable::EXT_OBJECT:
                m_tracked = true;  // a list or a host object may be part of a cycle
                break;
            default:
                break;
        }
        return put(index, fromVariable(&value, false));
    }
    bool date(size_t index, int64_t days) override { return put(index, dateFromDays(days)); }
    bool timestamp(size_t index, int64_t micros) override { return put(index, dateTimeFromMicros(micros)); }
    bool endRow() override {
        if (m_row == nullptr || m_filled != m_count) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a fetched row ended before its last value");
            return false;
        }
        PyObject* row = m_row;
        m_row = nullptr;
        // A row of plain values can never be part of a cycle: it is taken
        // off the collector's list at once instead of being walked by every
        // later collection.
        if (!m_tracked) PyObject_GC_UnTrack(row);
        if (m_list == nullptr) {
            Py_XSETREF(m_kept, row);
            return true;
        }
        const int failed = PyList_Append(m_list, row);
        Py_DECREF(row);
        return failed == 0;
    }
    void waiting() override { m_saved = PyEval_SaveThread(); }
    void resumed() override {
        PyEval_RestoreThread(m_saved);
        m_saved = nullptr;
    }

    // The row kept (a new reference), or None.
    PyObject* take() {
        PyObject* row = m_kept ? m_kept : Py_None;
        m_kept = nullptr;
        return row == Py_None ? Py_NewRef(row) : row;
    }

private:
    bool put(size_t index, PyObject* item) {
        if (item == nullptr || m_row == nullptr || index != m_filled) {
            Py_XDECREF(item);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a fetched value out of its row's order");
            return false;
        }
        PyTuple_SET_ITEM(m_row, static_cast<Py_ssize_t>(index), item);
        ++m_filled;
        return true;
    }

    PyObject* m_list;
    PyObject* m_row = nullptr;
    PyObject* m_kept = nullptr;
    size_t m_count = 0;
    size_t m_filled = 0;  // values put so far: they come in column order
    bool m_tracked = false;  // whether a value of the row may hold other objects
    PyThreadState* m_saved = nullptr;
};

// The cyclic collector would walk the growing result again and again while
// millions of tuples are made; rows hold no cycles, so it waits until the
// list is complete.
class CollectorPause {
public:
    CollectorPause() : m_was(PyGC_Disable()) {}
    ~CollectorPause() {
        if (m_was) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int m_was;
};

}  // namespace

PyObject* fetchInto(pantu::CoreObject* cursor, long long most, PyObject* list) {
    CollectorPause pause;
    TupleSink sink(list);
    Owned arguments(Variable::new_array(2, Variable::new_integer(most), Variable::new_extension_object(&sink)));
    Owned handed(pantucore_executeDBAPI(pantu::DBAPICode::FETCH_INTO, cursor, arguments.get()));
    if (!handed) {
        // The sink's own failure (a Python error) is what the caller sees.
        if (PyErr_Occurred()) return nullptr;
        return raiseLastError();
    }
    if (list == nullptr) return sink.take();
    return Py_NewRef(list);
}

}  // namespace pantu_py
