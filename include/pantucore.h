// pantucore.h — the public interface of libpantucore.
//
// A host-language binding compiles against this header alone. It declares the
// enumerations whose numeric values are part of the interface, the handle base
// class CoreObject, the per-thread ErrorDescriptor, the Variable value record
// and the 21 exported functions with C linkage.
//
// Scoped enumerations: MetaType, CollectionType, VARNListCode,
// VARNReferenceCode, VARNConnectionCode and DBAPICode are `enum class`, because
// their enumerator names collide with one another (NONE, NEW, TO_STRING, ...)
// or with Variable's Type (BOOL, BYTES, DATE, ...). Write them qualified:
// `pantu::MetaType::STRING`, `pantu::VARNListCode::GET`. All other enumerations
// are plain enums at namespace scope: `pantu::ERROR_BAD_ARG`, `pantu::GET_NODE`,
// `pantu::Latin1`, `pantu::CHAR16_OUT`. Variable's Type and Mode are plain
// enums nested in the class: `pantu::Variable::INT64`,
// `pantu::Variable::COPY_DATA`.
#ifndef PANTUCORE_H
#define PANTUCORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#if defined(__GNUC__)
#define PANTU_API __attribute__((visibility("default")))
#else
#define PANTU_API
#endif

namespace pantu {

// The declared type a caller expects back from a list element, a server call
// or a host member.
enum class MetaType : int32_t {
    NONE = 0,
    NULLABLE_BOOL = 1,
    NULLABLE_BYTES = 2,
    NULLABLE_INTEGER = 3,
    NULLABLE_DOUBLE = 4,
    NULLABLE_DECIMAL = 5,
    NULLABLE_STRING = 6,
    NULLABLE_VARNLIST = 7,
    NULLABLE_VARIANT = 8,
    NON_NULL_BOOL = 9,
    NON_NULL_BYTES = 10,
    NON_NULL_INTEGER = 11,
    NON_NULL_DOUBLE = 12,
    NON_NULL_DECIMAL = 13,
    NON_NULL_STRING = 14,
    NON_NULL_VARNLIST = 15,
    NON_NULL_VARIANT = 16,
    TUPLE = 17,
    DATETIME = 18,
    DATE = 19,
    TIME = 20,
    // Short aliases of the nullable kinds.
    BOOL = 1,
    BYTES = 2,
    INTEGER = 3,
    DOUBLE = 4,
    DECIMAL = 5,
    STRING = 6,
    VARNLIST = 7,
    VARIANT = 8,
};

// Native operations, sent to the server as sysio codes.
enum NativeCode : int32_t {
    GET_NODE = 1,
    SET_NODE = 2,
    KILL_NODE = 3,
    ORDER = 5,
    INCREMENT = 6,
    VALUE_FUNCTION = 8,
    DATA = 9,
    GET_SUBNODES = 10,
    VALUE_CLASSMETHOD = 11,
    VOID_CLASSMETHOD = 12,
    VOID_ROUTINE = 13,
    LOCK = 14,
    UNLOCK = 15,
    UNLOCK_ALL = 16,
    TSTART = 17,
    TCOMMIT = 18,
    TROLLBACK = 19,
    TROLLBACK_ONE = 20,
    GET_TLEVEL = 21,
    VOID_PROCEDURE = 26,
    VALUE_METHOD = 27,
    VOID_METHOD = 28,
    GET_PROPERTY = 29,
    SET_PROPERTY = 30,
};

enum class VARNListCode : int32_t {
    NEW = 0,
    GET = 1,
    ADD = 2,
    SET = 3,
    REMOVE = 4,
    CLEAR = 5,
    COUNT = 6,
    SIZE = 7,
    EQUALS = 8,
    TO_STRING = 9,
    GET_BUFFER = 10,
    COMPACT_DOUBLE = 11,
    LOCALE = 12,
};

enum class VARNReferenceCode : int32_t {
    NEW = 0,
    GET_VALUE = 1,
    SET_VALUE = 2,
    GET_TYPE = 3,
    SET_TYPE = 4,
};

enum class VARNConnectionCode : int32_t {
    GET_HOSTNAME = 0,
    GET_PORT = 1,
    GET_NAMESPACE = 2,
    GET_TIMEOUT = 3,
    GET_SHAREDMEMORY = 4,
    GET_LOGFILE = 5,
    GET_PROTOCOL_VERSION = 6,
    GET_SERVER_VERSION = 7,
    GET_SERVER_IS_UNICODE = 8,
    GET_SERVER_LOCALE = 9,
    GET_COMPACT_DOUBLE = 10,
    GET_IS_USING_SHM = 11,
    GET_IS_CLOSED = 12,
    SET_TIMEOUT = 13,
    CREATE_VARN = 14,
    DISCONNECT = 15,
    TO_STRING = 16,
    DUMP_PROXY_MAPS = 17,
    CHECK_XDBC_INITIALIZATION = 18,
    COMMIT = 19,
    ROLLBACK = 20,
    SET_AUTO_COMMIT = 21,
    GET_AUTO_COMMIT = 22,
};

enum ErrorCode : int32_t {
    ERROR_NO_ERROR = 0,
    ERROR_GENERAL = 1000,
    ERROR_SYSTEM = 1001,
    ERROR_SERVER_TIMEOUT = 1002,
    ERROR_SHARED_CON_ERROR = 1003,
    ERROR_FAILED_TO_CONNECT = 1004,
    ERROR_FAILED_TO_ACCEPT = 1005,
    ERROR_FAILED_TO_SEND = 1006,
    ERROR_FAILED_TO_RECEIVE = 1007,
    ERROR_FAILED_TO_LISTEN = 1008,
    ERROR_SERVER_DISCONNECT = 1009,
    ERROR_LINK_FAILURE = 1010,
    ERROR_CONNECTION_CLOSED = 1011,
    ERROR_BAD_ARG = 1012,
    ERROR_LARGE_ARG = 1013,
    ERROR_EMPTY_ARG = 1014,
    ERROR_BAD_POS_ARG = 1015,
    ERROR_UNTERM_ARG = 1016,
    ERROR_NUM = 1017,
    ERROR_DOUBLE = 1018,
    ERROR_FLOAT = 1019,
    ERROR_DECIMAL_OVERFLOW = 1020,
    ERROR_NAN_TO_INT = 1021,
    ERROR_INF_TO_INT = 1022,
    ERROR_OLD_PROTOCOL = 1023,
    ERROR_8BIT_SERVER = 1024,
    ERROR_UNIMPL = 1025,
    ERROR_UNKNOWN = 1026,
    ERROR_NOT_LIST = 1027,
    ERROR_WRONG_INDEX = 1028,
    ERROR_UNKNOWN_TYPE = 1029,
    ERROR_UNKNOWN_ARG = 1030,
    ERROR_END_OF_LIST = 1031,
    ERROR_COMP_DOUBLE = 1032,
    ERROR_MESSAGE_TYPE = 1033,
    ERROR_MESSAGE_INVALID = 1034,
    ERROR_MESSAGE_SEQ = 1035,
    ERROR_MESSAGE_TOO_LARGE = 1036,
    ERROR_BUFFER_TOO_SMALL = 1037,
    ERROR_MEMORY_NREALLOC = 1038,
};

enum class DBAPICode : int32_t {
    NEW_CURSOR = 0,
    DIRECT_EXECUTE = 1,
    EXECUTE = 2,
    EXECUTEMANY = 3,
    FETCHONE = 4,
    FETCHMANY = 5,
    FETCHALL = 6,
    SCROLL = 7,
    CALLPROC = 8,
    NEXTSET = 9,
    DESCRIPTION = 10,
    ROWCOUNT = 11,
    CLOSE = 12,
    IS_CLOSED = 13,
    SET_NAMED_PARAMSTYLE = 14,
};

// Codes of the host extension callback.
enum ExtensionCallbackCode : int32_t {
    INITIALIZE_THREAD = 0,
    TERMINATE_THREAD = 1,
    INITIALIZE_THREAD_DATA = 2,
    REGISTER_OUTPUT_REDIRECT = 3,
    UNREGISTER_OUTPUT_REDIRECT = 4,
    SET_CONTEXT_GATEWAY = 5,
    LOAD_PACKAGE = 6,
    GET_META_CONSTRUCTOR = 7,
    GET_META_METHOD = 8,
    GET_META_PROPERTY = 9,
    EXECUTE_CONSTRUCTOR = 10,
    EXECUTE_METHOD = 11,
    EXECUTE_GET_PROPERTY = 12,
    EXECUTE_SET_PROPERTY = 13,
    GET_COLLECTION_TYPE = 14,
    GET_COLLECTION_LENGTH = 15,
    GET_INDEX_DATA = 16,
    SET_INDEX_DATA = 17,
    GET_RANGE_DATA = 18,
    SET_RANGE_DATA = 19,
    INCREF = 20,
    DECREF = 21,
    ADDED_TO_OBJECT_REGISTRY = 22,
    REMOVED_FROM_OBJECT_REGISTRY = 23,
    CREATE_VARNOBJECT = 24,
    CALL_GATEWAY_THREAD_EXIT_HANDLERS = 25,
    CALL_GATEWAY_PROCESS_EXIT_HANDLERS = 26,
    GET_LAST_ERROR_MESSAGE = 27,
    CLEAR_LAST_ERROR = 28,
};

enum class CollectionType : int32_t {
    NONE = 0,
    BYTE_STREAM = 1,
    CHAR_STREAM = 2,
    DATATYPE_LIST = 3,
    OBJECT_LIST = 4,
    MIXED_LIST = 5,
};

// Server character sets; Unicode (0) is the default.
enum VARNLocale : int32_t {
    Unicode = 0,
    ASCII = 1,
    UTF_8 = 2,
    iso8859_1 = 3,
    iso8859_2 = 4,
    iso8859_3 = 5,
    iso8859_4 = 6,
    iso8859_5 = 7,
    iso8859_6 = 8,
    iso8859_7 = 9,
    iso8859_8 = 10,
    iso8859_9 = 11,
    iso8859_10 = 12,
    iso8859_11 = 13,
    iso8859_12 = 14,
    iso8859_13 = 15,
    iso8859_14 = 16,
    iso8859_15 = 17,
    iso8859_16 = 18,
    LatinA = 19,
    LatinC = 20,
    LatinG = 21,
    LatinH = 22,
    LatinT = 23,
    Latin1 = 24,
    Latin2 = 25,
    Latin3 = 26,
    Latin4 = 27,
    Latin5 = 28,
    Latin6 = 29,
    Latin7 = 30,
    Latin8 = 31,
    Latin9 = 32,
    Latin10 = 33,
    CP866 = 34,
    CP874 = 35,
    CP1250 = 36,
    CP1251 = 37,
    CP1252 = 38,
    CP1253 = 39,
    CP1254 = 40,
    CP1255 = 41,
    CP1256 = 42,
    CP1257 = 43,
    CP1258 = 44,
};

enum CoreOptionCode : int32_t {
    CHAR16_OUT = 0,
    CLOSED_PROXY_UPDATE_THRESHOLD = 1,
    BORROW_BUFFER_ELEMENTS = 2,
};

// Base of every object handed to the host as a handle. Created with a
// reference count of 1; the decrement that reaches 0 deletes it. Counts are
// plain integers: a handle belongs to one thread at a time.
class PANTU_API CoreObject {
public:
    CoreObject() = default;
    CoreObject(const CoreObject&) = delete;
    CoreObject& operator=(const CoreObject&) = delete;
    virtual ~CoreObject();

