// The parameter sets of one executemany read by the library one at a time
// (a pantu::ParameterSetSource), instead of built first as an ARRAY of
// ARRAYs: each set's values are written into the library's reused items
// (numbers as they are, text borrowed from the Python objects) and encoded
// at once, so nothing is allocated per set.
//
// The library calls the source on the calling thread during EXECUTEMANY.
// The GIL is let go for the call and taken back when the first set is read;
// it is kept while the sets are read (the library only encodes between two
// sets, it never waits there) and let go again when the last is read, while
// the request goes out and the server answers.
#include <memory>
#include <new>

#include "Extension.h"

namespace pantu_py {

namespace {

bool isPlainSequence(PyObject* set) { return PyTuple_CheckExact(set) || PyList_CheckExact(set); }

// The values a set has as the source reads it: a tuple or list of two or
// more, one for a single value (bare or as a tuple or list of one), 0 for
// any other shape.
size_t setWidth(PyObject* set) {
    if (isPlainSequence(set)) {
        const Py_ssize_t n = Py_SIZE(set);
        if (n == 1) return isSingleValue(PySequence_Fast_GET_ITEM(set, 0)) ? 1 : 0;
        return n >= 2 ? static_cast<size_t>(n) : 0;
    }
    return isSingleValue(set) ? 1 : 0;
}

}  // namespace

SetSource::SetSource(PyObject* sets, size_t width)
    : m_sets(Py_NewRef(sets)), m_width(width), m_holds(new ValueHold[width]) {
    m_source.next = &SetSource::next;
    m_source.context = this;
}

SetSource::~SetSource() {
    m_holds.reset();
    Py_XDECREF(m_current);
    Py_DECREF(m_sets);
}

size_t SetSource::widthOf(PyObject* sets) {
    if (!isPlainSequence(sets)) return 0;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sets);
    size_t width = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const size_t w = setWidth(PySequence_Fast_GET_ITEM(sets, i));
        if (w == 0 || (width != 0 && w != width)) return 0;
        width = w;
    }
    return width;
}

Variable* SetSource::run(pantu::CoreObject* cursor, Variable* arguments) {
    m_saved = PyEval_SaveThread();
    Variable* result = pantucore_executeDBAPI(pantu::DBAPICode::EXECUTEMANY, cursor, arguments);
    if (m_saved != nullptr) PyEval_RestoreThread(m_saved);  // else the GIL is still ours: the library stopped mid-way
    m_saved = nullptr;
    return result;
}

int SetSource::next(void* context, Variable* set) {
    auto* self = static_cast<SetSource*>(context);
    if (self->m_saved != nullptr) {
        PyEval_RestoreThread(self->m_saved);
        self->m_saved = nullptr;
    }
    int got = -1;
    try {
        got = self->fill(set);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a parameter set could not be read");
    }
    if (got != 1) self->m_saved = PyEval_SaveThread();
    return got;
}

int SetSource::fill(Variable* set) {
    if (set == nullptr || set->get_type() != Variable::ARRAY || set->get_length() != m_width) {
        m_misfit = true;  // the statement has another number of markers
        return -1;
    }
    if (m_read >= PySequence_Fast_GET_SIZE(m_sets)) return 0;
    // The set is kept until the next one: its values are borrowed until then.
    Py_XSETREF(m_current, Py_NewRef(PySequence_Fast_GET_ITEM(m_sets, m_read)));
    ++m_read;
    PyObject* current = m_current;
    if (m_width == 1) {
        PyObject* value = current;
        if (isPlainSequence(current)) {
            if (Py_SIZE(current) != 1) return markMisfit();
            value = PySequence_Fast_GET_ITEM(current, 0);
        }
        return put(set, 0, value) ? 1 : -1;
    }
    if (!isPlainSequence(current)) return markMisfit();
    for (size_t i = 0; i < m_width; ++i) {
        // Read again for every value: a list may change while a value is converted.
        if (static_cast<size_t>(Py_SIZE(current)) != m_width) return markMisfit();
        if (!put(set, i, PySequence_Fast_GET_ITEM(current, static_cast<Py_ssize_t>(i)))) return -1;
    }
    return 1;
}

bool SetSource::put(Variable* set, size_t index, PyObject* value) {
    Variable* item = set->get_array_item(index);
    if (item == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the library gave a parameter set without room for a value");
        return false;
    }
    // The item is the library's and owns nothing of ours (every value
    // written is a view), so it is simply written over.
    return writeParameter(value, *item, m_holds[index]);
}

int SetSource::markMisfit() {
    m_misfit = true;
    return -1;
}

}  // namespace pantu_py
