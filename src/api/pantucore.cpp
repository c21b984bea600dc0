// The exported C functions: versions, options, the last error, reference
// counts, and the catch frame around every operation family.
#include "pantucore.h"

#include "api/CallFrame.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "api/Operations.h"
#include "gateway/Gateway.h"
#include "protocol/Connection.h"

using namespace pantu;

namespace pantu {

// With what = "cursor", the message reads "null cursor handle" under ERROR_BAD_ARG.
void requireHandle(const void* handle, const char* what) {
    if (handle == nullptr) throw CoreException(ERROR_BAD_ARG, std::string("null ") + what + " handle");
}

}  // namespace pantu

extern "C" {

// The release comes from the build (the project's version), so the library
// never reports a number other than the one its file name and pkg-config carry.
int pantucore_getMajorVersion() { return PANTU_RELEASE_MAJOR; }
int pantucore_getMinorVersion() { return PANTU_RELEASE_MINOR; }
int pantucore_getPatchVersion() { return PANTU_RELEASE_PATCH; }

// With no value nothing is set and no error is recorded.
void pantucore_setCoreOption(CoreOptionCode option_code, Variable* option_value) {
    if (option_value == nullptr) return;  // nothing to set; there is no value to read
    // This threshold is stored outside the catch frame with a relaxed atomic store. A negative
    // value wraps on the unsigned cast, so -1 becomes 18446744073709551615.
    if (option_code == CLOSED_PROXY_UPDATE_THRESHOLD) {
        Connection::closed_proxy_update_threshold.store(static_cast<uint64_t>(option_value->get_int64()),
                                                       std::memory_order_relaxed);
        return;
    }
    // The other options run inside the catch frame; a code not listed there changes nothing.
    callFrameVoid([&] {
        // Read for every code, but used only by the two boolean options.
        bool on = option_value->get_int64() != 0;
        if (option_code == PREPARED_STATEMENT_CACHE_SIZE) {
            const int64_t n = option_value->get_int64();
            // A negative size is clamped to 0, so -5 sets a cache size of 0.
            CoreOption::set_PREPARED_CACHE_SIZE(n < 0 ? 0 : static_cast<size_t>(n));
        } else if (option_code == BORROW_BUFFER_ELEMENTS) {
            CoreOption::set_BORROW_BUFFER_ELEMENTS(on);
        } else if (option_code == CHAR16_OUT) {
            CoreOption::set_CHAR16_OUT(on);
        }
    });
}

// An unlisted code, including CLOSED_PROXY_UPDATE_THRESHOLD, gives a none value rather than null;
// null means only a failure caught by the frame.
Variable* pantucore_getCoreOption(CoreOptionCode option_code) {
    return callFrame<Variable*>(nullptr, [&] {
        switch (option_code) {
            case CHAR16_OUT:
                return Variable::new_bool(CoreOption::get_CHAR16_OUT());
            case BORROW_BUFFER_ELEMENTS:
                return Variable::new_bool(CoreOption::get_BORROW_BUFFER_ELEMENTS());
            case PREPARED_STATEMENT_CACHE_SIZE:
                return Variable::new_integer(static_cast<long long>(CoreOption::get_PREPARED_CACHE_SIZE()));
            default:
                return Variable::new_none();
        }
    });
}

CoreObject* pantucore_createConnection(void* extensionCallback, const wchar_t* hostname, int port, const wchar_t* ns,
                                       const wchar_t* username, const wchar_t* password, int timeout,
                                       bool sharedmemory, const wchar_t* logfile, const wchar_t* sslconfig,
                                       bool autoCommit, int isolationLevel, const wchar_t* featureOptionsModifier,
                                       bool refusePlainLogin) {
    // Stored before anything can fail: the latest call wins.
    Gateway::setExtensionCallback(extensionCallback);
    // Any exception from making the connection ends in the null default.
    return callFrame<CoreObject*>(nullptr, [&] {
        return createConnectionOperation(hostname, port, ns, username, password, timeout, sharedmemory, logfile,
                                         sslconfig, autoCommit, isolationLevel, featureOptionsModifier,
                                         refusePlainLogin);
    });
}

CoreObject* pantucore_createVARN(CoreObject* connection_handle) {
    return callFrame<CoreObject*>(nullptr, [&] { return createVARNOperation(connection_handle); });
}

Variable* pantucore_executeNative(CoreObject* varn_handle, NativeCode sysio_code, MetaType return_type,
                                  Variable* primary_name, Variable* secondary_name, Variable* args,
                                  Variable* post_values) {
    return callFrame<Variable*>(nullptr, [&] {
        return executeNativeOperation(varn_handle, sysio_code, return_type, primary_name, secondary_name, args,
                                      post_values);
    });
}

bool pantucore_startGatewayServer(void* extensionCallback, int port, const wchar_t* logfile,
                                  const wchar_t* server_name, const wchar_t* allowed_address,
                                  const wchar_t* sslconfig) {
    // As with createConnection, the callback is stored before the frame, so it is kept even when
    // the server fails to start.
    Gateway::setExtensionCallback(extensionCallback);
    return callFrame<bool>(false, [&] {
        return startGatewayServerOperation(port, logfile, server_name, allowed_address, sslconfig);
    });
}

// The int parameter is ignored, so every kind of output takes the same path.
void pantucore_writeRedirectedOutput(CoreObject* varn_handle, int /*type*/, Variable* argument) {
    callFrameVoid([&] { writeRedirectedOutputOperation(varn_handle, argument); });
}

Variable* pantucore_executeVARNList(VARNListCode varnlist_code, CoreObject* varnlist_handle, MetaType return_type,
                                    Variable* index, Variable* args) {
    return callFrame<Variable*>(nullptr, [&] {
        return executeVARNListOperation(varnlist_code, varnlist_handle, return_type, index, args);
    });
}

Variable* pantucore_executeVARNReference(VARNReferenceCode varnreference_code, CoreObject* varnreference_handle,
                                         MetaType type, Variable* value) {
    return callFrame<Variable*>(nullptr, [&] {
        return executeVARNReferenceOperation(varnreference_code, varnreference_handle, type, value);
    });
}

Variable* pantucore_executeVARNConnection(CoreObject* connection_handle, VARNConnectionCode varnconnection_code,
                                          Variable* value) {
    return callFrame<Variable*>(nullptr, [&] {
        return executeVARNConnectionOperation(connection_handle, varnconnection_code, value);
    });
}

// Every DBAPICode shares this entry; reading a row value and a row's length have their own entries
// below.
Variable* pantucore_executeDBAPI(DBAPICode dbapi_code, CoreObject* dbapi_handle, Variable* arguments) {
    return callFrame<Variable*>(nullptr, [&] { return executeDBAPIOperation(dbapi_code, dbapi_handle, arguments); });
}

Variable* pantucore_executeDBAPI_fetchvalue(CoreObject* dbapi_handle, Variable* arguments) {
    return callFrame<Variable*>(nullptr, [&] { return fetchValueOperation(dbapi_handle, arguments); });
}

Variable* pantucore_executeDBAPI_dataRowLength(CoreObject* dbapi_handle) {
    return callFrame<Variable*>(nullptr, [&] { return dataRowLengthOperation(dbapi_handle); });
}

// The address comes from the reference threadLastError returns, so it is never null.
const ErrorDescriptor* pantucore_getLastError() { return &threadLastError(); }

void pantucore_removeVARNObject(CoreObject* connection_handle, Variable* variable) {
    // A null handle or variable returns at once, with nothing recorded as an error.
    if (connection_handle == nullptr || variable == nullptr) return;
    // A reference that does not convert to an integer must not unwind into
    // the host: it is recorded like any other failure.
    callFrameVoid([&] { removeVARNObjectOperation(connection_handle, variable); });
}

// Deleting is exactly one decrement of the reference count; the object is not freed here directly.
void pantucore_deleteObject(CoreObject* object) { pantucore_decrementReferenceCount(object); }

void pantucore_incrementReferenceCount(CoreObject* object) {
    // A null object is ignored here and in the decrement below.
    if (object) object->increment_reference_count();
}

void pantucore_decrementReferenceCount(CoreObject* object) {
    if (object) object->decrement_reference_count();
}

}  // extern "C"