    void increment_reference_count();
    void decrement_reference_count();

    int32_t m_reference_count = 1;
};

// The last error of one thread.
class PANTU_API ErrorDescriptor {
public:
    ErrorCode errorCode = ERROR_NO_ERROR;
    std::wstring errorMessage;
};

// The tagged value record that crosses the interface in both directions.
class PANTU_API Variable {
public:
    enum Type : int32_t {
        NONE = 0,
        BOOL = 1,
        INT64 = 2,
        INTEGER_CCHARS = 3,
        DOUBLE = 4,
        DECIMAL = 5,
        DECIMAL_CCHARS = 6,
        BYTES = 7,
        CCHARS = 8,
        CCHARS_OREF = 9,
        WCHARS = 10,
        WCHARS_OREF = 11,
        UCHARS = 12,
        UCHARS_OREF = 13,
        EXT_OBJECT = 14,
        CORE_OBJECT = 15,
        ARRAY = 16,
        VARNLIST = 17,
        VARNREFERENCE = 18,
        DATE = 19,
        TIME = 20,
        DATETIME = 21,
        RAWBYTES = 22,
        METATYPE = 23,
    };

    // Ownership of a buffer handed to a factory.
    enum Mode : int32_t {
        COPY_DATA = 0,           // the Variable copies it and owns the copy
        BORROW_DATA = 1,         // the Variable points at it; it must outlive the Variable
        TRANSFER_OWNERSHIP = 2,  // the Variable adopts it (allocated with new[])
    };

