/// @file pantucore.h
/// @brief The public interface of libpantucore.
///
/// A host-language binding compiles against this header alone and links
/// `-lpantucore` (`pkg-config --cflags --libs pantucore`). It declares the
/// enumerations whose numeric values are part of the interface, the handle
/// base class CoreObject, the per-thread ErrorDescriptor, the Variable value
/// record, the RowSink a host may hand the fetch, the ParameterSetSource of
/// EXECUTEMANY and the 21 exported functions with C linkage.
///
/// **Conventions every function follows.**
/// - Strings passed in are NUL-terminated `const wchar_t*` (32-bit
///   characters); a null pointer counts as the empty string.
/// - Argument Variables stay the caller's. Every `Variable*` result is new and
///   belongs to the caller, who deletes it. A result made in BORROW mode points
///   into a buffer of the object that produced it and must not outlive it.
/// - A failure is reported by the result alone: null (or false, or nothing for
///   the void functions). The calling thread's last error
///   (pantucore_getLastError()) then holds its code and text. A success never
///   touches the last error, so read it only after a failure. No C++
///   exception crosses this interface.
/// - Handles (CoreObject pointers) are reference counted; see CoreObject.
///
/// **Scoped enumerations.** MetaType, CollectionType, VARNListCode,
/// VARNReferenceCode, VARNConnectionCode and DBAPICode are `enum class`,
/// because their enumerator names collide with one another (NONE, NEW,
/// TO_STRING, ...) or with Variable's Type (BOOL, BYTES, DATE, ...). Write them
/// qualified: `pantu::MetaType::STRING`, `pantu::VARNListCode::GET`. All other
/// enumerations are plain enums at namespace scope: `pantu::ERROR_BAD_ARG`,
/// `pantu::GET_NODE`, `pantu::Latin1`, `pantu::CHAR16_OUT`. Variable's Type and
/// Mode are plain enums nested in the class: `pantu::Variable::INT64`,
/// `pantu::Variable::COPY_DATA`.
#ifndef PANTUCORE_H
#define PANTUCORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

/// Marks what the shared library exports; everything else stays hidden.
#if defined(__GNUC__)
#define PANTU_API __attribute__((visibility("default")))
#else
#define PANTU_API
#endif

