// The public header's enumerations as the Python layer sees them: one dict
// of name -> number per enumeration, made from the header's own enumerators,
// so the Python side never keeps a copy of a value that could drift.
#include <initializer_list>

#include "Extension.h"

namespace pantu_py {

namespace {

// One name and its number as handed to addEnumeration. The name is not owned: it points at the
// string literal the macro below makes, which lives as long as the program.
struct Enumerator {
    // Becomes the dict key. PyDict_SetItemString makes its own str from it, so nothing here has to
    // outlive the call.
    const char* name;
    // long because PyLong_FromLong takes a long. Each enumerator is cast to it by the macro,
    // whatever the enumeration's underlying type is.
    long value;
};

// The enumerator is spelled once and used twice, as text and as value, so the key and the number
// cannot disagree. PANTU_ENUMERATOR(MetaType, NONE) becomes Enumerator{"NONE",
// static_cast<long>(pantu::MetaType::NONE)}. A name the header lacks fails to compile instead of
// reaching Python.
#define PANTU_ENUMERATOR(Enumeration, name) Enumerator{#name, static_cast<long>(pantu::Enumeration::name)}

// Builds one dict from the list and attaches it to the module as `attribute`. The dict keeps the
// list's order, since Python dicts keep insertion order. An empty list gives an empty dict. On any
// failure it returns false with the Python error of the failing call set, and the module does not
// get the attribute.
bool addEnumeration(PyObject* module, const char* attribute, std::initializer_list<Enumerator> enumerators) {
    // A new reference, owned here until PyModule_AddObject succeeds. Every failure path below must
    // drop it.
    PyObject* table = PyDict_New();
    // PyDict_New has already set MemoryError, so the caller's error is in place.
    if (table == nullptr) return false;
    // Enumerators go in one by one. A name given twice in one list would replace the earlier
    // number, because PyDict_SetItemString overwrites an existing key.
    for (const Enumerator& e : enumerators) {
        // A new reference. PyDict_SetItemString does not steal it; it takes a reference of its
        // own.
        PyObject* value = PyLong_FromLong(e.value);
        // The || short-circuits: when the int could not be made, the dict is not touched. Either
        // way the failing call has set the Python error that is returned.
        if (value == nullptr || PyDict_SetItemString(table, e.name, value) < 0) {
            // XDECREF because `value` is null when PyLong_FromLong failed, and only a real object
            // may be released.
            Py_XDECREF(value);
            // Releasing the dict also releases the entries added so far, so a partly filled table
            // leaves nothing behind.
            Py_DECREF(table);
            // False with the error set, so addEnumerations stops at this enumeration.
            return false;
        }
        // The dict now holds its own reference to the int, so ours is dropped to keep the count
        // balanced.
        Py_DECREF(value);
    }
    // PyModule_AddObject steals the reference only on success.
    if (PyModule_AddObject(module, attribute, table) < 0) {
        // On failure the reference was not taken, so it is still ours and must be released here,
        // or the dict would leak.
        Py_DECREF(table);
        // The module lacks this attribute and the error from PyModule_AddObject stands.
        return false;
    }
    // The module now owns the dict. No reference is left here.
    return true;
}

}  // namespace

// Adds the five dicts in order, joined by &&. The first failure stops the chain, so the later
// dicts are never built, and that failure's Python error is the one the caller sees. Dicts
// attached before the failure stay on the module. True only when all five were added. MetaType and
// CollectionType each have a NONE, which is no clash because each lands in its own dict.
bool addEnumerations(PyObject* module) {
    // The first name of a number is its own; later ones are aliases.
    return addEnumeration(module, "META_TYPES",
                          {PANTU_ENUMERATOR(MetaType, NONE), PANTU_ENUMERATOR(MetaType, NULLABLE_BOOL),
                           PANTU_ENUMERATOR(MetaType, NULLABLE_BYTES), PANTU_ENUMERATOR(MetaType, NULLABLE_INTEGER),
                           PANTU_ENUMERATOR(MetaType, NULLABLE_DOUBLE), PANTU_ENUMERATOR(MetaType, NULLABLE_DECIMAL),
                           PANTU_ENUMERATOR(MetaType, NULLABLE_STRING), PANTU_ENUMERATOR(MetaType, NULLABLE_VARNLIST),
                           PANTU_ENUMERATOR(MetaType, NULLABLE_VARIANT), PANTU_ENUMERATOR(MetaType, NON_NULL_BOOL),
                           PANTU_ENUMERATOR(MetaType, NON_NULL_BYTES), PANTU_ENUMERATOR(MetaType, NON_NULL_INTEGER),
                           PANTU_ENUMERATOR(MetaType, NON_NULL_DOUBLE), PANTU_ENUMERATOR(MetaType, NON_NULL_DECIMAL),
                           PANTU_ENUMERATOR(MetaType, NON_NULL_STRING), PANTU_ENUMERATOR(MetaType, NON_NULL_VARNLIST),
                           PANTU_ENUMERATOR(MetaType, NON_NULL_VARIANT), PANTU_ENUMERATOR(MetaType, TUPLE),
                           PANTU_ENUMERATOR(MetaType, DATETIME), PANTU_ENUMERATOR(MetaType, DATE),
                           PANTU_ENUMERATOR(MetaType, TIME), PANTU_ENUMERATOR(MetaType, BOOL),
                           PANTU_ENUMERATOR(MetaType, BYTES), PANTU_ENUMERATOR(MetaType, INTEGER),
                           PANTU_ENUMERATOR(MetaType, DOUBLE), PANTU_ENUMERATOR(MetaType, DECIMAL),
                           PANTU_ENUMERATOR(MetaType, STRING), PANTU_ENUMERATOR(MetaType, VARNLIST),
                           PANTU_ENUMERATOR(MetaType, VARIANT)}) &&
           addEnumeration(module, "NATIVE_CODES",
                          {PANTU_ENUMERATOR(NativeCode, GET_NODE), PANTU_ENUMERATOR(NativeCode, SET_NODE),
                           PANTU_ENUMERATOR(NativeCode, KILL_NODE), PANTU_ENUMERATOR(NativeCode, ORDER),
                           PANTU_ENUMERATOR(NativeCode, INCREMENT), PANTU_ENUMERATOR(NativeCode, VALUE_FUNCTION),
                           PANTU_ENUMERATOR(NativeCode, DATA), PANTU_ENUMERATOR(NativeCode, GET_SUBNODES),
                           PANTU_ENUMERATOR(NativeCode, VALUE_CLASSMETHOD), PANTU_ENUMERATOR(NativeCode, VOID_CLASSMETHOD),
                           PANTU_ENUMERATOR(NativeCode, VOID_ROUTINE), PANTU_ENUMERATOR(NativeCode, LOCK),
                           PANTU_ENUMERATOR(NativeCode, UNLOCK), PANTU_ENUMERATOR(NativeCode, UNLOCK_ALL),
                           PANTU_ENUMERATOR(NativeCode, TSTART), PANTU_ENUMERATOR(NativeCode, TCOMMIT),
                           PANTU_ENUMERATOR(NativeCode, TROLLBACK), PANTU_ENUMERATOR(NativeCode, TROLLBACK_ONE),
                           PANTU_ENUMERATOR(NativeCode, GET_TLEVEL), PANTU_ENUMERATOR(NativeCode, VOID_PROCEDURE),
                           PANTU_ENUMERATOR(NativeCode, VALUE_METHOD), PANTU_ENUMERATOR(NativeCode, VOID_METHOD),
                           PANTU_ENUMERATOR(NativeCode, GET_PROPERTY), PANTU_ENUMERATOR(NativeCode, SET_PROPERTY)}) &&
           addEnumeration(
               module, "CALLBACK_CODES",
               {PANTU_ENUMERATOR(ExtensionCallbackCode, INITIALIZE_THREAD),
                PANTU_ENUMERATOR(ExtensionCallbackCode, TERMINATE_THREAD),
                PANTU_ENUMERATOR(ExtensionCallbackCode, INITIALIZE_THREAD_DATA),
                PANTU_ENUMERATOR(ExtensionCallbackCode, REGISTER_OUTPUT_REDIRECT),
                PANTU_ENUMERATOR(ExtensionCallbackCode, UNREGISTER_OUTPUT_REDIRECT),
                PANTU_ENUMERATOR(ExtensionCallbackCode, SET_CONTEXT_GATEWAY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, LOAD_PACKAGE),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_META_CONSTRUCTOR),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_META_METHOD),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_META_PROPERTY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, EXECUTE_CONSTRUCTOR),
                PANTU_ENUMERATOR(ExtensionCallbackCode, EXECUTE_METHOD),
                PANTU_ENUMERATOR(ExtensionCallbackCode, EXECUTE_GET_PROPERTY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, EXECUTE_SET_PROPERTY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_COLLECTION_TYPE),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_COLLECTION_LENGTH),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_INDEX_DATA),
                PANTU_ENUMERATOR(ExtensionCallbackCode, SET_INDEX_DATA),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_RANGE_DATA),
                PANTU_ENUMERATOR(ExtensionCallbackCode, SET_RANGE_DATA),
                PANTU_ENUMERATOR(ExtensionCallbackCode, INCREF), PANTU_ENUMERATOR(ExtensionCallbackCode, DECREF),
                PANTU_ENUMERATOR(ExtensionCallbackCode, ADDED_TO_OBJECT_REGISTRY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, REMOVED_FROM_OBJECT_REGISTRY),
                PANTU_ENUMERATOR(ExtensionCallbackCode, CREATE_VARNOBJECT),
                PANTU_ENUMERATOR(ExtensionCallbackCode, CALL_GATEWAY_THREAD_EXIT_HANDLERS),
                PANTU_ENUMERATOR(ExtensionCallbackCode, CALL_GATEWAY_PROCESS_EXIT_HANDLERS),
                PANTU_ENUMERATOR(ExtensionCallbackCode, GET_LAST_ERROR_MESSAGE),
                PANTU_ENUMERATOR(ExtensionCallbackCode, CLEAR_LAST_ERROR)}) &&
           addEnumeration(
               module, "ERROR_CODES",
               {PANTU_ENUMERATOR(ErrorCode, ERROR_NO_ERROR),
                PANTU_ENUMERATOR(ErrorCode, ERROR_GENERAL),
                PANTU_ENUMERATOR(ErrorCode, ERROR_SYSTEM),
                PANTU_ENUMERATOR(ErrorCode, ERROR_SERVER_TIMEOUT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_SHARED_CON_ERROR),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FAILED_TO_CONNECT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FAILED_TO_ACCEPT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FAILED_TO_SEND),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FAILED_TO_RECEIVE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FAILED_TO_LISTEN),
                PANTU_ENUMERATOR(ErrorCode, ERROR_SERVER_DISCONNECT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_LINK_FAILURE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_CONNECTION_CLOSED),
                PANTU_ENUMERATOR(ErrorCode, ERROR_BAD_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_LARGE_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_EMPTY_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_BAD_POS_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_UNTERM_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_NUM),
                PANTU_ENUMERATOR(ErrorCode, ERROR_DOUBLE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_FLOAT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_DECIMAL_OVERFLOW),
                PANTU_ENUMERATOR(ErrorCode, ERROR_NAN_TO_INT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_INF_TO_INT),
                PANTU_ENUMERATOR(ErrorCode, ERROR_OLD_PROTOCOL),
                PANTU_ENUMERATOR(ErrorCode, ERROR_8BIT_SERVER),
                PANTU_ENUMERATOR(ErrorCode, ERROR_UNIMPL),
                PANTU_ENUMERATOR(ErrorCode, ERROR_UNKNOWN),
                PANTU_ENUMERATOR(ErrorCode, ERROR_NOT_LIST),
                PANTU_ENUMERATOR(ErrorCode, ERROR_WRONG_INDEX),
                PANTU_ENUMERATOR(ErrorCode, ERROR_UNKNOWN_TYPE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_UNKNOWN_ARG),
                PANTU_ENUMERATOR(ErrorCode, ERROR_END_OF_LIST),
                PANTU_ENUMERATOR(ErrorCode, ERROR_COMP_DOUBLE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_MESSAGE_TYPE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_MESSAGE_INVALID),
                PANTU_ENUMERATOR(ErrorCode, ERROR_MESSAGE_SEQ),
                PANTU_ENUMERATOR(ErrorCode, ERROR_MESSAGE_TOO_LARGE),
                PANTU_ENUMERATOR(ErrorCode, ERROR_BUFFER_TOO_SMALL),
                PANTU_ENUMERATOR(ErrorCode, ERROR_MEMORY_NREALLOC)}) &&
           addEnumeration(module, "COLLECTION_TYPES",
                          {PANTU_ENUMERATOR(CollectionType, NONE), PANTU_ENUMERATOR(CollectionType, BYTE_STREAM),
                           PANTU_ENUMERATOR(CollectionType, CHAR_STREAM), PANTU_ENUMERATOR(CollectionType, DATATYPE_LIST),
                           PANTU_ENUMERATOR(CollectionType, OBJECT_LIST), PANTU_ENUMERATOR(CollectionType, MIXED_LIST)});
}

#undef PANTU_ENUMERATOR

}  // namespace pantu_py
