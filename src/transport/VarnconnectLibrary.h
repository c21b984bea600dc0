// VarnconnectLibrary - the connection library libvarnconnect, loaded at run
// time on first use. The core does not link it: plain TCP links and shared
// memory work on machines without it, and a missing library is a clear
// connect error instead of a library that cannot be loaded at all.
#ifndef PANTU_TRANSPORT_VARNCONNECTLIBRARY_H
#define PANTU_TRANSPORT_VARNCONNECTLIBRARY_H

#include <string>

#include "varnconnect.h"

namespace pantu {

class VarnconnectLibrary {
public:
    static constexpr const char* s_LIBRARY_NAME = "libvarnconnect.so";

    decltype(&::VARNconnectToHostPort) connectToHostPort = nullptr;
    decltype(&::VARNconnectListen) listen = nullptr;
    decltype(&::VARNconnectAccept) accept = nullptr;
    decltype(&::VARNconnectSend) send = nullptr;
    decltype(&::VARNconnectRecv) recv = nullptr;
    decltype(&::VARNconnectClose) close = nullptr;
    decltype(&::VARNconnectCloseListener) closeListener = nullptr;
    decltype(&::VARNconnectGetSecurityLevel) getSecurityLevel = nullptr;
    decltype(&::VARNconnectSetSecurityLevel) setSecurityLevel = nullptr;
    decltype(&::VARNconnectGetErrorCode) getErrorCode = nullptr;
    decltype(&::VARNconnectGetErrorString) getErrorString = nullptr;
    // Optional: older builds of the library may not have it.
    decltype(&::VARNconnectGetPort) getPort = nullptr;
    // Optional: without it a link's peer is never taken for this machine.
    decltype(&::VARNconnectGetPeerAddress) getPeerAddress = nullptr;
    // Optional: without it a link cannot be cut off while a thread waits on
    // it, and closing the connection waits for that call to end instead.
    decltype(&::VARNconnectInterrupt) interrupt = nullptr;

    // The loaded library, or null when it cannot be loaded; the reason is
    // then in loadError(). Loading is tried once per process, thread-safely;
    // the library stays loaded until the process ends.
    static const VarnconnectLibrary* get();
    static const std::wstring& loadError();

private:
    VarnconnectLibrary() = default;
    bool load(std::string& error);
};

}  // namespace pantu

#endif