/// Everything the library declares for its host.
namespace pantu {

/// The declared type a caller expects back from a list element, a server call
/// or a host member. A nullable kind gives NONE for a missing value; a non-null
/// kind gives the kind's empty value instead.
enum class MetaType : int32_t {
    NONE = 0,                ///< no declared type: the value as it comes
    NULLABLE_BOOL = 1,       ///< BOOL or NONE
    NULLABLE_BYTES = 2,      ///< BYTES or NONE
    NULLABLE_INTEGER = 3,    ///< INT64 (INTEGER_CCHARS when too large) or NONE
    NULLABLE_DOUBLE = 4,     ///< DOUBLE or NONE
    NULLABLE_DECIMAL = 5,    ///< DECIMAL (DECIMAL_CCHARS when too large) or NONE
    NULLABLE_STRING = 6,     ///< a text kind or NONE
    NULLABLE_VARNLIST = 7,   ///< VARNLIST or NONE
    NULLABLE_VARIANT = 8,    ///< whatever the value is, server objects as proxies
    NON_NULL_BOOL = 9,       ///< BOOL, false for a missing value
    NON_NULL_BYTES = 10,     ///< BYTES, empty for a missing value
    NON_NULL_INTEGER = 11,   ///< INT64, 0 for a missing value
    NON_NULL_DOUBLE = 12,    ///< DOUBLE, 0 for a missing value
    NON_NULL_DECIMAL = 13,   ///< DECIMAL, 0 for a missing value
    NON_NULL_STRING = 14,    ///< text, empty for a missing value
    NON_NULL_VARNLIST = 15,  ///< VARNLIST, empty for a missing value
    NON_NULL_VARIANT = 16,   ///< as NULLABLE_VARIANT
    TUPLE = 17,              ///< every returned value at once, as an ARRAY
    DATETIME = 18,           ///< a timestamp (Variable::DATETIME)
    DATE = 19,               ///< a date (Variable::DATE)
    TIME = 20,               ///< a time of day (Variable::TIME)
    BOOL = 1,                ///< short alias of NULLABLE_BOOL
    BYTES = 2,               ///< short alias of NULLABLE_BYTES
    INTEGER = 3,             ///< short alias of NULLABLE_INTEGER
    DOUBLE = 4,              ///< short alias of NULLABLE_DOUBLE
    DECIMAL = 5,             ///< short alias of NULLABLE_DECIMAL
    STRING = 6,              ///< short alias of NULLABLE_STRING
    VARNLIST = 7,            ///< short alias of NULLABLE_VARNLIST
    VARIANT = 8,             ///< short alias of NULLABLE_VARIANT
};

/// Native operations of pantucore_executeNative(), sent to the server as
/// they are. Which argument carries what is the argument convention of the
/// manual's host-binding guide, docs/c-binding.md ("Native calls: where each
/// argument goes").
enum NativeCode : int32_t {
    GET_NODE = 1,            ///< read the value of a global node
    SET_NODE = 2,            ///< set the value of a global node
    KILL_NODE = 3,           ///< delete a global node and everything below it
    ORDER = 5,               ///< the next (or previous) subscript at a level
    INCREMENT = 6,           ///< add to a node's value atomically, return the new value
    VALUE_FUNCTION = 8,      ///< call a server function and return its value
    DATA = 9,                ///< whether a node has a value (1), children (10), both (11) or neither (0)
    GET_SUBNODES = 10,       ///< the subscripts and values below a node
    VALUE_CLASSMETHOD = 11,  ///< call a class method and return its value
    VOID_CLASSMETHOD = 12,   ///< call a class method for its effect
    VOID_ROUTINE = 13,       ///< call a routine for its effect
    LOCK = 14,               ///< lock a node, with a lock type and a time-out
    UNLOCK = 15,             ///< release one lock
    UNLOCK_ALL = 16,         ///< release every lock of the connection
    TSTART = 17,             ///< open a (nested) transaction
    TCOMMIT = 18,            ///< commit the innermost transaction
    TROLLBACK = 19,          ///< roll back every open transaction level
    TROLLBACK_ONE = 20,      ///< roll back the innermost transaction level
    GET_TLEVEL = 21,         ///< the current transaction nesting level
    VOID_PROCEDURE = 26,     ///< call a procedure for its effect
    VALUE_METHOD = 27,       ///< call a method of a server object and return its value
    VOID_METHOD = 28,        ///< call a method of a server object for its effect
    GET_PROPERTY = 29,       ///< read a property of a server object
    SET_PROPERTY = 30,       ///< set a property of a server object
};

/// Operations of pantucore_executeVARNList() on a list handle. An unknown code
/// fails with "Unsupported VARNListCode: <code>".
enum class VARNListCode : int32_t {
    NEW = 0,             ///< a new list: `args` null (empty list) or an ARRAY [buffer BYTES or VARNLIST, locale INT64, compact doubles BOOL], absent entries NONE; result VARNLIST (TRANSFER)
    GET = 1,             ///< the element at `index` (1-based, INT64) as `return_type`
    ADD = 2,             ///< append `args`; result NONE
    SET = 3,             ///< replace the element at `index` with `args`; result NONE
    REMOVE = 4,          ///< remove the element at `index`; result NONE
    CLEAR = 5,           ///< remove every element; result NONE
    COUNT = 6,           ///< number of elements, INT64
    SIZE = 7,            ///< size of the encoded list in bytes, INT64
    EQUALS = 8,          ///< whether `args` (a VARNLIST) holds the same bytes, BOOL
    TO_STRING = 9,       ///< a readable display of the elements, wide text
    GET_BUFFER = 10,     ///< a copy of the encoded bytes, BYTES
    COMPACT_DOUBLE = 11, ///< whether doubles are written in compact form, BOOL
    LOCALE = 12,         ///< the list's character set, INT64 (a VARNLocale)
};

/// Operations of pantucore_executeVARNReference(): a by-reference argument
/// of a native call, whose value the call updates. An unknown code returns null
/// and leaves the last error alone.
enum class VARNReferenceCode : int32_t {
    NEW = 0,        ///< a new reference holding `value`, declared as `type`; result VARNREFERENCE (TRANSFER)
    GET_VALUE = 1,  ///< the current value, converted to `type`
    SET_VALUE = 2,  ///< replace the value with `value`
    GET_TYPE = 3,   ///< the declared type, INT64 (a MetaType)
    SET_TYPE = 4,   ///< change the declared type to `type`
};

/// Operations of pantucore_executeVARNConnection() on a connection handle.
/// An unknown code returns null and leaves the last error alone.
enum class VARNConnectionCode : int32_t {
    GET_HOSTNAME = 0,               ///< host name given at connect, wide text
    GET_PORT = 1,                   ///< port given at connect, INT64
    GET_NAMESPACE = 2,              ///< namespace given at connect, wide text
    GET_TIMEOUT = 3,                ///< time-out given at connect (seconds), INT64
    GET_SHAREDMEMORY = 4,           ///< whether shared memory was asked for, BOOL
    GET_LOGFILE = 5,                ///< trace log file given at connect, wide text
    GET_PROTOCOL_VERSION = 6,       ///< negotiated protocol version, INT64
    GET_SERVER_VERSION = 7,         ///< the server's version text, wide text
    GET_SERVER_IS_UNICODE = 8,      ///< whether the server's character set is Unicode, BOOL
    GET_SERVER_LOCALE = 9,          ///< the server's character set, INT64 (a VARNLocale)
    GET_COMPACT_DOUBLE = 10,        ///< whether the server takes compact doubles, BOOL
    GET_IS_USING_SHM = 11,          ///< whether the link in use is shared memory, BOOL
    GET_IS_CLOSED = 12,             ///< whether the connection is closed, BOOL
    SET_TIMEOUT = 13,               ///< bound each later wait for a reply, as a whole, to `value` (INT64 seconds, -1 or 0: none); result the previous one
    CREATE_VARN = 14,               ///< the connection's native-API object, CORE_OBJECT (TRANSFER)
    DISCONNECT = 15,                ///< close the connection; result NONE
    TO_STRING = 16,                 ///< a description of the connection, wide text
    DUMP_PROXY_MAPS = 17,           ///< a dump of the object registries, wide text
    CHECK_XDBC_INITIALIZATION = 18, ///< make sure the SQL session is initialised (once per connection); result NONE
    COMMIT = 19,                    ///< commit; result NONE
    ROLLBACK = 20,                  ///< roll back; result NONE
    SET_AUTO_COMMIT = 21,           ///< turn auto-commit on or off (`value` BOOL); result NONE
    GET_AUTO_COMMIT = 22,           ///< the auto-commit setting, BOOL
};

/// The code of a failure, as the last error (ErrorDescriptor::errorCode)
/// reports it. A classified failure's message starts with the fixed text
/// shown for its code, followed by "; Details: " and the particulars when
/// there are any. Checks of an operation's own arguments use ERROR_GENERAL
/// with their own text and no prefix (e.g. "Cursor is closed").
enum ErrorCode : int32_t {
    ERROR_NO_ERROR = 0,  ///< `"<NO ERROR> No error"`
    ERROR_GENERAL = 1000,  ///< `"<GENERAL ERROR> General error"`
    ERROR_SYSTEM = 1001,  ///< `"<SYSTEM ERROR> System exception"`
    ERROR_SERVER_TIMEOUT = 1002,  ///< `"<COMMUNICATION LINK ERROR> Server timed out"`
    ERROR_SHARED_CON_ERROR = 1003,  ///< `"<COMMUNICATION LINK ERROR> Shared connection error"`
    ERROR_FAILED_TO_CONNECT = 1004,  ///< `"<COMMUNICATION LINK ERROR> Failed to connect to server"`
    ERROR_FAILED_TO_ACCEPT = 1005,  ///< `"<COMMUNICATION LINK ERROR> Failed to accept connection"`
    ERROR_FAILED_TO_SEND = 1006,  ///< `"<COMMUNICATION LINK ERROR> Failed to send message"`
    ERROR_FAILED_TO_RECEIVE = 1007,  ///< `"<COMMUNICATION LINK ERROR> Failed to receive message"`
    ERROR_FAILED_TO_LISTEN = 1008,  ///< `"<COMMUNICATION LINK ERROR> Failed to start server"`
    ERROR_SERVER_DISCONNECT = 1009,  ///< `"<COMMUNICATION LINK ERROR> Server disconnected"`
    ERROR_LINK_FAILURE = 1010,  ///< `"<COMMUNICATION LINK ERROR> Communication link failure"`
    ERROR_CONNECTION_CLOSED = 1011,  ///< `"<COMMUNICATION LINK ERROR> Connection closed."`
    ERROR_BAD_ARG = 1012,  ///< `"<ARGUMENT ERROR> Bad argument type given."`
    ERROR_LARGE_ARG = 1013,  ///< `"<ARGUMENT ERROR> Argument value too large"`
    ERROR_EMPTY_ARG = 1014,  ///< `"<ARGUMENT ERROR> Empty argument given"`
    ERROR_BAD_POS_ARG = 1015,  ///< `"<ARGUMENT ERROR> Argument in wrong position"`
    ERROR_UNTERM_ARG = 1016,  ///< `"<ARGUMENT ERROR> Parameter unterminated"`
    ERROR_NUM = 1017,  ///< `"<DATA ERROR> Invalid number"`
    ERROR_DOUBLE = 1018,  ///< `"<DATA ERROR> Error converting to double"`
    ERROR_FLOAT = 1019,  ///< `"<DATA ERROR> Error converting to float"`
    ERROR_DECIMAL_OVERFLOW = 1020,  ///< `"<DATA ERROR> Decimal out of range"`
    ERROR_NAN_TO_INT = 1021,  ///< `"<DATA ERROR> Cannot convert NAN to integer"`
    ERROR_INF_TO_INT = 1022,  ///< `"<DATA ERROR> Cannot convert INF to integer"`
    ERROR_OLD_PROTOCOL = 1023,  ///< `"<SUPPORT ERROR> connection failed: VARN xDBC protocol is not compatible"`
    ERROR_8BIT_SERVER = 1024,  ///< `"<SUPPORT ERROR> Cannot connect to 8 bit server"`
    ERROR_UNIMPL = 1025,  ///< `"<SUPPORT ERROR> Unimplemented method"`
    ERROR_UNKNOWN = 1026,  ///< `"<SUPPORT ERROR> Unknown error occured"`
    ERROR_NOT_LIST = 1027,  ///< `"<LIST ERROR> Buffer does not contain an VARN list"`
    ERROR_WRONG_INDEX = 1028,  ///< `"<LIST ERROR> List index out of bounds"`
    ERROR_UNKNOWN_TYPE = 1029,  ///< `"<LIST ERROR> Incorrect list format, unsupported type for VARNList"`
    ERROR_UNKNOWN_ARG = 1030,  ///< `"<LIST ERROR> Cannot write argument in list: unknown list type detected"`
    ERROR_END_OF_LIST = 1031,  ///< `"<LIST ERROR> List index out of bounds: End of list"`
    ERROR_COMP_DOUBLE = 1032,  ///< `"<LIST ERROR> Cannot embed an VARNList with Compact Double enabled into an VARNList with Compact Double disabled"`
    ERROR_MESSAGE_TYPE = 1033,  ///< `"<COMMUNICATION ERROR> Unknown Message type"`
    ERROR_MESSAGE_INVALID = 1034,  ///< `"<COMMUNICATION ERROR> Invalid Message received"`
    ERROR_MESSAGE_SEQ = 1035,  ///< `"<COMMUNICATION ERROR> Message out of order"`
    ERROR_MESSAGE_TOO_LARGE = 1036,  ///< `"<COMMUNICATION ERROR> Message too large"`
    ERROR_BUFFER_TOO_SMALL = 1037,  ///< `"<BUFFER ERROR> Buffer overflowed, buffer size too small"`
    ERROR_MEMORY_NREALLOC = 1038,  ///< `"<BUFFER ERROR> Memory can not be reallocated, see used constructor"`
};

/// Operations of pantucore_executeDBAPI(). The handle is a connection for
/// NEW_CURSOR and a cursor for every other code; `arguments` is one Variable,
/// usually an ARRAY. SQL text is WCHARS (or UCHARS). Parameters are an ARRAY
/// of values for `?` markers, or, after SET_NAMED_PARAMSTYLE true, a
/// dictionary passed as an EXT_OBJECT. An unknown code returns null and leaves
/// the last error alone.
enum class DBAPICode : int32_t {
    NEW_CURSOR = 0,            ///< a new cursor on the connection; result CORE_OBJECT (TRANSFER)
    DIRECT_EXECUTE = 1,        ///< run a statement without preparing it: ARRAY [sql, optional parameters]; result INT64 row count
    EXECUTE = 2,               ///< prepare (or reuse a cached preparation) and run: ARRAY [sql, optional parameters]; result INT64 row count
    EXECUTEMANY = 3,           ///< run one statement for many parameter sets: ARRAY [sql, ARRAY of sets], or ARRAY [sql, EXT_OBJECT pointing at a ParameterSetSource] to have the sets read one at a time
    FETCHONE = 4,              ///< the next row, CORE_OBJECT row handle (TRANSFER), or a null object at the end
    FETCHMANY = 5,             ///< up to `arguments` (INT64) rows, ARRAY of row value arrays, or NONE
    FETCHALL = 6,              ///< every remaining row, ARRAY of row value arrays, or NONE
    SCROLL = 7,                ///< move and read a row: ARRAY [INT64 value, optional mode "relative" or "absolute"]
    CALLPROC = 8,              ///< call a stored procedure: ARRAY [call text, optional parameters]
    NEXTSET = 9,               ///< move to the next result set: BOOL true when there is one, else NONE
    DESCRIPTION = 10,          ///< per column an ARRAY [name, type, NONE, NONE, precision, scale, nullable], or NONE; with `arguments` BOOL false only the number of columns, INT64 (0: no result set)
    ROWCOUNT = 11,             ///< rows affected or fetched so far, INT64 (-1 when unknown)
    CLOSE = 12,                ///< close the cursor; result NONE
    IS_CLOSED = 13,            ///< whether the cursor is closed, BOOL
    SET_NAMED_PARAMSTYLE = 14, ///< `arguments` BOOL: parameters are dictionaries of names from now on; result NONE
    FETCH_INTO = 15,           ///< ARRAY [INT64 most rows, EXT_OBJECT pointing at a RowSink]: the next rows handed to the sink value by value; result INT64 rows handed over (0: none left)
};

/// Codes of the host extension callback (functionDefinition_extensionCallback).
/// A "scope" argument is an ARRAY [class name, EXT_OBJECT instance (null
/// object for class-level calls), member name]. A null result is a failure:
/// the library then asks GET_LAST_ERROR_MESSAGE for its text.
enum ExtensionCallbackCode : int32_t {
    INITIALIZE_THREAD = 0,                   ///< a gateway worker thread starts; the result is handed back to TERMINATE_THREAD
    TERMINATE_THREAD = 1,                    ///< a gateway worker thread ends; arg1: INITIALIZE_THREAD's result
    INITIALIZE_THREAD_DATA = 2,              ///< a connection creates the gateway of a new thread
    REGISTER_OUTPUT_REDIRECT = 3,            ///< start sending host output through pantucore_writeRedirectedOutput()
    UNREGISTER_OUTPUT_REDIRECT = 4,          ///< stop redirecting host output
    SET_CONTEXT_GATEWAY = 5,                 ///< arg1: CORE_OBJECT of the connection now serving requests on the calling thread, or NONE; result: the previous context, handed back by the next call when the request is done (also when it failed or ended the connection). Keep it per thread
    LOAD_PACKAGE = 6,                        ///< arg1: WCHARS module name, arg2: BOOL process-wide
    GET_META_CONSTRUCTOR = 7,                ///< arg1: class name, arg2: INT64 argument count; result ARRAY of METATYPE, one per parameter
    GET_META_METHOD = 8,                     ///< arg1: scope, arg2: INT64 count; result ARRAY [return METATYPE, ARRAY of parameter METATYPEs]
    GET_META_PROPERTY = 9,                   ///< arg1: scope; result METATYPE
    EXECUTE_CONSTRUCTOR = 10,                ///< arg1: class name, arg2: ARRAY of arguments; result EXT_OBJECT
    EXECUTE_METHOD = 11,                     ///< arg1: scope, arg2: ARRAY of arguments; result the return value
    EXECUTE_GET_PROPERTY = 12,               ///< arg1: scope; result the value
    EXECUTE_SET_PROPERTY = 13,               ///< arg1: scope, arg2: the value
    GET_COLLECTION_TYPE = 14,                ///< arg1: scope; result INT64 CollectionType (0: not a collection)
    GET_COLLECTION_LENGTH = 15,              ///< arg1: scope; result INT64 length
    GET_INDEX_DATA = 16,                     ///< arg1: scope, arg2: key or INT64 index; result the element
    SET_INDEX_DATA = 17,                     ///< arg1: scope, arg2: ARRAY [key, value]
    GET_RANGE_DATA = 18,                     ///< arg1: scope, arg2: ARRAY [INT64 offset, INT64 length]; result bytes
    SET_RANGE_DATA = 19,                     ///< arg1: scope, arg2: ARRAY [INT64 offset, chunk]
    INCREF = 20,                             ///< arg1: EXT_OBJECT entering a registry: keep it alive
    DECREF = 21,                             ///< arg1: EXT_OBJECT the library no longer holds
    ADDED_TO_OBJECT_REGISTRY = 22,           ///< arg1: EXT_OBJECT, after INCREF
    REMOVED_FROM_OBJECT_REGISTRY = 23,       ///< arg1: EXT_OBJECT, after DECREF
    CREATE_VARNOBJECT = 24,                  ///< arg1: CORE_OBJECT of the connection, arg2: WCHARS server object reference; result the host proxy
    CALL_GATEWAY_THREAD_EXIT_HANDLERS = 25,  ///< a gateway worker thread ends
    CALL_GATEWAY_PROCESS_EXIT_HANDLERS = 26, ///< the gateway server ends
    GET_LAST_ERROR_MESSAGE = 27,             ///< after a failed callback; result WCHARS text, or null
    CLEAR_LAST_ERROR = 28,                   ///< reserved: never issued
};

/// What kind of collection a host object is (GET_COLLECTION_TYPE).
enum class CollectionType : int32_t {
    NONE = 0,           ///< not a collection
    BYTE_STREAM = 1,    ///< a stream of bytes, read and written in ranges
    CHAR_STREAM = 2,    ///< a stream of characters, read and written in ranges
    DATATYPE_LIST = 3,  ///< a list of plain values
    OBJECT_LIST = 4,    ///< a list of objects
    MIXED_LIST = 5,     ///< a list of values and objects
};

/// Server character sets. The server announces its set at login; text sent to
/// an 8-bit server is converted to it, and text read back is decoded from it.
enum VARNLocale : int32_t {
    Unicode = 0,  ///< UTF-16 (the default): the server takes any character
    ASCII = 1,  ///< 7-bit ASCII
    UTF_8 = 2,  ///< UTF-8
    iso8859_1 = 3,  ///< ISO 8859-1
    iso8859_2 = 4,  ///< ISO 8859-2
    iso8859_3 = 5,  ///< ISO 8859-3
    iso8859_4 = 6,  ///< ISO 8859-4
    iso8859_5 = 7,  ///< ISO 8859-5
    iso8859_6 = 8,  ///< ISO 8859-6
    iso8859_7 = 9,  ///< ISO 8859-7
    iso8859_8 = 10,  ///< ISO 8859-8
    iso8859_9 = 11,  ///< ISO 8859-9
    iso8859_10 = 12,  ///< ISO 8859-10
    iso8859_11 = 13,  ///< ISO 8859-11
    iso8859_12 = 14,  ///< ISO 8859-12
    iso8859_13 = 15,  ///< ISO 8859-13
    iso8859_14 = 16,  ///< ISO 8859-14
    iso8859_15 = 17,  ///< ISO 8859-15
    iso8859_16 = 18,  ///< ISO 8859-16
    LatinA = 19,  ///< ISO 8859-6 (Arabic)
    LatinC = 20,  ///< ISO 8859-5 (Cyrillic)
    LatinG = 21,  ///< ISO 8859-7 (Greek)
    LatinH = 22,  ///< ISO 8859-8 (Hebrew)
    LatinT = 23,  ///< Thai (TIS-620)
    Latin1 = 24,  ///< Latin-1 (ISO 8859-1)
    Latin2 = 25,  ///< Latin-2 (ISO 8859-2)
    Latin3 = 26,  ///< Latin-3 (ISO 8859-3)
    Latin4 = 27,  ///< Latin-4 (ISO 8859-4)
    Latin5 = 28,  ///< Latin-5 (ISO 8859-9)
    Latin6 = 29,  ///< Latin-6 (ISO 8859-10)
    Latin7 = 30,  ///< Latin-7 (ISO 8859-13)
    Latin8 = 31,  ///< Latin-8 (ISO 8859-14)
    Latin9 = 32,  ///< Latin-9 (ISO 8859-15)
    Latin10 = 33,  ///< Latin-10 (ISO 8859-16)
    CP866 = 34,  ///< DOS code page 866 (Cyrillic)
    CP874 = 35,  ///< Windows code page 874
    CP1250 = 36,  ///< Windows code page 1250
    CP1251 = 37,  ///< Windows code page 1251
    CP1252 = 38,  ///< Windows code page 1252
    CP1253 = 39,  ///< Windows code page 1253
    CP1254 = 40,  ///< Windows code page 1254
    CP1255 = 41,  ///< Windows code page 1255
    CP1256 = 42,  ///< Windows code page 1256
    CP1257 = 43,  ///< Windows code page 1257
    CP1258 = 44,  ///< Windows code page 1258
};

/// Process-wide options of pantucore_setCoreOption() / pantucore_getCoreOption().
enum CoreOptionCode : int32_t {
    CHAR16_OUT = 0,                     ///< decoded text comes out as UTF-16 (UCHARS) instead of wide (WCHARS); default false
    CLOSED_PROXY_UPDATE_THRESHOLD = 1,  ///< released server objects a connection collects before telling the server unasked; default 100 (reads back as NONE)
    BORROW_BUFFER_ELEMENTS = 2,         ///< bytes and lists read out of a list borrow its buffer instead of copying; default false
    PREPARED_STATEMENT_CACHE_SIZE = 3,  ///< server-prepared statements each connection keeps, least recently used dropped first; default 1000, 0 keeps none
};

/// Base of every object handed to the host as a handle: connections,
/// native-API objects, lists, references, cursors and fetched rows.
///
/// Created with a reference count of 1, the reference of whoever created it.
/// A result Variable in TRANSFER mode takes that reference over (deleting the
/// Variable releases it); a Variable in COPY mode takes one more. Handles
/// returned directly (pantucore_createConnection(), pantucore_createVARN())
/// carry their first reference to the host, which releases it with
/// pantucore_decrementReferenceCount(). Counts change atomically, so threads
/// that share a handle may take and drop references at the same time.
class PANTU_API CoreObject {
public:
    CoreObject() = default;
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;
    /// Objects are deleted through this when their count reaches 0.
    virtual ~CoreObject();

