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
// What a statement parameter written in place borrows, kept until the
// library has read the value: one Python object (the value itself, or a
// text made of it), a buffer view, room for a date's or a decimal's text and
// for wide text. Released (with the GIL held) when reused or destroyed.
struct ValueHold {
    PyObject* object = nullptr;
    Py_buffer view = {};
    bool viewHeld = false;
    char text[48];
    std::vector<wchar_t> wide;

    ValueHold() = default;
    ValueHold(const ValueHold&) = delete;
    ValueHold& operator=(const ValueHold&) = delete;
    ~ValueHold() { release(); }
    void releaseView() {
        if (viewHeld) PyBuffer_Release(&view);
        viewHeld = false;
    }
    void release() {
        releaseView();
        Py_CLEAR(object);
    }
};
// Writes a statement parameter into `view` as a Variable that owns nothing
// (numbers as they are, text and bytes borrowed from the value or from
// `hold`): what toVariable(value, ValueUse::Sql) makes, without allocating
// it. False with a Python error set.
bool writeParameter(PyObject* value, Variable& view, ValueHold& hold);
// An ARRAY Variable of the sequence's items, or null with a Python error set.
Variable* sequenceToArray(PyObject* sequence, ValueUse use);
// Whether the value is one a statement parameter takes and no sequence: the
// kinds a set of one value may be given as, bare. Runs no Python code.
bool isSingleValue(PyObject* value);
// The Python value of a Variable, or null with a Python error set. With
// `stealObjects`, an EXT_OBJECT carries a reference the caller now owns.
PyObject* fromVariable(const Variable* v, bool stealObjects);
// A row (an ARRAY of values) as a tuple.
PyObject* rowToTuple(const Variable* row);
// Decimal(mantissa * 10**scale), exact (DecimalMaker.cpp): written as the
// decimal type's object directly once initDecimalMaker() has confirmed the
// type's layout against its constructor; else made by decimalText(), which
// calls the constructor with the value's text.
void initDecimalMaker(PyObject* decimalType);
PyObject* decimalValue(int64_t mantissa, int scale);
PyObject* decimalText(int64_t mantissa, int scale);
// Text the library hands as CCHARS (one byte a character) as a str.
PyObject* narrowText(const char* data, size_t length);
// A date given as days since 1970-01-01 (years 1 to 9999), and a datetime
// given as microseconds since 1970-01-01 00:00 (the same years).
PyObject* dateFromDays(int64_t days);
PyObject* dateTimeFromMicros(int64_t micros);
// Up to `most` rows of the cursor read straight into tuples (FETCH_INTO),
// appended to `list`; with `list` null, the one row read, or None at the
// end. Null with a Python error set on failure. Called with the GIL held;
// it lets other threads run while the library waits for the server.
PyObject* fetchInto(pantu::CoreObject* cursor, long long most, PyObject* list);
// A WCHARS Variable of a Python str, or null with a Python error set.
Variable* wideText(PyObject* text);

// A type object with every slot empty and the header a static type needs.
inline PyTypeObject blankType() {
    PyTypeObject t = {};
    t.ob_base.ob_base.ob_refcnt = 1;
    return t;
}

// ---- executemany set by set (SetSource.cpp) --------------------------------------------
// The sets of a list or tuple handed to EXECUTEMANY as a parameter set
// source. Made and used with the GIL held.
class SetSource {
public:
    // The number of values every set of `sets` has, when they are all of one
    // shape the source reads (tuples or lists of two or more values, or
    // single values, bare or in tuples or lists of one); 0 otherwise: such
    // sets go as an ARRAY of sets.
    static size_t widthOf(PyObject* sets);

    SetSource(PyObject* sets, size_t width);
    ~SetSource();
    SetSource(const SetSource&) = delete;
    SetSource& operator=(const SetSource&) = delete;

    // The source to pass as the EXT_OBJECT of the arguments.
    pantu::ParameterSetSource* source() { return &m_source; }
    // EXECUTEMANY with these arguments; the GIL is let go while the library
    // does not read sets. The result, or null (with a Python error set when
    // reading a set failed).
    Variable* run(pantu::CoreObject* cursor, Variable* arguments);
    // Whether the call failed because the statement does not take sets of
    // this shape (its markers are not as many as the values of a set).
    bool misfit() const { return m_misfit; }
    // The sets handed to the library so far.
    Py_ssize_t read() const { return m_read; }

private:
    static int next(void* context, Variable* set);
    int fill(Variable* set);
    bool put(Variable* set, size_t index, PyObject* value);
    int markMisfit();

    PyObject* m_sets;
    size_t m_width;
    std::unique_ptr<ValueHold[]> m_holds;  // one per value of a set
    PyObject* m_current = nullptr;         // the set last read, borrowed from until the next
    Py_ssize_t m_read = 0;
    bool m_misfit = false;
    PyThreadState* m_saved = nullptr;      // set while the GIL is let go
    pantu::ParameterSetSource m_source;
};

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
// state is mid-operation then, and such a call is refused (ProgrammingError)
// instead of waiting for itself.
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
