// Gateway — serves the server's requests on host objects. This file holds the
// process-wide host extension callback and the calls through it; the request
// dispatch builds on them.
#ifndef PANTU_GATEWAY_GATEWAY_H
#define PANTU_GATEWAY_GATEWAY_H

#include "pantucore.h"

namespace pantu {

class Connection;
class InStream;

class Gateway {
public:
    // The gateway that serves the server's requests on one thread of a
    // connection (no socket of its own).
    explicit Gateway(Connection* connection) : m_connection(connection) {}

    // Serves one request the server sent while a reply was awaited; the
    // request is in `in`'s buffer.
    void dispatch_reentrancy(InStream* in);

    // The host's callback; the latest createConnection / startGatewayServer wins.
    static inline functionDefinition_extensionCallback functionPointer_extensionCallback = nullptr;

    static void setExtensionCallback(void* callback) {
        functionPointer_extensionCallback = reinterpret_cast<functionDefinition_extensionCallback>(callback);
    }

    // Call the host. Arguments stay the caller's; the non-null result becomes
    // the caller's. A null result is a failure: the host's last error message
    // is fetched and thrown as a CoreException.
    static Variable* callExtensionCallback(ExtensionCallbackCode code);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* arg1);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* arg1, Variable* arg2);

    // Releases a callback result: an EXT_OBJECT result is DECREF'd first.
    static void deleteExtensionVariable(Variable* v);

private:
    [[noreturn]] static void throwHostError();

    Connection* m_connection = nullptr;
};

}  // namespace pantu

#endif