    /// One more reference.
    void increment_reference_count();
    /// One reference less; the decrement that reaches 0 deletes the object.
    void decrement_reference_count();

    /// The number of references held; 1 at construction. Changed only
    /// through the two calls above, which update it atomically.
    int32_t m_reference_count = 1;
};

/// The last error of one thread, as pantucore_getLastError() shows it. It
/// holds the most recent failure of the thread until the next one replaces it.
class PANTU_API ErrorDescriptor {
public:
    /// The failure's code; ERROR_NO_ERROR (0) before the thread's first failure.
    ErrorCode errorCode = ERROR_NO_ERROR;
    /// The failure's text; empty before the thread's first failure.
    std::wstring errorMessage;
    /// The server's SQLCODE when the server refused the request behind the
    /// failure (a statement, a fetch, a commit, a login): negative for an
    /// error, as the server reports it, so a host classes the failure
    /// without reading the text. 0 when the failure did not come from the
    /// server (an argument check, a broken link, a conversion). Each
    /// failure sets it, so it always belongs to the failure beside it.
    int32_t sqlcode = 0;
};

/// The tagged value record that crosses the interface in both directions.
///
/// A type tag (Type), a length (characters, UTF-16 units, bytes or array
/// elements), an ownership flag, a small integer (decimal scale, character set
/// or meta type) and one pointer-sized payload. Build values with the
/// factories, read them with the accessors, and delete every Variable you own.
/// Text and byte buffers are never NUL-terminated inside a Variable: the
/// length alone gives their extent.
class PANTU_API Variable {
public:
    /// The kind of value a Variable holds; the values are part of the interface.
    enum Type : int32_t {
        NONE = 0,  ///< no value (SQL NULL, a missing argument)
        BOOL = 1,  ///< `get_int64()` 0 or 1
        INT64 = 2,  ///< `get_int64()`
        INTEGER_CCHARS = 3,  ///< narrow decimal digits of an integer too large for 64 bits
        DOUBLE = 4,  ///< `get_double()`
        DECIMAL = 5,  ///< `get_int64()` mantissa times 10 to the power `get_scale()`
        DECIMAL_CCHARS = 6,  ///< narrow digits of a mantissa too large for 64 bits, times 10 to the power `get_scale()`
        BYTES = 7,  ///< bytes
        CCHARS = 8,  ///< narrow (one byte per character) text
        CCHARS_OREF = 9,  ///< narrow text of a server object reference
        WCHARS = 10,  ///< wide (32-bit) text
        WCHARS_OREF = 11,  ///< wide text of a server object reference
        UCHARS = 12,  ///< UTF-16 text
        UCHARS_OREF = 13,  ///< UTF-16 text of a server object reference
        EXT_OBJECT = 14,  ///< an opaque pointer to a host object; never freed here
        CORE_OBJECT = 15,  ///< a CoreObject handle (`get_core_object()`)
        ARRAY = 16,  ///< `get_length()` element Variables (`get_array_item()`), entries may be null
        VARNLIST = 17,  ///< a list handle
        VARNREFERENCE = 18,  ///< a by-reference argument handle
        DATE = 19,  ///< narrow text of a date (YYYY-MM-DD)
        TIME = 20,  ///< narrow text of a time of day (HH:MM:SS)
        DATETIME = 21,  ///< narrow text of a timestamp (YYYY-MM-DD HH:MM:SS[.fraction])
        RAWBYTES = 22,  ///< bytes in the server character set `get_locale()`
        METATYPE = 23,  ///< a MetaType (`get_metatype()`) with an optional class name
    };

