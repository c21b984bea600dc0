// PlatformInfo — who and where the client is, sent with the login.
#ifndef PANTU_PROTOCOL_PLATFORMINFO_H
#define PANTU_PROTOCOL_PLATFORMINFO_H

#include <string>

namespace pantu {

class PlatformInfo {
public:
    // Login name of the process's real user; empty when unknown.
    static std::wstring getUserName();
    // The machine's host name (at most 64 bytes); empty on error.
    static std::wstring getMachineName();
    // The first word of the process name; empty when it cannot be read.
    static std::wstring getExecutableName();
};

}  // namespace pantu

#endif
