// The connection functions of the C interface.
#include <cstring>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "api/Operations.h"
#include "protocol/Connection.h"
#include "transport/Device.h"

namespace pantu {

namespace {

// A null pointer becomes an empty string, so the connection is never handed a null for optional
// text such as the namespace or log file.
std::wstring copyText(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Turns an exported handle into its Connection after requireHandle has checked it; a handle of any
// other CoreObject type fails the dynamic_cast and raises ERROR_BAD_ARG.
Connection* asConnection(CoreObject* handle) {
    requireHandle(handle, "connection");
    auto* connection = dynamic_cast<Connection*>(handle);
    if (connection == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a connection");
    return connection;
}

Variable* wide(const std::wstring& text) { return Variable::new_string(text); }

}  // namespace

CoreObject* createConnectionOperation(const wchar_t* hostname, int port, const wchar_t* ns, const wchar_t* username,
                                      const wchar_t* password, int timeout, bool sharedmemory,
                                      const wchar_t* logfile, const wchar_t* sslconfig, bool autoCommit,
                                      int isolationLevel, const wchar_t* featureOptionsModifier,
                                      bool refusePlainLogin) {
    // The deleter drops the reference that createConnection returned, so a throw from connect
    // releases the half-built connection instead of leaking it.
    std::unique_ptr<Connection, void (*)(Connection*)> connection(
        Connection::createConnection(), [](Connection* c) { c->decrement_reference_count(); });
    // Set before connect so the setting is already in force while connect logs in.
    connection->refusePlainLogin(refusePlainLogin);
    // The copy of the password is cleared however connect ends.
    struct Secret {
        std::wstring text;
        ~Secret() {
            // Clears bytes, not characters: where wchar_t is 4 bytes, an 8-character password
            // wipes 32 bytes. explicit_bzero is used because the compiler may not drop it as a
            // dead store.
            if (!text.empty()) ::explicit_bzero(text.data(), text.size() * sizeof(wchar_t));
        }
    } secret{copyText(password)};
    // Only the password goes through secret.text, so its copy is the one wiped when secret is
    // destroyed, whether connect returns or throws.
    connection->connect(copyText(hostname), port, copyText(ns), copyText(username), secret.text, timeout,
                        sharedmemory, copyText(logfile), sslconfig, autoCommit, isolationLevel,
                        copyText(featureOptionsModifier));
    // On success the caller takes over the reference from createConnection, and the deleter no
    // longer runs.
    return connection.release();
}

Variable* executeVARNConnectionOperation(CoreObject* handle, VARNConnectionCode code, Variable* value) {
    int number = static_cast<int>(code);
    // A code below 0 or above GET_AUTO_COMMIT returns nullptr before the handle is checked, so
    // nothing is thrown and no error is recorded.
    if (number < 0 || number > static_cast<int>(VARNConnectionCode::GET_AUTO_COMMIT)) return nullptr;
    Connection* c = asConnection(handle);
    const ConnectionParameters& in = c->parameters();
    const ConnectionInformation& info = c->information();
    switch (code) {
        case VARNConnectionCode::GET_HOSTNAME:
            return wide(in.hostname);
        case VARNConnectionCode::GET_PORT:
            return Variable::new_integer(in.port);
        case VARNConnectionCode::GET_NAMESPACE:
            return wide(in.ns);
        case VARNConnectionCode::GET_TIMEOUT:
            return Variable::new_integer(in.timeout);
        case VARNConnectionCode::GET_SHAREDMEMORY:
            return Variable::new_bool(in.sharedMemory);
        case VARNConnectionCode::GET_LOGFILE:
            return wide(in.logfile);
        case VARNConnectionCode::GET_PROTOCOL_VERSION:
            return Variable::new_integer(info.protocolVersion);
        case VARNConnectionCode::GET_SERVER_VERSION:
            return wide(info.serverVersion);
        case VARNConnectionCode::GET_SERVER_IS_UNICODE:
            // True only when the server locale equals Unicode; GET_SERVER_LOCALE below gives the
            // raw value.
            return Variable::new_bool(info.locale == Unicode);
        case VARNConnectionCode::GET_SERVER_LOCALE:
            return Variable::new_integer(info.locale);
        case VARNConnectionCode::GET_COMPACT_DOUBLE:
            return Variable::new_bool(info.compactDouble);
        case VARNConnectionCode::GET_IS_USING_SHM:
            return Variable::new_bool(c->isUsingSharedMemory());
        case VARNConnectionCode::GET_IS_CLOSED:
            return Variable::new_bool(c->isClosed());
        // Returns the timeout the device had before the change: with 30 in force and a value of
        // 60, the device gets 60 and 30 is returned. A null value or a connection without a device
        // throws instead.
        case VARNConnectionCode::SET_TIMEOUT: {
            if (value == nullptr) throw CoreException(ERROR_BAD_ARG, "SET_TIMEOUT needs a value");
            Device* device = c->getDevice();
            if (device == nullptr) throw CoreException(ERROR_CONNECTION_CLOSED);
            int previous = device->getTimeout();
            // The 64-bit value is narrowed to int32_t.
            device->setTimeout(static_cast<int32_t>(value->get_int64()));
            return Variable::new_integer(previous);
        }
        case VARNConnectionCode::CREATE_VARN:
            return Variable::new_core_object_TRANSFER(createVARNOperation(c));
        case VARNConnectionCode::DISCONNECT:
            c->disconnect();
            return Variable::new_none();
        case VARNConnectionCode::TO_STRING:
            return wide(c->toString());
        case VARNConnectionCode::DUMP_PROXY_MAPS:
            return wide(c->dump_proxy_maps());
        case VARNConnectionCode::CHECK_XDBC_INITIALIZATION:
            c->check_xdbc_initialization();
            return Variable::new_none();
        case VARNConnectionCode::COMMIT:
            c->commit();
            return Variable::new_none();
        case VARNConnectionCode::ROLLBACK:
            c->rollback();
            return Variable::new_none();
        case VARNConnectionCode::SET_AUTO_COMMIT:
            c->setAutoCommit(value);
            return Variable::new_none();
        case VARNConnectionCode::GET_AUTO_COMMIT:
            return Variable::new_bool(c->getAutoCommit());
    }
    // Reached only if an in-range code matches none of the cases above.
    return nullptr;
}

// Does nothing when the handle is not a connection, a null handle included; otherwise the
// variable's integer value is the oref whose entry the registry drops.
void removeVARNObjectOperation(CoreObject* handle, Variable* variable) {
    auto* connection = dynamic_cast<Connection*>(handle);
    if (connection == nullptr) return;
    connection->registry_VARNObject_remove_by_oref(static_cast<uint64_t>(variable->convert_to_int64()));
}

}  // namespace pantu