    /// Ownership of a buffer (or object reference) handed to a factory.
    enum Mode : int32_t {
        COPY_DATA = 0,           ///< the Variable copies it and owns the copy (objects: takes one more reference)
        BORROW_DATA = 1,         ///< the Variable points at it; it must outlive the Variable
        TRANSFER_OWNERSHIP = 2,  ///< the Variable adopts it, allocated with new[] (objects: takes over the caller's reference)
    };

    /// A Variable of that type with every other field zero.
    explicit Variable(Type type);
    /// Frees what the Variable owns: its buffer, its array elements, or one
    /// reference of the object it holds.
    ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

    // ---- factories -------------------------------------------------------
    /// NONE.
    static Variable* new_none();
    /// BOOL.
    static Variable* new_bool(bool value);
    ///@{
    /// INT64 holding the value (an enumeration as its number).
    static Variable* new_integer(int value);
    static Variable* new_integer(long value);
    static Variable* new_integer(long long value);
    static Variable* new_integer(size_t value);
    static Variable* new_integer(MetaType value);
    static Variable* new_integer(VARNLocale value);
    static Variable* new_integer(CollectionType value);
    ///@}
    /// INTEGER_CCHARS: a copy of the NUL-terminated decimal `digits` (optional
    /// sign), for integers beyond 64 bits.
    static Variable* new_integer(const char* digits);
    ///@{
    /// DECIMAL: the value `mantissa` times 10 to the power `scale`.
    static Variable* new_decimal(int mantissa, int scale);
    static Variable* new_decimal(long mantissa, int scale);
    static Variable* new_decimal(long long mantissa, int scale);
    ///@}
    /// DECIMAL_CCHARS: a copy of the NUL-terminated mantissa `digits`, times
    /// 10 to the power `scale`, for mantissas beyond 64 bits.
    static Variable* new_decimal(const char* digits, int scale);
    /// DOUBLE.
    static Variable* new_double(double value);