    explicit Variable(Type type);
    ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

    // ---- factories -------------------------------------------------------
    static Variable* new_none();
    static Variable* new_bool(bool value);
    static Variable* new_integer(int value);
    static Variable* new_integer(long value);
    static Variable* new_integer(long long value);
    static Variable* new_integer(size_t value);
    static Variable* new_integer(MetaType value);
    static Variable* new_integer(VARNLocale value);
    static Variable* new_integer(CollectionType value);
    static Variable* new_integer(const char* digits);
    static Variable* new_decimal(int mantissa, int scale);
    static Variable* new_decimal(long mantissa, int scale);
    static Variable* new_decimal(long long mantissa, int scale);
    static Variable* new_decimal(const char* digits, int scale);
    static Variable* new_double(double value);

    static Variable* new_bytes(const unsigned char* data, size_t length, Mode mode);
    static Variable* new_bytes_COPY(const unsigned char* data, size_t length);
    static Variable* new_bytes_BORROW(const unsigned char* data, size_t length);
    static Variable* new_bytes_TRANSFER(const unsigned char* data, size_t length);
    static Variable* new_rawbytes_BORROW(const unsigned char* data, size_t length, VARNLocale locale);
    static Variable* new_rawbytes_TRANSFER(const unsigned char* data, size_t length, VARNLocale locale);

