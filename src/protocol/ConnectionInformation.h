// ConnectionInformation - what a connection negotiated with its server: the
// protocol version, character set, compact doubles, server version and
// installation directory, job number and granted feature options. Message
// buffers take their character set from it; it is copied by value.
#ifndef PANTU_PROTOCOL_CONNECTIONINFORMATION_H
#define PANTU_PROTOCOL_CONNECTIONINFORMATION_H

#include <cstdint>
#include <map>
#include <string>

#include "pantucore.h"
#include "protocol/MessageHeader.h"

namespace pantu {

// Feature option bits of the login.
enum FeatureOptions : int32_t {
    optionNone = 0,
    optionFastSelect = 1,
    optionFastInsert = 2,
    optionRedirectOutput = 32,
    optionAllowedOptions = 32,  // the only bits a caller may request
    optionDefaultOptions = 32,
};

class ConnectionInformation {
public:
    // Server character-set name (case-sensitive) to VARNLocale.
    static const std::map<std::string, VARNLocale>& toVARNLocale;

    // "<version text>|<installation directory>": splits at the first '|'
    // and takes the major and minor numbers after "Version".
    void parseServerVersion(const std::wstring& text);

    int32_t protocolVersion = PROTOCOL_VERSION;
    bool compactDouble = false;
    VARNLocale locale = Unicode;
    int32_t delimitedIDs = 0;
    std::wstring serverVersion;
    int64_t serverMajor = 0;
    int64_t serverMinor = 0;
    std::wstring varnInstallDir;
    std::wstring serverJobNum = L"-1";
    bool isUsingSHM = false;
    FeatureOptions featureOptionsNegotiated = optionDefaultOptions;
};

}  // namespace pantu

#endif