    ///@{
    /// BYTES: `length` bytes at `data`, held as the Mode says (a COPY of a
    /// null pointer allocates `length` bytes for the caller to fill).
    static Variable* new_bytes(const unsigned char* data, size_t length, Mode mode);
    static Variable* new_bytes_COPY(const unsigned char* data, size_t length);
    static Variable* new_bytes_BORROW(const unsigned char* data, size_t length);
    static Variable* new_bytes_TRANSFER(const unsigned char* data, size_t length);
    ///@}
    ///@{
    /// RAWBYTES: `length` bytes of text in the server character set `locale`.
    static Variable* new_rawbytes_BORROW(const unsigned char* data, size_t length, VARNLocale locale);
    static Variable* new_rawbytes_TRANSFER(const unsigned char* data, size_t length, VARNLocale locale);
    ///@}

    ///@{
    /// CCHARS text of `length` bytes (or CCHARS_OREF, a server object
    /// reference, when `isOref`), held as the Mode says. The forms without a
    /// Mode copy; a NUL-terminated `text` is measured up to its terminator
    /// (null gives the empty text).
    static Variable* new_string(bool isOref, const char* text, size_t length, Mode mode);
    static Variable* new_string(const char* text);
    static Variable* new_string(const char* text, size_t length);
    static Variable* new_string(const std::string& text);
    static Variable* new_string_BORROW(const char* text, size_t length);
    static Variable* new_string_TRANSFER(const char* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const char* text, size_t length);
    ///@}

    ///@{
    /// WCHARS text of `length` 32-bit characters (or WCHARS_OREF, a server object
    /// reference, when `isOref`), held as the Mode says. The forms without a
    /// Mode copy; a NUL-terminated `text` is measured up to its terminator
    /// (null gives the empty text).
    static Variable* new_string(bool isOref, const wchar_t* text, size_t length, Mode mode);
    static Variable* new_string(const wchar_t* text);
    static Variable* new_string(const wchar_t* text, size_t length);
    static Variable* new_string(const std::wstring& text);
    static Variable* new_string_BORROW(const wchar_t* text, size_t length);
    static Variable* new_string_TRANSFER(const wchar_t* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const wchar_t* text, size_t length);
    ///@}

    ///@{
    /// UCHARS text of `length` UTF-16 units (or UCHARS_OREF, a server object
    /// reference, when `isOref`), held as the Mode says. The forms without a
    /// Mode copy; a NUL-terminated `text` is measured up to its terminator
    /// (null gives the empty text).
    static Variable* new_string(bool isOref, const char16_t* text, size_t length, Mode mode);
    static Variable* new_string(const char16_t* text);
    static Variable* new_string(const char16_t* text, size_t length);
    static Variable* new_string(const std::u16string& text);
    static Variable* new_string_BORROW(const char16_t* text, size_t length);
    static Variable* new_string_TRANSFER(const char16_t* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const char16_t* text, size_t length);
    ///@}

    /// ARRAY of `n` null entries, filled with set_array_item().
    static Variable* new_array(size_t n);
    /// ARRAY of `first` and the n - 1 `Variable*` arguments after it; the
    /// array takes ownership of every one of them.
    static Variable* new_array(size_t n, Variable* first, ...);

    ///@{
    /// CORE_OBJECT holding a handle: COPY (the default) takes one more
    /// reference, TRANSFER takes over the caller's; deleting the Variable
    /// releases it.
    static Variable* new_core_object(CoreObject* object);
    static Variable* new_core_object(CoreObject* object, Mode mode);
    static Variable* new_core_object_TRANSFER(CoreObject* object);
    ///@}
    ///@{
    /// VARNLIST holding a list handle, with references as for new_core_object().
    static Variable* new_varnlist(CoreObject* list);
    static Variable* new_varnlist(CoreObject* list, Mode mode);
    static Variable* new_varnlist_TRANSFER(CoreObject* list);
    ///@}
    ///@{
    /// VARNREFERENCE holding a by-reference argument handle, with references
    /// as for new_core_object().
    static Variable* new_varnreference(CoreObject* reference);
    static Variable* new_varnreference(CoreObject* reference, Mode mode);
    static Variable* new_varnreference_TRANSFER(CoreObject* reference);
    ///@}
    /// EXT_OBJECT: a host object the library passes back through the
    /// extension callback; never freed here.
    static Variable* new_extension_object(void* object);