    static Variable* new_string(bool isOref, const char* text, size_t length, Mode mode);
    static Variable* new_string(const char* text);
    static Variable* new_string(const char* text, size_t length);
    static Variable* new_string(const std::string& text);
    static Variable* new_string_BORROW(const char* text, size_t length);
    static Variable* new_string_TRANSFER(const char* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const char* text, size_t length);

    static Variable* new_string(bool isOref, const wchar_t* text, size_t length, Mode mode);
    static Variable* new_string(const wchar_t* text);
    static Variable* new_string(const wchar_t* text, size_t length);
    static Variable* new_string(const std::wstring& text);
    static Variable* new_string_BORROW(const wchar_t* text, size_t length);
    static Variable* new_string_TRANSFER(const wchar_t* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const wchar_t* text, size_t length);

    static Variable* new_string(bool isOref, const char16_t* text, size_t length, Mode mode);
    static Variable* new_string(const char16_t* text);
    static Variable* new_string(const char16_t* text, size_t length);
    static Variable* new_string(const std::u16string& text);
    static Variable* new_string_BORROW(const char16_t* text, size_t length);
    static Variable* new_string_TRANSFER(const char16_t* text, size_t length);
    static Variable* new_string_TRANSFER(bool isOref, const char16_t* text, size_t length);

    static Variable* new_array(size_t n);
    // Takes ownership of `first` and the n - 1 Variable* arguments after it.
    static Variable* new_array(size_t n, Variable* first, ...);

    static Variable* new_core_object(CoreObject* object);
    static Variable* new_core_object(CoreObject* object, Mode mode);
    static Variable* new_core_object_TRANSFER(CoreObject* object);
    static Variable* new_varnlist(CoreObject* list);
    static Variable* new_varnlist(CoreObject* list, Mode mode);
    static Variable* new_varnlist_TRANSFER(CoreObject* list);
    static Variable* new_varnreference(CoreObject* reference);
    static Variable* new_varnreference(CoreObject* reference, Mode mode);
    static Variable* new_varnreference_TRANSFER(CoreObject* reference);
    static Variable* new_extension_object(void* object);

