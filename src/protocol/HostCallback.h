// HostCallback — the process-wide callback into the host program (the
// language runtime that embeds the library): object references and their
// counts, proxies for server objects, the gateway's host calls. One place
// keeps the callback and the rules for calling it and for releasing what it
// returns.
#ifndef PANTU_PROTOCOL_HOSTCALLBACK_H
#define PANTU_PROTOCOL_HOSTCALLBACK_H

#include <atomic>

#include "pantucore.h"

namespace pantu {

class HostCallback {
public:
    // The latest createConnection / startGatewayServer wins; null removes it.
    static void set(functionDefinition_extensionCallback callback) { s_callback = callback; }
    static bool isSet() { return s_callback.load() != nullptr; }

    // Calls the host. Arguments stay the caller's; the non-null result becomes
    // the caller's. A null result is a failure: the host's last error message
    // is fetched and thrown as a CoreException. Without a callback the call
    // fails with "no host extension callback is registered".
    static Variable* call(ExtensionCallbackCode code, Variable* arg1 = nullptr, Variable* arg2 = nullptr);
    // Releases a callback result (null is nothing): an EXT_OBJECT result is
    // DECREF'd first.
    static void release(Variable* v);

private:
    [[noreturn]] static void throwHostError();

    static inline std::atomic<functionDefinition_extensionCallback> s_callback{nullptr};
};

}  // namespace pantu

#endif