    ///@{
    /// DATE from NUL-terminated text such as "2026-12-13", held as the Mode says.
    static Variable* new_date(const char* text, Mode mode);
    static Variable* new_date_COPY(const char* text);
    static Variable* new_date_BORROW(const char* text);
    static Variable* new_date_TRANSFER(const char* text);
    ///@}
    ///@{
    /// TIME from NUL-terminated text such as "08:30:00", held as the Mode says.
    static Variable* new_time(const char* text, Mode mode);
    static Variable* new_time_COPY(const char* text);
    static Variable* new_time_BORROW(const char* text);
    static Variable* new_time_TRANSFER(const char* text);
    ///@}
    ///@{
    /// DATETIME from NUL-terminated text such as "2026-12-13 08:30:00.25",
    /// held as the Mode says.
    static Variable* new_datetime(const char* text, Mode mode);
    static Variable* new_datetime_COPY(const char* text);
    static Variable* new_datetime_BORROW(const char* text);
    static Variable* new_datetime_TRANSFER(const char* text);
    ///@}
    /// DATE, TIME or DATETIME (`type`) of `length` characters: the one factory
    /// behind the twelve above.
    static Variable* new_datetime_common(const char* text, size_t length, Type type, Mode mode);

    /// METATYPE without a class name.
    static Variable* new_metatype(MetaType type);
    /// METATYPE with a class name, which the Variable takes ownership of.
    static Variable* new_metatype(MetaType type, Variable* classname);

    // ---- accessors -------------------------------------------------------
    /// The kind of value.
    Type get_type() const { return m_iType; }
    /// Characters, UTF-16 units, bytes or array elements; 0 for scalars.
    uint64_t get_length() const { return m_iLength; }
    /// The decimal exponent of DECIMAL and DECIMAL_CCHARS.
    int get_scale() const { return m_iScale; }
    /// The character set of RAWBYTES.
    VARNLocale get_locale() const { return m_locale; }
    /// The payload of BOOL, INT64 and DECIMAL (the mantissa).
    int64_t get_int64() const { return m_iData; }
    /// The payload of DOUBLE.
    double get_double() const { return m_dData; }
    /// The narrow text of CCHARS, CCHARS_OREF, INTEGER_CCHARS, DECIMAL_CCHARS, DATE, TIME, DATETIME.
    const char* get_char_buffer() const { return m_cData; }
    /// The wide text of WCHARS and WCHARS_OREF.
    const wchar_t* get_wchar_buffer() const { return m_wData; }
    /// The UTF-16 text of UCHARS and UCHARS_OREF.
    const char16_t* get_char16_buffer() const { return m_uData; }
    /// The bytes of BYTES and RAWBYTES.
    const unsigned char* get_bytes() const { return m_bData; }
    /// The pointer payload (EXT_OBJECT, object kinds).
    void* get_pointer() const { return m_pData; }
    /// The handle of CORE_OBJECT, VARNLIST and VARNREFERENCE.
    CoreObject* get_core_object() const { return static_cast<CoreObject*>(m_pData); }
    /// Whether deleting the Variable frees its buffer or releases its object.
    bool owns_buffer() const { return m_bOwnsBuffer; }
    /// The narrow text as a string (empty when there is none).
    std::string get_string() const {
        return m_cData ? std::string(m_cData, static_cast<size_t>(m_iLength)) : std::string();
    }
    /// The wide text as a string (empty when there is none).
    std::wstring get_wstring() const {
        return m_wData ? std::wstring(m_wData, static_cast<size_t>(m_iLength)) : std::wstring();
    }
    /// The UTF-16 text as a string (empty when there is none).
    std::u16string get_u16string() const {
        return m_uData ? std::u16string(m_uData, static_cast<size_t>(m_iLength)) : std::u16string();
    }
    /// The meta type of METATYPE.
    MetaType get_metatype() const { return m_MetaType; }
    /// The class name of METATYPE, or null.
    const Variable* get_metatype_classname() const { return m_iType == METATYPE ? m_vData : nullptr; }

    // ---- predicates ------------------------------------------------------
    /// Whether the kind is NONE.
    bool is_none() const { return m_iType == NONE; }
    /// Whether the kind is CCHARS, WCHARS or UCHARS (not the object-reference kinds).
    bool is_string() const { return m_iType == CCHARS || m_iType == WCHARS || m_iType == UCHARS; }
    /// Whether it is a string of length 0.
    bool is_empty_string() const { return is_string() && m_iLength == 0; }
    /// Whether it is a plain value: no object, array, list, reference or meta type.
    bool is_datatype() const {
        return m_iType < EXT_OBJECT || m_iType == DATE || m_iType == TIME || m_iType == DATETIME ||
               m_iType == RAWBYTES;
    }
    /// Whether it is the text of a server object reference.
    bool is_oref() const { return m_iType == CCHARS_OREF || m_iType == WCHARS_OREF || m_iType == UCHARS_OREF; }
    /// Whether it is BYTES or RAWBYTES of length 0.
    bool is_empty_bytes() const { return (m_iType == BYTES || m_iType == RAWBYTES) && m_iLength == 0; }
    /// Whether it is NONE, an empty string or empty bytes.
    bool is_empty() const { return is_none() || is_empty_string() || is_empty_bytes(); }

    // ---- arrays ----------------------------------------------------------
    /// The element at `index` of an ARRAY (the array keeps it), or null.
    Variable* get_array_item(size_t index) const;
    // Stores new_value (the array takes it) and hands back the previous element.
    /// Stores `new_value` at `index` of an ARRAY (the array takes it) and
    /// hands back the previous element, now the caller's; null (and no change)
    /// when not an ARRAY or `index` is out of range.
    Variable* set_array_item(size_t index, Variable* new_value);

    // ---- clones, persistence, equality, display ---------------------------
    /// A deep copy that owns everything (objects: one more reference).
    Variable* make_clone_COPY() const;
    /// A copy sharing this Variable's buffer and objects; it must not outlive it.
    Variable* make_clone_BORROW() const;
    /// Makes a Variable that borrows its buffer own a copy of it.
    void persist();
    /// Value equality: texts of any width compare by code unit, objects by
    /// identity, decimals by mantissa and scale, arrays element by element.
    bool equals(const Variable* other) const;
    /// Whether a text Variable holds exactly the NUL-terminated `text`.
    bool equals(const char* text) const;
    /// A display text: "void", "true", "42", "decimal(15E-1)", "bytes(...)", ...
    std::wstring toString() const;

    // ---- conversions (each returns a new owning Variable, or null) ---------
    /// BOOL: whether a number, or the number a text holds, is non-zero; NONE
    /// stays NONE; null for kinds without a truth value.
    Variable* convert_to_bool_variable() const;
    /// INT64 (or INTEGER_CCHARS) from numbers and numeric text, or null.
    Variable* convert_to_integer_variable() const;
    /// The payload of convert_to_integer_variable(); the value must be convertible.
    int64_t convert_to_int64() const;
    /// DOUBLE from numbers and numeric text, or null.
    Variable* convert_to_double_variable() const;
    /// The value as a double.
    double convert_to_double() const;
    /// DECIMAL from numbers and numeric text, or null.
    Variable* convert_to_decimal_variable() const;
    /// BYTES: text and number kinds as their bytes, a list as its encoding, or null.
    Variable* convert_to_bytes_variable() const;
    /// Text of the value: narrow when it is 7-bit, else decoded (UTF-16 with
    /// CHAR16_OUT, wide otherwise), or null.
    Variable* convert_to_string_variable() const;
    /// WCHARS text of the value (bytes of an 8-bit character set decoded), or null.
    Variable* convert_to_wstring_variable() const;
    /// VARNLIST from a list or from encoded bytes, or null.
    Variable* convert_to_varnlist_variable() const;
    /// Writes the value as NUL-terminated wide text into a caller's buffer of
    /// `buffer_size` characters and returns its length; -1 (or 0 for narrow
    /// text) when it does not fit or has no text form.
    int output_to_wstring(wchar_t* buffer, size_t buffer_size) const;
    /// As output_to_wstring(), with the result as a WCHARS Variable that
    /// borrows `buffer`.
    Variable* output_to_wstring_as_variable(wchar_t* buffer, size_t buffer_size) const;