    static Variable* new_date(const char* text, Mode mode);
    static Variable* new_date_COPY(const char* text);
    static Variable* new_date_BORROW(const char* text);
    static Variable* new_date_TRANSFER(const char* text);
    static Variable* new_time(const char* text, Mode mode);
    static Variable* new_time_COPY(const char* text);
    static Variable* new_time_BORROW(const char* text);
    static Variable* new_time_TRANSFER(const char* text);
    static Variable* new_datetime(const char* text, Mode mode);
    static Variable* new_datetime_COPY(const char* text);
    static Variable* new_datetime_BORROW(const char* text);
    static Variable* new_datetime_TRANSFER(const char* text);
    static Variable* new_datetime_common(const char* text, size_t length, Type type, Mode mode);

    // Owns `classname` when given.
    static Variable* new_metatype(MetaType type);
    static Variable* new_metatype(MetaType type, Variable* classname);

    // ---- accessors -------------------------------------------------------
    Type get_type() const { return m_iType; }
    uint64_t get_length() const { return m_iLength; }
    int get_scale() const { return m_iScale; }
    VARNLocale get_locale() const { return m_locale; }
    int64_t get_int64() const { return m_iData; }
    double get_double() const { return m_dData; }
    const char* get_char_buffer() const { return m_cData; }
    const wchar_t* get_wchar_buffer() const { return m_wData; }
    const char16_t* get_char16_buffer() const { return m_uData; }
    const unsigned char* get_bytes() const { return m_bData; }
    void* get_pointer() const { return m_pData; }
    CoreObject* get_core_object() const { return static_cast<CoreObject*>(m_pData); }
    bool owns_buffer() const { return m_bOwnsBuffer; }
    std::string get_string() const {
        return m_cData ? std::string(m_cData, static_cast<size_t>(m_iLength)) : std::string();
    }
    std::wstring get_wstring() const {
        return m_wData ? std::wstring(m_wData, static_cast<size_t>(m_iLength)) : std::wstring();
    }
    std::u16string get_u16string() const {
        return m_uData ? std::u16string(m_uData, static_cast<size_t>(m_iLength)) : std::u16string();
    }
    MetaType get_metatype() const { return m_MetaType; }
    const Variable* get_metatype_classname() const { return m_iType == METATYPE ? m_vData : nullptr; }

    // ---- predicates ------------------------------------------------------
    bool is_none() const { return m_iType == NONE; }
    bool is_string() const { return m_iType == CCHARS || m_iType == WCHARS || m_iType == UCHARS; }
    bool is_empty_string() const { return is_string() && m_iLength == 0; }
    bool is_datatype() const {
        return m_iType < EXT_OBJECT || m_iType == DATE || m_iType == TIME || m_iType == DATETIME ||
               m_iType == RAWBYTES;
    }
    bool is_oref() const { return m_iType == CCHARS_OREF || m_iType == WCHARS_OREF || m_iType == UCHARS_OREF; }
    bool is_empty_bytes() const { return (m_iType == BYTES || m_iType == RAWBYTES) && m_iLength == 0; }
    bool is_empty() const { return is_none() || is_empty_string() || is_empty_bytes(); }

    // ---- arrays ----------------------------------------------------------
    Variable* get_array_item(size_t index) const;
    // Stores new_value (the array takes it) and hands back the previous element.
    Variable* set_array_item(size_t index, Variable* new_value);

    // ---- clones, persistence, equality, display ---------------------------
    Variable* make_clone_COPY() const;
    Variable* make_clone_BORROW() const;
    void persist();
    bool equals(const Variable* other) const;
    bool equals(const char* text) const;
    std::wstring toString() const;

    // ---- conversions (each returns a new owning Variable, or null) ---------
    Variable* convert_to_bool_variable() const;
    Variable* convert_to_integer_variable() const;
    int64_t convert_to_int64() const;
    Variable* convert_to_double_variable() const;
    double convert_to_double() const;
    Variable* convert_to_decimal_variable() const;
    Variable* convert_to_bytes_variable() const;
    Variable* convert_to_string_variable() const;
    Variable* convert_to_wstring_variable() const;
    Variable* convert_to_varnlist_variable() const;
    int output_to_wstring(wchar_t* buffer, size_t buffer_size) const;
    Variable* output_to_wstring_as_variable(wchar_t* buffer, size_t buffer_size) const;