    // ---- fields (declaration order is part of the record) ------------------
    Type m_iType;         ///< the kind of value
    uint64_t m_iLength;   ///< characters, units, bytes or elements
    bool m_bOwnsBuffer;   ///< whether the destructor frees the buffer or releases the object
    union {
        int m_iScale;          ///< DECIMAL, DECIMAL_CCHARS: the exponent
        VARNLocale m_locale;   ///< RAWBYTES: the character set
        MetaType m_MetaType;   ///< METATYPE: the meta type
    };
    union {
        void* m_pData;          ///< EXT_OBJECT and object kinds
        int64_t m_iData;        ///< BOOL, INT64, DECIMAL
        double m_dData;         ///< DOUBLE
        char* m_cData;          ///< narrow text kinds
        wchar_t* m_wData;       ///< wide text kinds
        char16_t* m_uData;      ///< UTF-16 text kinds
        Variable** m_vaData;    ///< ARRAY: the element pointers
        Variable* m_vData;      ///< METATYPE: the class name
        unsigned char* m_bData; ///< BYTES, RAWBYTES
    };
};

/// Receives fetched rows value by value (DBAPICode::FETCH_INTO), so that a
/// host builds its own row objects straight from the reply, without a
/// Variable made and freed per value. For each row the library calls
/// beginRow(), one of value(), date() or timestamp() per column in order, then
/// endRow(). Every call but waiting()/resumed() returns false to stop the fetch
/// (the host's own failure, kept by the host): the fetch then fails with
/// "The host's row sink stopped the fetch", and the row being handed over is
/// not counted as read (the next fetch hands it over again). The sink stays
/// the host's; the library calls it only on the thread that called
/// pantucore_executeDBAPI(), and only during that call.
class RowSink {
public:
    virtual ~RowSink() = default;
    /// A row of `count` values starts.
    virtual bool beginRow(size_t count) = 0;
    /// Value `index` of the row, as FETCHMANY would give it. Text and bytes
    /// may point into the library's reply buffer: they are valid only during
    /// the call, so a host copies what it keeps.
    virtual bool value(size_t index, const Variable& value) = 0;
    /// Value `index` is a date of a year from 1 to 9999, as days since
    /// 1970-01-01 (negative before). Dates of other years come through
    /// value() as DATE text.
    virtual bool date(size_t index, int64_t days) = 0;
    /// Value `index` is a timestamp of a year from 1 to 9999, as microseconds
    /// since 1970-01-01 00:00:00 (negative before). Others come through
    /// value() as DATETIME text.
    virtual bool timestamp(size_t index, int64_t microseconds) = 0;
    /// The row is complete.
    virtual bool endRow() = 0;
    /// The fetch is about to wait for the server (more rows, a stream's
    /// content): a host may let its other threads run until resumed(), but
    /// must not call the library through this cursor meanwhile.
    virtual void waiting() {}
    /// The wait that waiting() announced is over (also after a failure).
    virtual void resumed() {}
};

/// Named statement parameters: the host hands a cursor this map (key: the
/// parameter's name as a string Variable; value: its value) as an EXT_OBJECT
/// Variable, after DBAPICode::SET_NAMED_PARAMSTYLE true. Keys and values stay
/// the host's.
using NamedParameterMap = std::map<Variable*, Variable*>;

/// The parameter sets of DBAPICode::EXECUTEMANY read one at a time from the
/// host, instead of built beforehand as an ARRAY of sets: the host passes
/// `Variable::new_extension_object(&source)` in place of that ARRAY.
///
/// The library calls `next` once per set, in order, until it returns 0, and
/// encodes each set's values before it calls again; nothing is sent until
/// every set is read. `set` is an ARRAY the library owns, with one item per
/// `?` marker of the statement (a NONE Variable before the first call), and
/// stays the same between calls. The host fills the items for the set:
/// - in place, writing an item's fields with a value that owns nothing
///   (`m_bOwnsBuffer` false; text and bytes borrowed from the host, valid
///   until `next` is called again or EXECUTEMANY returns): nothing is
///   allocated per set; an item keeps what the previous call left in it;
/// - or replacing an item with set_array_item() and deleting what comes back.
/// Values of every kind EXECUTEMANY takes in an ARRAY of sets are taken.
///
/// `next` returns 1 when it filled a set, 0 when no set is left, and -1 to
/// stop: EXECUTEMANY then sends nothing and fails ("Parameter set source
/// failed at set N"), as it does for a set it cannot take. A source that gives
/// no set at all runs nothing: the result is an empty ARRAY. Only positional
/// sets are read this way (not after SET_NAMED_PARAMSTYLE true), and not for
/// a procedure call.
struct ParameterSetSource {
    /// sizeof(ParameterSetSource): a source of another size is refused.
    uint32_t structSize = sizeof(ParameterSetSource);
    /// Fills the next set; see above.
    int (*next)(void* context, Variable* set) = nullptr;
    /// Passed to `next` as it is.
    void* context = nullptr;
};

/// The host's one function, through which the library creates, calls, counts
/// and releases host objects (ExtensionCallbackCode says what each call asks).
/// Either argument may be null and stays the library's; a non-null result
/// becomes the library's; a null result is a failure.
typedef Variable* (*functionDefinition_extensionCallback)(ExtensionCallbackCode code, Variable* arg1,
                                                           Variable* arg2);

}  // namespace pantu

/// The 21 exported functions, with C linkage.
extern "C" {

/// The library's major version (2): a binding built against 2.x loads any 2.y.
PANTU_API int pantucore_getMajorVersion();
/// The library's minor version.
PANTU_API int pantucore_getMinorVersion();
/// The library's patch version.
PANTU_API int pantucore_getPatchVersion();

/// Sets a process-wide option from the integer payload of `option_value`
/// (a BOOL or INT64 Variable): CHAR16_OUT and BORROW_BUFFER_ELEMENTS are on when
/// it is non-zero; CLOSED_PROXY_UPDATE_THRESHOLD takes it as the count. An
/// unknown code is ignored.
PANTU_API void pantucore_setCoreOption(pantu::CoreOptionCode option_code, pantu::Variable* option_value);
/// The value of a process-wide option: BOOL for CHAR16_OUT and
/// BORROW_BUFFER_ELEMENTS, INT64 for PREPARED_STATEMENT_CACHE_SIZE, NONE for
/// any other code.
PANTU_API pantu::Variable* pantucore_getCoreOption(pantu::CoreOptionCode option_code);

/// Connects and logs in; returns the connection handle (count 1, the
/// host's), or null with the last error set.
/// @param extensionCallback the host's functionDefinition_extensionCallback
///        (stored process-wide before anything can fail; may be null for a host without objects: pings
///        are answered, a request needing host code gets an error reply); every later call replaces it
/// @param hostname server host name or address
/// @param port server port: positive through the connection library (plain
///        TCP or TLS as `sslconfig` says), negative for the library's own TCP
///        socket on the absolute port
/// @param ns the namespace to log in to
/// @param username user name (sent scrambled)
/// @param password password (sent scrambled)
/// @param timeout seconds a connect may wait for the server (0 or more)
/// @param sharedmemory move to shared memory after login when the server is local
/// @param logfile trace log file of the exchanged messages, or empty for none
/// @param sslconfig null for plain TCP, "tcp" for plain TCP through the
///        library's own socket, else the name of a TLS configuration
/// @param autoCommit start in auto-commit mode
/// @param isolationLevel the SQL isolation level asked for
/// @param featureOptionsModifier feature options as a number: empty for the
///        defaults (32), "+v" / "-v" to add / remove bits v, "v" for exactly v
/// @param refusePlainLogin when true, the connect fails (ERROR_FAILED_TO_CONNECT)
///        before anything is sent if the link is neither TLS nor to a loopback
///        address: the login's scrambling is a fixed formula that anyone who
///        reads the bytes can undo. False (the default) sends it on any link.
PANTU_API pantu::CoreObject* pantucore_createConnection(void* extensionCallback, const wchar_t* hostname, int port,
                                                        const wchar_t* ns, const wchar_t* username,
                                                        const wchar_t* password, int timeout, bool sharedmemory,
                                                        const wchar_t* logfile, const wchar_t* sslconfig,
                                                        bool autoCommit, int isolationLevel,
                                                        const wchar_t* featureOptionsModifier,
                                                        bool refusePlainLogin = false);
/// The native-API object of a connection (count 1, the host's), for
/// pantucore_executeNative(); null with the last error set on failure.
PANTU_API pantu::CoreObject* pantucore_createVARN(pantu::CoreObject* connection_handle);
/// One native call on the server: globals, class methods, routines, server
/// objects, locks and transactions (NativeCode says which). Which argument
/// carries what is the argument convention of docs/c-binding.md ("Native
/// calls: where each argument goes").
/// @param varn_handle the object from pantucore_createVARN()
/// @param sysio_code the operation
/// @param return_type what the caller wants back (MetaType::TUPLE for every
///        returned value at once)
/// @param primary_name global, class, routine or server object
/// @param secondary_name method, label or member; NONE when unused
/// @param args ARRAY of subscripts or arguments (VARNREFERENCE elements are
///        passed by reference and updated after the call); NONE when none
/// @param post_values ARRAY of values that follow the counted arguments (the
///        value to set, a direction, an increment, a lock type and time-out)
/// @return the result as `return_type`, or null with the last error set
PANTU_API pantu::Variable* pantucore_executeNative(pantu::CoreObject* varn_handle, pantu::NativeCode sysio_code,
                                                   pantu::MetaType return_type, pantu::Variable* primary_name,
                                                   pantu::Variable* secondary_name, pantu::Variable* args,
                                                   pantu::Variable* post_values);
/// Runs the gateway server, through which the server creates and calls host
/// objects; stores `extensionCallback` process-wide as
/// pantucore_createConnection() does. Returns false with the last error set
/// when it cannot start or fails.
/// @param extensionCallback the host's functionDefinition_extensionCallback
/// @param port the port to listen on
/// @param logfile trace log file, or null for none
/// @param server_name the name the server knows this gateway by
/// @param allowed_address the only address connections are accepted from
///        (null: 127.0.0.1). A loopback address accepts any peer on this
///        machine, "" or 0.0.0.0 any peer at all, a host name each IPv4
///        address it resolves to. The server listens on that address when
///        it is one of this machine's, else on every interface; other peers
///        are closed as soon as they are accepted.
/// @param sslconfig null for plain TCP, else the TLS configuration
PANTU_API bool pantucore_startGatewayServer(void* extensionCallback, int port, const wchar_t* logfile,
                                            const wchar_t* server_name, const wchar_t* allowed_address,
                                            const wchar_t* sslconfig);
/// Sends host output, redirected while the server runs host code, to the
/// server (a VOID_CLASSMETHOD call of "%WriteOutput" of "%Ruv.Uzoror.Gateway"
/// with `argument` as the argument list). `type` is not used. Failures are
/// recorded as the last error.
PANTU_API void pantucore_writeRedirectedOutput(pantu::CoreObject* varn_handle, int type, pantu::Variable* argument);

/// One operation on a list (VARNListCode says which and what `index` and
/// `args` carry); `return_type` is the type GET reads an element as. Returns
/// the result, or null with the last error set.
PANTU_API pantu::Variable* pantucore_executeVARNList(pantu::VARNListCode varnlist_code,
                                                     pantu::CoreObject* varnlist_handle,
                                                     pantu::MetaType return_type, pantu::Variable* index,
                                                     pantu::Variable* args);
/// One operation on a by-reference argument (VARNReferenceCode says which);
/// `type` is the declared type, `value` the value. Returns the result, or null
/// (with the last error set on failure; untouched for an unknown code).
PANTU_API pantu::Variable* pantucore_executeVARNReference(pantu::VARNReferenceCode varnreference_code,
                                                          pantu::CoreObject* varnreference_handle,
                                                          pantu::MetaType type, pantu::Variable* value);
/// One operation on a connection (VARNConnectionCode says which and what
/// `value` carries). Returns the result, or null (with the last error set on
/// failure; untouched for an unknown code).
PANTU_API pantu::Variable* pantucore_executeVARNConnection(pantu::CoreObject* connection_handle,
                                                           pantu::VARNConnectionCode varnconnection_code,
                                                           pantu::Variable* value);
/// One DB-API operation (DBAPICode says which): NEW_CURSOR on a connection
/// handle, every other code on a cursor handle. Returns the result, or null
/// (with the last error set on failure; untouched for an unknown code).
PANTU_API pantu::Variable* pantucore_executeDBAPI(pantu::DBAPICode dbapi_code, pantu::CoreObject* dbapi_handle,
                                                  pantu::Variable* arguments);
/// One value of a fetched row (the handle FETCHONE or SCROLL returned).
/// `arguments` is an ARRAY whose element 0 selects: INT64 → the value at that
/// position (negative counts from the end); text → the value of the column of
/// that name; an ARRAY of four INT64 [start, stop, step, count] → a slice as an
/// ARRAY. Anything else fails with "Invalid argument type".
PANTU_API pantu::Variable* pantucore_executeDBAPI_fetchvalue(pantu::CoreObject* dbapi_handle,
                                                             pantu::Variable* arguments);
/// The number of values in a fetched row, INT64; null with the last error set
/// on failure.
PANTU_API pantu::Variable* pantucore_executeDBAPI_dataRowLength(pantu::CoreObject* dbapi_handle);

/// The calling thread's last error. Before the thread's first failure its
/// code is 0 and its text empty. The pointer stays valid for the life of the
/// thread and always shows its latest failure.
PANTU_API const pantu::ErrorDescriptor* pantucore_getLastError();
/// Forgets a server object the host no longer holds: `variable` is its
/// reference (an integer or integer text); its release is sent to the server
/// with a later request. Takes only valid handles.
PANTU_API void pantucore_removeVARNObject(pantu::CoreObject* connection_handle, pantu::Variable* variable);
/// Same as pantucore_decrementReferenceCount().
PANTU_API void pantucore_deleteObject(pantu::CoreObject* object);
/// One more reference to a handle.
PANTU_API void pantucore_incrementReferenceCount(pantu::CoreObject* object);
/// One reference less; the decrement that reaches 0 deletes the object.
PANTU_API void pantucore_decrementReferenceCount(pantu::CoreObject* object);

}  // extern "C"

#endif  // PANTUCORE_H