    // ---- fields (declaration order is part of the record) ------------------
    Type m_iType;
    uint64_t m_iLength;
    bool m_bOwnsBuffer;
    union {
        int m_iScale;
        VARNLocale m_locale;
        MetaType m_MetaType;
    };
    union {
        void* m_pData;
        int64_t m_iData;
        double m_dData;
        char* m_cData;
        wchar_t* m_wData;
        char16_t* m_uData;
        Variable** m_vaData;  // ARRAY: the element pointers
        Variable* m_vData;    // METATYPE: the class name
        unsigned char* m_bData;
    };
};

// Named statement parameters: the host hands a cursor this map (key: the
// parameter's name as a string Variable; value: its value) as an EXT_OBJECT
// Variable. Keys and values stay the host's.
using NamedParameterMap = std::map<Variable*, Variable*>;

// The host's one function, through which the library creates, calls, counts
// and releases host objects. Either argument may be null; a non-null result
// becomes the library's.
typedef Variable* (*functionDefinition_extensionCallback)(ExtensionCallbackCode code, Variable* arg1,
                                                           Variable* arg2);

}  // namespace pantu

extern "C" {

PANTU_API int pantucore_getMajorVersion();
PANTU_API int pantucore_getMinorVersion();
PANTU_API int pantucore_getPatchVersion();

PANTU_API void pantucore_setCoreOption(pantu::CoreOptionCode option_code, pantu::Variable* option_value);
PANTU_API pantu::Variable* pantucore_getCoreOption(pantu::CoreOptionCode option_code);

PANTU_API pantu::CoreObject* pantucore_createConnection(void* extensionCallback, const wchar_t* hostname, int port,
                                                        const wchar_t* ns, const wchar_t* username,
                                                        const wchar_t* password, int timeout, bool sharedmemory,
                                                        const wchar_t* logfile, const wchar_t* sslconfig,
                                                        bool autoCommit, int isolationLevel,
                                                        const wchar_t* featureOptionsModifier);
PANTU_API pantu::CoreObject* pantucore_createVARN(pantu::CoreObject* connection_handle);
PANTU_API pantu::Variable* pantucore_executeNative(pantu::CoreObject* varn_handle, pantu::NativeCode sysio_code,
                                                   pantu::MetaType return_type, pantu::Variable* primary_name,
                                                   pantu::Variable* secondary_name, pantu::Variable* args,
                                                   pantu::Variable* post_values);
PANTU_API bool pantucore_startGatewayServer(void* extensionCallback, int port, const wchar_t* logfile,
                                            const wchar_t* server_name, const wchar_t* allowed_address,
                                            const wchar_t* sslconfig);
PANTU_API void pantucore_writeRedirectedOutput(pantu::CoreObject* varn_handle, int type, pantu::Variable* argument);

PANTU_API pantu::Variable* pantucore_executeVARNList(pantu::VARNListCode varnlist_code,
                                                     pantu::CoreObject* varnlist_handle,
                                                     pantu::MetaType return_type, pantu::Variable* index,
                                                     pantu::Variable* args);
PANTU_API pantu::Variable* pantucore_executeVARNReference(pantu::VARNReferenceCode varnreference_code,
                                                          pantu::CoreObject* varnreference_handle,
                                                          pantu::MetaType type, pantu::Variable* value);
PANTU_API pantu::Variable* pantucore_executeVARNConnection(pantu::CoreObject* connection_handle,
                                                           pantu::VARNConnectionCode varnconnection_code,
                                                           pantu::Variable* value);
PANTU_API pantu::Variable* pantucore_executeDBAPI(pantu::DBAPICode dbapi_code, pantu::CoreObject* dbapi_handle,
                                                  pantu::Variable* arguments);
PANTU_API pantu::Variable* pantucore_executeDBAPI_fetchvalue(pantu::CoreObject* dbapi_handle,
                                                             pantu::Variable* arguments);
PANTU_API pantu::Variable* pantucore_executeDBAPI_dataRowLength(pantu::CoreObject* dbapi_handle);

PANTU_API const pantu::ErrorDescriptor* pantucore_getLastError();
PANTU_API void pantucore_removeVARNObject(pantu::CoreObject* connection_handle, pantu::Variable* variable);
PANTU_API void pantucore_deleteObject(pantu::CoreObject* object);
PANTU_API void pantucore_incrementReferenceCount(pantu::CoreObject* object);
PANTU_API void pantucore_decrementReferenceCount(pantu::CoreObject* object);

}  // extern "C"

#endif  // PANTUCORE_H
